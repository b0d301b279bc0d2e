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
#include <unordered_map>
#include <unordered_set>

#include "platform/template/engine.hpp"
#include "platform/unicode.hpp"

namespace veltrax::platform::templating::detail {

// Implements template filters, tests and global functions as plain functions found by name in
// constant tables. A filter gets a mutable value it may move from and the call's arguments, a test
// gets the value read-only, and a global function gets arguments alone. `bind_arguments` moves
// positional and keyword arguments into one slot per parameter, an empty slot meaning "not given",
// and helpers then read a slot with its default. Failures travel back as a `Result`, while work is
// charged to the renderer's `Meter` as it goes. `map` and the select family call back into the
// renderer for each item.
Result<std::vector<std::optional<Value>>> bind_arguments(
    std::string_view what, std::initializer_list<std::string_view> names, CallArgs& args) {
  std::vector<std::optional<Value>> out(names.size());
  // Checked before the loop below, which indexes `out` by position: one argument more than there
  // are names would write past its end.
  if (args.positional.size() > names.size()) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("{} takes at most {} arguments, and is given {}", what, names.size(),
                            args.positional.size()));
  }
  // The arguments are moved out, so `args` is spent after this call. A caller that needs them
  // again has to copy them first, as `copy_args` does for each item.
  for (std::size_t i = 0; i < args.positional.size(); ++i) out[i] = std::move(args.positional[i]);
  for (auto& [key, value] : args.keyword) {
    const auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end())
      return fail(ErrorKind::bad_arguments, fmt::format("{} has no parameter {}", what, key));
    // The position of the name in the list is the slot's index. With the names old, new and count,
    // `count=1` lands in slot 2, whatever positional arguments came before it.
    auto& slot = out[static_cast<std::size_t>(it - names.begin())];
    // A filled slot means the parameter was already given, by position or by an earlier keyword.
    // As in Python, that is an error and not an override.
    if (slot) return fail(ErrorKind::bad_arguments, fmt::format("{} is given {} twice", what, key));
    slot = std::move(value);
  }
  return out;
}

namespace {

using Args = std::vector<std::optional<Value>>;

// Returns the failure of `expr` from the enclosing function, or names its value `var`. It expands
// to several statements, so it cannot be the body of an `if` without braces, and it declares
// `var_result` beside `var` in the same scope. `var` is a reference into that result, so it lives
// no longer than the scope and must be moved explicitly when it is returned.
#define VX_TRY(var, expr)                                                     \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

// Only a missing argument takes the fallback. Anything given is judged by `truth`, so a value that
// is not a boolean is accepted as a flag, and a failure of `truth` goes back to the caller.
Result<bool> bool_arg(const std::optional<Value>& v, bool fallback) {
  if (!v) return fallback;
  return truth(*v);
}

// A missing argument and an explicit none both take the fallback. A float is refused even when it
// is whole, so 2.0 fails where 2 passes. `what` names the argument in the message, such as
// "indent's width".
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

// Unlike `int_arg`, an explicit none is not replaced by the fallback: it is turned into text like
// any other value given.
Result<std::string> text_arg(Meter& m, const std::optional<Value>& v, std::string fallback) {
  if (!v) return fallback;
  return to_text(*v, m);
}

// Strings compare without case unless asked.
Result<Value> fold(Meter& m, const Value& v, bool case_sensitive) {
  // The text is charged before it is lowered, so a spent budget stops the work before it is done.
  // Values that are not strings, and strings compared with case, fall through and are only copied.
  if (const auto* s = v.str(); s != nullptr && !case_sensitive) {
    auto r = m.visits(1);
    if (r) r = m.scan(s->size());
    if (r) r = m.case_mapped(*s);
    if (!r) return std::unexpected(std::move(r.error()));
    return Value::string(unicode_lower(*s));
  }
  if (auto r = m.copy(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

// An attribute path (`map(attribute='a.b')`): dotted parts, numbers as
// indexes, read once for a filter call. Looking it up on an item costs its
// whole length again, as the key of each part is copied and hashed there:
// a long path on many items is charged for each item, however few parts it
// has.
class AttributePath {
 public:
  // Splits a string path at its dots: `a.0.b` becomes the keys "a", 0 and "b". A path that is not
  // a string, such as the integer 0, is a single key used as it is. At least one key is stored
  // either way, which `follow` relies on.
  static Result<AttributePath> of(Meter& m, const Value& path) {
    AttributePath out;
    const auto* s = path.str();
    if (s == nullptr) {
      out.keys_.push_back(path);
      // An empty `shown_` makes `missing` use its wording without a name. `bytes_` also stays 0
      // here, so following this key adds no charge for path text.
      out.shown_ = "";
      return out;
    }
    out.bytes_ = s->size();
    if (auto r = m.scan(s->size()); !r) return std::unexpected(std::move(r.error()));
    std::uint64_t built = 0;
    std::size_t start = 0;
    // The comparison is `<=` so that the part after a final dot is read too: "a." gives "a" and an
    // empty key. When no dot is left, `dot` is the size, `start` becomes size + 1 and the loop
    // ends.
    while (start <= s->size()) {
      const std::size_t dot = std::min(s->find('.', start), s->size());
      const std::string_view part = std::string_view(*s).substr(start, dot - start);
      built += kItemSize + part.size();
      // A key made and kept: a few visits' worth, whatever its length.
      if (auto r = m.visits(4); !r) return std::unexpected(std::move(r.error()));
      if (auto r = check_built_size(built); !r) return std::unexpected(std::move(r.error()));
      // Eighteen digits always fit in a signed 64-bit integer, so `strtoll` cannot overflow here.
      // A longer run of digits stays a string key and is looked up by name.
      if (!part.empty() && part.size() <= 18 &&
          std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out.keys_.emplace_back(
            static_cast<std::int64_t>(std::strtoll(std::string(part).c_str(), nullptr, 10)));
      } else {
        out.keys_.push_back(Value::string(std::string(part)));
      }
      start = dot + 1;
    }
    constexpr std::size_t kShown = 60;
    // Only the first 60 bytes of a longer path are kept for messages. The keys above still hold
    // the path in full.
    out.shown_ = s->size() <= kShown ? *s : s->substr(0, kShown) + "...";
    return out;
  }

  // `item`'s member or item along the path: undefined when its last part
  // is missing, a failure when one before it is (nothing can be looked up
  // in what is not there), unless `lenient`, when that is undefined too.
  Result<Value> follow(Meter& m, const Value& item, bool lenient = false) const {
    // The whole path is charged for each item before any lookup, on top of the one visit per part
    // below.
    if (auto r = m.text(bytes_); !r) return std::unexpected(std::move(r.error()));
    Value v = item;
    if (auto r = m.copy(v); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      // Each part is looked up in turn, however long the path.
      if (auto r = m.visits(1); !r) return std::unexpected(std::move(r.error()));
      auto next = get_item(v, keys_[i], m);
      if (!next) return next;
      if (next->is_undefined()) {
        // With the path `a.b`, an item that has `a` but no `b` gives undefined, and an item
        // without `a` fails, since `b` would have to be looked up in nothing. `map` with a default
        // passes `lenient`, so both cases give undefined and the default can take over.
        if (i + 1 == keys_.size() || lenient) return Value::undefined(missing());
        return fail(ErrorKind::undefined, missing());
      }
      if (auto r = m.copy(*next); !r) return std::unexpected(std::move(r.error()));
      v = std::move(*next);
    }
    return v;
  }

  // The same, where an item without it fails the filter, as every filter
  // but `map` needs the value to go on.
  Result<Value> follow_defined(Meter& m, const Value& item) const {
    VX_TRY(picked, follow(m, item));
    if (const auto* u = std::get_if<Undefined>(&picked.v)) {
      // The hint is the text that `follow` attached when it made the undefined value, so the
      // failure names the attribute path.
      return fail(ErrorKind::undefined, *u->hint);
    }
    // `picked` is a reference into the macro's result, so without the explicit move the value
    // would be copied.
    return std::move(picked);
  }

 private:
  std::string missing() const {
    if (shown_.empty()) return "an item has no such item";
    return fmt::format("an item has no attribute {}", shown_);
  }

  std::vector<Value> keys_;
  // Length of the path text in bytes, charged again each time an item is followed.
  std::uint64_t bytes_ = 0;
  std::string shown_;
};

// The attribute path of an argument that is given and not none.
Result<std::optional<AttributePath>> attribute_arg(Meter& m, const std::optional<Value>& v) {
  // A missing argument and none both mean that no attribute is wanted, and the caller then works
  // on the items themselves. An undefined value is not taken as "no attribute": it goes to
  // `undefined_use`, so a misspelt variable does not silently change what is compared.
  if (!v || v->is_none()) return std::optional<AttributePath>();
  if (const auto* u = std::get_if<Undefined>(&v->v)) return undefined_use(*u);
  VX_TRY(path, AttributePath::of(m, *v));
  return std::optional<AttributePath>(std::move(path));
}

// Calls `visit` with each item a `for` walks, in order, until one fails: a
// list's items, a mapping's keys, a string's characters (made one at a
// time, so that a long text is never turned into a list of them).
template <class Visit>
Result<void> each_item(Meter& m, const Value& v, Visit visit) {
  // A string is walked by character and not by byte: `next_character` gives the end of the one
  // that starts at `at`, and each is passed on as a string of its own.
  if (const auto* s = v.str()) {
    for (std::size_t at = 0; at < s->size();) {
      if (auto r = m.visits(1); !r) return r;
      const std::size_t end = next_character(*s, at);
      if (auto r = visit(Value::string(s->substr(at, end - at))); !r) return r;
      at = end;
    }
    return {};
  }
  // `items` is held for the whole walk, so the list stays alive while `visit` gets references into
  // it. The visit is charged before the callback runs, so the budget can stop a long walk between
  // items.
  auto items = items_of(v, m);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const Value& item : (*items)->items) {
    if (auto r = m.visits(1); !r) return r;
    if (auto r = visit(item); !r) return r;
  }
  return {};
}

// The stable order of `keys`, or the failure of comparing two of them.
Result<std::vector<std::size_t>> sorted_order(Meter& m, const std::vector<Value>& keys,
                                              bool reverse) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  Fail failure;
  // The comparator cannot return a failure, so the first one is parked in `failure` and later
  // calls answer false without comparing. The order that results is meaningless and is thrown away
  // below.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (failure) return false;
    // Reversing swaps the operands instead of turning the finished order around, so equal keys
    // keep their original order. The keys 1, 2, 1 sorted in reverse give the places 1, 0, 2;
    // turning the ascending order around would give 1, 2, 0.
    auto c = reverse ? compare(keys[b], keys[a], m) : compare(keys[a], keys[b], m);
    if (!c) {
      failure = std::move(c.error());
      return false;
    }
    return *c < 0;
  });
  if (failure) return std::unexpected(std::move(failure));
  return order;
}

