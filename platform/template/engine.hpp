// The template engine's insides, shared by its own .cpp files only: values,
// the syntax tree, the compiled template, the renderer's state, and the
// built-in filters, tests and functions. Callers use template.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/template/template.hpp"

namespace veltrax::platform::templating::detail {

struct Template;
struct Node;
struct Macro;
struct Namespace;
struct Context;
class Renderer;

// ---------------------------------------------------------------- failures

// An error on its way out: the public error, plus what the engine needs to
// place it. A failure is placed by the innermost syntax node that sees it.
struct Failure {
  Error error;
  bool placed = false;
  // For an undefined value: the template and span of the expression that
  // gave it, when known.
  const Template* origin = nullptr;
  Span origin_span;
};
using Fail = std::unique_ptr<Failure>;
template <class T>
using Result = std::expected<T, Fail>;

std::unexpected<Fail> fail(ErrorKind kind, std::string detail);
// Places a failure not placed yet at [start, end) of `t` (an undefined
// value keeps the expression that gave it).
Fail place(Fail failure, const Template& t, std::uint32_t start, std::uint32_t end);
// Adds the tag at `at` of `t` to the tags that led to the failure.
Fail trace(Fail failure, const Template& t, std::uint32_t at, std::string tag);

// ------------------------------------------------------------------ values

// An undefined value remembers the expression that gave it (once a syntax
// node has stamped it) and, for some, why it is undefined.
struct Undefined {
  const Template* tmpl = nullptr;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::shared_ptr<const std::string> hint;  // replaces "X is undefined"
};
struct None {};

struct Value;
struct List {
  std::vector<Value> items;
  std::uint32_t depth = 1;  // of nesting, this list counting one
  std::uint64_t size = 0;   // what it holds, roughly (see size_of)
  std::uint64_t text = 0;   // bytes of the strings among its items: what copying them copies
};
// A mapping that keeps its members in the order they were added.
struct Dict {
  std::vector<std::pair<std::string, Value>> entries;
  std::uint32_t depth = 1;
  std::uint64_t size = 0;
  const Value* find(std::string_view key) const;

 private:
  mutable std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index_;
};

struct ListRef {
  std::shared_ptr<const List> list;
  bool tuple = false;
};
struct DictRef {
  std::shared_ptr<const Dict> dict;
};
struct MacroRef {
  const Macro* macro;
};
// A namespace lives as long as a value refers to it.
struct NamespaceRef {
  std::shared_ptr<Namespace> ns;
};
struct BuiltinFunction;
struct FunctionRef {
  const BuiltinFunction* builtin = nullptr;  // range, dict, namespace
  const std::string* host_name = nullptr;    // a registered function
};
// `super` inside a block: the definition one level up.
struct SuperRef {
  Context* context;
  const std::string* block;
  std::size_t level;
};
struct LoopRef {
  std::int64_t index0;
  std::int64_t length;
};

using ValueVariant = std::variant<Undefined, None, bool, std::int64_t, double, std::string, ListRef,
                                  DictRef, MacroRef, NamespaceRef, FunctionRef, SuperRef, LoopRef>;

struct Value {
  ValueVariant v;

  Value() = default;
  Value(ValueVariant variant) : v(std::move(variant)) {}
  static Value none() { return Value(None{}); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value list(std::vector<Value> items, bool tuple = false);
  static Value dict(std::vector<std::pair<std::string, Value>> entries);
  static Value undefined(std::string hint = {});

  bool is_undefined() const { return std::holds_alternative<Undefined>(v); }
  bool is_none() const { return std::holds_alternative<None>(v); }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const ListRef* list_ref() const { return std::get_if<ListRef>(&v); }
  const Dict* dict_ptr() const {
    const auto* d = std::get_if<DictRef>(&v);
    return d ? d->dict.get() : nullptr;
  }
};

// Past this many names or keys, a scope or mapping finds one through an
// index rather than by walking them.
inline constexpr std::size_t kIndexedEntries = 16;

// Values by name, in the order first set (a name set again keeps its
// place). Past a few names a lookup goes through an index, so that it costs
// the same however many names a template sets.
class NamedValues {
 public:
  struct Entry {
    std::string name;
    Value value;
    bool exported = false;  // once a template's top level exports it
  };
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name) {
    return const_cast<Value*>(static_cast<const NamedValues*>(this)->find(name));
  }
  // Sets `name`, or adds it when it is not there; gives its place.
  std::size_t set(std::string_view name, Value value);
  std::size_t size() const { return entries_.size(); }
  const Entry& operator[](std::size_t at) const { return entries_[at]; }
  // Marks the name at `at` exported; false when it was already.
  bool mark_exported(std::size_t at) { return !std::exchange(entries_[at].exported, true); }
  // Roughly the bytes its names and values hold (see size_of).
  std::uint64_t held() const;

