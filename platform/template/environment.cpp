// The environment (templates by name, asked of the loader once each, and
// the registered functions), the error texts, and the entry points.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "platform/process.hpp"
#include "platform/template/engine.hpp"
#include "platform/template/template.hpp"

namespace veltrax::platform::templating {

using detail::Failure;
using detail::Result;
using detail::Template;

std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::syntax:
      return "syntax error";
    case ErrorKind::undefined:
      return "undefined value";
    case ErrorKind::template_not_found:
      return "template not found";
    case ErrorKind::invalid_operation:
      return "invalid operation";
    case ErrorKind::bad_arguments:
      return "bad arguments";
    case ErrorKind::recursion_limit:
      return "recursion limit reached";
  }
  // The switch has no default, so a value outside the named kinds ends here instead of running off
  // the end of the function.
  return "error";
}

std::string Error::message() const {
  std::string out = template_name ? "template " + *template_name : std::string("expression");
  if (line) out += fmt::format(" line {}", *line);
  out += ": ";
  out += describe(kind);
  if (!detail.empty()) out += ": " + detail;
  constexpr std::size_t kShown = 5;
  // Shows the outer places from index 0 and stops at kShown, so a deep chain keeps the message
  // short: with 7 places, 5 are written and the text ends in "; and 2 more".
  for (std::size_t i = 0; i < outer.size() && i < kShown; ++i) {
    out += fmt::format("; from {} at template {} line {}", outer[i].tag, outer[i].template_name,
                       outer[i].line);
  }
  if (outer.size() > kShown) out += fmt::format("; and {} more", outer.size() - kShown);
  return out;
}

std::string render_template_bytes_exceeded() {
  return fmt::format(
      "the templates this render loads hold more than {} bytes in all, the most one render may "
      "load; each name a template is loaded under counts its text again",
      kMaxRenderTemplateBytes);
}

struct Environment::Impl final : detail::EnvironmentState {
  // Has three states: tmpl set for a usable template, failure set for one that broke a limit or
  // did not compile, and both null for a name that was not found.
  struct Entry {
    std::unique_ptr<Template> tmpl;  // null when the loader had none
    std::unique_ptr<Failure> failure;
  };

  // May be empty; load_entry then treats a name as one the loader does not have.
  Loader loader;
  std::map<std::string, GlobalFunction, std::less<>> functions;
  std::map<std::string, Entry, std::less<>> cache;
  // Compiled texts by their text, which each holds.
  std::unordered_map<std::string_view, std::shared_ptr<detail::Compiled>> compiled;
  // Grows by the size of each text the loader gives and is not lowered. The text that passes the
  // limit is counted too, so names loaded after it fail as well.
  std::uint64_t loaded_bytes = 0;
  // Stays at or below kMaxRenderTokens, because load_entry adds no more than what was left; the
  // subtraction there relies on it, being unsigned.
  std::size_t compiled_tokens = 0;

  // Asks the loader, charges the bytes, then reuses or compiles the text. The outcome is returned
  // as an Entry even on failure, so that load() can cache it and not ask again.
  Entry load_entry(std::string_view name) {
    Entry entry;
    std::optional<std::string> source = loader ? loader(name) : std::nullopt;
    if (!source) return entry;
    loaded_bytes += source->size();
    if (loaded_bytes > kMaxRenderTemplateBytes) {
      entry.failure = std::move(
          detail::fail(ErrorKind::invalid_operation, render_template_bytes_exceeded()).error());
      return entry;
    }
    // Two names with the same text share one compiled form. The second name has paid for its bytes
    // above but costs no tokens, and its Template still gets its own name.
    if (const auto it = compiled.find(*source); it != compiled.end()) {
      entry.tmpl = std::make_unique<Template>(it->second);
      entry.tmpl->name = std::string(name);
      return entry;
    }
    auto t = std::make_unique<Template>();
    t->name = std::string(name);
    t->source = std::move(*source);
    const std::size_t left = kMaxRenderTokens - compiled_tokens;
    // The limit is the smaller of what is left and the cap of one template. The last argument
    // tells the lexer which of the two was the tighter, and so which limit its error names.
    auto r = detail::compile(*t, std::min(left, kMaxTemplateTokens), left < kMaxTemplateTokens);
    // What was read of a text that fails counts too: it was built.
    compiled_tokens += std::min(t->code->tokens, left);
    if (!r) {
      entry.failure = std::move(r.error());
      return entry;
    }
    // Reached after a successful compile alone: a failing text found under a second name is
    // compiled and charged again. The key is a view, so the text it points into must live as long
    // as this map entry.
    compiled.emplace(t->source, t->code);
    entry.tmpl = std::move(t);
    return entry;
  }

  // A null pointer in a successful result means the template does not exist; a failed result means
  // it exists but cannot be used.
  Result<const Template*> load(std::string_view name) override {
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(std::string(name), load_entry(name)).first;
    // Hands out a copy, since callers change and move out of the failure they get, as render()
    // does, while the cached one must serve later loads of the same name.
    if (it->second.failure) return std::unexpected(std::make_unique<Failure>(*it->second.failure));
    return it->second.tmpl.get();
  }