// A mapping's member as a (key, value) tuple, both copied.
Result<Value> pair(Meter& m, const std::string& key, const Value& value) {
  // Each charge is made only if the one before it succeeded, and the copies come after all of
  // them, so nothing is built once the budget is spent.
  auto spent = m.items(2);
  if (spent) spent = m.text(key.size());
  if (spent) spent = m.copy(value);
  if (!spent) return std::unexpected(std::move(spent.error()));
  std::vector<Value> items;
  items.push_back(Value::string(key));
  items.push_back(value);
  return Value::list(std::move(items), true);
}

// Python's float() of a string: blanks around, a sign, digits with single
// underscores between them, a fraction, an exponent.
std::optional<double> parse_python_float(std::string_view text) {
  const std::string_view s = strip_spaces(text);
  // Collects the number without its underscores in the form `strtod` reads. "1_000.5" becomes
  // "1000.5", while "1__0" and "1_" leave an underscore unread and are refused by the check for
  // leftover text.
  std::string clean;
  std::size_t i = 0;
  clean.reserve(s.size());
  auto is_digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  // Runs of digits, copied whole, each after the first behind one underscore.
  auto digits = [&]() {
    const std::size_t begin = i;
    while (is_digit(i)) {
      std::size_t end = i;
      while (is_digit(end)) ++end;
      clean.append(s, i, end - i);
      i = end;
      // An underscore is skipped only when a digit follows it. Otherwise `i` stays on it and the
      // parse fails further on.
      if (i < s.size() && s[i] == '_' && is_digit(i + 1)) ++i;
    }
    return i > begin;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  // Digits may stand on either side of the point, so ".5" and "5." both pass. `any` refuses a sign
  // or a point alone, which `strtod` would otherwise read as 0.
  bool any = digits();
  if (i < s.size() && s[i] == '.') {
    clean.push_back(s[i++]);
    any = digits() || any;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    // Once the exponent letter is read, digits must follow: "1e" and "1e+" are refused.
    if (!digits()) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const double value = std::strtod(clean.c_str(), nullptr);
  // A number too large for a double, such as "1e999", comes back from `strtod` as infinity and
  // counts as unreadable, so the caller falls back to its default.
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
  // Takes the prefix letter in lower case and accepts the upper-case one too, which is 32 below it
  // in ASCII.
  auto prefix = [&](char p) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == p || s[1] == static_cast<char>(p - 32));
  };
  // A prefix is removed only when it matches the base or the base is 0. "0x1F" gives 31 in base 16
  // or 0, but in base 10 the `x` stays and is refused as a digit. The sign was taken off before
  // this, so "-0x1F" reads as -31.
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
  // Tested after the prefix is removed, so a bare "0x" has no digits left and is refused, as is an
  // empty or blank text.
  if (base < 2 || base > 36 || s.empty()) return std::nullopt;
  // The value is kept in 128 bits so that one more digit cannot overflow it before the limit below
  // is tested.
  __int128 value = 0;
  bool last_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An underscore counts only between digits: one must come before it and something must follow.
    // Clearing `last_digit` makes a second underscore in a row fail as a digit.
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
    // Lets 2^63 itself through, one more than the largest 64-bit integer, because the sign is
    // applied only after the loop and -2^63 is a valid result. Without a minus sign it is refused
    // by the last check.
    if (value > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1)
      return std::nullopt;
    last_digit = true;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. The range test is written as a
// negation so that NaN, which fails every comparison, is refused too. It comes before the cast
// because converting a double that does not fit is undefined behaviour in C++.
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
  // The smallest 64-bit integer has no positive counterpart, since the largest is one less in
  // size. Negating it would overflow, so it fails instead.
  if (n->i == std::numeric_limits<std::int64_t>::min())
    return fail(ErrorKind::invalid_operation, "the integer result is too large");
  return Value(n->i < 0 ? -n->i : n->i);
}

// A text a filter made, charged as built.
Result<Value> built_text(Meter& m, std::string text) {
  // The charge comes after the text exists, because only then is its length known: a case mapping
  // may change the number of bytes.
  if (auto r = m.text(text.size()); !r) return std::unexpected(std::move(r.error()));
  return Value::string(std::move(text));
}

