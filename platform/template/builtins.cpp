// The built-in filters, tests and global functions, with Jinja2's
// parameters and results, except that values print by this engine's rules
// (none as nothing, true/false, collections as compact JSON) and `tojson`
// writes compact JSON without HTML escapes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/template/engine.hpp"
#include "platform/unicode.hpp"

namespace veltrax::platform::templating::detail {

Result<std::vector<std::optional<Value>>> bind_arguments(
    std::string_view what, std::initializer_list<std::string_view> names, CallArgs& args) {
  std::vector<std::optional<Value>> out(names.size());
  if (args.positional.size() > names.size()) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("{} takes at most {} arguments, and is given {}", what, names.size(),
                            args.positional.size()));
  }
  for (std::size_t i = 0; i < args.positional.size(); ++i) out[i] = std::move(args.positional[i]);
  for (auto& [key, value] : args.keyword) {
    const auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end())
      return fail(ErrorKind::bad_arguments, fmt::format("{} has no parameter {}", what, key));
    auto& slot = out[static_cast<std::size_t>(it - names.begin())];
    if (slot) return fail(ErrorKind::bad_arguments, fmt::format("{} is given {} twice", what, key));
    slot = std::move(value);
  }
  return out;
}

namespace {

using Args = std::vector<std::optional<Value>>;

#define VX_TRY(var, expr)                                                     \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

Result<bool> bool_arg(const std::optional<Value>& v, bool fallback) {
  if (!v) return fallback;
  return truth(*v);
}

Result<std::int64_t> int_arg(std::string_view what, const std::optional<Value>& v,
                             std::int64_t fallback) {
  if (!v || v->is_none()) return fallback;
  if (const auto* u = std::get_if<Undefined>(&v->v)) return undefined_use(*u);
  const auto n = as_number(*v);
  if (!n || n->is_float) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("{} must be an integer, not {}", what, type_name(*v)));
  }
  return n->i;
}

Result<std::string> text_arg(const std::optional<Value>& v, std::string fallback) {
  if (!v) return fallback;
  return to_text(*v);
}

// Strings compare without case unless asked.
Value fold(const Value& v, bool case_sensitive) {
  if (const auto* s = v.str(); s != nullptr && !case_sensitive)
    return Value::string(unicode_lower(*s));
  return v;
}

// `item` followed along `path`: dotted parts, numbers as indexes.
Result<Value> follow(const Value& item, const Value& path) {
  if (const auto* s = path.str()) {
    Value v = item;
    std::size_t start = 0;
    while (start <= s->size()) {
      const std::size_t dot = std::min(s->find('.', start), s->size());
      const std::string part = s->substr(start, dot - start);
      Value key = Value::string(part);
      if (!part.empty() &&
          std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        key = Value(static_cast<std::int64_t>(std::strtoll(part.c_str(), nullptr, 10)));
      }
      auto next = get_item(v, key);
      if (!next) return next;
      v = std::move(*next);
      start = dot + 1;
    }
    return v;
  }
  return get_item(item, path);
}

// The stable order of `keys`, or the failure of comparing two of them.
Result<std::vector<std::size_t>> sorted_order(const std::vector<Value>& keys, bool reverse) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  Fail failure;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (failure) return false;
    auto c = reverse ? compare(keys[b], keys[a]) : compare(keys[a], keys[b]);
    if (!c) {
      failure = std::move(c.error());
      return false;
    }
    return *c < 0;
  });
  if (failure) return std::unexpected(std::move(failure));
  return order;
}

Value pair(std::string key, Value value) {
  std::vector<Value> items;
  items.push_back(Value::string(std::move(key)));
  items.push_back(std::move(value));
  return Value::list(std::move(items), true);
}