  Result<detail::Value> call_function(const std::string& name, detail::CallArgs& args) override {
    // The name must be a registered one, such as function_name() gives; the lookup result is used
    // without a check.
    const GlobalFunction& fn = functions.find(name)->second;
    if (!args.keyword.empty()) {
      return detail::fail(ErrorKind::bad_arguments,
                          fmt::format("the function {} takes positional arguments only", name));
    }
    FunctionArguments json_args;
    json_args.reserve(args.positional.size());
    for (const detail::Value& v : args.positional) {
      // An undefined argument becomes a default-constructed element rather than being skipped, so
      // the arguments after it keep their positions.
      if (v.is_undefined()) {
        json_args.emplace_back();
        continue;
      }
      auto j = detail::to_json(v);
      if (!j)
        return detail::fail(ErrorKind::bad_arguments, fmt::format("the function {} cannot take {}",
                                                                  name, detail::type_name(v)));
      json_args.emplace_back(std::move(*j));
    }
    auto result = fn(json_args);
    if (!result)
      return detail::fail(ErrorKind::bad_arguments, fmt::format("{}: {}", name, result.error()));
    // The result has two layers: the outer one carries the function's own error text, handled
    // above, and an empty inner one means that the call gives undefined.
    if (!*result) return detail::Value(detail::Undefined{});
    auto value = detail::from_json(**result);
    if (!value)
      return detail::fail(ErrorKind::bad_arguments,
                          fmt::format("{} gives a value nested too deeply", name));
    return value;
  }

  // The pointer is to the key inside the map. Map nodes do not move, so it stays good when other
  // functions are added or this one is replaced.
  const std::string* function_name(std::string_view name) const override {
    const auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->first;
  }
};

Environment::Environment() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, because the unique_ptr must be able to delete it.
// A moved-from Environment holds no Impl and must not be used until it is assigned to.
Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

// Cached outcomes stay, names that were not found included; the new loader is asked about names
// not yet in the cache.
void Environment::set_loader(Loader loader) {
  impl_->loader = std::move(loader);
}

// A second function under the same name replaces the first.
void Environment::add_function(std::string name, GlobalFunction function) {
  impl_->functions.insert_or_assign(std::move(name), std::move(function));
}

// Loads before it looks at the context, so a missing or broken template is reported ahead of a bad
// context.
std::expected<std::string, Error> Environment::render(std::string_view name,
                                                      const nlohmann::json& context) {
  auto found = impl_->load(name);
  if (!found) {
    Error& e = found.error()->error;
    // A placed failure already says where it arose, as those of syntax_error() do; another one
    // gets the name that was asked for.
    if (!found.error()->placed) e.template_name = std::string(name);
    return std::unexpected(std::move(e));
  }
  if (*found == nullptr) {
    Error e;
    e.kind = ErrorKind::template_not_found;
    e.detail = fmt::format("template {} was not found", name);
    return std::unexpected(std::move(e));
  }
  if (!context.is_null() && !context.is_object()) {
    Error e;
    e.kind = ErrorKind::bad_arguments;
    e.detail = "the context of a render must be a JSON object";
    return std::unexpected(std::move(e));
  }
  // A null context counts as an empty dict. Other non-objects were turned away above, which is
  // what lets std::get take the root as a dict below.
  auto root = context.is_null() ? Result<detail::Value>(detail::Value::dict({}))
                                : detail::from_json(context);
  if (!root) return std::unexpected(std::move(root.error()->error));
  // A render builds and drops its values as it goes (see the fresh-buffer
  // charge of detail::Meter).
  const FreedMemoryKept kept;
  detail::Renderer renderer(impl_.get());
  auto out = renderer.render_root(**found, std::get<detail::DictRef>(root->v).dict);
  if (!out) return std::unexpected(std::move(out.error()->error));
  return std::move(*out);
}

// Compiles without an Environment, so nothing is cached or charged here. The token count is
// returned so that a caller checking several texts can take it off render_tokens_left for the next
// one.
std::expected<std::size_t, Error> check_syntax(std::string_view source, std::string_view name,
                                               std::size_t render_tokens_left) {
  Template t;
  t.name = std::string(name);
  t.source = std::string(source);
  if (auto r = detail::compile(t, std::min(render_tokens_left, kMaxTemplateTokens),
                               render_tokens_left < kMaxTemplateTokens);
      !r) {
    return std::unexpected(std::move(r.error()->error));
  }
  return t.code->tokens;
}

namespace {

// What a lone expression sees: no templates, no registered functions.
struct NoTemplates final : detail::EnvironmentState {
  Result<const Template*> load(std::string_view) override { return nullptr; }
  Result<detail::Value> call_function(const std::string&, detail::CallArgs&) override {
    return detail::fail(ErrorKind::undefined, "no function is registered");
  }
  const std::string* function_name(std::string_view) const override { return nullptr; }
};

}  // namespace

// Compiles, evaluates and converts to JSON, stopping at the first step that fails.
std::expected<nlohmann::json, Error> evaluate_expression(std::string_view expression) {
  Template t;
  t.source = std::string(expression);
  if (auto r = detail::compile_expression(t); !r)
    return std::unexpected(std::move(r.error()->error));
  NoTemplates nothing;
  detail::Renderer renderer(&nothing);
  auto value = renderer.evaluate(t);
  if (!value) return std::unexpected(std::move(value.error()->error));
  auto j = detail::to_json(*value);
  if (!j) {
    // The conversion runs outside the renderer, so its failure is given a place here: the span of
    // the whole expression.
    return std::unexpected(std::move(
        detail::place(std::move(j.error()), t, t.expression->start, t.expression->end)->error));
  }
  return std::move(*j);
}

}  // namespace veltrax::platform::templating