Result<Value> f_capitalize(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter capitalize", {}, args));
  (void)a;
  VX_TRY(s, to_text(v, r.meter()));
  if (s.empty()) return Value::string("");
  if (auto c = r.meter().scan(s.size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = r.meter().case_mapped(s); !c) return std::unexpected(std::move(c.error()));
  // Finds the end of the first character by stepping over UTF-8 continuation bytes, which have 10
  // as their top two bits. The split then never falls inside a character, and the two halves can
  // be cased apart.
  std::size_t first = 1;
  while (first < s.size() && (static_cast<unsigned char>(s[first]) & 0xC0) == 0x80) ++first;
  std::string out = unicode_title_first(std::string_view(s).substr(0, first));
  out += unicode_lower(std::string_view(s).substr(first));
  return built_text(r.meter(), std::move(out));
}

// Replaces an undefined value and, when `boolean` is set, also one that `truth` finds false. With
// an empty string as input, `default('x')` keeps it and `default('x', true)` gives "x". The tests
// run in this order so that `truth` is not asked about an undefined value.
Result<Value> f_default(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter default", {"default_value", "boolean"}, args));
  VX_TRY(boolean, bool_arg(a[1], false));
  bool use_default = v.is_undefined();
  if (!use_default && boolean) {
    VX_TRY(yes, truth(v));
    use_default = !yes;
  }
  if (!use_default) return std::move(v);
  // Without a default value the replacement is an empty string, not none.
  return a[0] ? std::move(*a[0]) : Value::string("");
}

Result<Value> f_dictsort(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter dictsort", {"case_sensitive", "by", "reverse"}, args));
  VX_TRY(case_sensitive, bool_arg(a[0], false));
  VX_TRY(by, text_arg(m, a[1], "key"));
  VX_TRY(reverse, bool_arg(a[2], false));
  if (by != "key" && by != "value") {
    return fail(ErrorKind::bad_arguments,
                fmt::format("dictsort sorts by key or by value, not by {}", by));
  }
  // Only a mapping can be sorted here. The options are read first, so a wrong `by` is reported
  // before a wrong input.
  const Dict* d = v.dict_ptr();
  if (d == nullptr)
    return fail(ErrorKind::invalid_operation,
                fmt::format("dictsort needs a mapping, not {}", type_name(v)));
  // `keys` runs parallel to the mapping's entries, so a place in `order` indexes both. The folded
  // keys serve only the comparison: the result is built from the original entries and keeps their
  // case.
  std::vector<Value> keys;
  keys.reserve(d->entries.size());
  for (const auto& [key, value] : d->entries) {
    VX_TRY(folded, fold(m, by == "key" ? Value::string(key) : value, case_sensitive));
    keys.push_back(std::move(folded));
  }
  VX_TRY(order, sorted_order(m, keys, reverse));
  std::vector<Value> out;
  out.reserve(order.size());
  for (const std::size_t i : order) {
    VX_TRY(entry, pair(m, d->entries[i].first, d->entries[i].second));
    out.push_back(std::move(entry));
  }
  if (auto c = m.items(out.size()); !c) return std::unexpected(std::move(c.error()));
  Value sorted = Value::list(std::move(out));
  // Wrapping the values in tuples inside a list puts them two levels deeper than they were, so the
  // nesting of the finished value is checked again.
  if (auto c = check_nesting(sorted); !c) return std::unexpected(std::move(c.error()));
  return sorted;
}

// The first or last item a `for` would walk, found without walking the
// rest; nothing for none.
Result<std::optional<Value>> end_item(Meter& m, const Value& v, bool last) {
  // A string's ends are found directly, by stepping one character from the front or back, so the
  // cost does not grow with its length.
  if (const auto* s = v.str()) {
    if (s->empty()) return std::optional<Value>();
    const std::size_t at = last ? previous_character(*s, s->size()) : 0;
    const std::size_t end = last ? s->size() : next_character(*s, 0);
    return std::optional<Value>(Value::string(s->substr(at, end - at)));
  }
  if (const Dict* d = v.dict_ptr()) {
    if (d->entries.empty()) return std::optional<Value>();
    // For a mapping the item is the key, as in a `for` loop, taken in the order the entries are
    // stored.
    const std::string& key = last ? d->entries.back().first : d->entries.front().first;
    if (auto r = m.text(key.size()); !r) return std::unexpected(std::move(r.error()));
    return std::optional<Value>(Value::string(key));
  }
  VX_TRY(items, items_of(v, m));
  if (items->items.empty()) return std::optional<Value>();
  const Value& item = last ? items->items.back() : items->items.front();
  if (auto r = m.copy(item); !r) return std::unexpected(std::move(r.error()));
  return std::optional<Value>(item);
}

// An empty sequence gives an undefined value with a hint and not a failure, so `first |
// default(...)` still works. `f_last` does the same.
Result<Value> f_first(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter first", {}, args));
  (void)a;
  VX_TRY(item, end_item(r.meter(), v, false));
  if (!item) return Value::undefined("the sequence is empty, so it has no first item");
  return std::move(*item);
}

Result<Value> f_last(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter last", {}, args));
  (void)a;
  VX_TRY(item, end_item(r.meter(), v, true));
  if (!item) return Value::undefined("the sequence is empty, so it has no last item");
  return std::move(*item);
}

// Text that cannot be read as a finite number gives the default, 0.0 when none is given, and so
// does a value that is neither a number nor a string. Only a spent budget or wrong arguments make
// this filter fail.
Result<Value> f_float(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter float", {"default"}, args));
  const Value fallback = a[0] ? *a[0] : Value(0.0);
  if (const auto n = as_number(v)) return Value(n->as_double());
  if (const auto* s = v.str()) {
    // Read a character at a time, and copied once into what is parsed.
    if (auto c = r.meter().scan(s->size()); !c) return std::unexpected(std::move(c.error()));
    if (const auto f = parse_python_float(*s)) return Value(*f);
  }
  return fallback;
}

Result<Value> f_int(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter int", {"default", "base"}, args));
  const Value fallback = a[0] ? *a[0] : Value(std::int64_t{0});
  // The base is read even when the input is already a number, so an unusable base argument fails
  // for any input. It affects only how a string is read.
  VX_TRY(base, int_arg("int's base", a[1], 10));
  if (const auto n = as_number(v)) {
    if (!n->is_float) return Value(n->i);
    // A float that does not fit in 64 bits gives the default instead of a failure.
    if (const auto i = truncate(n->f)) return Value(*i);
    return fallback;
  }
  if (const auto* s = v.str()) {
    // Read as an integer, then as a number with a fraction: twice, a
    // character at a time.
    if (auto c = r.meter().scan(s->size()); !c) return std::unexpected(std::move(c.error()));
    if (const auto i = parse_python_int(*s, base)) return Value(*i);
    if (auto c = r.meter().scan(s->size()); !c) return std::unexpected(std::move(c.error()));
    // Text such as "12.7" is not an integer, so it is read as a float and cut to 12. This second
    // reading ignores the base.
    if (const auto f = parse_python_float(*s)) {
      if (const auto i = truncate(*f)) return Value(*i);
    }
  }
  return fallback;
}

// Wider indents are refused rather than cut short: a text indented by a
// number is indented by that many spaces, or not at all.
constexpr std::int64_t kMaxIndentWidth = 1000;
// The widest indent `tojson` accepts. It also keeps the later conversion to `int` in range.
constexpr std::int64_t kMaxJsonIndent = 100;

Result<Value> f_indent(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter indent", {"width", "first", "blank"}, args));
  std::string indent(4, ' ');
  if (a[0]) {
    // A string is used as the indent exactly as it is; any other value must be an integer and
    // becomes that many spaces. The limit on the width is not applied to a string.
    if (const auto* s = a[0]->str()) {
      indent = *s;
    } else {
      VX_TRY(width, int_arg("indent's width", a[0], 4));
      if (width > kMaxIndentWidth) {
        return fail(
            ErrorKind::bad_arguments,
            fmt::format("indent's width must be at most {}, not {}", kMaxIndentWidth, width));
      }
      // A negative width counts as 0, which keeps the conversion to an unsigned size from turning
      // it into a huge number.
      indent.assign(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), ' ');
    }
  }
  VX_TRY(first, bool_arg(a[1], false));
  VX_TRY(blank, bool_arg(a[2], false));
  VX_TRY(s, to_text(v, m));
  // Lines are split at \n alone, so a \r\n line ending stays as it was.
  TextBuilder out(m);
  if (first) {
    if (auto c = out.append(indent); !c) return std::unexpected(std::move(c.error()));
  }
  std::size_t start = 0;
  bool first_line = true;
  while (true) {
    if (auto c = m.visits(1); !c) return std::unexpected(std::move(c.error()));
    const std::size_t nl = s.find('\n', start);
    const std::string_view line =
        std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Newlines are written before each line after the first, so the indent can be placed between
    // the newline and the text. "a\nb" with width 2 gives "a\n  b". The first line gets its indent
    // above, only when `first` is set.
    if (!first_line) {
      if (auto c = out.append("\n"); !c) return std::unexpected(std::move(c.error()));
      // Empty lines get no indent unless `blank` is set, so the filter adds no trailing spaces by
      // default.
      if (blank || !line.empty()) {
        if (auto c = out.append(indent); !c) return std::unexpected(std::move(c.error()));
      }
    }
    if (auto c = out.append(line); !c) return std::unexpected(std::move(c.error()));
    first_line = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
    // A final newline ends the last line; it opens no line of its own.
    if (start == s.size()) {
      if (auto c = out.append("\n"); !c) return std::unexpected(std::move(c.error()));
      if (blank) {
        if (auto c = out.append(indent); !c) return std::unexpected(std::move(c.error()));
      }
      break;
    }
  }
  return std::move(out).build();
}

Result<Value> f_items(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter items", {}, args));
  (void)a;
  const Dict* d = v.dict_ptr();
  // Only a mapping has members to list. The pairs come out in the mapping's own order, each as a
  // tuple of key and value.
  if (d == nullptr)
    return fail(ErrorKind::invalid_operation,
                fmt::format("items needs a mapping, not {}", type_name(v)));
  std::vector<Value> out;
  out.reserve(d->entries.size());
  for (const auto& [key, value] : d->entries) {
    VX_TRY(entry, pair(m, key, value));
    out.push_back(std::move(entry));
  }
  if (auto c = m.items(out.size()); !c) return std::unexpected(std::move(c.error()));
  Value items = Value::list(std::move(out));
  if (auto c = check_nesting(items); !c) return std::unexpected(std::move(c.error()));
  return items;
}

Result<Value> f_join(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter join", {"d", "attribute"}, args));
  VX_TRY(separator, text_arg(m, a[0], ""));
  VX_TRY(path, attribute_arg(m, a[1]));
  TextBuilder out(m);
  // The separator goes before every item but the first, so one item gives no separator and an
  // empty sequence gives an empty text.
  bool first = true;
  auto joined = each_item(m, v, [&](const Value& item) -> Result<void> {
    // Printing it is a visit beside the walk.
    if (auto c = m.visits(1); !c) return c;
    if (!first) {
      if (auto c = out.append(separator); !c) return c;
    }
    first = false;
    if (path) {
      // An item without the attribute fails the whole join instead of adding an empty piece.
      VX_TRY(picked, path->follow_defined(m, item));
      return out.append_value(picked);
    }
    return out.append_value(item);
  });
  if (!joined) return std::unexpected(std::move(joined.error()));
  return std::move(out).build();
}