// Python's float() of a string: blanks around, a sign, digits with single
// underscores between them, a fraction, an exponent.
std::optional<double> parse_python_float(std::string_view text) {
  const std::string_view s = strip_spaces(text);
  std::string clean;
  std::size_t i = 0;
  auto digits = [&]() {
    const std::size_t begin = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      clean.push_back(s[i++]);
      if (i + 1 < s.size() && s[i] == '_' && s[i + 1] >= '0' && s[i + 1] <= '9') ++i;
    }
    return i > begin;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  bool any = digits();
  if (i < s.size() && s[i] == '.') {
    clean.push_back(s[i++]);
    any = digits() || any;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (!digits()) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const double value = std::strtod(clean.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Python's int() of a string in `base` (0 reads a prefix).
std::optional<std::int64_t> parse_python_int(std::string_view text, std::int64_t base) {
  std::string_view s = strip_spaces(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto prefix = [&](char p) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == p || s[1] == static_cast<char>(p - 32));
  };
  if ((base == 16 || base == 0) && prefix('x')) {
    base = 16;
    s.remove_prefix(2);
  } else if ((base == 8 || base == 0) && prefix('o')) {
    base = 8;
    s.remove_prefix(2);
  } else if ((base == 2 || base == 0) && prefix('b')) {
    base = 2;
    s.remove_prefix(2);
  } else if (base == 0) {
    base = 10;
  }
  if (base < 2 || base > 36 || s.empty()) return std::nullopt;
  __int128 value = 0;
  bool last_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_' && last_digit && i + 1 < s.size()) {
      last_digit = false;
      continue;
    }
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    if (value > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1)
      return std::nullopt;
    last_digit = true;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> truncate(double f) {
  if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(f));
}

// ----------------------------------------------------------------- filters

Result<Value> f_abs(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter abs", {}, args));
  (void)a;
  const auto n = as_number(v);
  if (!n)
    return fail(ErrorKind::invalid_operation,
                fmt::format("abs needs a number, not {}", type_name(v)));
  if (n->is_float) return Value(std::fabs(n->f));
  if (n->i == std::numeric_limits<std::int64_t>::min())
    return fail(ErrorKind::invalid_operation, "the integer result is too large");
  return Value(n->i < 0 ? -n->i : n->i);
}

Result<Value> f_capitalize(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter capitalize", {}, args));
  (void)a;
  VX_TRY(s, to_text(v));
  if (s.empty()) return Value::string("");
  std::size_t first = 1;
  while (first < s.size() && (static_cast<unsigned char>(s[first]) & 0xC0) == 0x80) ++first;
  std::string out = unicode_title_first(std::string_view(s).substr(0, first));
  out += unicode_lower(std::string_view(s).substr(first));
  return Value::string(std::move(out));
}

Result<Value> f_default(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter default", {"default_value", "boolean"}, args));
  VX_TRY(boolean, bool_arg(a[1], false));
  bool use_default = v.is_undefined();
  if (!use_default && boolean) {
    VX_TRY(yes, truth(v));
    use_default = !yes;
  }
  if (!use_default) return v;
  return a[0] ? *a[0] : Value::string("");
}

Result<Value> f_dictsort(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter dictsort", {"case_sensitive", "by", "reverse"}, args));
  VX_TRY(case_sensitive, bool_arg(a[0], false));
  VX_TRY(by, text_arg(a[1], "key"));
  VX_TRY(reverse, bool_arg(a[2], false));
  if (by != "key" && by != "value") {
    return fail(ErrorKind::bad_arguments,
                fmt::format("dictsort sorts by key or by value, not by {}", by));
  }
  const Dict* d = v.dict_ptr();
  if (d == nullptr)
    return fail(ErrorKind::invalid_operation,
                fmt::format("dictsort needs a mapping, not {}", type_name(v)));
  std::vector<Value> keys;
  for (const auto& [key, value] : d->entries) {
    keys.push_back(fold(by == "key" ? Value::string(key) : value, case_sensitive));
  }
  VX_TRY(order, sorted_order(keys, reverse));
  std::vector<Value> out;
  for (const std::size_t i : order) out.push_back(pair(d->entries[i].first, d->entries[i].second));
  Value sorted = Value::list(std::move(out));
  if (auto r = check_nesting(sorted); !r) return std::unexpected(std::move(r.error()));
  return sorted;
}

Result<Value> f_first(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter first", {}, args));
  (void)a;
  VX_TRY(items, items_of(v));
  if (items->items.empty())
    return Value::undefined("the sequence is empty, so it has no first item");
  return items->items.front();
}

Result<Value> f_last(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter last", {}, args));
  (void)a;
  VX_TRY(items, items_of(v));
  if (items->items.empty())
    return Value::undefined("the sequence is empty, so it has no last item");
  return items->items.back();
}

Result<Value> f_float(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter float", {"default"}, args));
  const Value fallback = a[0] ? *a[0] : Value(0.0);
  if (const auto n = as_number(v)) return Value(n->as_double());
  if (const auto* s = v.str()) {
    if (const auto f = parse_python_float(*s)) return Value(*f);
  }
  return fallback;
}

Result<Value> f_int(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter int", {"default", "base"}, args));
  const Value fallback = a[0] ? *a[0] : Value(std::int64_t{0});
  VX_TRY(base, int_arg("int's base", a[1], 10));
  if (const auto n = as_number(v)) {
    if (!n->is_float) return Value(n->i);
    if (const auto i = truncate(n->f)) return Value(*i);
    return fallback;
  }
  if (const auto* s = v.str()) {
    if (const auto i = parse_python_int(*s, base)) return Value(*i);
    if (const auto f = parse_python_float(*s)) {
      if (const auto i = truncate(*f)) return Value(*i);
    }
  }
  return fallback;
}

Result<Value> f_indent(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter indent", {"width", "first", "blank"}, args));
  std::string indent(4, ' ');
  if (a[0]) {
    if (const auto* s = a[0]->str()) {
      indent = *s;
    } else {
      VX_TRY(width, int_arg("indent's width", a[0], 4));
      indent.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(width, 0, 1000)), ' ');
    }
  }
  VX_TRY(first, bool_arg(a[1], false));
  VX_TRY(blank, bool_arg(a[2], false));
  VX_TRY(s, to_text(v));
  // Lines are split at \n alone, so a \r\n line ending stays as it was.
  std::string out;
  std::size_t start = 0;
  bool first_line = true;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    const std::string_view line =
        std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!first_line) {
      out.push_back('\n');
      if (blank || !line.empty()) out += indent;
    }
    out += line;
    if (auto r = check_built_size(out.size()); !r) return std::unexpected(std::move(r.error()));
    first_line = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
    // A final newline ends the last line; it opens no line of its own.
    if (start == s.size()) {
      out.push_back('\n');
      if (blank) out += indent;
      break;
    }
  }
  if (first) out = indent + out;
  return Value::string(std::move(out));
}