 private:
  // A deque, so that the index may refer to the names where they are.
  std::deque<Entry> entries_;
  // Once entries_ is long.
  std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index_;
};

struct Namespace {
  NamedValues attrs;
};

// Numbers as arithmetic sees them: booleans count as 0 and 1.
struct Number {
  bool is_float = false;
  std::int64_t i = 0;
  double f = 0;
  double as_double() const { return is_float ? f : static_cast<double>(i); }
};
std::optional<Number> as_number(const Value& v);

// "a string", "an integer", "undefined", ...
std::string_view type_name(const Value& v);

// The failure of using an undefined value.
std::unexpected<Fail> undefined_use(const Undefined& u);

// ------------------------------------------------------------------ budget

// One render may take kMaxRenderSteps steps. A tag, a loop iteration and a
// macro call are a step each; so is each share of work done on values, as
// it is done: text built, copied or compared in bulk (kTextBytesPerStep
// bytes a step), text read a character at a time (kScannedBytesPerStep),
// list or mapping items built or copied (kItemsPerStep) and items,
// expressions and other pieces visited or compared (kVisitsPerStep). The
// shares are set so that a step costs about as much time whatever it is
// spent on, so a render that ends on the budget ends within seconds, while a
// loop accumulating a few thousand rows or items by copying renders.
inline constexpr std::uint64_t kMaxRenderSteps = 1'000'000;
inline constexpr std::uint64_t kTextBytesPerStep = 2048;
inline constexpr std::uint64_t kScannedBytesPerStep = 128;
inline constexpr std::uint64_t kItemsPerStep = 16;
inline constexpr std::uint64_t kVisitsPerStep = 16;

// Counts the work of one render against kMaxRenderSteps. A charge that
// passes the budget fails, as does every charge after it; the failure names
// the tag that was running (set by the renderer) and is placed by the
// innermost expression or tag that sees it.
class Meter {
 public:
  Result<void> steps(std::uint64_t n) { return spend(n, kUnitsPerStep); }
  Result<void> text(std::uint64_t bytes) { return spend(bytes, kUnitsPerStep / kTextBytesPerStep); }
  // Text walked, decoded, classified, case-mapped, parsed or searched a
  // character or byte at a time.
  Result<void> scan(std::uint64_t bytes) {
    return spend(bytes, kUnitsPerStep / kScannedBytesPerStep);
  }
  Result<void> items(std::uint64_t n) { return spend(n, kUnitsPerStep / kItemsPerStep); }
  Result<void> visits(std::uint64_t n) { return spend(n, kUnitsPerStep / kVisitsPerStep); }
  // Copying a value copies a string's bytes; anything else is shared or
  // small.
  Result<void> copy(const Value& v);
  // A buffer of `bytes` just allocated or grown into. A render keeps the
  // memory it frees for its next allocations (platform `FreedMemoryKept`),
  // so a smaller buffer reuses pages already faulted in; one of kFreshBuffer or more is mapped from
  // the system each time, and faulting in and clearing its pages costs about as much as copying its
  // bytes four times (more on a loaded machine).
  Result<void> fresh(std::uint64_t bytes) {
    if (bytes < kFreshBuffer) return {};
    return text(4 * bytes);
  }
  // `s` was just case-mapped: each character outside ASCII goes through
  // the Unicode tables, four visits each.
  Result<void> case_mapped(std::string_view s);
  // `s` was just decoded and each character outside ASCII classified or
  // moved on its own: a visit each.
  Result<void> decoded(std::string_view s);

  static constexpr std::uint64_t kFreshBuffer = 32 << 20;