Result<Value> f_length(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter length", {}, args));
  (void)a;
  // A string's characters are counted over all its bytes.
  if (const auto* s = v.str()) {
    if (auto c = r.meter().text(s->size()); !c) return std::unexpected(std::move(c.error()));
  }
  VX_TRY(n, length_of(v));
  return Value(static_cast<std::int64_t>(n));
}

Result<Value> f_list(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter list", {}, args));
  (void)a;
  // A list's items are shared, not copied: no value changes once made.
  VX_TRY(items, items_of(v, r.meter()));
  // The result is marked as a list even when the input was a tuple; the items themselves are the
  // same shared ones.
  return Value(ListRef{items, false});
}

Result<Value> f_lower(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter lower", {}, args));
  (void)a;
  VX_TRY(s, to_text(v, r.meter()));
  if (auto c = r.meter().scan(s.size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = r.meter().case_mapped(s); !c) return std::unexpected(std::move(c.error()));
  return built_text(r.meter(), unicode_lower(s));
}

Result<Value> f_upper(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter upper", {}, args));
  (void)a;
  VX_TRY(s, to_text(v, r.meter()));
  if (auto c = r.meter().scan(s.size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = r.meter().case_mapped(s); !c) return std::unexpected(std::move(c.error()));
  return built_text(r.meter(), unicode_upper(s));
}

// The arguments a filter or test applied to each item is given, copied for
// each call.
Result<CallArgs> copy_args(Meter& m, const CallArgs& args) {
  for (const Value& value : args.positional) {
    if (auto c = m.copy(value); !c) return std::unexpected(std::move(c.error()));
  }
  for (const auto& [key, value] : args.keyword) {
    if (auto c = m.copy(value); !c) return std::unexpected(std::move(c.error()));
  }
  // Filters and tests move values out of the arguments they are given, so one shared set would be
  // empty after the first item. The charges above come before this copy is made.
  return args;
}

Result<Value> f_map(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  // For a value that is not a string, list or mapping, `items_of` is asked early, so an input that
  // cannot be walked fails before its arguments are judged.
  if (!v.str() && !v.list_ref() && !v.dict_ptr()) {
    VX_TRY(items, items_of(v, m));
    (void)items;
  }
  ListBuilder out(m);
  const auto attr = std::find_if(args.keyword.begin(), args.keyword.end(),
                                 [](const auto& k) { return k.first == "attribute"; });
  // The attribute form applies only without positional arguments. In `map('join', attribute='x')`
  // the keyword belongs to `join` and is passed on to it below.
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
    if (const auto* u = std::get_if<Undefined>(&attr->second.v)) return undefined_use(*u);
    VX_TRY(path, AttributePath::of(m, attr->second));
    auto mapped = each_item(m, v, [&](const Value& item) -> Result<void> {
      // Having a default makes the lookup lenient: a part missing anywhere along the path gives
      // undefined, which the default then replaces. Without one, a missing last part is pushed as
      // an undefined item.
      VX_TRY(picked, path.follow(m, item, fallback.has_value()));
      if (picked.is_undefined() && fallback) {
        if (auto c = m.copy(*fallback); !c) return c;
        return out.push(*fallback);
      }
      return out.push(std::move(picked));
    });
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return std::move(out).build();
  }
  if (args.positional.empty())
    return fail(ErrorKind::bad_arguments, "the filter map needs a filter name or attribute=");
  VX_TRY(name, to_text(args.positional[0], m));
  CallArgs rest;
  // The first positional argument is the filter's name and the rest are its own arguments:
  // `map('replace', 'a', 'b')` calls `replace` with "a" and "b" on each item.
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keyword = args.keyword;
  auto mapped = each_item(m, v, [&](const Value& item) -> Result<void> {
    VX_TRY(each, copy_args(m, rest));
    if (auto c = m.copy(item); !c) return c;
    // The called filter may move from its input, so it gets a copy and the sequence being walked
    // stays as it was.
    Value input = item;
    VX_TRY(result, r.call_filter(name, input, each));
    return out.push(std::move(result));
  });
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return std::move(out).build();
}

// One walk keeps the best item so far together with its comparison key. The answer is the item as
// given, not its key: with case ignored, the largest of "a" and "B" is "B", though "b" was
// compared.
Result<Value> min_max(Meter& m, Value& v, CallArgs& args, bool max) {
  VX_TRY(a, bind_arguments(max ? "the filter max" : "the filter min",
                           {"case_sensitive", "attribute"}, args));
  VX_TRY(case_sensitive, bool_arg(a[0], false));
  VX_TRY(path, attribute_arg(m, a[1]));
  std::optional<Value> best;
  Value best_key;
  auto walked = each_item(m, v, [&](const Value& item) -> Result<void> {
    // The key is the item itself unless an attribute or case folding makes
    // another.
    Value made;
    // `key` points at the item, or at `made` once a lookup or folding produced another value. This
    // avoids copying items that are compared as they are.
    const Value* key = &item;
    if (path) {
      VX_TRY(picked, path->follow_defined(m, item));
      made = std::move(picked);
      key = &made;
    }
    if (!case_sensitive && key->str() != nullptr) {
      // The folded text is built apart and then moved in, since `key` may already point at `made`,
      // which holds the text being read.
      VX_TRY(folded, fold(m, *key, false));
      made = std::move(folded);
      key = &made;
    }
    if (best) {
      VX_TRY(c, compare(*key, best_key, m));
      // An equal key does not replace the best one, so the first of several equal items wins, for
      // both the largest and the smallest.
      if (max ? c <= 0 : c >= 0) return {};
    }
    if (auto c = m.copy(item); !c) return c;
    best = item;
    // The key may be moved only when it lives in `made`. Otherwise it is the caller's item, which
    // must stay whole and is copied.
    best_key = key == &made ? std::move(made) : item;
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!best)
    return Value::undefined("the sequence is empty, so it has no " +
                            std::string(max ? "largest" : "smallest") + " item");
  return std::move(*best);
}

Result<Value> f_max(Renderer& r, Value& v, CallArgs& args) {
  return min_max(r.meter(), v, args, true);
}
Result<Value> f_min(Renderer& r, Value& v, CallArgs& args) {
  return min_max(r.meter(), v, args, false);
}

// Shared by `select`, `reject`, `selectattr` and `rejectattr`: `by_attribute` says whether an
// attribute or the item itself is tested, and `keep` which outcome stays. The attribute only feeds
// the test; the whole item is what goes into the result.
Result<Value> select_reject(Renderer& r, Value& v, CallArgs& args, bool by_attribute, bool keep) {
  Meter& m = r.meter();
  if (!v.str() && !v.list_ref() && !v.dict_ptr()) {
    VX_TRY(items, items_of(v, m));
    (void)items;
  }
  // Counts the positional arguments used so far. For `selectattr('price', 'gt', 10)` the attribute
  // takes "price", the test takes "gt", and 10 is left in `rest` as the test's argument.
  std::size_t next = 0;
  std::optional<AttributePath> attribute;
  if (by_attribute) {
    if (args.positional.empty())
      return fail(ErrorKind::bad_arguments, "the filter needs the attribute's name");
    const Value& name = args.positional[next++];
    if (const auto* u = std::get_if<Undefined>(&name.v)) return undefined_use(*u);
    VX_TRY(path, AttributePath::of(m, name));
    attribute = std::move(path);
  }
  std::optional<std::string> test;
  if (next < args.positional.size()) {
    VX_TRY(name, to_text(args.positional[next++], m));
    test = name;
  }
  CallArgs rest;
  rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next),
                         args.positional.end());
  rest.keyword = args.keyword;
  ListBuilder out(m);
  auto selected = each_item(m, v, [&](const Value& item) -> Result<void> {
    Value subject;
    if (attribute) {
      // A test of whether it is defined takes an item without it.
      const bool asks_defined = test && (*test == "defined" || *test == "undefined");
      // With `defined` or `undefined` as the test, a missing last part becomes an undefined
      // subject the test can answer for. With any other test it fails the filter. A part missing
      // before the last fails in both cases.
      VX_TRY(picked,
             asks_defined ? attribute->follow(m, item) : attribute->follow_defined(m, item));
      subject = std::move(picked);
    } else {
      if (auto c = m.copy(item); !c) return c;
      subject = item;
    }
    bool passes;
    if (test) {
      VX_TRY(each, copy_args(m, rest));
      VX_TRY(yes, r.call_test(*test, subject, each));
      passes = yes;
    } else {
      // Without a test name, the value's own truth decides.
      VX_TRY(yes, truth(subject));
      passes = yes;
    }
    if (passes != keep) return {};
    if (auto c = m.copy(item); !c) return c;
    return out.push(item);
  });
  if (!selected) return std::unexpected(std::move(selected.error()));
  return std::move(out).build();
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

Result<Value> f_replace(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter replace", {"old", "new", "count"}, args));
  if (!a[0] || !a[1])
    return fail(ErrorKind::bad_arguments, "the filter replace needs the old and the new text");
  VX_TRY(s, to_text(v, m));
  VX_TRY(old_text, to_text(*a[0], m));
  VX_TRY(new_text, to_text(*a[1], m));
  // A negative count, the default, means no limit. A count of 0 replaces nothing and leaves the
  // text as it was.
  VX_TRY(count, int_arg("replace's count", a[2], -1));
  TextBuilder out(m);
  std::int64_t done = 0;
  // Each replacement made is a visit, on top of the text searched and
  // built: a short text found at every byte costs more than its bytes.
  if (old_text.empty()) {
    // An empty text is found before every character and at the end.
    if (auto c = m.scan(s.size()); !c) return std::unexpected(std::move(c.error()));
    for (std::size_t at = 0; at < s.size();) {
      // Replacing an empty text in "abc" with "x" gives "xaxbxcx"; with a count of 2 it gives
      // "xaxbc". Characters after the limit are still copied, so the loop runs to the end of the
      // text in any case.
      if (count < 0 || done < count) {
        if (auto c = m.visits(1); !c) return std::unexpected(std::move(c.error()));
        if (auto c = out.append(new_text); !c) return std::unexpected(std::move(c.error()));
        ++done;
      }
      const std::size_t end = next_character(s, at);
      if (auto c = out.append(std::string_view(s).substr(at, end - at)); !c) {
        return std::unexpected(std::move(c.error()));
      }
      at = end;
    }
    if (count < 0 || done < count) {
      if (auto c = out.append(new_text); !c) return std::unexpected(std::move(c.error()));
    }
    return std::move(out).build();
  }
  if (auto c = m.scan(old_text.size()); !c) return std::unexpected(std::move(c.error()));
  // The search is prepared once and reused for each match. `old_text` is not empty here, so
  // `start` moves forward with each match and the loop ends.
  const TextSearch search(old_text);
  std::size_t start = 0;
  while (count < 0 || done < count) {
    VX_TRY(at, search.find(s, start, m));
    if (at == std::string::npos) break;
    if (auto c = m.visits(1); !c) return std::unexpected(std::move(c.error()));
    if (auto c = out.append(std::string_view(s).substr(start, at - start)); !c) {
      return std::unexpected(std::move(c.error()));
    }
    if (auto c = out.append(new_text); !c) return std::unexpected(std::move(c.error()));
    // The next search starts behind the match, so matches do not overlap: replacing "aa" with "b"
    // in "aaa" gives "ba".
    start = at + old_text.size();
    ++done;
  }
  // Whatever follows the last match, or the point where the count ran out, is added unchanged.
  // With no match at all this is the whole text.
  if (auto c = out.append(std::string_view(s).substr(start)); !c) {
    return std::unexpected(std::move(c.error()));
  }
  return std::move(out).build();
}

Result<Value> f_reverse(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter reverse", {}, args));
  (void)a;
  if (const auto* s = v.str()) {
    // Walked a character at a time, and built as long as the text itself.
    if (auto c = m.scan(s->size()); !c) return std::unexpected(std::move(c.error()));
    if (auto c = m.decoded(*s); !c) return std::unexpected(std::move(c.error()));
    if (auto c = m.text(s->size()); !c) return std::unexpected(std::move(c.error()));
    // Reversing moves whole characters and adds none, so the result has exactly the input's size
    // and can be filled through a plain pointer.
    std::string out(s->size(), '\0');
    char* to = out.data();
    for (std::size_t end = s->size(); end > 0;) {
      if (static_cast<unsigned char>((*s)[end - 1]) < 0x80) {
        *to++ = (*s)[--end];
        continue;
      }
      // A character of several bytes is copied with its bytes in their own order. Reversing byte
      // by byte would break its UTF-8.
      const std::size_t at = previous_character(*s, end);
      to = std::copy(s->data() + at, s->data() + end, to);
      end = at;
    }
    return Value::string(std::move(out));
  }
  VX_TRY(items, items_of(v, m));
  ListBuilder out(m);
  out.reserve(items->items.size());
  for (auto it = items->items.rbegin(); it != items->items.rend(); ++it) {
    if (auto c = m.copy(*it); !c) return std::unexpected(std::move(c.error()));
    if (auto c = out.push(*it); !c) return std::unexpected(std::move(c.error()));
  }
  return std::move(out).build();
}

// round() of Python: to the nearest, ties to even, on the exact value.
double round_common(double x, std::int64_t precision) {
  // Beyond 300 places the number is returned as it is, which also bounds the precision handed to
  // `snprintf`.
  if (precision > 300) return x;
  if (precision >= 0) {
    char buffer[512];
    // Printing and reading back rounds the value the double holds: 2.675 is stored slightly below
    // that, so two places give 2.67. A very large double with many places may need more than the
    // buffer, but such a number has no fraction, so only zeros are cut off.
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(precision), x);
    return std::strtod(buffer, nullptr);
  }
  // 10 to the power 309 is no longer a finite double, so these precisions are answered before
  // `pow` is called. The zero keeps the sign of `x`.
  if (precision < -308) return std::copysign(0.0, x);
  const double scale = std::pow(10.0, static_cast<double>(-precision));
  // Rounds in units of `scale`: 1250 with precision -2 is 12.5 units, which goes to the even 12
  // and gives 1200. `nearbyint` follows the current rounding mode, by default ties to even.
  return std::nearbyint(x / scale) * scale;
}