Result<Value> f_items(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter items", {}, args));
  (void)a;
  const Dict* d = v.dict_ptr();
  if (d == nullptr)
    return fail(ErrorKind::invalid_operation,
                fmt::format("items needs a mapping, not {}", type_name(v)));
  std::vector<Value> out;
  for (const auto& [key, value] : d->entries) out.push_back(pair(key, value));
  Value items = Value::list(std::move(out));
  if (auto r = check_nesting(items); !r) return std::unexpected(std::move(r.error()));
  return items;
}

Result<Value> f_join(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter join", {"d", "attribute"}, args));
  VX_TRY(separator, text_arg(a[0], ""));
  VX_TRY(items, items_of(v));
  std::string out;
  bool first = true;
  for (const Value& item : items->items) {
    if (!first) out += separator;
    first = false;
    if (a[1] && !a[1]->is_none()) {
      VX_TRY(picked, follow(item, *a[1]));
      if (auto r = append_text(out, picked); !r) return std::unexpected(std::move(r.error()));
    } else if (auto r = append_text(out, item); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = check_built_size(out.size()); !r) return std::unexpected(std::move(r.error()));
  }
  return Value::string(std::move(out));
}

Result<Value> f_length(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter length", {}, args));
  (void)a;
  VX_TRY(n, length_of(v));
  return Value(static_cast<std::int64_t>(n));
}

Result<Value> f_list(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter list", {}, args));
  (void)a;
  VX_TRY(items, items_of(v));
  return Value::list(items->items);
}

Result<Value> f_lower(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter lower", {}, args));
  (void)a;
  VX_TRY(s, to_text(v));
  return Value::string(unicode_lower(s));
}

Result<Value> f_upper(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter upper", {}, args));
  (void)a;
  VX_TRY(s, to_text(v));
  return Value::string(unicode_upper(s));
}

Result<Value> f_map(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(items, items_of(v));
  std::vector<Value> out;
  const auto attr = std::find_if(args.keyword.begin(), args.keyword.end(),
                                 [](const auto& k) { return k.first == "attribute"; });
  if (args.positional.empty() && attr != args.keyword.end()) {
    std::optional<Value> fallback;
    for (auto& [key, value] : args.keyword) {
      if (key == "default") {
        fallback = value;
      } else if (key != "attribute") {
        return fail(ErrorKind::bad_arguments,
                    fmt::format("the filter map has no parameter {}", key));
      }
    }
    for (const Value& item : items->items) {
      VX_TRY(picked, follow(item, attr->second));
      out.push_back(picked.is_undefined() && fallback ? *fallback : picked);
    }
    return Value::list(std::move(out));
  }
  if (args.positional.empty())
    return fail(ErrorKind::bad_arguments, "the filter map needs a filter name or attribute=");
  VX_TRY(name, to_text(args.positional[0]));
  CallArgs rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keyword = args.keyword;
  for (const Value& item : items->items) {
    CallArgs each = rest;
    Value input = item;
    VX_TRY(mapped, r.call_filter(name, input, each));
    out.push_back(std::move(mapped));
  }
  return Value::list(std::move(out));
}

