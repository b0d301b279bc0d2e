// Values: truth, printing, JSON, comparison, arithmetic and lookups, with
// Python's semantics where a template author would expect Jinja2's (`/`
// gives a float, `//` and `%` floor, `1 == 1.0`, booleans count as 0 and 1),
// and strict undefined values: any use of one but passing it on fails.
#include <fmt/format.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json_write.hpp"
#include "platform/template/engine.hpp"
#include "platform/unicode.hpp"

namespace veltrax::platform::templating::detail {

// The Failure lives on the heap and travels as the error side of a Result, so a caller passes it
// up by moving r.error() and the success path carries just the pointer-sized error slot. Only kind
// and detail are filled in here; undefined_use builds its own Failure because it also records
// where the value came from.
std::unexpected<Fail> fail(ErrorKind kind, std::string detail) {
  auto f = std::make_unique<Failure>();
  f->error.kind = kind;
  f->error.detail = std::move(detail);
  return std::unexpected(std::move(f));
}

// ------------------------------------------------------------- containers

namespace {

// Containers record their depth when they are built, so this reads one number instead of walking
// the value. Everything that is not a list or a mapping counts as 0, which makes a container
// holding only scalars one level deep at the least.
std::uint32_t depth_of(const Value& v) {
  if (const auto* l = v.list_ref()) return l->list->depth;
  if (const Dict* d = v.dict_ptr()) return d->depth;
  return 0;
}

// Far above any limit, and far below wrapping when two are added.
constexpr std::uint64_t kSizeCeiling = std::uint64_t{1} << 62;

// Saturates instead of wrapping. As long as both operands are at or below the ceiling, their sum
// is at most 2^63 and fits in 64 bits: 2^62 + 2^62 gives 2^63, which is cut back to 2^62. Results
// therefore stay valid operands for the next addition.
std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b) {
  return std::min(a + b, kSizeCeiling);
}

// Shared by the checks on kMaxValueSize, so that a value refused while it is built, joined,
// repeated or printed gives the same message.
std::unexpected<Fail> too_large() {
  return fail(ErrorKind::invalid_operation,
              fmt::format("a value built by a template may hold at most {} bytes", kMaxValueSize));
}

}  // namespace

// Containers answer from the size kept when they were built, so no walk is needed. A list
// reachable twice is counted twice, since this measures what the value would spread out to, not
// the memory it shares. Kinds without a size of their own count as 8, namespaces included, which
// keeps a cycle of namespaces from being followed here.
std::uint64_t size_of(const Value& v) {
  if (const auto* s = v.str()) return s->size();
  if (const auto* l = v.list_ref()) return l->list->size;
  if (const Dict* d = v.dict_ptr()) return d->size;
  return 8;
}

// Takes a size instead of a value so that callers can test a result before building it, as
// arithmetic does for joins. A size equal to kMaxValueSize still passes.
Result<void> check_built_size(std::uint64_t size) {
  if (size > kMaxValueSize) return too_large();
  return {};
}

// Fills in the summaries other code relies on instead of walking: depth is one more than the
// deepest item, size adds kItemSize and the size of each item, and text counts the bytes of
// strings held directly, not those inside nested lists. Code that fills a List by hand has to set
// the same three. No limit is applied here; check_nesting does that.
Value Value::list(std::vector<Value> items, bool tuple) {
  auto l = std::make_shared<List>();
  l->items = std::move(items);
  for (const Value& item : l->items) {
    l->depth = std::max(l->depth, depth_of(item) + 1);
    l->size = add_sizes(l->size, kItemSize + size_of(item));
    if (const auto* s = item.str()) l->text += s->size();
  }
  return Value(ListRef{std::move(l), tuple});
}

// Keeps the entries in the order given, and does not remove repeated keys: Dict::find settles
// those by letting the last one win. Keys count towards the size but add nothing to the depth.
Value Value::dict(std::vector<std::pair<std::string, Value>> entries) {
  auto d = std::make_shared<Dict>();
  d->entries = std::move(entries);
  for (const auto& entry : d->entries) {
    d->depth = std::max(d->depth, depth_of(entry.second) + 1);
    d->size = add_sizes(d->size, kItemSize + entry.first.size() + size_of(entry.second));
  }
  return Value(DictRef{std::move(d)});
}

// Meant for a value already built, since both tests read summaries kept in the container. The
// depth bound matters because printing, comparing and to_json recurse once per level, so it also
// bounds the stack they use.
Result<void> check_nesting(const Value& v) {
  if (depth_of(v) > kMaxValueDepth) {
    return fail(ErrorKind::invalid_operation,
                fmt::format("lists and mappings may nest at most {} deep", kMaxValueDepth));
  }
  return check_built_size(size_of(v));
}

// Without a hint the pointer stays null, which undefined_use takes as a sign to make up a message
// from the expression's text. Making an undefined value is not an error; using it later is.
Value Value::undefined(std::string hint) {
  Undefined u;
  if (!hint.empty()) u.hint = std::make_shared<const std::string>(std::move(hint));
  return Value(std::move(u));
}

// Returns a pointer into the entries, or null when the key is missing, so the result is good only
// while the mapping lives and its entries stay put.
const Value* Dict::find(std::string_view key) const {
  // A long mapping (a render's context) gets an index on its first lookup.
  if (entries.size() > kIndexedEntries) {
    // Built inside a const lookup and kept for later ones. Its keys are views of the strings in
    // entries, so entries must not be changed or moved once the index exists.
    if (!index_) {
      index_ = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
      // Assigning through [] lets a later entry replace an earlier one with the same key, so the
      // index agrees with the backward scan used for short mappings.
      for (std::size_t i = 0; i < entries.size(); ++i) (*index_)[entries[i].first] = i;
    }
    const auto it = index_->find(key);
    return it == index_->end() ? nullptr : &entries[it->second].second;
  }
  // Walks backwards so that the last of several equal keys is found: with entries a=1, b=2, a=3,
  // looking up a gives 3, as the indexed path does.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Follows the index once set has built one, and scans otherwise. The direction of the scan does
// not matter here, since set overwrites an existing name instead of adding it again.
const Value* NamedValues::find(std::string_view name) const {
  if (index_) {
    const auto it = index_->find(name);
    return it == index_->end() ? nullptr : &entries_[it->second].value;
  }
  for (const Entry& entry : entries_) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

// Replaces the value if the name is known, or appends an entry, and returns the entry's position
// either way. As set appends or overwrites in place, a position it gave out earlier still refers
// to the same name.
std::size_t NamedValues::set(std::string_view name, Value value) {
  if (index_) {
    // One lookup both finds an existing name and reserves a place for a new one, with the position
    // the entry is about to get. For the moment the key is a view of the caller's text, which may
    // not outlive the call.
    const auto [it, added] = index_->try_emplace(name, entries_.size());
    if (!added) {
      entries_[it->second].value = std::move(value);
      return it->second;
    }
    // The index refers to the name as kept.
    auto node = index_->extract(it);
    // Repoints the key at the string now stored in the entry before the node goes back in.
    // Extracting the node is what allows its key to be changed; the text is equal, so it still
    // hashes the same. The index relies on stored names staying where they are as more entries are
    // added.
    node.key() = entries_.emplace_back(Entry{std::string(name), std::move(value)}).name;
    index_->insert(std::move(node));
    return entries_.size() - 1;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) {
      entries_[i].value = std::move(value);
      return i;
    }
  }
  entries_.emplace_back(Entry{std::string(name), std::move(value)});
  // Crossing the threshold builds the index once, over what is there including the entry just
  // added; from then on the branch at the top keeps it up to date.
  if (entries_.size() > kIndexedEntries) {
    index_ = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
    index_->reserve(2 * entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].name, i);
  }
  return entries_.size() - 1;
}

