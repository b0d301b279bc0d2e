/*
 * Runs a parsed template command and writes its result to the lent output stream. Both verbs
 * select a template, load its chain and write as their last step, so earlier errors end the
 * command before any output. Errors travel as return values: a refusal is handed to the lent
 * callback and becomes exit code 2, while a Failure goes back to the caller. The loading and
 * plain-text writing functions are also public, so other commands can share them.
 */
#include "veltrax-core/template/commands.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace veltrax::core {

namespace {

Failure template_write_failure(std::string message) {
  return Failure{.failure_class = FailureClass::refused,
                 .kind = "write",
                 .source = std::nullopt,
                 .message = std::move(message),
                 .retry_after_seconds = std::nullopt};
}

// Writes and flushes; the error is the system's text.
std::expected<void, std::string> write_template_output(std::FILE* out, std::string_view text) {
  // Cleared first so that a value left by an earlier call is not reported as this write's error;
  // EIO stands in when the library sets none.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // The flush is the left operand, so it runs even after a short write. It is also where an error
  // on buffered bytes first shows.
  written = std::fflush(out) == 0 && written;
  if (written) return {};
  const int error = errno != 0 ? errno : EIO;
  // The stream's error flag stays set until it is cleared. The error number is saved beforehand,
  // so nothing called here can change it.
  std::clearerr(out);
  return std::unexpected(std::string(std::strerror(error)));
}

// A document with its trailing white space dropped and one line feed after.
std::expected<void, Failure> write_template_document(std::FILE* out, std::string_view document,
                                                     std::string_view subject) {
  const auto end = document.find_last_not_of(" \t\r\n\f\v");
  // For "a\n\n" the last kept index is 0, so one character is kept and the result is "a\n". An
  // empty or all-blank document becomes a single line feed.
  std::string text(document.substr(0, end == std::string_view::npos ? 0 : end + 1));
  text.push_back('\n');
  auto written = write_template_output(out, text);
  if (!written) {
    return std::unexpected(
        template_write_failure(fmt::format("could not write {}: {}", subject, written.error())));
  }
  return {};
}

// A refusal has been written: exit code 2; a failure goes to the driver.
std::expected<int, Failure> end_template_command(const TemplateCommandIo& io,
                                                 TemplateOutcome outcome) {
  if (auto* refusal = std::get_if<TemplateRefusal>(&outcome)) {
    io.refuse(refusal->message);
    return 2;
  }
  return std::unexpected(std::get<Failure>(std::move(outcome)));
}

std::expected<int, Failure> run_template_variables(const TemplateCommandIo& io,
                                                   const TemplateCommand& command) {
  auto selection =
      select_template(command.file, command.search_path, command.template_loader, std::nullopt);
  if (!selection) return end_template_command(io, std::move(selection).error());
  auto chain = load_selected_template(*selection);
  // A load error here is always returned as a Failure, whereas rendering passes the same error
  // through outcome_from_template_error, which can also yield a refusal.
  if (!chain) return std::unexpected(failure_from_template_error(chain.error()));
  // Settled with every variable at its default, so the report counts the
  // templates the chain's expressions name then, and a chain that never
  // settles fails here.
  auto settled = settle_chain(*chain, {});
  if (!settled) return std::unexpected(failure_from_template_error(settled.error()));
  const TemplateVariables report = template_variables_report(*settled);
  auto written =
      write_template_document(io.out, io.variables_document(report), "the template's variables");
  if (!written) return std::unexpected(std::move(written).error());
  return 0;
}

std::expected<int, Failure> run_template_render(const TemplateCommandIo& io,
                                                const TemplateRunSettings& settings,
                                                const TemplateCommand& command) {
  AnswerMap given;
  for (const auto& [name, text] : command.vars) insert_answer_text(given, name, text);
  auto selection =
      select_template(command.file, command.search_path, command.template_loader, command.answers);
  if (!selection) return end_template_command(io, std::move(selection).error());
  auto chain = load_selected_template(*selection);
  if (!chain) return end_template_command(io, outcome_from_template_error(chain.error()));
  AnswerMap document;
  if (command.answers) {
    auto read = read_answers_argument(*command.answers);
    if (!read) return end_template_command(io, std::move(read).error());
    document = std::move(*read);
  }
  // The terminal pointer is dereferenced whatever the interactive setting is, so rendering needs
  // it to be set although its default is null.
  auto answers = prompt_for_answers(settings.interactive, *io.terminal, *chain,
                                    overlay_answers(document, given), {});
  if (!answers) return end_template_command(io, std::move(answers).error());
  auto rendered = render_chain(*chain, *answers);
  if (!rendered) return end_template_command(io, outcome_from_template_error(rendered.error()));
  // The JSON form ends in exactly one line feed, while the plain form goes out byte for byte with
  // nothing trimmed or added.
  if (settings.json_output) {
    auto written =
        write_template_document(io.out, io.rendered_document(*rendered), "the rendered template");
    if (!written) return std::unexpected(std::move(written).error());
    return 0;
  }
  auto written = write_rendered_template(io.out, rendered->body);
  if (!written) return std::unexpected(std::move(written).error());
  return 0;
}

}  // namespace

std::expected<TemplateChain, TemplateError> load_selected_template(
    const TemplateSelection& selection) {
  if (const auto* file = std::get_if<TemplateFileSelection>(&selection)) {
    TemplateLoader loader;
    for (const std::string& directory : file->search_path) {
      add_search_directory(loader, directory);
    }
    return load_template_file(loader, file->file);
  }
  const auto* document = std::get_if<LoaderDocument>(&selection);
  // Reaching this with neither alternative set is a programming error, so it throws instead of
  // returning a TemplateError that would be shown as the user's mistake.
  if (document == nullptr) throw std::logic_error("a template is loaded only once one is named");
  TemplateLoader loader;
  for (const std::string& directory : document->search_path) {
    add_search_directory(loader, directory);
  }
  for (const api::NamedSource& named : document->templates) {
    add_named_template(loader, named.name, named.source);
  }
  auto chain = load_named_template(loader, document->entry);
  if (!chain) return chain;
  // The digest belongs to the loaded chain, so it can be compared only after loading. A document
  // that states none is accepted without a comparison.
  if (document->digest && *document->digest != chain->digest) {
    return std::unexpected(template_error::LoaderDigest{*document->digest, chain->digest});
  }
  return chain;
}

std::expected<void, Failure> write_rendered_template(std::FILE* out, std::string_view text) {
  auto written = write_template_output(out, text);
  if (!written) {
    return std::unexpected(template_write_failure(
        fmt::format("could not write the rendered template: {}", written.error())));
  }
  return {};
}

std::expected<int, Failure> run_template_command(const TemplateCommandIo& io,
                                                 const TemplateRunSettings& settings,
                                                 const TemplateCommand& command) {
  // Any verb other than variables falls through to rendering, so a new verb needs its own branch
  // here.
  if (command.verb == TemplateCommand::Verb::variables) return run_template_variables(io, command);
  return run_template_render(io, settings, command);
}

}  // namespace veltrax::core