Result<Value> min_max(Value& v, CallArgs& args, bool max) {
  VX_TRY(a, bind_arguments(max ? "the filter max" : "the filter min",
                           {"case_sensitive", "attribute"}, args));
  VX_TRY(case_sensitive, bool_arg(a[0], false));
  VX_TRY(items, items_of(v));
  if (items->items.empty())
    return Value::undefined("the sequence is empty, so it has no " +
                            std::string(max ? "largest" : "smallest") + " item");
  std::optional<std::size_t> best;
  Value best_key;
  for (std::size_t i = 0; i < items->items.size(); ++i) {
    Value key = items->items[i];
    if (a[1] && !a[1]->is_none()) {
      VX_TRY(picked, follow(key, *a[1]));
      key = picked;
    }
    key = fold(key, case_sensitive);
    if (best) {
      VX_TRY(c, compare(key, best_key));
      if (max ? c <= 0 : c >= 0) continue;
    }
    best = i;
    best_key = std::move(key);
  }
  return items->items[*best];
}

Result<Value> f_max(Renderer&, Value& v, CallArgs& args) {
  return min_max(v, args, true);
}
Result<Value> f_min(Renderer&, Value& v, CallArgs& args) {
  return min_max(v, args, false);
}

Result<Value> select_reject(Renderer& r, Value& v, CallArgs& args, bool by_attribute, bool keep) {
  VX_TRY(items, items_of(v));
  std::size_t next = 0;
  std::optional<Value> attribute;
  if (by_attribute) {
    if (args.positional.empty())
      return fail(ErrorKind::bad_arguments, "the filter needs the attribute's name");
    attribute = args.positional[next++];
  }
  std::optional<std::string> test;
  if (next < args.positional.size()) {
    VX_TRY(name, to_text(args.positional[next++]));
    test = name;
  }
  CallArgs rest;
  rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next),
                         args.positional.end());
  rest.keyword = args.keyword;
  std::vector<Value> out;
  for (const Value& item : items->items) {
    Value subject = item;
    if (attribute) {
      VX_TRY(picked, follow(item, *attribute));
      subject = picked;
    }
    bool passes;
    if (test) {
      CallArgs each = rest;
      VX_TRY(yes, r.call_test(*test, subject, each));
      passes = yes;
    } else {
      VX_TRY(yes, truth(subject));
      passes = yes;
    }
    if (passes == keep) out.push_back(item);
  }
  return Value::list(std::move(out));
}

Result<Value> f_select(Renderer& r, Value& v, CallArgs& args) {
  return select_reject(r, v, args, false, true);
}
Result<Value> f_reject(Renderer& r, Value& v, CallArgs& args) {
  return select_reject(r, v, args, false, false);
}
Result<Value> f_selectattr(Renderer& r, Value& v, CallArgs& args) {
  return select_reject(r, v, args, true, true);
}
Result<Value> f_rejectattr(Renderer& r, Value& v, CallArgs& args) {
  return select_reject(r, v, args, true, false);
}

Result<Value> f_replace(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter replace", {"old", "new", "count"}, args));
  if (!a[0] || !a[1])
    return fail(ErrorKind::bad_arguments, "the filter replace needs the old and the new text");
  VX_TRY(s, to_text(v));
  VX_TRY(old_text, to_text(*a[0]));
  VX_TRY(new_text, to_text(*a[1]));
  VX_TRY(count, int_arg("replace's count", a[2], -1));
  std::string out;
  std::int64_t done = 0;
  if (old_text.empty()) {
    // An empty text is found before every character and at the end.
    const auto chars = utf8_split(s);
    for (const std::string_view c : chars) {
      if (count < 0 || done < count) {
        out += new_text;
        ++done;
      }
      out += c;
      if (auto r = check_built_size(out.size()); !r) return std::unexpected(std::move(r.error()));
    }
    if (count < 0 || done < count) out += new_text;
    return Value::string(std::move(out));
  }
  std::size_t start = 0;
  while (count < 0 || done < count) {
    const std::size_t at = s.find(old_text, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out += new_text;
    if (auto r = check_built_size(out.size()); !r) return std::unexpected(std::move(r.error()));
    start = at + old_text.size();
    ++done;
  }
  out.append(s, start, std::string::npos);
  return Value::string(std::move(out));
}

Result<Value> f_reverse(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter reverse", {}, args));
  (void)a;
  if (const auto* s = v.str()) {
    auto chars = utf8_split(*s);
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return Value::string(std::move(out));
  }
  VX_TRY(items, items_of(v));
  std::vector<Value> out(items->items.rbegin(), items->items.rend());
  return Value::list(std::move(out));
}

// round() of Python: to the nearest, ties to even, on the exact value.
double round_common(double x, std::int64_t precision) {
  if (precision > 300) return x;
  if (precision >= 0) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(precision), x);
    return std::strtod(buffer, nullptr);
  }
  if (precision < -308) return std::copysign(0.0, x);
  const double scale = std::pow(10.0, static_cast<double>(-precision));
  return std::nearbyint(x / scale) * scale;
}

