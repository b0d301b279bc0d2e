/*
 * Writes an answer to standard output, reports the sources that failed on standard error, and
 * turns the outcome into an exit code. The list and show printers build the whole document in
 * memory, as text or JSON, and hand it to print_document; after that write_source_failures prints
 * its lines and picks 0 or 4. A document that could not be written ends the call early with a
 * Failure, so no trailer speaks of an "answer above" that is not there. The order of those two
 * steps is therefore part of the contract.
 */
#include "veltrax/render/output.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/json_schema/builder.hpp"
#include "platform/quoted.hpp"
#include "veltrax/render/detail_json.hpp"
#include "veltrax/render/item_text.hpp"
#include "veltrax/render/read_text.hpp"

namespace veltrax::cli::render {

namespace {

// write_source_failures prints one of the trailers below, chosen by three facts: whether a partial
// answer is accepted, whether any source answered at all, and whether the failures arose in this
// program.
constexpr std::string_view kPartialAccepted =
    "the answer above is partial, and --allow-partial says that is acceptable.";
constexpr std::string_view kOwnFailureNextStep =
    "next: do what the failure above says, or re-run with --allow-partial to accept an answer "
    "without the source(s) named above.";
constexpr std::string_view kPartialNextStep =
    "next: fix the source(s) named above — each line says what failed — or re-run with "
    "--allow-partial to accept an answer without them.";
// No source answered: there is no partial answer to accept.
constexpr std::string_view kNoneAnsweredNextStep =
    "next: no source answered, so there is no answer to accept without the source(s) named "
    "above; fix them — each line says what failed — then run the command again.";
constexpr std::string_view kOwnFailureNoneAnswered =
    "next: no source answered, so there is no answer to accept without the source(s) named "
    "above; do what the failure above says, then run the command again.";
constexpr std::string_view kNoneAnsweredAccepted =
    "no source answered, so the answer above is empty; --allow-partial accepted that.";

// The text that follows a page's or a show's own text under `--explain`.
std::string explain_suffix(const core::QueryPlan& plan, const AnswerArgs& args,
                           const TextStyle& style) {
  // The line feed belongs to the suffix, so without `--explain` the text gains neither the plan
  // nor a blank line.
  if (!args.explain) return "";
  std::string suffix(1, '\n');
  suffix += render_plan_text(plan, style);
  return suffix;
}

std::expected<void, core::Failure> print_document(const Console& console, OutputFormat format,
                                                  std::string_view document,
                                                  std::string_view subject) {
  // The two forms differ in escaping: text is escaped wherever it goes, JSON is changed on a
  // terminal and passed on as it is elsewhere.
  return format == OutputFormat::Json ? print_rendered_json(console, document, subject)
                                      : print_rendered(console, document, subject);
}

constexpr std::string_view kShowManyNextStep =
    "next: each id above carries its failure in its own detail's `errors`; fix what it names and "
    "show that id again — the details of every other id are whole.";

}  // namespace

Console Console::standard() {
  // The values fill the fields in their declared order, so reordering Console's members would swap
  // them. isatty gives 1 for a terminal and 0 both for other files and on error, so a closed
  // stream counts as no terminal.
  return Console{stdout, stderr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
}

void Console::error_line(std::string_view message) const {
  // Escaping twice changes nothing, so a message shown already is safe here.
  const std::string line = fmt::format("veltrax: {}\n", platform::escape_for_terminal(message));
  std::fwrite(line.data(), 1, line.size(), err);
  // Pushes the line out at once, even when the stream is buffered.
  std::fflush(err);
}

core::Failure refusal(std::string kind, std::string message) {
  core::Failure failure;
  failure.failure_class = core::FailureClass::refused;
  failure.kind = std::move(kind);
  failure.message = std::move(message);
  return failure;
}

std::expected<nlohmann::json, core::Failure> render_schema_value(
    const platform::json_schema::TypeDef& type, std::string_view subject) {
  // Only JSON library errors become a Failure; others, such as running out of memory, pass through
  // to the caller.
  try {
    return platform::json_schema::root_schema(type);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(
        refusal("render", fmt::format("could not render {}: {}", subject, error.what())));
  }
}

core::Failure no_such_item(std::string_view subject, std::string_view id) {
  // The subject is used three times through {0}, so it has to be a verb group that has a `list`.
  // For subject "task", an empty id gives "no task with that id" and the id "a:1" gives "no task
  // with the id a:1".
  return refusal(
      "no-such-item",
      fmt::format("no {0} with {1}\nnext: check the id, or list what is there — "
                  "`veltrax {0} list` reports every {0} the configured sources hold.",
                  subject, id.empty() ? std::string("that id") : "the id " + std::string(id)));
}

std::expected<void, core::Failure> print_rendered(std::FILE* out, std::string_view text,
                                                  std::string_view subject) {
  // Cleared so that a value left by some earlier call is not reported as the cause of this
  // failure.
  errno = 0;
  // After a short write the line feed is not attempted. Empty text passes the size test, 0 against
  // 0, and still gets its line feed.
  bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fputc('\n', out) != EOF;
  // fflush stands on the left so that it runs even after a failed write. Buffered text may reach
  // the system only at this point, so an error such as a full disk can first show here, after
  // fwrite has reported success.
  written = std::fflush(out) == 0 && written;
  if (written) return {};
  // The C standard does not require these calls to set errno, so EIO stands in for 0 and strerror
  // does not describe a success. The value is copied before later calls can change it.
  const int error = errno != 0 ? errno : EIO;
  // Drops the stream's sticky error flag, so later use of the stream is not judged by this
  // failure.
  std::clearerr(out);
  return std::unexpected(
      refusal("write", fmt::format("could not write {}: {}", subject, std::strerror(error))));
}

std::expected<void, core::Failure> print_rendered(const Console& console, std::string_view text,
                                                  std::string_view subject) {
  // The renderers escape each value as they lay it out; this catches any
  // text that reached the document some other way.
  return print_rendered(console.out, platform::escape_for_terminal(text), subject);
}

std::expected<void, core::Failure> print_rendered_json(const Console& console,
                                                       std::string_view text,
                                                       std::string_view subject) {
  if (console.out_is_terminal) {
    return print_rendered(console.out, platform::escape_json_for_terminal(text), subject);
  }
  // Away from a terminal the JSON goes out byte for byte as it was rendered.
  return print_rendered(console.out, text, subject);
}

bool none_answered(const core::QueryPlan& plan, const std::vector<core::SourceFailure>& errors) {
  // A source counts as failed when at least one error names it, so repeated errors for one source
  // do no harm. With a and b asked, errors for a alone give false, and errors for a, a and b give
  // true. A plan that asked no source gives true as well, which write_source_failures ignores when
  // there are no errors.
  return std::all_of(plan.per_source.begin(), plan.per_source.end(),
                     [&](const core::SourcePlan& asked) {
                       return std::any_of(errors.begin(), errors.end(),
                                          [&](const auto& f) { return f.source == asked.source; });
                     });
}

ExitCode write_source_failures(const Console& console,
                               const std::vector<core::SourceFailure>& errors, bool allow_partial,
                               bool none_answered) {
  if (errors.empty()) return 0;
  const TextStyle style = console.err_style();
  for (const auto& failure : errors) {
    console.error_line(fmt::format("source {} could not answer: {}", style.cell(failure.source),
                                   style.show(failure.error.display())));
  }
  // Accepting a partial answer changes the trailer and the exit code; the failure lines above are
  // printed either way.
  if (allow_partial) {
    console.error_line(none_answered ? kNoneAnsweredAccepted : kPartialAccepted);
    return 0;
  }
  // A failure of this program's own (its limits, its machine) is no fault of
  // the source, and its message says what to do.
  const bool all_here = std::all_of(errors.begin(), errors.end(), [](const core::SourceFailure& f) {
    // Every failure has to pass this test, so a single one that came from a source selects the
    // general advice. A refusal is counted with the source's failures even when it was raised
    // here. The list is not empty at this point, so the result does not come from an empty range.
    return f.error.here && f.error.kind != api::SourceErrorKind::refused;
  });
  if (none_answered) {
    console.error_line(all_here ? kOwnFailureNoneAnswered : kNoneAnsweredNextStep);
  } else {
    console.error_line(all_here ? kOwnFailureNextStep : kPartialNextStep);
  }
  return 4;
}

// The body is in this source file, so other files can link only against the instantiations listed
// below. A new item type needs a render_rows overload and an entry there.
template <class Item>
std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console& console, OutputFormat format, const core::QueryResponse<Item>& response,
    const AnswerArgs& args, std::string_view subject) {
  std::string document;
  if (format == OutputFormat::Json) {
    document = render_report_json(response);
  } else {
    const TextStyle style = console.out_style();
    document = render_rows(response.items, style) + explain_suffix(response.plan, args, style);
    // The page token is put in without styling; the escaping pass in print_rendered covers it. The
    // hint is part of the document, so it goes to standard output and not among the trailers.
    if (response.next) document += fmt::format("\nnext page: --page {}\n", response.next->text);
  }
  // Returning here skips the failure lines, since there is no document for them to follow.
  if (auto printed = print_document(console, format, document, subject); !printed) {
    return std::unexpected(std::move(printed.error()));
  }
  return write_source_failures(console, response.errors, args.allow_partial,
                               none_answered(response.plan, response.errors));
}

// One instantiation for each kind of item a list answer can hold; without its entry a caller would
// compile but fail to link.
template std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console&, OutputFormat, const core::QueryResponse<core::Qualified<api::Task>>&,
    const AnswerArgs&, std::string_view);