  // The tag running now, as the budget's failure names it ("{% for %}");
  // gives the one it replaces.
  std::string_view set_tag(std::string_view tag) { return std::exchange(tag_, tag); }

 private:
  static constexpr std::uint64_t kUnitsPerStep = 4096;
  static_assert(kUnitsPerStep % kTextBytesPerStep == 0 &&
                kUnitsPerStep % kScannedBytesPerStep == 0 && kUnitsPerStep % kItemsPerStep == 0 &&
                kUnitsPerStep % kVisitsPerStep == 0);
  static constexpr std::uint64_t kMaxUnits = kMaxRenderSteps * kUnitsPerStep;

  Result<void> spend(std::uint64_t n, std::uint64_t weight) {
    std::uint64_t units = 0;
    if (__builtin_mul_overflow(n, weight, &units) || units > kMaxUnits - used_) {
      used_ = kMaxUnits + 1;
    } else {
      used_ += units;
    }
    if (used_ <= kMaxUnits) return {};
    return exhausted();
  }
  std::unexpected<Fail> exhausted() const;

  std::uint64_t used_ = 0;
  std::string_view tag_;
};

// ------------------------------------------------------------------ values

Result<bool> truth(const Value& v);
// The printed form: strings as they are, integers in decimal, floats as the
// JSON writer writes them, true/false, none as nothing, collections as
// compact JSON. What is printed is charged as text built, and a list or
// mapping that would print to more than kMaxValueSize bytes fails as it
// grows.
Result<void> append_text(std::string& out, const Value& v, Meter& m);
Result<std::string> to_text(const Value& v, Meter& m);
// JSON text; `indent` < 0 is compact.
Result<void> append_json(std::string& out, const Value& v, int indent, Meter& m);
// Equality and order walk both values, charging each pair of items visited
// and the bytes of strings compared.
Result<bool> equals(const Value& a, const Value& b, Meter& m);
// -1, 0 or 1; fails for values that have no order between them.
Result<int> compare(const Value& a, const Value& b, Meter& m);
// `needle in container`: a linear-time search in a string, an item-by-item
// walk of a list, a key lookup in a mapping.
Result<bool> contains(const Value& container, const Value& needle, Meter& m);
enum class Op : std::uint8_t;
// `+ - * / // % ** ~` between two values; unary `-` and `+`. What `+`, `*`
// and `~` build is charged and held to the size limits before or while it is
// built.
Result<Value> arithmetic(Op op, const Value& a, const Value& b, Meter& m);
Result<Value> unary(Op op, const Value& v);
// The items a `for` walks: a list's items, a mapping's keys, a string's
// characters (each a list item of its own, charged and counted against the
// size limit as the list grows).
Result<std::shared_ptr<const List>> items_of(const Value& v, Meter& m);
Result<std::size_t> length_of(const Value& v);
// `v.name` and `v[key]`; a missing member is undefined. Fails on undefined.
// A string's character is found by walking to it, which is charged.
Result<Value> get_attr(const Value& v, std::string_view name);
Result<Value> get_item(const Value& v, const Value& key, Meter& m);
Result<Value> get_slice(const Value& v, const Value& start, const Value& stop, const Value& step,
                        Meter& m);

// Fails for values nested deeper than kMaxValueDepth.
Result<Value> from_json(const nlohmann::json& j);
Result<nlohmann::json> to_json(const Value& v);

// ---------------------------------------------------------------- text

// Python's str.isspace: Unicode white space and the separators 0x1c-0x1f.
bool is_space(char32_t c);
std::string_view strip_spaces_end(std::string_view s);
std::string_view strip_spaces(std::string_view s);
// Characters as the engine counts them: a byte that does not continue a
// UTF-8 sequence starts one, so well-formed text splits into code points and
// any other byte counts one.
std::size_t utf8_length(std::string_view s);
// Where the character starting at `at` ends, and where the one ending at
// `end` starts.
std::size_t next_character(std::string_view s, std::size_t at);
std::size_t previous_character(std::string_view s, std::size_t end);
// Finds a text in others in time linear in both, charging the bytes it
// looks at: the needle's once, each text's as searched. The needle is
// borrowed, not copied.
class TextSearch {
 public:
  explicit TextSearch(std::string_view needle);
  // The first place of the needle in `haystack` at or after `from`; npos
  // when absent.
  Result<std::size_t> find(std::string_view haystack, std::size_t from, Meter& m) const;