Result<Value> f_round(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter round", {"precision", "method"}, args));
  VX_TRY(precision, int_arg("round's precision", a[0], 0));
  VX_TRY(method, text_arg(a[1], "common"));
  if (method != "common" && method != "ceil" && method != "floor") {
    return fail(ErrorKind::bad_arguments,
                fmt::format("round's method is common, ceil or floor, not {}", method));
  }
  const auto n = as_number(v);
  if (!n)
    return fail(ErrorKind::invalid_operation,
                fmt::format("round needs a number, not {}", type_name(v)));
  if (method == "common") {
    if (!n->is_float) {
      if (precision >= 0) return Value(n->i);
      if (precision < -18) return Value(std::int64_t{0});
      std::int64_t scale = 1;
      for (std::int64_t i = 0; i < -precision; ++i) scale *= 10;
      std::int64_t q = n->i / scale;
      std::int64_t m = n->i % scale;
      if (m < 0) {
        m += scale;
        --q;
      }
      if (2 * static_cast<__int128>(m) > scale ||
          (2 * static_cast<__int128>(m) == scale && (q & 1)))
        ++q;
      std::int64_t out = 0;
      if (__builtin_mul_overflow(q, scale, &out))
        return fail(ErrorKind::invalid_operation, "the integer result is too large");
      return Value(out);
    }
    return Value(round_common(n->f, precision));
  }
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double x = n->as_double() * scale;
  const double r = (method == "ceil" ? std::ceil(x) : std::floor(x)) / scale;
  if (!std::isfinite(r))
    return fail(ErrorKind::invalid_operation, "the result is not a finite number");
  return Value(r);
}

Result<Value> f_safe(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter safe", {}, args));
  (void)a;
  return v;
}

// Sort keys: the items themselves, or the attributes named (several, joined
// by commas, sort by each in turn).
Result<std::vector<Value>> sort_keys(const List& items, const std::optional<Value>& attribute,
                                     bool case_sensitive) {
  std::vector<Value> paths;
  if (attribute && !attribute->is_none()) {
    if (const auto* s = attribute->str(); s != nullptr && s->find(',') != std::string::npos) {
      std::size_t start = 0;
      while (start <= s->size()) {
        const std::size_t comma = std::min(s->find(',', start), s->size());
        paths.push_back(Value::string(s->substr(start, comma - start)));
        start = comma + 1;
      }
    } else {
      paths.push_back(*attribute);
    }
  }
  std::vector<Value> keys;
  keys.reserve(items.items.size());
  for (const Value& item : items.items) {
    if (paths.empty()) {
      keys.push_back(fold(item, case_sensitive));
      continue;
    }
    std::vector<Value> parts;
    for (const Value& path : paths) {
      VX_TRY(picked, follow(item, path));
      parts.push_back(fold(picked, case_sensitive));
    }
    keys.push_back(parts.size() == 1 ? std::move(parts[0]) : Value::list(std::move(parts), true));
  }
  return keys;
}

Result<Value> f_sort(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter sort", {"reverse", "case_sensitive", "attribute"}, args));
  VX_TRY(reverse, bool_arg(a[0], false));
  VX_TRY(case_sensitive, bool_arg(a[1], false));
  VX_TRY(items, items_of(v));
  VX_TRY(keys, sort_keys(*items, a[2], case_sensitive));
  VX_TRY(order, sorted_order(keys, reverse));
  std::vector<Value> out;
  out.reserve(order.size());
  for (const std::size_t i : order) out.push_back(items->items[i]);
  return Value::list(std::move(out));
}