// Computed afresh at each call, because values change in place through set and no running total is
// kept. A namespace adds 8 through size_of, plus its own members from the inner loop; a namespace
// held by one of those members again counts as 8, so the walk ends even on a cycle.
std::uint64_t NamedValues::held() const {
  std::uint64_t held = 0;
  for (const Entry& entry : entries_) {
    held = add_sizes(held, kItemSize + entry.name.size() + size_of(entry.value));
    // What a namespace holds, one level down (namespaces may refer to
    // each other round a cycle).
    if (const auto* ns = std::get_if<NamespaceRef>(&entry.value.v)) {
      for (const Entry& member : ns->ns->attrs.entries_) {
        held = add_sizes(held, kItemSize + member.name.size() + size_of(member.value));
      }
    }
  }
  return held;
}

// ------------------------------------------------------------------ budget

Result<void> Meter::copy(const Value& v) {
  if (const auto* s = v.str()) return text(s->size());
  return {};
}

namespace {

// Counts lead bytes, not sequences checked for being well formed. In "aé" the bytes are 61 C3 A9:
// 61 and the continuation byte A9 fail the mask test and C3 passes, giving 1.
std::uint64_t characters_outside_ascii(std::string_view s) {
  // Each starts with a byte of two high bits.
  std::uint64_t count = 0;
  for (const char c : s) count += (static_cast<unsigned char>(c) & 0xC0) == 0xC0;
  return count;
}

}  // namespace

// Charges case mapping by the characters outside ASCII, at four visits apiece, so a plain ASCII
// text is asked for zero visits here. This charges only; the mapping is a separate call.
Result<void> Meter::case_mapped(std::string_view s) {
  return visits(4 * characters_outside_ascii(s));
}

// Same count as case_mapped but one visit per character, for work that decodes the text without
// mapping it.
Result<void> Meter::decoded(std::string_view s) {
  return visits(characters_outside_ascii(s));
}

// Builds the failure without changing the meter. The tag is named only when tag_ is set, and then
// only as where the steps ran out: the steps themselves may have gone on work done earlier in the
// render.
std::unexpected<Fail> Meter::exhausted() const {
  const std::string where = tag_.empty() ? "" : fmt::format(", and ran out in this {} tag", tag_);
  return fail(ErrorKind::invalid_operation,
              fmt::format("the render takes more than the {} steps it is allowed{}: each tag, "
                          "loop iteration and macro call is a step, and so is each share of the "
                          "work done on texts, lists, mappings and the templates it includes or "
                          "imports (docs/template-language.md, "
                          "\"Limits\", says how much); do less in one render, such as looping "
                          "over fewer items, or printing as you go instead of growing a value by "
                          "copying it",
                          kMaxRenderSteps, where));
}

ListBuilder::ListBuilder(Meter& m) : meter_(m), list_(std::make_shared<List>()) {}

// Keeps the same depth, size and text summaries as Value::list, but item by item, so the limit
// stops a list while it grows. The step charge and the size test come before the list is touched,
// so an item refused by either leaves the list as it was.
Result<void> ListBuilder::push(Value item) {
  if (auto r = meter_.items(1); !r) return r;
  const std::uint64_t size = add_sizes(list_->size, kItemSize + size_of(item));
  if (size > kMaxValueSize) return too_large();
  list_->size = size;
  list_->depth = std::max(list_->depth, depth_of(item) + 1);
  if (const auto* s = item.str()) list_->text += s->size();
  const std::size_t held = list_->items.capacity();
  list_->items.push_back(std::move(item));
  // A changed capacity means the vector took a new block and moved its items over, so the whole
  // new block is charged, not just the added item. Pushes that fit in the room already held skip
  // this, and so does a builder that reserved enough beforehand.
  if (list_->items.capacity() != held) return meter_.fresh(list_->items.capacity() * sizeof(Value));
  return {};
}

// Callable only on an rvalue, because it gives the list away: the builder holds none afterwards
// and must not be pushed to again. No summary needs computing here, as push kept them current.
Value ListBuilder::build(bool tuple) && {
  return Value(ListRef{std::move(list_), tuple});
}

// The bytes are charged before they are copied, so a render out of steps does not get to do the
// copy. Growth of the buffer is charged separately, and only when the capacity really changed.
Result<void> TextBuilder::append(std::string_view piece) {
  if (piece.size() > kMaxValueSize - text_.size()) return too_large();
  if (auto r = meter_.text(piece.size()); !r) return r;
  const std::size_t held = text_.capacity();
  text_ += piece;
  if (text_.capacity() != held) return meter_.fresh(text_.capacity());
  return {};
}

// ------------------------------------------------------------------ kinds

std::optional<Number> as_number(const Value& v) {
  // Booleans become the integers 0 and 1 here, which is what makes true == 1 hold and lets true +
  // true give 2 without special cases in the callers. The first field tells which of the other two
  // is in use.
  if (const auto* b = std::get_if<bool>(&v.v)) return Number{false, *b ? 1 : 0, 0};
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return Number{false, *i, 0};
  if (const auto* f = std::get_if<double>(&v.v)) return Number{true, 0, *f};
  return std::nullopt;
}

// The names carry their own article, so they can be dropped straight into a message such as "a
// list and an integer cannot be ordered". std::visit needs an overload that fits each kind a Value
// can hold, so a new kind needs a name here too.
std::string_view type_name(const Value& v) {
  struct Visitor {
    std::string_view operator()(const Undefined&) const { return "undefined"; }
    std::string_view operator()(const None&) const { return "none"; }
    std::string_view operator()(bool) const { return "a boolean"; }
    std::string_view operator()(std::int64_t) const { return "an integer"; }
    std::string_view operator()(double) const { return "a float"; }
    std::string_view operator()(const std::string&) const { return "a string"; }
    std::string_view operator()(const ListRef& l) const { return l.tuple ? "a tuple" : "a list"; }
    std::string_view operator()(const DictRef&) const { return "a mapping"; }
    std::string_view operator()(const MacroRef&) const { return "a macro"; }
    std::string_view operator()(const NamespaceRef&) const { return "a namespace"; }
    std::string_view operator()(const FunctionRef&) const { return "a function"; }
    std::string_view operator()(const SuperRef&) const { return "super"; }
    std::string_view operator()(const LoopRef&) const { return "loop"; }
  };
  return std::visit(Visitor{}, v.v);
}

// Points the error at the template text recorded in the value, which need not be where the value
// was finally used. A hint is preferred as the message; failing that the source text is quoted, so
// an undefined user.name reads "user.name is undefined"; with neither, a general message is used.
std::unexpected<Fail> undefined_use(const Undefined& u) {
  auto f = std::make_unique<Failure>();
  f->error.kind = ErrorKind::undefined;
  if (u.tmpl != nullptr) {
    f->origin = u.tmpl;
    f->origin_span = Span{u.start, u.end};
    f->error.expression = std::string(u.tmpl->text(u.start, u.end));
  }
  if (u.hint) {
    f->error.detail = *u.hint;
  } else if (!f->error.expression.empty()) {
    f->error.detail = f->error.expression + " is undefined";
  } else {
    f->error.detail = "a value is undefined";
  }
  return std::unexpected(std::move(f));
}

// ----------------------------------------------------------------- truth

Result<bool> truth(const Value& v) {
  // An undefined value is an error even in a condition, not false. After it come none, zero of
  // either number type, and empty strings, lists and mappings, which are false; kinds such as
  // macros and namespaces reach the last line and are true.
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  if (v.is_none()) return false;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i != 0;
  if (const auto* f = std::get_if<double>(&v.v)) return *f != 0;
  if (const auto* s = v.str()) return !s->empty();
  if (const auto* l = v.list_ref()) return !l->list->items.empty();
  if (const Dict* d = v.dict_ptr()) return !d->entries.empty();
  return true;
}

// --------------------------------------------------------------- printing

