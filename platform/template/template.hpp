// The template engine: a Jinja-like language rendered over JSON values.
//
// An `Environment` renders templates it asks for by name from a loader
// callback, lazily (when the tag that names a template runs) and at most once
// per name; it also holds the global functions a caller registers.
// `check_syntax` compiles a source without rendering it, and
// `evaluate_expression` computes one expression that uses no variables.
//
// The settings are fixed: no escaping, undefined values are strict, a block
// tag takes the newline after it, the blanks before a block tag on its line
// are dropped, and a template's final newline is kept. The language itself is
// described for users in docs/template-language.md.
//
// Every failure is an `Error`: a kind with a fixed description, the detail,
// where it happened (template, line, the offending expression) and the tags
// that led there. Nothing here knows what the templates are used for.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrax::platform::templating {

enum class ErrorKind {
  syntax,
  undefined,
  template_not_found,
  invalid_operation,
  bad_arguments,
  recursion_limit,
};

// The fixed description of a kind: "syntax error", "undefined value",
// "template not found", "invalid operation", "bad arguments",
// "recursion limit reached".
std::string_view describe(ErrorKind kind);

// Byte offsets in a template's source, end exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// A tag that entered the template where the failure happened, or one that
// entered that tag's template, and so on outwards.
struct ErrorFrame {
  std::string template_name;
  std::size_t line = 0;  // 1-based
  // The tag: "include", "import", "extends", "block b", "call of macro m".
  std::string tag;
};

struct Error {
  ErrorKind kind = ErrorKind::syntax;
  // What went wrong, in a few words ("nope is undefined", "division by
  // zero", "unknown tag call").
  std::string detail;
  // The template where it happened; absent for a lone expression.
  std::optional<std::string> template_name;
  // Its 1-based line in that template's source.
  std::optional<std::size_t> line;
  // The offending expression: its place in that template's source (absent
  // when it lies in another template) and its text. For an undefined value
  // this is the expression that gave the value, which may have been
  // stored in a variable earlier.
  std::optional<Span> span;
  std::string expression;
  // The tags that led to that template, innermost first.
  std::vector<ErrorFrame> outer;

  // One line: "template main line 3: undefined value: nope is undefined",
  // then "; from include at template page line 5" for each outer frame.
  std::string message() const;
};

// What a global function is given: its positional arguments in order, an
// undefined argument as nothing. What it gives back: a value (nothing for
// undefined), or the text of a bad-arguments error.
using FunctionArguments = std::vector<std::optional<nlohmann::json>>;
using FunctionResult = std::expected<std::optional<nlohmann::json>, std::string>;
using GlobalFunction = std::function<FunctionResult(const FunctionArguments&)>;

// Asked for a template by name: its source text, or nothing when there is no
// such template.
using Loader = std::function<std::optional<std::string>(std::string_view name)>;

class Environment {
 public:
  Environment();
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  // Without a loader no template is found.
  void set_loader(Loader loader);
  // A function callable by `name` from every template; it shadows a built-in
  // function of that name, and a variable of that name shadows it.
  void add_function(std::string name, GlobalFunction function);

  // Renders the template called `name` with `context`, a JSON object whose
  // members are the template's variables (null counts as an empty object).
  // Not safe to call from two threads at once.
  std::expected<std::string, Error> render(std::string_view name, const nlohmann::json& context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tokens one template may hold, which bounds what compiling it builds (a few
// hundred bytes a token at most).
inline constexpr std::size_t kMaxTemplateTokens = 500'000;
// What one render may compile in all, over every template it loads: a text
// reached by several names (links, or names of a loader) is compiled once
// and counted once.
inline constexpr std::size_t kMaxRenderTokens = 1'000'000;
// What one render may load in all, each name it loads counted, as each
// name's text is read and held.
inline constexpr std::size_t kMaxRenderTemplateBytes = 16 << 20;

// The failure of a render that loads more than kMaxRenderTemplateBytes:
// "the templates this render loads hold more than 16777216 bytes in all ...".
std::string render_template_bytes_exceeded();

// Compiles `source` as the template `name` without rendering it, giving
// the number of tokens it holds. `render_tokens_left` is what is left of a
// render's kMaxRenderTokens when this template is one of several compiled
// for one render; past it the template is refused naming that limit.
std::expected<std::size_t, Error> check_syntax(std::string_view source, std::string_view name,
                                               std::size_t render_tokens_left = kMaxRenderTokens);

// The value of one expression that uses no variables (global functions and
// filters are there), such as a string literal.
std::expected<nlohmann::json, Error> evaluate_expression(std::string_view expression);

}  // namespace veltrax::platform::templating