Result<Value> f_string(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter string", {}, args));
  (void)a;
  VX_TRY(s, to_text(v));
  return Value::string(std::move(s));
}

Result<Value> f_sum(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter sum", {"attribute", "start"}, args));
  Value total = a[1] ? *a[1] : Value(std::int64_t{0});
  VX_TRY(items, items_of(v));
  for (const Value& item : items->items) {
    Value term = item;
    if (a[0] && !a[0]->is_none()) {
      VX_TRY(picked, follow(item, *a[0]));
      term = picked;
    }
    VX_TRY(next, arithmetic(Op::add, total, term));
    total = std::move(next);
  }
  return total;
}

Result<Value> f_title(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter title", {}, args));
  (void)a;
  VX_TRY(s, to_text(v));
  // Words begin after a dash, white space or an opening bracket.
  auto separator = [](const CodePoint& c) {
    return c.value == '-' || c.value == '(' || c.value == '{' || c.value == '[' || c.value == '<' ||
           (c.valid && is_space(c.value));
  };
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    const auto chars = utf8_split(word);
    out += unicode_upper(chars[0]);
    out += unicode_lower(std::string_view(word).substr(chars[0].size()));
    word.clear();
  };
  for (const CodePoint& c : Utf8CodePoints(s)) {
    if (separator(c)) {
      flush();
      out += c.bytes;
    } else {
      word += c.bytes;
    }
  }
  flush();
  return Value::string(std::move(out));
}