Result<Value> f_round(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter round", {"precision", "method"}, args));
  VX_TRY(precision, int_arg("round's precision", a[0], 0));
  VX_TRY(method, text_arg(r.meter(), a[1], "common"));
  if (method != "common" && method != "ceil" && method != "floor") {
    return fail(ErrorKind::bad_arguments,
                fmt::format("round's method is common, ceil or floor, not {}", method));
  }
  const auto n = as_number(v);
  if (!n)
    return fail(ErrorKind::invalid_operation,
                fmt::format("round needs a number, not {}", type_name(v)));
  if (method == "common") {
    // Integers are rounded in integer arithmetic, since a double cannot hold every 64-bit integer
    // exactly. Zero or more places leave them unchanged, and the result stays an integer.
    if (!n->is_float) {
      if (precision >= 0) return Value(n->i);
      if (precision < -18) return Value(std::int64_t{0});
      // At most 18 steps run here, and 10 to the power 18 fits in 64 bits, so `scale` cannot
      // overflow.
      std::int64_t scale = 1;
      for (std::int64_t i = 0; i < -precision; ++i) scale *= 10;
      std::int64_t q = n->i / scale;
      std::int64_t rest = n->i % scale;
      // Division in C++ cuts towards zero, so a negative number leaves a negative rest. This turns
      // it into a floor division: -15 in tens goes from -1 rest -5 to -2 rest 5, and the rounding
      // below then works for both signs.
      if (rest < 0) {
        rest += scale;
        --q;
      }
      // Rounds up above half, and on an exact half only when `q` is odd, so that it becomes even:
      // 25 gives 20 and 35 gives 40. The doubling is done in 128 bits because twice the rest may
      // not fit in 64.
      if (2 * static_cast<__int128>(rest) > scale ||
          (2 * static_cast<__int128>(rest) == scale && (q & 1)))
        ++q;
      std::int64_t out = 0;
      // Rounding up can leave the 64-bit range: the largest integer, ending in 807, would become
      // one ending in 810 with precision -1.
      if (__builtin_mul_overflow(q, scale, &out))
        return fail(ErrorKind::invalid_operation, "the integer result is too large");
      return Value(out);
    }
    return Value(round_common(n->f, precision));
  }
  // `ceil` and `floor` work in doubles and give a float even for an integer input. With two
  // places, 2.341 becomes 234.1, then 235 by `ceil`, then 2.35.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double x = n->as_double() * scale;
  const double rounded = (method == "ceil" ? std::ceil(x) : std::floor(x)) / scale;
  // An extreme precision makes the scale infinite or zero, and the division then gives NaN or
  // infinity. That is reported here instead of reaching the template as a value.
  if (!std::isfinite(rounded))
    return fail(ErrorKind::invalid_operation, "the result is not a finite number");
  return Value(rounded);
}

Result<Value> f_safe(Renderer&, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter safe", {}, args));
  (void)a;
  return std::move(v);
}