 private:
  std::string_view needle_;
  std::vector<std::uint32_t> border_;  // Knuth-Morris-Pratt's failure links
};
Result<std::size_t> find_text(std::string_view haystack, std::string_view needle, std::size_t from,
                              Meter& m);
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);
std::string unicode_title_first(std::string_view one_character);
bool unicode_is_lower(std::string_view s);
bool unicode_is_upper(std::string_view s);
bool unicode_is_word_character(char32_t c);

// Lists and mappings built in a template may nest this deep (printing,
// comparing and freeing them recurse).
inline constexpr std::uint32_t kMaxValueDepth = 500;
// Fails for a list or mapping nested deeper than kMaxValueDepth, or larger
// than kMaxValueSize.
Result<void> check_nesting(const Value& v);

inline constexpr std::size_t kMaxSequence = 100'000;          // range, list repetition
inline constexpr std::size_t kMaxRepeatedString = 1'000'000;  // bytes

// The limits above bound each operation; these bound a whole render, so that
// nested loops, doublings and fan-outs end with an error instead of
// exhausting time or memory.
inline constexpr std::uint64_t kMaxValueSize = 16 << 20;     // bytes a built value may hold
inline constexpr std::uint64_t kMaxRenderOutput = 16 << 20;  // bytes written by a render, in all
// What a list item or mapping member counts towards kMaxValueSize on top of
// what it holds, so that a list of many small items (a long text's
// characters) is held to a few hundred MiB of memory.
inline constexpr std::uint64_t kItemSize = 8;

// Roughly the bytes a value holds: a string's length, eight for any other
// scalar, and for a list or mapping kItemSize per member plus what each
// holds, a mapping's keys included (a member shared twice counts twice).
// Saturates rather than wraps.
std::uint64_t size_of(const Value& v);
// Fails when a value built in a template would exceed kMaxValueSize.
Result<void> check_built_size(std::uint64_t size);

// Builds a list an item at a time: each item is charged as built, and the
// list fails as soon as it would exceed kMaxValueSize.
class ListBuilder {
 public:
  explicit ListBuilder(Meter& m);
  void reserve(std::size_t n) { list_->items.reserve(n); }
  Result<void> push(Value item);
  std::size_t size() const { return list_->items.size(); }
  Value build(bool tuple = false) &&;

 private:
  Meter& meter_;
  std::shared_ptr<List> list_;
};

// Builds a text in pieces: each piece is charged as built, and the text
// fails before it would exceed kMaxValueSize.
class TextBuilder {
 public:
  explicit TextBuilder(Meter& m) : meter_(m) {}
  Result<void> append(std::string_view piece);
  Result<void> append_value(const Value& v);  // its printed form
  std::string& text() { return text_; }
  Value build() && { return Value::string(std::move(text_)); }

 private:
  Meter& meter_;
  std::string text_;
};

// ------------------------------------------------------------ syntax tree

