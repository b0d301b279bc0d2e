// The engine as templates are rendered with it, and the discovery render.
//
// `new_template_environment` is the one engine set-up used to check a body's
// syntax, to settle a chain and to render it: the engine's standard
// filters, tests and functions, strict undefined values, no escaping for any
// template name, block tags trimming their newline and the blanks before
// them, and a template's final newline kept.
//
// A discovery render renders a chain's entry and throws the text away. It is
// run to learn which of the chain's files a render reads, in which order
// (`reads`), what the chain's template-name expressions compute
// (`named`), and the first failure met finding a template that is not in
// the chain yet (`first_failure`). For that, every chain file is served with
// each template-name expression wrapped in a call of `__veltrax_named`,
// which records the names the expression gave and passes its value on.
// The engine reads a template only when its tag runs, so nothing behind a
// false condition is read or recorded. chain.hpp decides what to load from
// the result.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/template.hpp"
#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/loader.hpp"
#include "veltrax-core/template/values.hpp"

namespace veltrax::core {

// The global function the rewritten bodies call; no variable can bear this
// name.
inline constexpr std::string_view kNamedFunction = "__veltrax_named";

platform::templating::Environment new_template_environment();

struct DiscoveryResult {
  // Chain files the render read, each once, in the order first read.
  std::vector<std::string> reads;
  NamedTemplates named;
  // The first failure finding a template outside the chain.
  std::optional<TemplateError> first_failure;
};

// One command settles its chain several times (loading it, listing what to
// ask, rendering it), often over the same answers. A chain keeps its last
// few discovery renders by what decided them (entry, files, context,
// loader), so that such a command renders the chain once for each set of
// answers rather than once for each question asked of it: each render has
// a budget, and a template at the budget costs it every time.
class DiscoveryMemo {
 public:
  std::optional<DiscoveryResult> find(const std::string& key);
  void keep(std::string key, const DiscoveryResult& result);

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex lock_;
  std::vector<std::pair<std::string, DiscoveryResult>> kept_;
};

// Never fails: an answer that does not suit its variable is passed over (the
// default, or null for an optional variable, takes its place), a required
// variable without answer or default stays undefined, and the engine's own
// errors end the render with what was recorded so far. `files` are in chain
// order, the entry first; `variables` the chain's merged declarations. With
// a memo, a render it has kept is not run again.
DiscoveryResult discovery_render(std::string_view entry, const std::vector<LoadedTemplate>& files,
                                 const std::vector<TemplateVariable>& variables,
                                 const AnswerMap& answers, const TemplateLoader& loader,
                                 DiscoveryMemo* memo = nullptr);

// File name to body, file i of the chain wrapped with index i.
std::map<std::string, std::string> rewrite_chain_sources(const std::vector<LoadedTemplate>& files);

// Each template-name expression E of the body, the n-th, becomes
// `__veltrax_named(chain_index, n, (E))`; literal names stay as written.
std::string wrap_named_expressions(std::string_view body, std::size_t chain_index);

// What one discovery render shares with the engine's callbacks. The engine
// holds those as shared objects, so each value keeps its own lock; the
// source lookup takes `failure_lock` inside `reads_lock`, nothing else takes
// two.
struct DiscoveryState {
  std::mutex reads_lock;
  std::vector<std::string> reads;
  std::mutex named_lock;
  NamedTemplates named;
  // The lists `named` holds, each once, so that a list met again is found
  // without walking those recorded before it.
  std::set<std::pair<NamedTemplateKey, std::vector<std::string>>> recorded;
  std::mutex failure_lock;
  std::optional<TemplateError> first_failure;
};

// `__veltrax_named(i, n, v)`: gives `v` back unchanged. When `i` is the index
// of a chain file, the names `v` holds (a string, or the strings of a list)
// are recorded under (that file's name, n), each distinct list once.
// Anything but two non-negative integers and a value is a bad-arguments
// error of the call.
platform::templating::GlobalFunction record_names(std::vector<std::string> file_names,
                                                  std::shared_ptr<DiscoveryState> state);

// The template source of a discovery render: a chain file's rewritten body
// (the name added to `reads`), else what `find_template` finds, its front
// matter taken off (a file whose front matter is refused is served empty).
// A lookup error is kept as the first failure and the engine told there is
// no such template.
platform::templating::Loader serve_chain_source(
    std::shared_ptr<const std::map<std::string, std::string>> rewritten, TemplateLoader loader,
    std::shared_ptr<DiscoveryState> state);

}  // namespace veltrax::core
