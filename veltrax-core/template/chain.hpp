// Template chains: a template together with every template it names,
// settled for a set of answers and rendered.
//
// The road every template render takes:
//
//   TemplateLoader loader;                      // search path, registered
//   add_search_directory(loader, dir);          // templates (loader.hpp)
//   auto chain = load_template_file(loader, path);   // or load_named_template
//   auto missing = unanswered_variables(*chain, answers);  // what to ask for
//   auto rendered = render_chain(*chain, answers);   // body, digest, answers
//
// Loading reads the entry, checks its front matter and the syntax of its
// body, and follows the templates the body names (include, import, from,
// extends) through the loader, depth first; every file is loaded once. A
// name computed by an expression is only known once the chain is rendered:
// a discovery render (discovery.hpp) records what such expressions give, and
// settling reloads the chain with those templates until nothing new is
// named. Files are kept in the order a render first reads them, and the
// chain digest covers each file's name and whole text in that order.
//
// Answers: each variable takes its answer (a value, or a `--var` text typed
// by the variable's type), else its default, else null when it is optional;
// an answer naming no declared variable, an answer of the wrong type and a
// required variable left without one are refused (`is_answer_error`).
// Which answer wins when several sources give one (`--var` over an answers
// document over a prompt) is the caller's: it lays them over each other with
// `overlay_answers` before calling in.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/template/template.hpp"
#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/loader.hpp"
#include "veltrax-core/template/values.hpp"

namespace veltrax::core {

class DiscoveryMemo;

struct TemplateChain {
  // The entry template's name: for a file given by path its file name.
  std::string entry;
  // The entry first, then the files in the order a render first read them,
  // then the files it did not read, in load order.
  std::vector<LoadedTemplate> templates;
  // The merged declarations, each variable once, in declaration order along
  // the chain.
  std::vector<TemplateVariable> variables;
  // "sha256:" and 64 lower-case hexadecimal digits.
  std::string digest;
  TemplateLoader loader;
  // What the chain was loaded with: empty when freshly loaded, what the
  // settling render recorded once settled.
  NamedTemplates named;
  // The discovery renders run on it and the chains settled from it, shared
  // by their copies (discovery.hpp); none for a chain built by hand.
  std::shared_ptr<DiscoveryMemo> discoveries;
};

// The result of a render (`template render` prints it under JSON output).
struct RenderedTemplate {
  std::string body;
  // The settled chain's digest.
  std::string digest;
  // Every declared variable with the value it rendered with: its answer,
  // its default, or null.
  std::map<std::string, nlohmann::json> answers;
};

// What `template variables` reports.
struct TemplateVariables {
  std::string template_;
  std::string digest;
  std::vector<TemplateVariable> variables;
};

// The template given as a file path. The search path is checked first; a
// missing file is `NotFound` (no directories searched), an unreadable one
// `Unreadable`, one that is not UTF-8 `Malformed`. The entry is named by the
// path's last component; its own folder is searched only when it is on the
// search path.
std::expected<TemplateChain, TemplateError> load_template_file(const TemplateLoader& loader,
                                                               std::string_view path);

// The template the loader finds under `entry` (a loader document's entry);
// `NotFound` with the search path when none does.
std::expected<TemplateChain, TemplateError> load_named_template(const TemplateLoader& loader,
                                                                std::string_view entry);

// The chain of an entry whose text is at hand: its files loaded, ordered by
// a discovery render without answers, their declarations merged. Does not
// check the search path.
std::expected<TemplateChain, TemplateError> load_chain(const TemplateLoader& loader,
                                                       std::string_view entry, std::string source);

// The files of a chain in load order, the entry first: a depth-first walk
// over the templates each body names. A literal reference must be found
// (one of its names) unless it says `ignore missing`; a template-name
// expression gives the name lists `named` records for it, each tried as if
// it said `ignore missing`. A front matter or body that does not read ends
// the walk (a body's syntax error names its line in the file).
std::expected<std::vector<LoadedTemplate>, TemplateError> load_template_files(
    const TemplateLoader& loader, std::string_view entry, std::string_view source,
    const NamedTemplates& named);

// The entry first, then the files in `reads` order, then the rest in the
// order given.
std::vector<LoadedTemplate> order_by_first_load(std::vector<LoadedTemplate> files,
                                                const std::vector<std::string>& reads);

// The chain with its digest: SHA-256 over each file's name, a zero byte, its
// whole text and a zero byte, in the order given.
TemplateChain build_chain(std::string entry, std::vector<LoadedTemplate> files,
                          std::vector<TemplateVariable> variables, NamedTemplates named,
                          TemplateLoader loader);

// The chain's entry, digest and variables. Settle the chain first
// (`settle_chain(chain, {})`), so that the report counts the templates its
// expressions name when every variable takes its default.
TemplateVariables template_variables_report(const TemplateChain& chain);

// The chain with every template its expressions name under these answers,
// reloaded until a discovery render names nothing new. Refused as
// `Malformed` when the reloads go round a cycle; a failure finding a named
// template is reported as met.
std::expected<TemplateChain, TemplateError> settle_chain(const TemplateChain& chain,
                                                         const AnswerMap& answers);

// The answered variables' values: texts typed, values checked. Answers
// naming no declared variable are `UnknownAnswer` (all of them; an unset
// entry is never reported); the first answer that does not suit its
// variable is `MistypedAnswer`. An unset entry leaves its variable
// unanswered.
std::expected<std::map<std::string, nlohmann::json>, TemplateError> resolve_answers(
    const std::vector<TemplateVariable>& variables, const AnswerMap& answers);

// The settled chain's variables that the answers leave unanswered, in chain
// order, required or not: what a prompt asks for.
std::expected<std::vector<TemplateVariable>, TemplateError> unanswered_variables(
    const TemplateChain& chain, const AnswerMap& answers);

// Every declared variable's value: its answer, else its default, else null.
// Required variables without answer or default are `MissingRequired`, all
// of them, in declaration order.
std::expected<std::map<std::string, nlohmann::json>, TemplateError> resolve_render_answers(
    const std::vector<TemplateVariable>& variables, const AnswerMap& answers);

// Settles the chain, resolves the answers and renders the entry with them.
// An engine failure is `Render` with the innermost error's template, its
// line in that file (front matter counted) and, for an undefined value, the
// expression found undefined.
std::expected<RenderedTemplate, TemplateError> render_chain(const TemplateChain& chain,
                                                            const AnswerMap& answers);

// The template source of the final render: a chain file's body as loaded,
// nothing for any other name.
platform::templating::Loader serve_rendered_body(std::map<std::string, std::string> bodies);

platform::json_schema::TypeDef template_variables_schema();
platform::json_schema::TypeDef rendered_template_schema();

}  // namespace veltrax::core