// Sort keys: the items themselves, or the attributes named (several, joined
// by commas, sort by each in turn).
Result<std::vector<Value>> sort_keys(Meter& m, const List& items,
                                     const std::optional<Value>& attribute, bool case_sensitive) {
  std::vector<AttributePath> paths;
  if (attribute && !attribute->is_none()) {
    if (const auto* u = std::get_if<Undefined>(&attribute->v)) return undefined_use(*u);
    // Only a string with a comma is split: "a,b" gives the two paths `a` and `b`. The parts are
    // used as they stand, with no spaces removed. Anything else, an integer index included, is one
    // path.
    if (const auto* s = attribute->str(); s != nullptr && s->find(',') != std::string::npos) {
      std::size_t start = 0;
      while (start <= s->size()) {
        const std::size_t comma = std::min(s->find(',', start), s->size());
        VX_TRY(path, AttributePath::of(m, Value::string(s->substr(start, comma - start))));
        paths.push_back(std::move(path));
        start = comma + 1;
      }
    } else {
      VX_TRY(path, AttributePath::of(m, *attribute));
      paths.push_back(std::move(path));
    }
  }
  // The keys are a value built here, held to the size of one.
  std::uint64_t built = 0;
  // Holds one key per item in the same order, so that `f_sort` can use places in `keys` as places
  // in the list.
  std::vector<Value> keys;
  keys.reserve(items.items.size());
  for (const Value& item : items.items) {
    if (auto c = m.visits(1); !c) return std::unexpected(std::move(c.error()));
    if (paths.empty()) {
      VX_TRY(folded, fold(m, item, case_sensitive));
      keys.push_back(std::move(folded));
      continue;
    }
    std::vector<Value> parts;
    // An item without an attribute fails only when its key is compared.
    for (const AttributePath& path : paths) {
      if (auto c = m.visits(2); !c) return std::unexpected(std::move(c.error()));
      VX_TRY(picked, path.follow(m, item));
      VX_TRY(folded, fold(m, picked, case_sensitive));
      parts.push_back(std::move(folded));
    }
    if (parts.size() == 1) {
      keys.push_back(std::move(parts[0]));
    } else {
      if (auto c = m.items(parts.size()); !c) return std::unexpected(std::move(c.error()));
      // Several attributes become one tuple per item. Comparing tuples goes part by part, so a
      // later attribute matters only where the earlier ones are equal.
      keys.push_back(Value::list(std::move(parts), true));
    }
    built += size_of(keys.back());
    if (auto c = check_built_size(built); !c) return std::unexpected(std::move(c.error()));
  }
  return keys;
}

Result<Value> f_sort(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter sort", {"reverse", "case_sensitive", "attribute"}, args));
  VX_TRY(reverse, bool_arg(a[0], false));
  VX_TRY(case_sensitive, bool_arg(a[1], false));
  VX_TRY(items, items_of(v, m));
  VX_TRY(keys, sort_keys(m, *items, a[2], case_sensitive));
  // The sort works on places and leaves the items alone, so the result holds the items as given
  // while the folded or looked-up keys are dropped. Items with equal keys keep their order, in
  // reverse as well.
  VX_TRY(order, sorted_order(m, keys, reverse));
  ListBuilder out(m);
  out.reserve(order.size());
  for (const std::size_t i : order) {
    if (auto c = m.copy(items->items[i]); !c) return std::unexpected(std::move(c.error()));
    if (auto c = out.push(items->items[i]); !c) return std::unexpected(std::move(c.error()));
  }
  return std::move(out).build();
}

Result<Value> f_string(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter string", {}, args));
  (void)a;
  VX_TRY(s, to_text(v, r.meter()));
  return Value::string(std::move(s));
}

Result<Value> f_sum(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter sum", {"attribute", "start"}, args));
  // The sum begins with `start`, or 0, so an empty sequence gives that value back.
  Value total = a[1] ? *a[1] : Value(std::int64_t{0});
  VX_TRY(path, attribute_arg(m, a[0]));
  auto summed = each_item(m, v, [&](const Value& item) -> Result<void> {
    Value term;
    if (path) {
      VX_TRY(picked, path->follow_defined(m, item));
      term = std::move(picked);
    } else {
      if (auto c = m.copy(item); !c) return c;
      term = item;
    }
    // Each addition is two visits beside the item's own.
    if (auto c = m.visits(2); !c) return c;
    // Addition follows the engine's own `+`, and a failure there, such as from terms that cannot
    // be added, ends the walk.
    VX_TRY(next, arithmetic(Op::add, total, term, m));
    total = std::move(next);
    return {};
  });
  if (!summed) return std::unexpected(std::move(summed.error()));
  return total;
}

// Where `title` begins a word: after a dash, white space or an opening
// bracket. The length of the separator at `at`, or 0.
constexpr bool ascii_title_separator(unsigned char b) {
  // The first range runs from tab to carriage return. The second ends with the space and also
  // takes the four control characters before it, which Python counts as white space in text.
  return b == '-' || b == '(' || b == '{' || b == '[' || b == '<' || (b >= 0x09 && b <= 0x0d) ||
         (b >= 0x1c && b <= 0x20);
}

std::size_t title_separator(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return ascii_title_separator(b) ? 1 : 0;
  const CodePoint c = code_point_at(s, at);
  // The length in bytes lets the caller copy and skip the whole separator. Bytes that are not
  // valid UTF-8 are not separators, so they stay part of the word around them.
  return c.valid && is_space(c.value) ? c.bytes.size() : 0;
}

Result<Value> f_title(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter title", {}, args));
  (void)a;
  VX_TRY(s, to_text(v, m));
  if (auto c = m.scan(s.size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = m.case_mapped(s); !c) return std::unexpected(std::move(c.error()));
  // Written in place through locals (a byte written through a pointer may
  // alias anything else in memory): a word of ASCII keeps its length, and
  // `out` always has room for the rest of the text as it is.
  const std::string_view text = s;
  std::string out(text.size(), '\0');
  char* to = out.data();
  std::size_t written = 0;
  // Each word is a visit. A word of ASCII is cased a byte at a time; any
  // other is cased as a whole (its first character upper, the rest lower),
  // which is two visits more.
  std::uint64_t words = 0;
  std::uint64_t cased_whole = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Separators are copied unchanged and end the word before them. "hello wORLD-foo" becomes
    // "Hello World-Foo".
    if (const std::size_t separator = title_separator(text, at)) {
      for (std::size_t k = 0; k < separator; ++k) to[written++] = text[at + k];
      at += separator;
      continue;
    }
    std::size_t end = at;
    bool ascii = true;
    while (end < text.size()) {
      const auto b = static_cast<unsigned char>(text[end]);
      // Looks for the next separator and notes whether the word has a character outside ASCII.
      // Those are stepped over whole, so the word never ends inside one.
      if (b < 0x80) {
        if (ascii_title_separator(b)) break;
        ++end;
      } else {
        if (title_separator(text, end) != 0) break;
        ascii = false;
        end = code_point_at(text, end).end();
      }
    }
    ++words;
    if (ascii) {
      const char c = text[at];
      to[written++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      for (std::size_t k = at + 1; k < end; ++k) {
        const char d = text[k];
        to[written++] = d >= 'A' && d <= 'Z' ? static_cast<char>(d - 'A' + 'a') : d;
      }
      at = end;
      continue;
    }
    ++cased_whole;
    const std::string_view word = text.substr(at, end - at);
    at = end;
    const std::size_t first = next_character(word, 0);
    std::string cased = unicode_upper(word.substr(0, first));
    cased += unicode_lower(word.substr(first));
    // A cased word may be longer or shorter than the original. `room` counts it plus all the text
    // still unread, which keeps the promise that the rest always fits unchanged; the ASCII branch
    // writes without a check because of that.
    const std::size_t room = cased.size() + (text.size() - at);
    if (out.size() - written < room) {
      // At least doubling keeps the number of regrowths low when many words grow. `to` is fetched
      // again because `resize` may move the buffer.
      out.resize(std::max(2 * out.size(), written + room));
      to = out.data();
    }
    std::copy(cased.begin(), cased.end(), to + written);
    written += cased.size();
  }
  // Cuts off the bytes reserved but not written, since casing may also shorten the text.
  out.resize(written);
  if (auto c = m.visits(words + 2 * cased_whole); !c) {
    return std::unexpected(std::move(c.error()));
  }
  return built_text(m, std::move(out));
}

Result<Value> f_tojson(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter tojson", {"indent"}, args));
  VX_TRY(indent, int_arg("tojson's indent", a[0], -1));
  if (indent > kMaxJsonIndent) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("tojson's indent must be at most {}, not {}", kMaxJsonIndent, indent));
  }
  std::string out;
  // Any negative indent is passed on as -1, the same as leaving it out. The limit above and this
  // floor keep the value between -1 and 100 for the cast.
  if (auto c = append_json(out, v, static_cast<int>(std::max<std::int64_t>(indent, -1)), r.meter());
      !c) {
    return std::unexpected(std::move(c.error()));
  }
  return Value::string(std::move(out));
}