namespace {

// Writing a string as JSON walks its bytes, and each character written as an
// escape is a visit.
Result<void> charge_json_string(std::string_view s, Meter& m) {
  // The charge is made before the caller writes the string, and covers reading it. The bytes
  // written are charged elsewhere, from the length of the finished output.
  if (auto r = m.scan(s.size()); !r) return r;
  const auto escapes = std::count_if(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  return m.visits(static_cast<std::uint64_t>(escapes));
}

// Prints `v` as JSON onto `out`, failing once what was printed since
// `start` passes kMaxValueSize: a list holding the same list twice, or
// indented deeply, prints to far more than it holds. Each item and member
// printed is two visits, and each escape in a string one; what is printed
// is the caller's to charge.
Result<void> print_json(std::string& out, const Value& v, int indent, int level, std::size_t start,
                        Meter& m) {
  // A negative indent means compact output with no line breaks at all, while 0 still breaks lines
  // but adds no spaces. With an indent of 2, [1] prints as "[", then "1" after two spaces, then
  // "]" at the left edge, on three lines.
  auto newline = [&](int at) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * at), ' ');
  };
  // Measured from start, which is handed down unchanged through the recursion, so nested
  // containers count against one shared limit and text already in out before the call does not.
  auto grown = [&]() -> Result<void> {
    if (out.size() - start > kMaxValueSize) return too_large();
    return {};
  };
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  if (v.is_none()) {
    out += "null";
  } else if (const auto* b = std::get_if<bool>(&v.v)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
    out += std::to_string(*i);
  } else if (const auto* f = std::get_if<double>(&v.v)) {
    out += format_double(*f);
  } else if (const auto* s = v.str()) {
    if (auto r = charge_json_string(*s, m); !r) return r;
    append_json_string(out, *s);
    return grown();
  } else if (const auto* l = v.list_ref()) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : l->list->items) {
      if (auto r = m.visits(2); !r) return r;
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      if (auto r = print_json(out, item, indent, level + 1, start, m); !r) return r;
      // Tested after each item, not once at the end, so that a small value which prints to a huge
      // text is stopped early instead of filling memory first.
      if (auto r = grown(); !r) return r;
    }
    // Skipped when there were no items, so an empty list prints as [] even when indented. The
    // mapping branch does the same for {}.
    if (!first) newline(level);
    out.push_back(']');
  } else if (const Dict* d = v.dict_ptr()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : d->entries) {
      if (auto r = m.visits(2); !r) return r;
      if (auto r = charge_json_string(key, m); !r) return r;
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      append_json_string(out, key);
      out += indent < 0 ? ":" : ": ";
      if (auto r = print_json(out, item, indent, level + 1, start, m); !r) return r;
      if (auto r = grown(); !r) return r;
    }
    if (!first) newline(level);
    out.push_back('}');
  } else {
    // Reached by macros, namespaces, functions, super and loop. One of these inside a list fails
    // the whole printing, and what was written before it stays in out.
    return fail(ErrorKind::invalid_operation,
                fmt::format("{} cannot be written as JSON", type_name(v)));
  }
  return {};
}

// The printed form onto `out`, held to kMaxValueSize from `start`.
Result<void> print_text(std::string& out, const Value& v, std::size_t start, Meter& m) {
  if (const auto* s = v.str()) {
    // The comparison is made on the room left, so nothing is copied for a string that does not
    // fit. Taking the minimum first keeps the subtraction from wrapping if more than the limit has
    // already been printed since start.
    if (s->size() > kMaxValueSize - std::min<std::uint64_t>(out.size() - start, kMaxValueSize)) {
      return too_large();
    }
    out += *s;
    return {};
  }
  // A bare none prints as nothing, while inside a list or a mapping print_json writes it as null.
  if (v.is_none()) return {};
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  // Refused here so that the message speaks of printing; print_json would refuse the same kinds,
  // but with words about JSON.
  if (std::holds_alternative<MacroRef>(v.v) || std::holds_alternative<NamespaceRef>(v.v) ||
      std::holds_alternative<FunctionRef>(v.v) || std::holds_alternative<SuperRef>(v.v) ||
      std::holds_alternative<LoopRef>(v.v)) {
    return fail(ErrorKind::invalid_operation, fmt::format("{} cannot be printed", type_name(v)));
  }
  // Numbers, booleans and containers print in compact JSON form. A string therefore prints bare on
  // its own but quoted within a list: x on its own, ["x"] in one.
  return print_json(out, v, -1, 0, start, m);
}

}  // namespace

// The meter is charged for the finished length, after the printing; the visits made inside
// print_json are what bound the work until then. On failure, out keeps the part already written,
// so the caller has to discard it or cut it back.
Result<void> append_json(std::string& out, const Value& v, int indent, Meter& m) {
  const std::size_t start = out.size();
  if (auto r = print_json(out, v, indent, 0, start, m); !r) return r;
  return m.text(out.size() - start);
}

// Unlike print_text, a string on its own is not held to kMaxValueSize here, and it is charged
// before it is copied. Other kinds are charged after printing, once their length is known.
Result<void> append_text(std::string& out, const Value& v, Meter& m) {
  const std::size_t start = out.size();
  if (const auto* s = v.str()) {
    // A string prints as itself; what it adds is the caller's to hold.
    if (auto r = m.text(s->size()); !r) return r;
    out += *s;
    return {};
  }
  if (auto r = print_text(out, v, start, m); !r) return r;
  return m.text(out.size() - start);
}

// The error is moved across by hand because the two Results hold different success types.
Result<std::string> to_text(const Value& v, Meter& m) {
  std::string out;
  if (auto r = append_text(out, v, m); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Passing 0 as the start, not the current length, makes the limit apply to the whole text gathered
// so far. The step charge, in contrast, covers only what this value added, taken from the length
// before.
Result<void> TextBuilder::append_value(const Value& v) {
  const std::size_t before = text_.size();
  const std::size_t held = text_.capacity();
  if (auto r = print_text(text_, v, 0, meter_); !r) return r;
  if (auto r = meter_.text(text_.size() - before); !r) return r;
  if (text_.capacity() != held) return meter_.fresh(text_.capacity());
  return {};
}

// ------------------------------------------------------------- comparing

namespace {

// -1, 0 or 1 for an integer against a float, exactly (no rounding of the
// integer to a double).
int compare_int_double(std::int64_t i, double f) {
  // 2^63 is exactly representable as a double, whereas the largest int64 is not and would round up
  // to it. The two tests against it settle floats outside the integer range, which must happen
  // before the cast below, as casting such a value is undefined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (f >= kTwo63) return -1;
  if (f < -kTwo63) return 1;
  // Comparing with the floor leaves only the fraction to decide a tie. For 3 against 3.5 the floor
  // is 3, the integers tie and the fraction gives -1; for -3 against -3.5 the floor is -4, so the
  // result is 1.
  const double fl = std::floor(f);
  const auto fi = static_cast<std::int64_t>(fl);
  if (i < fi) return -1;
  if (i > fi) return 1;
  return f > fl ? -1 : 0;
}

// Two integers or two floats compare directly. A mixed pair goes through the exact comparison,
// with the result negated when the float is on the left, so 2^53 + 1 is found greater than the
// float 2^53 although converting it to a double would make them equal.
int compare_numbers(const Number& a, const Number& b) {
  if (!a.is_float && !b.is_float) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.is_float && b.is_float) return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
  if (!a.is_float) return compare_int_double(a.i, b.f);
  return -compare_int_double(b.i, a.f);
}

}  // namespace

// Recurses through lists and mappings and charges a visit for each pair looked at, so comparing
// deeply shared values is paid for by pairs, not by the memory they take. An undefined value met
// anywhere in the pairs compared is a failure, not an inequality.
Result<bool> equals(const Value& a, const Value& b, Meter& m) {
  if (auto r = m.visits(1); !r) return std::unexpected(std::move(r.error()));
  if (const auto* u = std::get_if<Undefined>(&a.v)) return undefined_use(*u);
  if (const auto* u = std::get_if<Undefined>(&b.v)) return undefined_use(*u);
  const auto na = as_number(a);
  const auto nb = as_number(b);
  if (na && nb) return compare_numbers(*na, *nb) == 0;
  // A number against something else is unequal, not an error. Testing it here also lets the kinds
  // be compared by variant index below: 1 and 1.0 have different indexes but have been dealt with
  // by now.
  if (na || nb) return false;
  // From here on both values hold the same alternative, which is what makes it valid to look at b
  // through the type found in a.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* s = a.str()) {
    const auto* t = b.str();
    // Differing lengths settle the answer without reading the bytes, so only strings of equal
    // length are charged for.
    if (s->size() != t->size()) return false;
    if (auto r = m.text(s->size()); !r) return std::unexpected(std::move(r.error()));
    return *s == *t;
  }
  if (a.is_none()) return true;
  if (const auto* la = a.list_ref()) {
    const auto* lb = b.list_ref();
    if (la->tuple != lb->tuple || la->list->items.size() != lb->list->items.size()) return false;
    for (std::size_t i = 0; i < la->list->items.size(); ++i) {
      auto e = equals(la->list->items[i], lb->list->items[i], m);
      // Returns a failure and a plain false alike: both end the comparison, and the items after
      // them are not looked at.
      if (!e || !*e) return e;
    }
    return true;
  }
  if (const Dict* da = a.dict_ptr()) {
    const Dict* db = b.dict_ptr();
    if (da->entries.size() != db->entries.size()) return false;
    // Looks each key up in the other mapping instead of pairing entries by position, so the order
    // of the entries does not matter. The key's length is charged first to pay for the lookup.
    for (const auto& [key, value] : da->entries) {
      if (auto r = m.text(key.size()); !r) return std::unexpected(std::move(r.error()));
      const Value* other = db->find(key);
      if (other == nullptr) return false;
      auto e = equals(value, *other, m);
      if (!e || !*e) return e;
    }
    return true;
  }
  if (const auto* mr = std::get_if<MacroRef>(&a.v))
    return mr->macro == std::get<MacroRef>(b.v).macro;
  if (const auto* n = std::get_if<NamespaceRef>(&a.v))
    return n->ns == std::get<NamespaceRef>(b.v).ns;
  if (const auto* fa = std::get_if<FunctionRef>(&a.v)) {
    const auto& fb = std::get<FunctionRef>(b.v);
    return fa->builtin == fb.builtin && fa->host_name == fb.host_name;
  }
  return false;
}

