// Printing a verb's answer: exactly one document on standard output (text, or
// JSON indented by two spaces), and only after it the lines on standard
// error: one per source that could not answer, then at most one trailer that
// says what the exit code means and what to do next.
//
// Every printer reads the output form when it runs and answers the exit code
// (0 or 4) or the failure the driver reports (exit code 1). A document that
// cannot be written fails with kind `write`, and then nothing more is
// written, not even the failure lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/config/shape.hpp"
#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {

using ExitCode = std::uint8_t;
using core::config::OutputFormat;

// `--explain` and `--allow-partial` of the list, dependency, search and show
// verbs.
struct AnswerArgs {
  bool explain = false;
  bool allow_partial = false;
};

// Standard output and standard error, and whether each is a terminal. Text
// from sources is shown with its control characters escaped wherever it
// goes: a pipe often ends at a terminal too (`| less -R`, `| head`), and a
// file name or a title must not drive it there either.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool out_is_terminal = false;
  bool err_is_terminal = false;

  // The process's own streams, each asked whether it is a terminal.
  static Console standard();

  TextStyle out_style() const { return TextStyle::terminal(); }
  TextStyle err_style() const { return TextStyle::terminal(); }

  // "veltrax: " and `message`, then a line feed, as one write. A message that
  // runs over several lines is written after the one prefix, unchanged but
  // for the escapes of its control characters.
  void error_line(std::string_view message) const;
};

// Writes `text` and a line feed to standard output and flushes it; fails
// with kind `write`, "could not write <subject>: <system error>".
std::expected<void, core::Failure> print_rendered(std::FILE* out, std::string_view text,
                                                  std::string_view subject);
// As above, for a text document: every control character and bidirectional
// control left in it is escaped as `TextStyle` escapes it.
std::expected<void, core::Failure> print_rendered(const Console& console, std::string_view text,
                                                  std::string_view subject);
// As above, for a JSON document: on a terminal the controls JSON leaves raw
// are written as JSON escapes, so the document still reads as the same JSON.
std::expected<void, core::Failure> print_rendered_json(const Console& console,
                                                       std::string_view text,
                                                       std::string_view subject);

// The JSON text of one report, indented, without a final line feed. The
// report is rendered whole before anything is written.
template <class Report>
std::string render_report_json(const Report& report) {
  return platform::to_indented(report);
}

// One page of a list answer (tasks, projects, documents, labels, dependency
// edges or search hits) and its standard-error lines. Text output adds the
// plan under `--explain` and the next-page hint; JSON output carries both.
template <class Item>
std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console& console, OutputFormat format, const core::QueryResponse<Item>& response,
    const AnswerArgs& args, std::string_view subject);

// The answer of a show verb and its standard-error lines: the text form of
// the first item (empty text when a failed source left none), or the JSON
// form of the whole detail. A show that found nothing and met no failure
// fails with `no-such-item` and writes nothing.
//
// `task show` (subject "task"): the task with its comments and assets.
std::expected<ExitCode, core::Failure> print_show_with_trailers(
    const Console& console, OutputFormat format, const core::TaskDetail& detail,
    const AnswerArgs& args, std::string_view subject, std::string_view id = {});
// `document show` (subject "document"): the document with its assets.
std::expected<ExitCode, core::Failure> print_show_with_trailers(
    const Console& console, OutputFormat format, const core::DocumentDetail& detail,
    const AnswerArgs& args, std::string_view subject, std::string_view id = {});
// `project show` (subject "project"): the project with its assets.
std::expected<ExitCode, core::Failure> print_show_with_trailers(
    const Console& console, OutputFormat format, const core::ProjectDetail& detail,
    const AnswerArgs& args, std::string_view subject, std::string_view id = {});

// After the `task show-many` document: one line per failure of each detail,
// naming the id it was asked under, then the next-step trailer and exit code
// 4; 0 when no detail carries a failure (`--allow-partial` plays no part).
ExitCode show_many_trailer(const Console& console, const std::vector<core::GlobalId>& ids,
                           const core::TaskDetails& details);

// The lines that follow a document when sources failed: one per failure, in
// order, then the partial-answer trailer (exit code 0 under
// `--allow-partial`) or the next-step trailer (exit code 4), each saying so
// when `none_answered`. Nothing and 0 when no source failed.
ExitCode write_source_failures(const Console& console,
                               const std::vector<core::SourceFailure>& errors, bool allow_partial,
                               bool none_answered = false);

// Whether every source `plan` asked is among those that failed.
bool none_answered(const core::QueryPlan& plan, const std::vector<core::SourceFailure>& errors);

// The failure of a show that found no item and met no failure:
// "no <subject> with that id", then the id asked for when given, and its
// next step.
core::Failure no_such_item(std::string_view subject, std::string_view id = {});

// A failure of the driver's own: class `refused`, no source, no wait.
core::Failure refusal(std::string kind, std::string message);

// The root schema document of `type` as a JSON value for the schema bundle;
// fails with kind `render`, "could not render <subject>: <error>".
std::expected<nlohmann::json, core::Failure> render_schema_value(
    const platform::json_schema::TypeDef& type, std::string_view subject);

}  // namespace veltrax::cli::render