Result<Value> f_trim(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter trim", {"chars"}, args));
  VX_TRY(s, to_text(v, m));
  if (!a[0] || a[0]->is_none()) {
    // White space is looked for a character at a time from each end.
    if (auto c = m.scan(s.size()); !c) return std::unexpected(std::move(c.error()));
    return built_text(m, std::string(strip_spaces(s)));
  }
  VX_TRY(chars, to_text(*a[0], m));
  // The characters to strip, looked up in a set: the walk from each end
  // costs the same however many there are. Each character put in the set
  // and each looked up is a visit.
  if (auto c = m.visits(utf8_length(chars)); !c) return std::unexpected(std::move(c.error()));
  // The set holds views into `chars`, which must stay alive and unchanged until both walks are
  // over.
  std::unordered_set<std::string_view> set;
  for (std::size_t at = 0; at < chars.size();) {
    const std::size_t end = next_character(chars, at);
    set.insert(std::string_view(chars).substr(at, end - at));
    at = end;
  }
  auto in_set = [&](std::size_t at, std::size_t end) -> Result<bool> {
    if (auto c = m.visits(1); !c) return std::unexpected(std::move(c.error()));
    return set.contains(std::string_view(s).substr(at, end - at));
  };
  std::size_t begin = 0;
  // With "x" to strip from "xxaxx", `begin` stops at 2 and `end` at 3, leaving "a".
  while (begin < s.size()) {
    const std::size_t end = next_character(s, begin);
    VX_TRY(strip, in_set(begin, end));
    if (!strip) break;
    begin = end;
  }
  std::size_t end = s.size();
  // Stops at `begin`, so a text made only of characters to strip ends as an empty one and `end -
  // begin` cannot go below zero.
  while (end > begin) {
    const std::size_t at = previous_character(s, end);
    VX_TRY(strip, in_set(at, end));
    if (!strip) break;
    end = at;
  }
  if (auto c = m.text(s.size()); !c) return std::unexpected(std::move(c.error()));
  return built_text(m, s.substr(begin, end - begin));
}

// A hash that agrees with `equals` on plain values: none, booleans,
// numbers, strings, and lists, tuples and mappings of them. Any other value
// (undefined, a macro, `loop`, ...), or a mapping naming a key twice, has
// none: `unique` compares such keys one by one, as `equals` decides.
Result<std::optional<std::size_t>> plain_hash(Meter& m, const Value& v) {
  using Hash = std::optional<std::size_t>;
  // Joins two hashes so that their order matters, which keeps lists with the same items in another
  // order apart.
  auto mix = [](std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  if (auto c = m.visits(1); !c) return std::unexpected(std::move(c.error()));
  if (v.is_none()) return Hash(0x6e6f6e65);
  if (const auto n = as_number(v)) {
    // Equal numbers hash alike: 1, 1.0 and true.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (!n->is_float) return Hash(std::hash<std::int64_t>{}(n->i));
    // A whole float within the 64-bit range is hashed as that integer, so -0.0 hashes like 0. The
    // range is tested before the cast, which would be undefined outside it, and infinity fails the
    // test and is hashed as a double.
    if (n->f == std::floor(n->f) && n->f >= -kTwo63 && n->f < kTwo63) {
      return Hash(std::hash<std::int64_t>{}(static_cast<std::int64_t>(n->f)));
    }
    return Hash(std::hash<double>{}(n->f));
  }
  if (const auto* s = v.str()) {
    if (auto c = m.scan(s->size()); !c) return std::unexpected(std::move(c.error()));
    return Hash(std::hash<std::string_view>{}(*s));
  }
  if (const auto* l = v.list_ref()) {
    // Lists and tuples start from different seeds, so the same items in the two kinds normally
    // hash apart.
    std::size_t h = l->tuple ? 0x7475706c : 0x6c697374;
    for (const Value& item : l->list->items) {
      VX_TRY(ih, plain_hash(m, item));
      // One item without a hash leaves the whole list without one, and the same holds for a
      // mapping's values.
      if (!ih) return Hash();
      h = mix(h, *ih);
    }
    return Hash(h);
  }
  if (const Dict* d = v.dict_ptr()) {
    // Members in any order hash alike, as they compare equal.
    std::unordered_set<std::string_view> keys;
    std::size_t h = d->entries.size();
    for (const auto& [key, value] : d->entries) {
      if (auto c = m.scan(key.size()); !c) return std::unexpected(std::move(c.error()));
      if (!keys.insert(key).second) return Hash();
      VX_TRY(vh, plain_hash(m, value));
      if (!vh) return Hash();
      // Adding the members' hashes, instead of mixing them in sequence, makes the sum independent
      // of their order. Each key is still mixed with its own value, so swapping values between
      // keys changes the result.
      h += mix(std::hash<std::string_view>{}(key), *vh);
    }
    return Hash(h);
  }
  return Hash();
}

Result<Value> f_unique(Renderer& r, Value& v, CallArgs& args) {
  Meter& m = r.meter();
  VX_TRY(a, bind_arguments("the filter unique", {"case_sensitive", "attribute"}, args));
  VX_TRY(case_sensitive, bool_arg(a[0], false));
  VX_TRY(path, attribute_arg(m, a[1]));
  // Every key kept, in order; the places of those with a hash by their hash,
  // and the places of those without.
  std::vector<Value> seen;
  // Maps a hash to places in `seen`. Several places may share one hash, because different keys can
  // collide.
  std::unordered_multimap<std::size_t, std::size_t> hashed;
  std::vector<std::size_t> unhashed;
  ListBuilder out(m);
  auto walked = each_item(m, v, [&](const Value& item) -> Result<void> {
    Value key;
    if (path) {
      VX_TRY(picked, path->follow_defined(m, item));
      VX_TRY(folded, fold(m, picked, case_sensitive));
      key = std::move(folded);
    } else {
      VX_TRY(folded, fold(m, item, case_sensitive));
      key = std::move(folded);
    }
    VX_TRY(hash, plain_hash(m, key));
    // A key is a repeat when some key kept before equals it; keys are
    // compared in the order kept, the first failure failing the filter.
    // Among keys with a hash at most one can equal it; those without one
    // kept before that one are compared first.
    bool repeat = false;
    if (hash) {
      std::optional<std::size_t> match;
      const auto [from, to] = hashed.equal_range(*hash);
      for (auto it = from; it != to; ++it) {
        // An equal hash only makes a candidate; `equals` decides. Keys kept before are unequal
        // among themselves, so the search can stop at the first match.
        VX_TRY(same, equals(seen[it->second], key, m));
        if (same) {
          match = it->second;
          break;
        }
      }
      for (const std::size_t at : unhashed) {
        // `unhashed` holds places in rising order, so once one lies past the match the rest do
        // too. Only keys kept before the match are compared, as a plain walk through `seen` would
        // do.
        if (match && at > *match) break;
        VX_TRY(same, equals(seen[at], key, m));
        if (same) {
          repeat = true;
          break;
        }
      }
      repeat = repeat || match.has_value();
    } else {
      // A key without a hash cannot be looked up, so it is compared with every key kept until one
      // matches. Many such keys make the filter's cost grow with the square of their number.
      for (const Value& kept : seen) {
        VX_TRY(same, equals(kept, key, m));
        if (same) {
          repeat = true;
          break;
        }
      }
    }
    if (repeat) return {};
    // A key kept is stored and indexed by its hash: two visits more.
    if (auto c = m.visits(2); !c) return c;
    if (hash) {
      // The place is recorded before the key is pushed, so `seen.size()` is the index the key is
      // about to get.
      hashed.emplace(*hash, seen.size());
    } else {
      unhashed.push_back(seen.size());
    }
    seen.push_back(std::move(key));
    if (auto c = m.copy(item); !c) return c;
    // The first item of each group of equals is kept, and as it was given: "a", "A", "b" without
    // regard to case gives "a" and "b".
    return out.push(item);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(out).build();
}

Result<Value> f_wordcount(Renderer& r, Value& v, CallArgs& args) {
  VX_TRY(a, bind_arguments("the filter wordcount", {}, args));
  (void)a;
  VX_TRY(s, to_text(v, r.meter()));
  if (auto c = r.meter().scan(s.size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = r.meter().decoded(s); !c) return std::unexpected(std::move(c.error()));
  // Counts the starts of runs of word characters, not pieces between spaces: "don't" counts as
  // two, because the apostrophe ends a run, and "foo_bar" as one.
  std::int64_t words = 0;
  bool in_word = false;
  // ASCII a byte at a time; only the rest is decoded, so a long text costs
  // about what the other filters that read it cost.
  for (std::size_t at = 0; at < s.size();) {
    const auto b = static_cast<unsigned char>(s[at]);
    bool word = false;
    if (b < 0x80) {
      word = b == '_' || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      ++at;
    } else {
      const CodePoint c = code_point_at(s, at);
      // A byte that is not valid UTF-8 is no word character, so it ends a run.
      word = c.valid && unicode_is_word_character(c.value);
      at = c.end();
    }
    if (word && !in_word) ++words;
    in_word = word;
  }
  return Value(words);
}

// The names templates use, each with its function. `count` is another name for `length` and `d`
// for `default`. Those last two alone set the third field; their function is the one that treats
// an undefined input as its ordinary case. `find_named` reads the table from the start, so the
// alphabetical order is for readers and a name must not appear twice.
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
  // The argument may be given by position or as `other=`. It is returned as a copy, since the
  // bound slots end with this call.
  auto a = bind_arguments(fmt::format("the test {}", test), {"other"}, args);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!(*a)[0])
    return fail(ErrorKind::bad_arguments,
                fmt::format("the test {} needs a value to test against", test));
  return *(*a)[0];
}

// Answers a `Result<bool>` so that a test can return the failure directly as its own. The true it
// gives otherwise only means the check passed and is not the test's answer.
Result<bool> no_arguments(std::string_view test, CallArgs& args) {
  if (!args.positional.empty() || !args.keyword.empty()) {
    return fail(ErrorKind::bad_arguments, fmt::format("the test {} takes no arguments", test));
  }
  return true;
}

// Defines a test that takes no arguments and answers from the value alone. `expr` is written in
// terms of `v`, the parameter's name in the generated function, and is evaluated only after the
// argument check.
#define VX_PLAIN_TEST(fn, word, expr)                          \
  Result<bool> fn(Renderer&, const Value& v, CallArgs& args) { \
    if (auto ok = no_arguments(word, args); !ok) return ok;    \
    return (expr);                                             \
  }

// These ask for the kind of value held, without converting: 1 is not `true`, and a boolean is not
// an `integer`. `number` goes through `as_number` instead. An undefined value just answers false
// to tests such as `string` or `mapping`.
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
  // An undefined value goes to `undefined_use` here, whereas `sequence`, which asks for the same
  // three kinds, simply answers false for it.
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  return v.str() != nullptr || v.list_ref() != nullptr || v.dict_ptr() != nullptr;
}

// Whether `v % by` equals `rest`, as Python computes it.
Result<bool> remainder_is(Meter& m, const Value& v, const Value& by, std::int64_t rest) {
  // Uses the engine's own `%`, where the remainder takes the sign of the divisor as in Python: -3
  // % 2 is 1, so -3 is odd. A value that cannot be divided fails the test and does not answer
  // false.
  auto r = arithmetic(Op::mod, v, by, m);
  if (!r) return std::unexpected(std::move(r.error()));
  return equals(*r, Value(rest), m);
}

Result<bool> t_even(Renderer& r, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("even", args); !ok) return ok;
  return remainder_is(r.meter(), v, Value(std::int64_t{2}), 0);
}