// Orders numbers, strings, and pairs of lists or pairs of tuples; other combinations are an error,
// unlike in equals, where they are just unequal. The result is -1, 0 or 1.
Result<int> compare(const Value& a, const Value& b, Meter& m) {
  if (auto r = m.visits(1); !r) return std::unexpected(std::move(r.error()));
  if (const auto* u = std::get_if<Undefined>(&a.v)) return undefined_use(*u);
  if (const auto* u = std::get_if<Undefined>(&b.v)) return undefined_use(*u);
  const auto na = as_number(a);
  const auto nb = as_number(b);
  if (na && nb) return compare_numbers(*na, *nb);
  const auto* sa = a.str();
  const auto* sb = b.str();
  if (sa && sb) {
    // The comparison can stop at the end of the shorter string, so no more than that is charged.
    // Strings are ordered by their bytes, which for well-formed UTF-8 is also the order of their
    // code points.
    if (auto r = m.text(std::min(sa->size(), sb->size())); !r) {
      return std::unexpected(std::move(r.error()));
    }
    const int c = sa->compare(*sb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  const auto* la = a.list_ref();
  const auto* lb = b.list_ref();
  if (la && lb && la->tuple == lb->tuple) {
    const auto& x = la->list->items;
    const auto& y = lb->list->items;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Finds the first unequal pair and orders the lists by that pair alone. Testing equality
      // first means items that cannot be ordered do no harm while they are equal: [none, 1]
      // against [none, 2] passes over the nones and gives -1.
      auto e = equals(x[i], y[i], m);
      if (!e) return std::unexpected(std::move(e.error()));
      if (!*e) return compare(x[i], y[i], m);
    }
    // One list is the start of the other, or they are equal, so the shorter comes first.
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return fail(ErrorKind::invalid_operation,
              fmt::format("{} and {} cannot be ordered", type_name(a), type_name(b)));
}

// Looks for a part of a string, an equal item of a list, or a key of a mapping. An undefined
// needle is an error for each of these, even when the container is empty.
Result<bool> contains(const Value& container, const Value& needle, Meter& m) {
  if (const auto* u = std::get_if<Undefined>(&container.v)) return undefined_use(*u);
  if (const auto* s = container.str()) {
    if (const auto* u = std::get_if<Undefined>(&needle.v)) return undefined_use(*u);
    const auto* n = needle.str();
    if (n == nullptr) {
      return fail(
          ErrorKind::invalid_operation,
          fmt::format("only a string can be looked for in a string, not {}", type_name(needle)));
    }
    auto at = find_text(*s, *n, 0, m);
    if (!at) return std::unexpected(std::move(at.error()));
    return *at != std::string::npos;
  }
  if (const auto* l = container.list_ref()) {
    if (const auto* u = std::get_if<Undefined>(&needle.v)) return undefined_use(*u);
    for (const Value& item : l->list->items) {
      auto e = equals(item, needle, m);
      // Ends the search on a failure as well as on a match, so an undefined item met before the
      // match makes the test fail.
      if (!e || *e) return e;
    }
    return false;
  }
  if (const Dict* d = container.dict_ptr()) {
    if (const auto* u = std::get_if<Undefined>(&needle.v)) return undefined_use(*u);
    // Lists and mappings are refused as keys, while other needles that are not strings, such as 1,
    // are simply not found, since the keys are strings.
    if (needle.list_ref() != nullptr || needle.dict_ptr() != nullptr) {
      return fail(ErrorKind::invalid_operation,
                  fmt::format("{} cannot be a mapping's key", type_name(needle)));
    }
    const auto* key = needle.str();
    return key != nullptr && d->find(*key) != nullptr;
  }
  return fail(ErrorKind::invalid_operation,
              fmt::format("in cannot look into {}", type_name(container)));
}

// ---------------------------------------------------------- sequences

Result<std::shared_ptr<const List>> items_of(const Value& v, Meter& m) {
  // A list is handed back as it is, shared and not copied, so nothing is charged for it. The other
  // kinds build a new list: a mapping gives its keys in entry order, and a string gives its
  // characters.
  if (const auto* l = v.list_ref()) return l->list;
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  ListBuilder out(m);
  if (const Dict* d = v.dict_ptr()) {
    out.reserve(d->entries.size());
    for (const auto& entry : d->entries) {
      if (auto r = m.text(entry.first.size()); !r) return std::unexpected(std::move(r.error()));
      if (auto r = out.push(Value::string(entry.first)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  } else if (const auto* s = v.str()) {
    // Each character is an item of its own, held to the size of a value
    // and charged (a batch at a time) as the list grows.
    constexpr std::size_t kBatch = 1024;
    auto list = std::make_shared<List>();
    // Room for every item at once (no more than the size of a value lets
    // in), so that none is moved as the list grows.
    const std::size_t room =
        std::min<std::size_t>(utf8_length(*s), kMaxValueSize / (kItemSize + 1) + 1);
    list->items.reserve(room);
    if (auto r = m.fresh(room * sizeof(Value)); !r) return std::unexpected(std::move(r.error()));
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < s->size();) {
      const std::size_t end = next_character(*s, at);
      // Adds up the same measure as Value::list, kItemSize plus the bytes of the character, and
      // tests it before the item is made.
      size += kItemSize + (end - at);
      if (size > kMaxValueSize) return too_large();
      list->items.emplace_back(std::string(*s, at, end - at));
      // Charges a full batch each 1024 items, and the rest after the loop. A text of 2500
      // characters is charged 1024 twice and then 452.
      if (list->items.size() % kBatch == 0) {
        if (auto r = m.items(kBatch); !r) return std::unexpected(std::move(r.error()));
      }
      at = end;
    }
    if (auto r = m.items(list->items.size() % kBatch); !r) {
      return std::unexpected(std::move(r.error()));
    }
    list->size = size;
    list->text = s->size();
    if (!list->items.empty()) list->depth = 2;
    return list;
  } else {
    return fail(ErrorKind::invalid_operation,
                fmt::format("{} cannot be iterated over", type_name(v)));
  }
  const Value built = std::move(out).build();
  return built.list_ref()->list;
}

// A string's length is in characters, so "é" has length 1 though it takes two bytes. A mapping's
// is its number of entries.
Result<std::size_t> length_of(const Value& v) {
  if (const auto* s = v.str()) return utf8_length(*s);
  if (const auto* l = v.list_ref()) return l->list->items.size();
  if (const Dict* d = v.dict_ptr()) return d->entries.size();
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  return fail(ErrorKind::invalid_operation, fmt::format("{} has no length", type_name(v)));
}

// A name that is not found gives an undefined value, not a failure, so a template can still test
// for it. Looking further into that result does fail, on the first line, so in a.b.c a missing b
// is reported when c is asked for.
Result<Value> get_attr(const Value& v, std::string_view name) {
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  if (const Dict* d = v.dict_ptr()) {
    if (const Value* found = d->find(name)) return *found;
  } else if (const auto* n = std::get_if<NamespaceRef>(&v.v)) {
    if (const Value* found = n->ns->attrs.find(name)) return *found;
  } else if (const auto* loop = std::get_if<LoopRef>(&v.v)) {
    // The loop's figures are worked out from index0 and the length on request. In the first of
    // three rounds index is 1, revindex is 3, revindex0 is 2, first is true and last is false.
    const std::int64_t i = loop->index0;
    const std::int64_t n = loop->length;
    if (name == "index") return Value(i + 1);
    if (name == "index0") return Value(i);
    if (name == "revindex") return Value(n - i);
    if (name == "revindex0") return Value(n - i - 1);
    if (name == "first") return Value(i == 0);
    if (name == "last") return Value(i == n - 1);
    if (name == "length") return Value(n);
  }
  return Value(Undefined{});
}

namespace {

// Accepts integers and booleans, the latter as 0 and 1. A float is refused even when it is whole,
// so items[1.0] is undefined.
std::optional<std::int64_t> as_index(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? 1 : 0;
  return std::nullopt;
}

}  // namespace

// A position outside a list or a string, or a key of the wrong kind, gives an undefined value.
// Only looking into an undefined value, or running out of steps, fails. String keys on the
// remaining kinds go to get_attr, so v["name"] and v.name reach the same members there.
Result<Value> get_item(const Value& v, const Value& key, Meter& m) {
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  if (key.is_undefined()) return Value(Undefined{});
  if (const auto* l = v.list_ref()) {
    if (const auto index = as_index(key)) {
      const auto size = static_cast<std::int64_t>(l->list->items.size());
      // Negative positions count from the end: with 3 items, -1 becomes 2 and -3 becomes 0, while
      // -4 becomes -1 and fails the range test below.
      const std::int64_t i = *index < 0 ? *index + size : *index;
      if (i >= 0 && i < size) return l->list->items[static_cast<std::size_t>(i)];
    }
    return Value(Undefined{});
  }
  if (const auto* s = v.str()) {
    const auto index = as_index(key);
    if (!index) return Value(Undefined{});
    // Walked to from the start, or from the end for a negative index.
    std::size_t at = 0;
    if (*index >= 0) {
      // Stops at the end of the text however large the index is, so the work is bounded by the
      // text. Arriving at the end means there is no character at that position.
      for (std::int64_t i = 0; i < *index && at < s->size(); ++i) at = next_character(*s, at);
      if (auto r = m.scan(at); !r) return std::unexpected(std::move(r.error()));
      if (at == s->size()) return Value(Undefined{});
    } else {
      at = s->size();
      std::int64_t walked = 0;
      // For "abc" and -1, one step back reaches c with walked at -1. For -4 the text runs out
      // after three steps with walked at -3, still above the index, so the result is undefined.
      for (; walked > *index && at > 0; --walked) at = previous_character(*s, at);
      if (auto r = m.scan(s->size() - at); !r) return std::unexpected(std::move(r.error()));
      if (walked > *index) return Value(Undefined{});
    }
    return Value::string(s->substr(at, next_character(*s, at) - at));
  }
  if (const auto* name = key.str()) return get_attr(v, *name);
  return Value(Undefined{});
}

// Follows Python's slicing, by characters for strings, and a slice of a tuple is a tuple. Unlike a
// single position, bounds outside the value are pulled in instead of giving undefined; an
// undefined bound fails.
Result<Value> get_slice(const Value& v, const Value& start, const Value& stop, const Value& step,
                        Meter& m) {
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  // None stands for a bound left out and becomes an empty optional, to be filled in by direction
  // later. The name passed in is used only for the message.
  auto bound = [](const Value& b, const char* what) -> Result<std::optional<std::int64_t>> {
    if (b.is_none()) return std::optional<std::int64_t>();
    if (const auto* u = std::get_if<Undefined>(&b.v)) return undefined_use(*u);
    if (const auto i = as_index(b)) return std::optional<std::int64_t>(*i);
    return fail(ErrorKind::invalid_operation,
                fmt::format("a slice's {} must be an integer, not {}", what, type_name(b)));
  };
  auto a = bound(start, "start");
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = bound(stop, "stop");
  if (!b) return std::unexpected(std::move(b.error()));
  auto c = bound(step, "step");
  if (!c) return std::unexpected(std::move(c.error()));
  const std::int64_t st = c->value_or(1);
  if (st == 0) return fail(ErrorKind::invalid_operation, "a slice's step cannot be zero");

  const auto* l = v.list_ref();
  const auto* s = v.str();
  if (l == nullptr && s == nullptr) {
    return fail(ErrorKind::invalid_operation, fmt::format("{} cannot be sliced", type_name(v)));
  }
  if (s != nullptr) {
    // Counting its characters reads the whole text.
    if (auto r = m.text(s->size()); !r) return std::unexpected(std::move(r.error()));
  }
  const auto len = static_cast<std::int64_t>(l ? l->list->items.size() : utf8_length(*s));
  // Python's slice.indices.
  auto adjust = [&](std::optional<std::int64_t> x, std::int64_t missing) {
    if (!x) return missing;
    std::int64_t i = *x;
    // With 5 items, -2 becomes 3 and -9 is pulled in to 0. For a negative step the limits shift
    // down by one, so that -1 can mean "before the first item": a start of 9 becomes 4, and a stop
    // of -9 becomes -1.
    if (i < 0) {
      i += len;
      if (i < 0) i = st < 0 ? -1 : 0;
    } else if (i >= len) {
      i = st < 0 ? len - 1 : len;
    }
    return i;
  };
  // Wide enough that a step past the end cannot overflow.
  const __int128 from = adjust(*a, st < 0 ? len - 1 : 0);
  const __int128 to = adjust(*b, st < 0 ? -1 : len);
  if (l) {
    ListBuilder items(m);
    // Both bounds were brought within the list by adjust, and the loop condition depends on the
    // direction, so the index is valid at each turn. Items are charged for copying their text and
    // then again as list items by push.
    for (__int128 i = from; st > 0 ? i < to : i > to; i += st) {
      const Value& item = l->list->items[static_cast<std::size_t>(i)];
      if (auto r = m.copy(item); !r) return std::unexpected(std::move(r.error()));
      if (auto r = items.push(item); !r) return std::unexpected(std::move(r.error()));
    }
    return std::move(items).build(l->tuple);
  }
  // Characters are walked to, from the end the step walks from, and the walk
  // is charged as it goes; a run of characters (a step of 1) is copied
  // whole. What is built is charged once built (it is no longer than the
  // text).
  std::string text;
  // An empty range is settled before any walking, so the branches below can count on at least one
  // character to take.
  if (st > 0 ? from >= to : from <= to) return Value::string(std::move(text));
  std::size_t walked = 0;
  if (st == 1) {
    std::size_t at = 0;
    for (__int128 i = 0; i < from; ++i) at = next_character(*s, at);
    std::size_t end = s->size();
    // When the slice runs to the end of the text, end is already known and the walk over the slice
    // is saved; only the way to its start is then counted in walked.
    if (to < len) {
      end = at;
      for (__int128 i = from; i < to; ++i) end = next_character(*s, end);
      walked = end - at;
    }
    walked += at;
    if (auto r = m.scan(walked); !r) return std::unexpected(std::move(r.error()));
    text.assign(*s, at, end - at);
  } else if (st > 0) {
    std::size_t at = 0;
    for (__int128 i = 0; i < from; ++i) at = next_character(*s, at);
    for (__int128 i = from; i < to; i += st) {
      const std::size_t end = next_character(*s, at);
      text.append(s->data() + at, end - at);
      at = end;
      // Skips the characters between two that are taken, without going beyond the stop. For
      // "abcdefg"[1:6:2] it takes b, skips c, takes d, skips e, takes f, and stops at offset 6,
      // giving "bdf".
      for (__int128 k = 1; k < st && i + k < to; ++k) at = next_character(*s, at);
    }
    walked = at;
  } else {
    // `end` is where character i ends.
    std::size_t end = s->size();
    for (__int128 i = len - 1; i > from; --i) end = previous_character(*s, end);
    for (__int128 i = from; i > to; i += st) {
      const std::size_t at = previous_character(*s, end);
      text.append(s->data() + at, end - at);
      end = at;
      // The same skipping, backwards. For "abcde"[::-2] it takes e, skips d, takes c, skips b and
      // takes a. The step is widened before it is negated because the smallest 64-bit integer has
      // no positive counterpart in 64 bits.
      for (__int128 k = 1; k < -static_cast<__int128>(st) && i - k > to; ++k) {
        end = previous_character(*s, end);
      }
    }
    walked = s->size() - end;
  }
  // Another step walks and copies a character at a time: twice the reading.
  if (st != 1) {
    if (auto r = m.scan(2 * walked); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = m.text(text.size()); !r) return std::unexpected(std::move(r.error()));
  return Value::string(std::move(text));
}

// -------------------------------------------------------------------- JSON

namespace {

// Converts recursively, with depth counting the containers around j. Scalars are accepted at the
// deepest level but a further array or object is not, and the test comes before its children are
// visited, so the recursion is bounded by kMaxValueDepth.
Result<Value> from_json_at(const nlohmann::json& j, std::uint32_t depth) {
  using T = nlohmann::json::value_t;
  if ((j.is_array() || j.is_object()) && depth >= kMaxValueDepth) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("the context nests more than {} deep", kMaxValueDepth));
  }
  switch (j.type()) {
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // Integers here are signed, so larger unsigned ones become floats: 9223372036854775807 stays
      // an integer, and one more turns into a float, which may lose low digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case T::number_float: {
      const double f = j.get<double>();
      // JSON has no infinity or NaN, but a json object built in memory can hold one. It becomes
      // none, in line with arithmetic, which refuses to produce such numbers.
      return std::isfinite(f) ? Value(f) : Value::none();
    }
    case T::string:
      return Value::string(j.get<std::string>());
    case T::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) {
        auto v = from_json_at(item, depth + 1);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::list(std::move(items));
    }
    case T::object: {
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(j.size());
      for (const auto& [key, item] : j.items()) {
        auto v = from_json_at(item, depth + 1);
        if (!v) return v;
        entries.emplace_back(key, std::move(*v));
      }
      return Value::dict(std::move(entries));
    }
    default:
      return Value::none();
  }
}

}  // namespace

Result<Value> from_json(const nlohmann::json& j) {
  return from_json_at(j, 0);
}

// The way back from from_json. Tuples become arrays, like lists, and kinds with no JSON form fail
// the whole conversion. It recurses per level without a depth test of its own, so it relies on the
// value's nesting having been bounded.
Result<nlohmann::json> to_json(const Value& v) {
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  if (v.is_none()) return nlohmann::json(nullptr);
  if (const auto* b = std::get_if<bool>(&v.v)) return nlohmann::json(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
    // Non-negative integers are stored as unsigned, the type the library's parser also gives them,
    // so a value converted here has the same JSON type as one read from text.
    if (*i >= 0) return nlohmann::json(static_cast<std::uint64_t>(*i));
    return nlohmann::json(*i);
  }
  if (const auto* f = std::get_if<double>(&v.v)) return nlohmann::json(*f);
  if (const auto* s = v.str()) return nlohmann::json(*s);
  if (const auto* l = v.list_ref()) {
    auto out = nlohmann::json::array();
    for (const Value& item : l->list->items) {
      auto j = to_json(item);
      if (!j) return j;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (const Dict* d = v.dict_ptr()) {
    auto out = nlohmann::json::object();
    for (const auto& [key, item] : d->entries) {
      auto j = to_json(item);
      if (!j) return j;
      // Assigning by key lets the last of several equal keys win, as Dict::find does.
      out[key] = std::move(*j);
    }
    return out;
  }
  return fail(ErrorKind::invalid_operation, fmt::format("{} is not a JSON value", type_name(v)));
}

// -------------------------------------------------------------------- text

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
  return is_white_space(c);
}

// Returns a view into s, so it lives no longer than the text it was given. Working backwards keeps
// the cost to the trailing spaces when the end of the text is well formed.
std::string_view strip_spaces_end(std::string_view s) {
  // From the end, a character at a time, for as long as each is a whole
  // well-formed character; before a stray byte the text is walked from the
  // start instead, where a walk decides what its sequences are.
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t at = previous_character(s, end);
    const CodePoint c = code_point_at(s, at);
    // The character decoded at this position must also end exactly where the step back began;
    // otherwise the bytes between belong to no whole character and the forward walk below takes
    // over.
    if (!c.valid || c.end() != end) break;
    if (!is_space(c.value)) return s.substr(0, end);
    end = at;
  }
  std::size_t keep = 0;
  for (const CodePoint& c : Utf8CodePoints(s.substr(0, end))) {
    // Moves the end past each character that is not a space, and past invalid bytes too, which are
    // kept. What is left after the loop is the end of the last thing worth keeping, or 0 if there
    // was nothing.
    if (!c.valid || !is_space(c.value)) keep = c.end();
  }
  return s.substr(0, keep);
}

// Finds the first character that is not a space, counting invalid bytes as such, and leaves the
// other end to strip_spaces_end. If there is none, start stays at the end of the text and the
// result is empty.
std::string_view strip_spaces(std::string_view s) {
  std::size_t start = s.size();
  for (const CodePoint& c : Utf8CodePoints(s)) {
    if (!c.valid || !is_space(c.value)) {
      start = c.offset;
      break;
    }
  }
  return strip_spaces_end(s.substr(start));
}

// Counts the bytes that are not continuation bytes, without checking that sequences are complete.
// "aé" is three bytes, 61 C3 A9, and gives 2.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Moves at least one byte forward unless already at the end, and then past any continuation bytes.
// The guaranteed progress is what lets callers loop on it even over malformed text.
std::size_t next_character(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  ++at;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// Steps back over continuation bytes to the byte that starts the character, or to 0. For "aé" from
// 3 it passes A9 and stops at C3, giving 1.
std::size_t previous_character(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  --end;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Prepares, for each position of the needle, the length of the longest proper start of it that
// also ends there. For "abab" this gives 0, 0, 1, 2. After a mismatch, find uses it to keep the
// part still matched instead of going back in the text. Needles of at most one byte need no table.
TextSearch::TextSearch(std::string_view needle) : needle_(needle) {
  if (needle_.size() <= 1) return;
  border_.assign(needle_.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = static_cast<std::uint32_t>(k);
  }
}

// Returns a position in the whole haystack, not in the part after from, or npos. The steps charged
// are the bytes up to the end of the match, or the whole rest when nothing is found, and they are
// charged once the search is done.
Result<std::size_t> TextSearch::find(std::string_view haystack, std::size_t from, Meter& m) const {
  if (from > haystack.size()) return std::string_view::npos;
  const std::string_view rest = haystack.substr(from);
  std::size_t looked = rest.size();
  std::size_t found = std::string_view::npos;
  if (needle_.size() <= 1) {
    // An empty text is found at once; one byte by memchr.
    found = rest.find(needle_);
    if (found != std::string_view::npos) looked = found + needle_.size();
  } else {
    // Knuth-Morris-Pratt: each byte of the text is looked at a bounded
    // number of times, whatever the text and the needle hold. Where no part
    // of the needle is matched, memchr finds its first byte.
    std::size_t k = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (k == 0 && rest[i] != needle_[0]) {
        const void* next = std::memchr(rest.data() + i, needle_[0], rest.size() - i);
        if (next == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(next) - rest.data());
      }
      while (k > 0 && rest[i] != needle_[k]) k = border_[k - 1];
      if (rest[i] == needle_[k]) ++k;
      if (k == needle_.size()) {
        found = i + 1 - needle_.size();
        looked = i + 1;
        break;
      }
    }
  }
  if (auto r = m.scan(looked); !r) return std::unexpected(std::move(r.error()));
  return found == std::string_view::npos ? found : from + found;
}

Result<std::size_t> find_text(std::string_view haystack, std::string_view needle, std::size_t from,
                              Meter& m) {
  // Answered before the needle is charged for or prepared, since a longer text cannot occur in a
  // shorter one.
  if (needle.size() > haystack.size()) return std::string_view::npos;
  // What the search prepares walks the needle.
  if (auto r = m.scan(needle.size()); !r) return std::unexpected(std::move(r.error()));
  return TextSearch(needle).find(haystack, from, m);
}

namespace {

// Runs an ICU mapping into a buffer slightly larger than the input, since mapping can lengthen a
// text. On overflow ICU reports the length needed, and the second attempt uses exactly that. If
// the mapping fails, the text is returned unchanged, so callers get no sign of an error.
template <class Map>
std::string case_map(std::string_view s, Map map) {
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written = map(s.data(), static_cast<std::int32_t>(s.size()), out.data(),
                                     static_cast<std::int32_t>(out.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(s);
}

}  // namespace

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ASCII text is mapped in place without ICU. Other text goes through full case mapping, which may
// change the number of characters: "ß" becomes "SS".
std::string unicode_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return case_map(
      s, [](const char* src, std::int32_t n, char* dest, std::int32_t cap, UErrorCode& status) {
        return icu::CaseMap::utf8ToUpper("", 0, src, n, dest, cap, nullptr, status);
      });
}

std::string unicode_lower(std::string_view s) {
  return to_lower(s);
}

// Expects a single character: ASCII input goes to unicode_upper, which would raise the whole of a
// longer text. Title case differs from upper case for a few characters, such as "ǆ", which becomes
// "ǅ" and not "Ǆ".
std::string unicode_title_first(std::string_view one_character) {
  if (is_ascii(one_character)) return unicode_upper(one_character);
  // The whole text is one character, so no word breaks are looked for.
  return case_map(one_character, [](const char* src, std::int32_t n, char* dest, std::int32_t cap,
                                    UErrorCode& status) {
    return icu::CaseMap::utf8ToTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                                     nullptr, src, n, dest, cap, nullptr, status);
  });
}

namespace {

// Python's str.islower and str.isupper: some cased character, and none of
// the other case (or title case).
bool has_only_case(std::string_view s, bool lower) {
  bool cased = false;
  for (const CodePoint& c : Utf8CodePoints(s)) {
    if (c.value < 0x80) {
      const bool is_lower = c.value >= 'a' && c.value <= 'z';
      const bool is_upper = c.value >= 'A' && c.value <= 'Z';
      if (lower ? is_upper : is_lower) return false;
      if (lower ? is_lower : is_upper) cased = true;
      continue;
    }
    const auto cp = static_cast<UChar32>(c.value);
    const bool is_lower = u_isULowercase(cp) != 0;
    const bool is_upper = u_isUUppercase(cp) != 0;
    if ((lower ? is_upper : is_lower) || u_istitle(cp)) return false;
    if (lower ? is_lower : is_upper) cased = true;
  }
  return cased;
}

}  // namespace

bool unicode_is_lower(std::string_view s) {
  return has_only_case(s, true);
}
bool unicode_is_upper(std::string_view s) {
  return has_only_case(s, false);
}

// Beyond ASCII, letters count, and so does any character with a numeric type, which takes in
// digits of other scripts and also signs such as "½". The underscore is the one ASCII character
// accepted that is neither letter nor digit.
bool unicode_is_word_character(char32_t c) {
  if (c < 0x80) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto cp = static_cast<UChar32>(c);
  return u_isalpha(cp) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace veltrax::platform::templating::detail

namespace veltrax::platform::templating::detail {
namespace {

std::string_view op_text(Op op) {
  switch (op) {
    case Op::add:
      return "+";
    case Op::sub:
      return "-";
    case Op::mul:
      return "*";
    case Op::div:
      return "/";
    case Op::floordiv:
      return "//";
    case Op::mod:
      return "%";
    case Op::pow:
      return "**";
    case Op::tilde:
      return "~";
    default:
      return "?";
  }
}

std::unexpected<Fail> unsupported(Op op, const Value& a, const Value& b) {
  return fail(ErrorKind::invalid_operation, fmt::format("{} cannot be applied to {} and {}",
                                                        op_text(op), type_name(a), type_name(b)));
}

// Float results pass through here, so infinity and NaN do not get into a template's values: 1e308
// * 10 is an error, and so is a negative number raised to a fraction.
Result<Value> finite(double f) {
  if (!std::isfinite(f))
    return fail(ErrorKind::invalid_operation, "the result is not a finite number");
  return Value(f);
}

std::unexpected<Fail> overflow() {
  return fail(ErrorKind::invalid_operation, "the integer result is too large");
}

// Python's floor division and modulo of floats.
std::pair<double, double> float_divmod(double x, double y) {
  // std::fmod takes the sign of x, while Python's modulo takes the sign of y. For -7.5 and 2, fmod
  // gives -1.5 and div -3; the signs differ, so mod becomes 0.5 and div -4, and -4 * 2 + 0.5 is
  // -7.5 again.
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0) {
    if ((y < 0) != (mod < 0)) {
      mod += y;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, y);
  }
  double floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    // The division may have rounded div to just below a whole number, in which case floor lands
    // one too low; being more than half above the floor shows that.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, x / y);
  }
  return {floordiv, mod};
}

// Squares the base for each bit of the exponent and multiplies it in where the bit is set. For 3
// to the 5th, result is 3, then the base goes 9, 81, and 3 * 81 gives 243. The exponent must not
// be negative; an exponent of 0 gives 1.
Result<Value> int_pow(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return overflow();
    }
    exp >>= 1;
    // The base is squared only while bits remain. Without that test 2 to the 32nd would fail,
    // because squaring the base once more after its last use gives 2^64.
    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return overflow();
  }
  return Value(result);
}

// What copying a list's items `times` over costs: each item, and the bytes
// of each string among them.
Result<void> charge_item_copies(const List& list, std::uint64_t times, Meter& m) {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(list.items.size(), times, &items) ||
      __builtin_mul_overflow(list.text, times, &bytes)) {
    // A product too large for 64 bits is replaced by the ceiling, so an enormous request is still
    // charged as enormous and not as the small number it would wrap to.
    items = bytes = kSizeCeiling;
  }
  if (auto r = m.items(items); !r) return r;
  return m.text(bytes);
}