Result<Value> f_tojson(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter tojson", {"indent"}, args));
  VX_TRY(indent, int_arg("tojson's indent", a[0], -1));
  std::string out;
  if (auto r = append_json(out, v, static_cast<int>(std::clamp<std::int64_t>(indent, -1, 100)));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Value::string(std::move(out));
}

Result<Value> f_trim(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter trim", {"chars"}, args));
  VX_TRY(s, to_text(v));
  if (!a[0] || a[0]->is_none()) return Value::string(std::string(strip_spaces(s)));
  VX_TRY(chars, to_text(*a[0]));
  const auto set = utf8_split(chars);
  auto in_set = [&](std::string_view c) {
    return std::find(set.begin(), set.end(), c) != set.end();
  };
  auto parts = utf8_split(s);
  std::size_t begin = 0;
  std::size_t end = parts.size();
  while (begin < end && in_set(parts[begin])) ++begin;
  while (end > begin && in_set(parts[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += parts[i];
  return Value::string(std::move(out));
}

Result<Value> f_unique(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter unique", {"case_sensitive", "attribute"}, args));
  VX_TRY(case_sensitive, bool_arg(a[0], false));
  VX_TRY(items, items_of(v));
  std::vector<Value> out;
  std::vector<Value> seen;
  for (const Value& item : items->items) {
    Value key = item;
    if (a[1] && !a[1]->is_none()) {
      VX_TRY(picked, follow(item, *a[1]));
      key = picked;
    }
    key = fold(key, case_sensitive);
    bool found = false;
    for (const Value& s : seen) {
      VX_TRY(same, equals(s, key));
      if (same) {
        found = true;
        break;
      }
    }
    if (found) continue;
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return Value::list(std::move(out));
}

Result<Value> f_wordcount(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter wordcount", {}, args));
  (void)a;
  VX_TRY(s, to_text(v));
  std::int64_t words = 0;
  bool in_word = false;
  for (const CodePoint& c : Utf8CodePoints(s)) {
    const bool word = c.valid && unicode_is_word_character(c.value);
    if (word && !in_word) ++words;
    in_word = word;
  }
  return Value(words);
}

constexpr std::array kFilters = {
    Filter{"abs", f_abs},
    Filter{"capitalize", f_capitalize},
    Filter{"count", f_length},
    Filter{"d", f_default, true},
    Filter{"default", f_default, true},
    Filter{"dictsort", f_dictsort},
    Filter{"first", f_first},
    Filter{"float", f_float},
    Filter{"indent", f_indent},
    Filter{"int", f_int},
    Filter{"items", f_items},
    Filter{"join", f_join},
    Filter{"last", f_last},
    Filter{"length", f_length},
    Filter{"list", f_list},
    Filter{"lower", f_lower},
    Filter{"map", f_map},
    Filter{"max", f_max},
    Filter{"min", f_min},
    Filter{"reject", f_reject},
    Filter{"rejectattr", f_rejectattr},
    Filter{"replace", f_replace},
    Filter{"reverse", f_reverse},
    Filter{"round", f_round},
    Filter{"safe", f_safe},
    Filter{"select", f_select},
    Filter{"selectattr", f_selectattr},
    Filter{"sort", f_sort},
    Filter{"string", f_string},
    Filter{"sum", f_sum},
    Filter{"title", f_title},
    Filter{"tojson", f_tojson},
    Filter{"trim", f_trim},
    Filter{"unique", f_unique},
    Filter{"upper", f_upper},
    Filter{"wordcount", f_wordcount},
};

// ------------------------------------------------------------------- tests

Result<Value> one_argument(std::string_view test, CallArgs& args) {
  auto a = bind_arguments(fmt::format("the test {}", test), {"other"}, args);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!(*a)[0])
    return fail(ErrorKind::bad_arguments,
                fmt::format("the test {} needs a value to test against", test));
  return *(*a)[0];
}

Result<bool> no_arguments(std::string_view test, CallArgs& args) {
  if (!args.positional.empty() || !args.keyword.empty()) {
    return fail(ErrorKind::bad_arguments, fmt::format("the test {} takes no arguments", test));
  }
  return true;
}

#define VX_PLAIN_TEST(fn, word, expr)                          \
  Result<bool> fn(Renderer&, const Value& v, CallArgs& args) { \
    if (auto ok = no_arguments(word, args); !ok) return ok;    \
    return (expr);                                             \
  }

VX_PLAIN_TEST(t_defined, "defined", !v.is_undefined())
VX_PLAIN_TEST(t_undefined, "undefined", v.is_undefined())
VX_PLAIN_TEST(t_none, "none", v.is_none())
VX_PLAIN_TEST(t_boolean, "boolean", std::holds_alternative<bool>(v.v))
VX_PLAIN_TEST(t_true, "true", std::holds_alternative<bool>(v.v) && std::get<bool>(v.v))
VX_PLAIN_TEST(t_false, "false", std::holds_alternative<bool>(v.v) && !std::get<bool>(v.v))
VX_PLAIN_TEST(t_integer, "integer", std::holds_alternative<std::int64_t>(v.v))
VX_PLAIN_TEST(t_float, "float", std::holds_alternative<double>(v.v))
VX_PLAIN_TEST(t_number, "number", as_number(v).has_value())
VX_PLAIN_TEST(t_string, "string", v.str() != nullptr)
VX_PLAIN_TEST(t_mapping, "mapping", v.dict_ptr() != nullptr)
VX_PLAIN_TEST(t_sequence, "sequence",
              v.str() != nullptr || v.list_ref() != nullptr || v.dict_ptr() != nullptr)

Result<bool> t_iterable(Renderer&, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("iterable", args); !ok) return ok;
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  return v.str() != nullptr || v.list_ref() != nullptr || v.dict_ptr() != nullptr;
}

// Whether `v % by` equals `rest`, as Python computes it.
Result<bool> remainder_is(const Value& v, const Value& by, std::int64_t rest) {
  auto r = arithmetic(Op::mod, v, by);
  if (!r) return std::unexpected(std::move(r.error()));
  return equals(*r, Value(rest));
}

Result<bool> t_even(Renderer&, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("even", args); !ok) return ok;
  return remainder_is(v, Value(std::int64_t{2}), 0);
}

// Not the negation of even: 2.5 is neither.
Result<bool> t_odd(Renderer&, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("odd", args); !ok) return ok;
  return remainder_is(v, Value(std::int64_t{2}), 1);
}

Result<bool> t_divisibleby(Renderer&, const Value& v, CallArgs& args) {
  auto by = one_argument("divisibleby", args);
  if (!by) return std::unexpected(std::move(by.error()));
  return remainder_is(v, *by, 0);
}

template <int Which>
Result<bool> t_compare(Renderer&, const Value& v, CallArgs& args) {
  static constexpr std::string_view kNames[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  auto other = one_argument(kNames[Which], args);
  if (!other) return std::unexpected(std::move(other.error()));
  if constexpr (Which < 2) {
    auto same = equals(v, *other);
    if (!same) return same;
    return Which == 0 ? *same : !*same;
  } else {
    auto c = compare(v, *other);
    if (!c) return std::unexpected(std::move(c.error()));
    if constexpr (Which == 2) return *c < 0;
    if constexpr (Which == 3) return *c <= 0;
    if constexpr (Which == 4) return *c > 0;
    return *c >= 0;
  }
}

Result<bool> t_in(Renderer&, const Value& v, CallArgs& args) {
  auto seq = one_argument("in", args);
  if (!seq) return std::unexpected(std::move(seq.error()));
  return contains(*seq, v);
}

Result<bool> t_lower(Renderer&, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("lower", args); !ok) return ok;
  auto s = to_text(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return unicode_is_lower(*s);
}

Result<bool> t_upper(Renderer&, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("upper", args); !ok) return ok;
  auto s = to_text(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return unicode_is_upper(*s);
}

constexpr std::array kTests = {
    Test{"boolean", t_boolean}, Test{"defined", t_defined}, Test{"divisibleby", t_divisibleby},
    Test{"eq", t_compare<0>},   Test{"even", t_even},       Test{"false", t_false},
    Test{"float", t_float},     Test{"ge", t_compare<5>},   Test{"gt", t_compare<4>},
    Test{"in", t_in},           Test{"integer", t_integer}, Test{"iterable", t_iterable},
    Test{"le", t_compare<3>},   Test{"lower", t_lower},     Test{"lt", t_compare<2>},
    Test{"mapping", t_mapping}, Test{"ne", t_compare<1>},   Test{"none", t_none},
    Test{"number", t_number},   Test{"odd", t_odd},         Test{"sequence", t_sequence},
    Test{"string", t_string},   Test{"true", t_true},       Test{"undefined", t_undefined},
    Test{"upper", t_upper},
};

// --------------------------------------------------------------- functions

Result<Value> g_range(Renderer&, CallArgs& args) {
  if (!args.keyword.empty())
    return fail(ErrorKind::bad_arguments, "range takes positional arguments only");
  const auto& p = args.positional;
  if (p.empty() || p.size() > 3) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("range takes 1 to 3 arguments, and is given {}", p.size()));
  }
  std::int64_t bounds[3] = {0, 0, 1};
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (const auto* u = std::get_if<Undefined>(&p[i].v)) return undefined_use(*u);
    const auto n = as_number(p[i]);
    if (!n || n->is_float) {
      return fail(ErrorKind::bad_arguments,
                  fmt::format("range takes integers, not {}", type_name(p[i])));
    }
    bounds[p.size() == 1 ? 1 : i] = n->i;
  }
  const auto [start, stop, step] = bounds;
  if (step == 0) return fail(ErrorKind::invalid_operation, "range's step cannot be zero");
  __int128 count = 0;
  if (step > 0 && start < stop) count = (static_cast<__int128>(stop) - start - 1) / step + 1;
  if (step < 0 && start > stop)
    count = (static_cast<__int128>(start) - stop - 1) / -static_cast<__int128>(step) + 1;
  if (count > static_cast<__int128>(kMaxSequence)) {
    return fail(
        ErrorKind::invalid_operation,
        fmt::format("range would give {} items, more than the {} allowed",
                    static_cast<long long>(count > LLONG_MAX ? LLONG_MAX : count), kMaxSequence));
  }
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(count));
  for (__int128 i = 0; i < count; ++i)
    items.push_back(Value(static_cast<std::int64_t>(start + i * step)));
  return Value::list(std::move(items));
}