// Not the negation of even: 2.5 is neither.
Result<bool> t_odd(Renderer& r, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("odd", args); !ok) return ok;
  return remainder_is(r.meter(), v, Value(std::int64_t{2}), 1);
}

Result<bool> t_divisibleby(Renderer& r, const Value& v, CallArgs& args) {
  auto by = one_argument("divisibleby", args);
  if (!by) return std::unexpected(std::move(by.error()));
  return remainder_is(r.meter(), v, *by, 0);
}

// `Which` is a place in `kNames` and picks the comparison at compile time, so the order of the
// names, the branches below and the entries in `kTests` must agree.
template <int Which>
Result<bool> t_compare(Renderer& r, const Value& v, CallArgs& args) {
  static constexpr std::string_view kNames[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  auto other = one_argument(kNames[Which], args);
  if (!other) return std::unexpected(std::move(other.error()));
  // `eq` and `ne` need only equality, so they go through `equals`. The others need an order and
  // use `compare`, whose failure for values without one becomes the test's own.
  if constexpr (Which < 2) {
    auto same = equals(v, *other, r.meter());
    if (!same) return same;
    return Which == 0 ? *same : !*same;
  } else {
    auto c = compare(v, *other, r.meter());
    if (!c) return std::unexpected(std::move(c.error()));
    if constexpr (Which == 2) return *c < 0;
    if constexpr (Which == 3) return *c <= 0;
    if constexpr (Which == 4) return *c > 0;
    return *c >= 0;
  }
}

Result<bool> t_in(Renderer& r, const Value& v, CallArgs& args) {
  auto seq = one_argument("in", args);
  if (!seq) return std::unexpected(std::move(seq.error()));
  // The value under test is the item and the argument is the container: `x is in(list)` looks for
  // `x` in `list`.
  return contains(*seq, v, r.meter());
}

Result<bool> t_lower(Renderer& r, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("lower", args); !ok) return ok;
  auto s = to_text(v, r.meter());
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto c = r.meter().scan(s->size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = r.meter().case_mapped(*s); !c) return std::unexpected(std::move(c.error()));
  return unicode_is_lower(*s);
}

Result<bool> t_upper(Renderer& r, const Value& v, CallArgs& args) {
  if (auto ok = no_arguments("upper", args); !ok) return ok;
  auto s = to_text(v, r.meter());
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto c = r.meter().scan(s->size()); !c) return std::unexpected(std::move(c.error()));
  if (auto c = r.meter().case_mapped(*s); !c) return std::unexpected(std::move(c.error()));
  return unicode_is_upper(*s);
}

// `find_test` reads this table. Each number given to `t_compare` is the place of that entry's name
// in its `kNames`, so `ge` goes with 5.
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

Result<Value> g_range(Renderer& r, CallArgs& args) {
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
    // A single argument is the stop and goes to slot 1, leaving the start at 0 and the step at 1.
    // With two or three, each goes to its own slot.
    bounds[p.size() == 1 ? 1 : i] = n->i;
  }
  const auto [start, stop, step] = bounds;
  if (step == 0) return fail(ErrorKind::invalid_operation, "range's step cannot be zero");
  // Counts the items before making them: `range(0, 10, 3)` has (10 - 0 - 1) / 3 + 1 = 4, and
  // `range(5, 0, -2)` has (5 - 0 - 1) / 2 + 1 = 3. A stop on the wrong side of the start leaves 0
  // and gives an empty list. It takes 128 bits because the distance between two 64-bit integers,
  // or the negated step, may not fit in 64.
  __int128 count = 0;
  if (step > 0 && start < stop) count = (static_cast<__int128>(stop) - start - 1) / step + 1;
  if (step < 0 && start > stop)
    count = (static_cast<__int128>(start) - stop - 1) / -static_cast<__int128>(step) + 1;
  // Tested before anything is charged or reserved, so a huge range fails without taking memory.
  // The count is capped for the message alone, as it may exceed what a `long long` holds.
  if (count > static_cast<__int128>(kMaxSequence)) {
    return fail(
        ErrorKind::invalid_operation,
        fmt::format("range would give {} items, more than the {} allowed",
                    static_cast<long long>(count > LLONG_MAX ? LLONG_MAX : count), kMaxSequence));
  }
  if (auto c = r.meter().items(static_cast<std::uint64_t>(count)); !c) {
    return std::unexpected(std::move(c.error()));
  }
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(count));
  for (__int128 i = 0; i < count; ++i)
    items.push_back(Value(static_cast<std::int64_t>(start + i * step)));
  return Value::list(std::move(items));
}

Result<Value> g_dict(Renderer& r, CallArgs& args) {
  if (!args.positional.empty())
    return fail(ErrorKind::bad_arguments, "dict takes keyword arguments only");
  // Charged by the number of keywords before the entries are built.
  if (auto c = r.meter().items(args.keyword.size()); !c) {
    return std::unexpected(std::move(c.error()));
  }
  std::vector<std::pair<std::string, Value>> entries;
  for (auto& [key, value] : args.keyword) entries.emplace_back(key, std::move(value));
  Value dict = Value::dict(std::move(entries));
  // The values may already be nested deeply and now lie one level further down, so the new mapping
  // is checked.
  if (auto r = check_nesting(dict); !r) return std::unexpected(std::move(r.error()));
  return dict;
}

Result<Value> g_namespace(Renderer& r, CallArgs& args) {
  if (!args.positional.empty())
    return fail(ErrorKind::bad_arguments, "namespace takes keyword arguments only");
  // Each name is looked for and set: two visits.
  if (auto c = r.meter().visits(2 * args.keyword.size()); !c) {
    return std::unexpected(std::move(c.error()));
  }
  // The renderer makes the namespace, and the value returned shares ownership of it. Unlike other
  // values, it is meant to be changed after it is made.
  std::shared_ptr<Namespace> ns = r.new_namespace();
  // A name given twice keeps its first value.
  for (auto& [key, value] : args.keyword) {
    if (ns->attrs.find(key) == nullptr) ns->attrs.set(key, std::move(value));
  }
  return Value(NamespaceRef{std::move(ns)});
}

constexpr std::array kFunctions = {
    BuiltinFunction{"dict", g_dict},
    BuiltinFunction{"namespace", g_namespace},
    BuiltinFunction{"range", g_range},
};

// Answers a pointer into the table, or null when no entry has exactly this name. The tables are
// constants with static lifetime, so the pointer stays valid for the whole run.
template <class T, std::size_t N>
const T* find_named(const std::array<T, N>& table, std::string_view name) {
  for (const T& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// The lookups below are the way into this code from outside, as the functions and tables
// themselves are local to it. A null answer means the name is not built in, and the caller has to
// test for it.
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