template std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console&, OutputFormat, const core::QueryResponse<core::Qualified<api::Project>>&,
    const AnswerArgs&, std::string_view);
template std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console&, OutputFormat, const core::QueryResponse<core::Qualified<api::Document>>&,
    const AnswerArgs&, std::string_view);
template std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console&, OutputFormat, const core::QueryResponse<core::Qualified<api::Label>>&,
    const AnswerArgs&, std::string_view);
template std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console&, OutputFormat, const core::QueryResponse<core::QualifiedEdge>&,
    const AnswerArgs&, std::string_view);
template std::expected<ExitCode, core::Failure> print_list_with_trailers(
    const Console&, OutputFormat, const core::QueryResponse<core::SearchHit>&, const AnswerArgs&,
    std::string_view);

namespace {

// The show printers' common steps: refuse an empty answer, render the item
// (`item_text`) or the whole report as JSON, print, then the failure lines.
template <class Item, class Report, class ItemText>
std::expected<ExitCode, core::Failure> print_show(const Console& console, OutputFormat format,
                                                  const core::QueryResponse<Item>& response,
                                                  const Report& report, ItemText item_text,
                                                  const AnswerArgs& args, std::string_view subject,
                                                  std::string_view id) {
  // Both lists must be empty. No item but a failed source does not mean "not found", because that
  // source might hold the item, so such a case goes on to the trailers and their exit code.
  if (response.items.empty() && response.errors.empty()) {
    return std::unexpected(no_such_item(subject, id));
  }
  std::string document;
  if (format == OutputFormat::Json) {
    document = render_report_json(report);
  } else {
    const TextStyle style = console.out_style();
    // front() on an empty list is undefined, hence the guard. When a failed source left no item,
    // the text stays empty apart from the plan, and print_rendered still ends it with a line feed.
    if (!response.items.empty()) document = item_text(response.items.front(), style);
    document += explain_suffix(response.plan, args, style);
  }
  if (auto printed = print_document(console, format, document, subject); !printed) {
    return std::unexpected(std::move(printed.error()));
  }
  return write_source_failures(console, response.errors, args.allow_partial,
                               none_answered(response.plan, response.errors));
}

}  // namespace

