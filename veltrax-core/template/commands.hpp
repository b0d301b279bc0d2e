// The `template` verb, which works on a template alone, without any source:
// `template variables` reports what a chain declares, with its digest, and
// `template render` renders the chain from answers and prints the result.
// Nothing is written anywhere but standard output and standard error.
//
// A command ends in one of three ways: exit code 0; a refusal (the command
// has written "veltrax: " and the message on standard error, nothing on
// standard output) with exit code 2; or a `Failure` the driver reports
// (exit code 1).
//
// `load_selected_template` is the one way every command that renders a
// template loads the chain it selected.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/failure.hpp"
#include "veltrax-core/template/answers.hpp"
#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/template/selection.hpp"

namespace veltrax::platform {
class Terminal;
}

namespace veltrax::core {

// The parsed `template` command: exactly one of `file` and
// `template_loader`; `answers` and `vars` only for `render`.
struct TemplateCommand {
  enum class Verb { variables, render };
  Verb verb = Verb::variables;
  std::optional<std::string> file;
  std::vector<std::string> search_path;
  std::optional<std::string> template_loader;
  std::optional<std::string> answers;
  std::vector<VarPair> vars;
};

struct TemplateRunSettings {
  bool json_output = false;
  bool interactive = true;
};

// What the command writes with, lent by the driver, which owns the report
// forms.
struct TemplateCommandIo {
  std::FILE* out = stdout;
  platform::Terminal* terminal = nullptr;
  // Writes "veltrax: " and the message on standard error.
  std::function<void(std::string_view message)> refuse;
  // The variables report in the run's output form.
  std::function<std::string(const TemplateVariables&)> variables_document;
  // The rendered template as JSON indented by two spaces.
  std::function<std::string(const RenderedTemplate&)> rendered_document;
};

// Exit code 0 or 2, or the failure.
std::expected<int, Failure> run_template_command(const TemplateCommandIo& io,
                                                 const TemplateRunSettings& settings,
                                                 const TemplateCommand& command);

// The chain of a file (its `--search-path` directories searched in order)
// or of a loader document (its search path and inline templates, its entry
// looked up by name). A document that states a digest must match the
// loaded chain's byte for byte, else `LoaderDigest`.
std::expected<TemplateChain, TemplateError> load_selected_template(
    const TemplateSelection& selection);

// The rendered text exactly, flushed; the failure of kind `write` when it
// cannot be written.
std::expected<void, Failure> write_rendered_template(std::FILE* out, std::string_view text);

}  // namespace veltrax::core