enum class Op : std::uint8_t {
  add,
  sub,
  mul,
  div,
  floordiv,
  mod,
  pow,
  tilde,
  lbracket,
  rbracket,
  lparen,
  rparen,
  lbrace,
  rbrace,
  eq,
  ne,
  gt,
  ge,
  lt,
  le,
  assign,
  dot,
  colon,
  pipe,
  comma,
  semicolon,
  // comparisons that are words
  in,
  not_in,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Arguments {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keyword;
};

struct Filter;
struct Test;

// One step after a primary expression: `.name`, `[key]`, `[a:b:c]`, `(...)`,
// `|filter(...)` or `is [not] test ...`.
struct Postfix {
  enum class Kind : std::uint8_t { attr, item, slice, call, filter, test } kind;
  std::uint32_t end = 0;  // where the expression ends with this step
  std::string name;       // attribute, filter or test
  ExprPtr a, b, c;        // item key; slice parts (null when left out)
  Arguments args;
  bool negated = false;
  const Filter* filter = nullptr;
  const Test* test = nullptr;
};

struct Expr {
  enum class Kind : std::uint8_t {
    literal,
    name,
    list,
    tuple,
    dict,
    neg,
    pos,
    not_,
    arith,  // operands[0] op[0] operands[1] op[1] ... folded from the left
    and_,
    or_,      // operands
    compare,  // chained: operands with ops between
    cond,     // a if b else c (c may be null)
    postfix,  // a then steps
  } kind;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  Value literal;
  std::string name;
  std::vector<ExprPtr> operands;  // also list/tuple items, dict keys and values alternating
  std::vector<Op> ops;
  ExprPtr a, b, c;
  std::vector<Postfix> steps;
};

// Names a `for` or `set` assigns.
struct Target {
  std::vector<std::string> names;
  bool tuple = false;
};

struct MacroParam {
  std::string name;
  ExprPtr default_value;
};

using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind : std::uint8_t {
    text,
    output,
    if_,
    for_,
    set,
    set_attr,
    set_block,
    macro,
    include,
    import,
    from_import,
    extends,
    block,
  } kind;
  std::uint32_t start = 0;  // where the (opening) tag begins
  std::uint32_t end = 0;    // and ends
  std::uint32_t text_start = 0, text_end = 0;
  ExprPtr expr;  // output; set value; for's iterable; the named template
  ExprPtr cond;  // for's `if`
  std::vector<std::pair<ExprPtr, Body>> branches;  // if/elif
  Body body, else_body;
  Target target;
  std::string name;  // macro, block, alias, namespace variable
  std::string attr;  // set_attr
  std::vector<MacroParam> params;
  std::vector<std::pair<std::string, std::string>> imports;  // name, alias
  bool ignore_missing = false;
  bool with_context = false;
  // A macro defined in the body (at any depth), or a template included or
  // imported there, may keep the body's scope alive after it ends.
  bool captures_scope = false;
  // A macro's parameters by name, made the first time a call of it names
  // one when there are many.
  mutable std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> param_index;
};

// What compiling a text builds. Every name that reaches the same text
// shares one: a file reached through links, or registered under many
// names, is compiled once.
struct Compiled {
  std::string source;
  std::vector<std::size_t> line_starts;  // offsets of each line's first byte
  Body body;
  ExprPtr expression;  // a lone expression
  bool is_expression = false;
  std::map<std::string, const Node*, std::less<>> blocks;
  // The tokens its text held, as far as it was read (a text that fails to
  // compile counts what was read of it).
  std::size_t tokens = 0;
};

// A template: a name, and the compiled text it names. The members after
// `name` are its compiled text's own.
struct Template {
  explicit Template(std::shared_ptr<Compiled> shared = std::make_shared<Compiled>())
      : code(std::move(shared)),
        source(code->source),
        line_starts(code->line_starts),
        body(code->body),
        expression(code->expression),
        is_expression(code->is_expression),
        blocks(code->blocks) {}
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  std::string name;
  std::shared_ptr<Compiled> code;
  std::string& source;
  std::vector<std::size_t>& line_starts;
  Body& body;
  ExprPtr& expression;
  bool& is_expression;
  std::map<std::string, const Node*, std::less<>>& blocks;

  std::size_t line_of(std::size_t offset) const;
  std::string_view text(std::uint32_t start, std::uint32_t end) const {
    return std::string_view(source).substr(start, end - start);
  }
};

// Compiles a whole template, or a lone expression, into `t` (whose name and
// source are set). A template may hold at most `most_tokens` tokens, fewer
// than kMaxTemplateTokens when a render has compiled others already
// (`render_limit`, which the failure then names).
Result<void> compile(Template& t, std::size_t most_tokens, bool render_limit);
Result<void> compile_expression(Template& t);

// ---------------------------------------------------------------- builtins

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
};

using FilterFn = Result<Value> (*)(Renderer&, Value&, CallArgs&);
using TestFn = Result<bool> (*)(Renderer&, const Value&, CallArgs&);
using BuiltinFn = Result<Value> (*)(Renderer&, CallArgs&);

struct Filter {
  std::string_view name;
  FilterFn fn;
  bool takes_undefined = false;
};
struct Test {
  std::string_view name;
  TestFn fn;
};
struct BuiltinFunction {
  std::string_view name;
  BuiltinFn fn;
};