Result<Value> g_dict(Renderer&, CallArgs& args) {
  if (!args.positional.empty())
    return fail(ErrorKind::bad_arguments, "dict takes keyword arguments only");
  std::vector<std::pair<std::string, Value>> entries;
  for (auto& [key, value] : args.keyword) entries.emplace_back(key, std::move(value));
  Value dict = Value::dict(std::move(entries));
  if (auto r = check_nesting(dict); !r) return std::unexpected(std::move(r.error()));
  return dict;
}

Result<Value> g_namespace(Renderer& r, CallArgs& args) {
  if (!args.positional.empty())
    return fail(ErrorKind::bad_arguments, "namespace takes keyword arguments only");
  Namespace* ns = r.new_namespace();
  for (auto& [key, value] : args.keyword) ns->attrs.emplace_back(key, std::move(value));
  return Value(NamespaceRef{ns});
}

constexpr std::array kFunctions = {
    BuiltinFunction{"dict", g_dict},
    BuiltinFunction{"namespace", g_namespace},
    BuiltinFunction{"range", g_range},
};

template <class T, std::size_t N>
const T* find_named(const std::array<T, N>& table, std::string_view name) {
  for (const T& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

const Filter* find_filter(std::string_view name) {
  return find_named(kFilters, name);
}
const Test* find_test(std::string_view name) {
  return find_named(kTests, name);
}
const BuiltinFunction* find_builtin_function(std::string_view name) {
  return find_named(kFunctions, name);
}

}  // namespace veltrax::platform::templating::detail