std::expected<ExitCode, core::Failure> print_show_with_trailers(
    const Console& console, OutputFormat format, const core::TaskDetail& detail,
    const AnswerArgs& args, std::string_view subject, std::string_view id) {
  // Comments and assets sit beside the response in the detail, out of print_show's reach, so the
  // lambda brings them along. Capturing by reference is fine because print_show calls it before
  // returning.
  const auto text = [&](const core::Qualified<api::Task>& task, const TextStyle& style) {
    return render_task_text(task.id.to_string(), task.item, detail.comments, detail.assets, style);
  };
  // The detail goes in twice: its response drives the empty test and the failure lines, and the
  // whole of it is the JSON report.
  return print_show(console, format, detail.response, detail, text, args, subject, id);
}

std::expected<ExitCode, core::Failure> print_show_with_trailers(
    const Console& console, OutputFormat format, const core::DocumentDetail& detail,
    const AnswerArgs& args, std::string_view subject, std::string_view id) {
  // Documents have no comments block, so only the assets are captured.
  const auto text = [&](const core::Qualified<api::Document>& document, const TextStyle& style) {
    return render_document_text(document.id.to_string(), document.item, detail.assets, style);
  };
  return print_show(console, format, detail.response, detail, text, args, subject, id);
}

std::expected<ExitCode, core::Failure> print_show_with_trailers(
    const Console& console, OutputFormat format, const core::ProjectDetail& detail,
    const AnswerArgs& args, std::string_view subject, std::string_view id) {
  const auto text = [&](const core::Qualified<api::Project>& project, const TextStyle& style) {
    return render_project_text(project.id.to_string(), project.item, detail.assets, style);
  };
  return print_show(console, format, detail.response, detail, text, args, subject, id);
}

ExitCode show_many_trailer(const Console& console, const std::vector<core::GlobalId>& ids,
                           const core::TaskDetails& details) {
  const TextStyle style = console.err_style();
  // Details are matched to ids by position, so both lists must be in the same order. The smaller
  // size bounds the loop: with three ids and two details, indexes 0 and 1 are read.
  const std::size_t count = std::min(ids.size(), details.details.size());
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& failure : details.details[i].response.errors) {
      console.error_line(fmt::format("{}: source {} could not answer: {}",
                                     style.cell(ids[i].to_string()), style.cell(failure.source),
                                     style.show(failure.error.display())));
      any = true;
    }
  }
  if (!any) return 0;
  // Printed once, after the lines of all the ids, because its text refers to "each id above".
  console.error_line(kShowManyNextStep);
  return 4;
}

}  // namespace veltrax::cli::render