const Filter* find_filter(std::string_view name);
const Test* find_test(std::string_view name);
const BuiltinFunction* find_builtin_function(std::string_view name);

// Matches the arguments of a call to the parameters `names`, positionally
// then by keyword; a parameter not given is nothing.
Result<std::vector<std::optional<Value>>> bind_arguments(
    std::string_view what, std::initializer_list<std::string_view> names, CallArgs& args);

// --------------------------------------------------------------- renderer

// A scope of variables. Each `for` iteration, macro call, block and
// template render has its own; lookups walk outwards.
struct Scope {
  Scope* parent = nullptr;
  NamedValues vars;
  const Dict* base = nullptr;   // the render's context, at the root
  std::optional<LoopRef> loop;  // `loop` of a for iteration
  bool hides_loop = false;      // an include's view of its includer has no `loop`
  const Value* find(std::string_view name) const;
  // Gives the name's place in vars.
  std::size_t set(std::string_view name, Value value);
};

struct BlockDef {
  const Node* node;
  const Template* tmpl;
};

// A template's render and those of the templates it extends share one
// context: the top-level variables, the block definitions, the exports.
struct Context {
  Scope* top = nullptr;
  std::map<std::string, std::vector<BlockDef>, std::less<>> blocks;
  // The places in top->vars of the names its top level exports, in the
  // order first exported.
  std::vector<std::size_t> exported;
};

struct Macro {
  const Node* node;
  const Template* tmpl;
  Scope* closure;
  Context* context;
};

class EnvironmentState;

class Renderer {
 public:
  explicit Renderer(EnvironmentState* env) : env_(env) {}
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders `t` over `context`, the render's variables.
  Result<std::string> render_root(const Template& t, std::shared_ptr<const Dict> context);
  // A lone expression's value.
  Result<Value> evaluate(const Template& t);

  // For the built-ins.
  Result<Value> call_filter(std::string_view name, Value& input, CallArgs& args);
  Result<bool> call_test(std::string_view name, const Value& input, CallArgs& args);
  std::shared_ptr<Namespace> new_namespace();
  Meter& meter() { return meter_; }

 private:
  struct Frame;
  struct Run;

  Result<void> exec_body(const Body& body, Frame& f);
  Result<void> exec(const Node& n, Frame& f);
  Result<Value> eval(const Expr& e, Frame& f);
  Result<Value> eval_inner(const Expr& e, Frame& f);
  Result<Value> eval_postfix(const Expr& e, Frame& f);
  // One per kind of node, so that each keeps its own stack frame small.
  Result<void> exec_output(const Node& n, Frame& f);
  Result<void> exec_if(const Node& n, Frame& f);
  Result<void> exec_for(const Node& n, Frame& f);
  Result<void> exec_set(const Node& n, Frame& f);
  Result<void> exec_set_value(const Node& n, Frame& f);
  Result<void> exec_include(const Node& n, Frame& f);
  Result<void> exec_import(const Node& n, Frame& f);
  Result<void> exec_extends(const Node& n, Frame& f);
  Result<Value> eval_unary(const Expr& e, Frame& f);
  Result<Value> eval_list(const Expr& e, Frame& f);
  Result<Value> eval_dict(const Expr& e, Frame& f);
  Result<Value> eval_not(const Expr& e, Frame& f);
  Result<Value> eval_arith(const Expr& e, Frame& f);
  Result<Value> eval_concat(const Expr& e, Frame& f);
  Result<Value> eval_logical(const Expr& e, Frame& f);
  Result<Value> eval_compare(const Expr& e, Frame& f);
  Result<Value> eval_cond(const Expr& e, Frame& f);
  Result<CallArgs> eval_args(const Arguments& args, Frame& f);
  Result<Value> call(const Value& callee, CallArgs& args, Frame& f, const Expr& at);
  Result<Value> call_macro(const Macro& m, CallArgs& args, Frame& f, const Expr& at);
  Result<void> render_block(Context& ctx, const std::string& name, std::size_t level,
                            std::string& out, Frame& f, std::uint32_t at, std::string tag);
  Result<void> run_template(const Template& t, Context& ctx, std::string& out);
  Result<const Template*> find_template(const Value& name, bool ignore_missing, Frame& f,
                                        const Node& tag);
  Result<Value> import_module(const Template& t, bool with_context, Frame& f);
  Result<void> assign(const Target& target, Value value, Frame& f, const Node& n);
  Value lookup(std::string_view name, Frame& f);