// `times` copies of a list's items, one after another.
Value repeated_list(const ListRef& l, std::size_t times) {
  auto out = std::make_shared<List>();
  out->items.reserve(l.list->items.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out->items.insert(out->items.end(), l.list->items.begin(), l.list->items.end());
  // Copies placed side by side do not nest deeper, so the depth carries over, and size and text
  // scale with the count. This avoids looking at the items again, which are charged beforehand by
  // repeat.
  out->depth = l.list->depth;
  if (__builtin_mul_overflow(l.list->size, times, &out->size)) out->size = kSizeCeiling;
  out->size = std::min(out->size, kSizeCeiling);
  out->text = l.list->text * times;
  return Value(ListRef{std::move(out), l.tuple});
}

// Expects a string or a list as seq, which arithmetic ensures. A negative count is taken as 0 and
// gives an empty result, as in Python. The limits are tested by dividing by n, as multiplying
// first could wrap.
Result<Value> repeat(const Value& seq, std::int64_t times, Meter& m) {
  const std::size_t n = times < 0 ? 0 : static_cast<std::size_t>(times);
  if (n > 0 && size_of(seq) > kMaxValueSize / n) return too_large();
  if (const auto* s = seq.str()) {
    if (n > 0 && s->size() > kMaxRepeatedString / n) {
      return fail(ErrorKind::invalid_operation,
                  fmt::format("repeating a string may give at most {} bytes", kMaxRepeatedString));
    }
    const std::size_t total = s->size() * n;
    if (auto r = m.text(total); !r) return std::unexpected(std::move(r.error()));
    // Doubling what is there copies in a few large moves, not n small ones.
    std::string out;
    out.reserve(total);
    // Left out for a count of 0, where starting with one copy would return the text once instead
    // of not at all. With 5 bytes three times over, out grows from 5 to 10 and then, by the 5
    // still wanted, to 15.
    if (total > 0) out = *s;
    while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
    return Value::string(std::move(out));
  }
  const auto* l = seq.list_ref();
  if (n > 0 && l->list->items.size() > kMaxSequence / n) {
    return fail(ErrorKind::invalid_operation,
                fmt::format("repeating a list may give at most {} items", kMaxSequence));
  }
  if (auto r = charge_item_copies(*l->list, n, m); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return repeated_list(*l, n);
}

}  // namespace

// Handles undefined operands first, then joining with ~, then operands that are not both numbers,
// and last plain numbers, where the result is an integer if both are and a float otherwise, except
// that / gives a float even for two integers.
Result<Value> arithmetic(Op op, const Value& a, const Value& b, Meter& m) {
  if (const auto* u = std::get_if<Undefined>(&a.v)) return undefined_use(*u);
  if (const auto* u = std::get_if<Undefined>(&b.v)) return undefined_use(*u);
  if (op == Op::tilde || op == Op::add) {
    // Checked before anything is built: a list printed may be far larger
    // than the memory it takes.
    if (auto r = check_built_size(add_sizes(size_of(a), size_of(b))); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (op == Op::tilde) {
    // Both values go into one builder in their printed form, so 1 ~ none ~ "a" gives "1a", and the
    // builder charges for the text as it is added.
    TextBuilder text(m);
    if (auto r = text.append_value(a); !r) return std::unexpected(std::move(r.error()));
    if (auto r = text.append_value(b); !r) return std::unexpected(std::move(r.error()));
    return std::move(text).build();
  }
  const auto na = as_number(a);
  const auto nb = as_number(b);
  if (!na || !nb) {
    if (op == Op::add) {
      if (a.str() && b.str()) {
        TextBuilder text(m);
        text.text().reserve(a.str()->size() + b.str()->size());
        if (auto r = text.append(*a.str()); !r) return std::unexpected(std::move(r.error()));
        if (auto r = text.append(*b.str()); !r) return std::unexpected(std::move(r.error()));
        return std::move(text).build();
      }
      const auto* la = a.list_ref();
      const auto* lb = b.list_ref();
      // A list joins only with a list and a tuple with a tuple; a mixed pair falls through to the
      // error at the end.
      if (la && lb && la->tuple == lb->tuple) {
        if (la->list->items.size() + lb->list->items.size() > kMaxSequence) {
          return fail(ErrorKind::invalid_operation,
                      fmt::format("joining lists may give at most {} items", kMaxSequence));
        }
        // Both lists are charged before the joined one is reserved, so a render out of steps fails
        // before the memory is taken.
        if (auto r = charge_item_copies(*la->list, 1, m); !r) {
          return std::unexpected(std::move(r.error()));
        }
        if (auto r = charge_item_copies(*lb->list, 1, m); !r) {
          return std::unexpected(std::move(r.error()));
        }
        // What the joined list holds follows from what each holds.
        auto joined = std::make_shared<List>();
        joined->items.reserve(la->list->items.size() + lb->list->items.size());
        joined->items.insert(joined->items.end(), la->list->items.begin(), la->list->items.end());
        joined->items.insert(joined->items.end(), lb->list->items.begin(), lb->list->items.end());
        joined->depth = std::max(la->list->depth, lb->list->depth);
        joined->size = add_sizes(la->list->size, lb->list->size);
        joined->text = la->list->text + lb->list->text;
        return Value(ListRef{std::move(joined), la->tuple});
      }
    }
    if (op == Op::mul) {
      // The count may stand on either side, and a boolean serves as one, so "ab" * true gives
      // "ab". A float count is refused, even a whole one.
      if ((a.str() || a.list_ref()) && nb && !nb->is_float) return repeat(a, nb->i, m);
      if ((b.str() || b.list_ref()) && na && !na->is_float) return repeat(b, na->i, m);
    }
    return unsupported(op, a, b);
  }
  const Number x = *na;
  const Number y = *nb;
  const bool ints = !x.is_float && !y.is_float;
  std::int64_t r = 0;
  switch (op) {
    case Op::add:
      if (!ints) return finite(x.as_double() + y.as_double());
      if (__builtin_add_overflow(x.i, y.i, &r)) return overflow();
      return Value(r);
    case Op::sub:
      if (!ints) return finite(x.as_double() - y.as_double());
      if (__builtin_sub_overflow(x.i, y.i, &r)) return overflow();
      return Value(r);
    case Op::mul:
      if (!ints) return finite(x.as_double() * y.as_double());
      if (__builtin_mul_overflow(x.i, y.i, &r)) return overflow();
      return Value(r);
    case Op::div:
      // Tested as a double so that an integer 0, false and both float zeros are caught alike. Two
      // integers divide as floats too: 6 / 3 gives 2.0.
      if (y.as_double() == 0) return fail(ErrorKind::invalid_operation, "division by zero");
      return finite(x.as_double() / y.as_double());
    case Op::floordiv:
    case Op::mod:
      if (ints) {
        if (y.i == 0) return fail(ErrorKind::invalid_operation, "division by zero");
        // Dividing the smallest 64-bit integer by -1 overflows, and the % instruction traps on it
        // as well, so -1 is handled apart: the remainder is 0, and the quotient is a negation
        // checked for overflow.
        if (y.i == -1) {
          if (op == Op::mod) return Value(std::int64_t{0});
          if (__builtin_sub_overflow(std::int64_t{0}, x.i, &r)) return overflow();
          return Value(r);
        }
        std::int64_t q = x.i / y.i;
        std::int64_t m = x.i % y.i;
        // C++ rounds the quotient towards zero, Python downwards. They differ when there is a
        // remainder whose sign is not the divisor's: -7 by 2 gives -3 and -1 at first, corrected
        // to -4 and 1.
        if (m != 0 && ((m < 0) != (y.i < 0))) {
          --q;
          m += y.i;
        }
        return Value(op == Op::floordiv ? q : m);
      } else {
        if (y.as_double() == 0) return fail(ErrorKind::invalid_operation, "division by zero");
        const auto [q, m] = float_divmod(x.as_double(), y.as_double());
        return finite(op == Op::floordiv ? q : m);
      }
    case Op::pow:
      // Integers with an exponent of 0 or more are computed exactly, and fail on overflow instead
      // of turning into floats. A negative exponent goes through doubles, so 2 ** -1 gives 0.5.
      if (ints && y.i >= 0) return int_pow(x.i, y.i);
      if (x.as_double() == 0 && y.as_double() < 0) {
        return fail(ErrorKind::invalid_operation, "zero cannot be raised to a negative power");
      }
      return finite(std::pow(x.as_double(), y.as_double()));
    default:
      return unsupported(op, a, b);
  }
}

// Accepts numbers and booleans, and a boolean comes out as an integer: -true is -1 and +true is 1.
// An operator other than + is treated as a minus.
Result<Value> unary(Op op, const Value& v) {
  if (const auto* u = std::get_if<Undefined>(&v.v)) return undefined_use(*u);
  const auto n = as_number(v);
  if (!n) {
    return fail(ErrorKind::invalid_operation, fmt::format("unary {} cannot be applied to {}",
                                                          op == Op::sub ? "-" : "+", type_name(v)));
  }
  if (op == Op::add) return n->is_float ? Value(n->f) : Value(n->i);
  if (n->is_float) return Value(-n->f);
  // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
  if (n->i == std::numeric_limits<std::int64_t>::min()) return overflow();
  return Value(-n->i);
}

}  // namespace veltrax::platform::templating::detail