  Scope* new_scope(Scope* parent);
  Context* new_context(Scope* top);
  // Where a stretch of the render began (an include, an import, a loop
  // iteration or a call that keeps its scope off the stack): the scopes and
  // contexts there were, and how many macros and `super` references had
  // been made, either of which refers to the scopes it was made in.
  struct Mark {
    std::size_t scopes;
    std::size_t contexts;
    std::uint64_t captures;
  };
  Mark mark() const { return {scopes_.size(), contexts_.size(), captures_}; }
  // Ends the stretch begun at `m`, whose frames have all returned. When it
  // made no macro and no `super`, nothing can refer to the scopes and
  // contexts it made, and they are freed; otherwise they are kept until the
  // render ends, and what they hold counts against kMaxKeptScopeSize. With
  // `teardown` (the end of an include, import or call, whose variables no
  // tag of the caller's paid for) each of their variables is a visit.
  Result<void> release(const Mark& m, bool teardown = true);
  Result<void> enter(Frame& f, std::uint32_t start, std::uint32_t end);
  void leave() { --template_depth_; }
  // Counts one step of the render against kMaxRenderSteps.
  Result<void> spend_step(const Template& t, std::uint32_t start, std::uint32_t end);
  // Counts what was just written to an output against kMaxRenderOutput.
  Result<void> spend_output(std::size_t bytes, const Template& t, std::uint32_t start,
                            std::uint32_t end);

  EnvironmentState* env_;
  std::deque<Scope> scopes_;
  std::deque<Context> contexts_;
  std::deque<Macro> macros_;
  // Every namespace made, so that those that refer to themselves, which
  // their counts alone would never free, are taken apart when the render
  // ends; pruned of the freed ones as it grows.
  std::vector<std::weak_ptr<Namespace>> namespaces_;
  std::size_t namespaces_pruned_at_ = 0;
  std::uint64_t captures_ = 0;
  // Scopes before this one that were kept have been counted in kept_bytes_.
  std::size_t counted_scopes_ = 0;
  std::uint64_t kept_bytes_ = 0;
  std::shared_ptr<const Dict> root_context_;
  int template_depth_ = 0;
  int depth_ = 0;
  Meter meter_;
  std::uint64_t output_bytes_ = 0;
  // The template names this render has tried.
  std::unordered_set<std::string> tried_;
};

// Limits that keep a render on the stack of an ordinary thread.
inline constexpr int kMaxTemplateDepth = 100;
inline constexpr int kMaxEvalDepth = 1000;
inline constexpr int kMaxParseDepth = 256;
// What trying a template name costs the first time in a render, in steps:
// the loader may look for it in several folders.
inline constexpr std::uint64_t kTemplateLookupSteps = 32;
// What each include or import of a template costs, in steps, beside its
// tags: the scope and context it runs in.
inline constexpr std::uint64_t kTemplateRunSteps = 8;
// What each name a template's top level exports costs, in visits, the
// first time it is set; and each name `from … import` brings in.
inline constexpr std::uint64_t kExportVisits = 16;
inline constexpr std::uint64_t kImportedNameVisits = 8;
// What the scopes of finished includes, imports, loop iterations and calls
// that a macro made in them keeps alive may hold in all, in bytes (see
// size_of): past it the render fails.
inline constexpr std::uint64_t kMaxKeptScopeSize = 64 << 20;

// The environment the renderer reaches back into: templates by name,
// registered functions.
class EnvironmentState {
 public:
  virtual ~EnvironmentState() = default;
  // The compiled template, nullptr when there is none by that name; a
  // template that does not compile is a failure.
  virtual Result<const Template*> load(std::string_view name) = 0;
  // The registered function's own copy of its name, or nullptr.
  virtual const std::string* function_name(std::string_view name) const = 0;
  // Calls the registered function `name`.
  virtual Result<Value> call_function(const std::string& name, CallArgs& args) = 0;
};

}  // namespace veltrax::platform::templating::detail
