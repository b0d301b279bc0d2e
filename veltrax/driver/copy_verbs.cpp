// The three copy verbs: `task copy`, `project copy` and `document copy`.
// Each turns its command line into one copy request (the first refusal of a
// conversion wins), runs the copy and prints its report; then names on
// standard error every delivered task left out of step and every item that
// was not copied, and exits 4 when it named any.
#include <utility>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "veltrax-core/engine/copy/copy.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/progress_line.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/driver/write_support.hpp"
#include "veltrax/render/write_reports.hpp"

namespace veltrax::driver {
namespace {

namespace render = cli::render;

// Converts the ids before testing for none, so a malformed id is reported as such and "no-id"
// means the list itself was empty.
std::expected<std::vector<QualifiedId>, Failure> collect_copy_ids(
    const std::vector<std::string>& texts) {
  VELTRAX_TRY(ids, qualified_ids_arg(texts));
  if (ids.empty()) {
    return std::unexpected(render::refusal(
        "no-id",
        "no id to copy\nnext: name at least one qualified id — `veltrax task list` reports them "
        "— or, for `task copy`, the narrowing `task list` takes: --source, --commented-since, "
        "--metadata."));
  }
  return ids;
}

// `--to` and the shared copy flags into a request carrying `items` as `kind`.
std::expected<core::CopyRequest, Failure> check_source_name_arg(const cli::CopyArgs& args,
                                                                core::CopyItems items,
                                                                core::CopyKind kind) {
  // Checks the form of `--to` before the request is filled, so no request exists with a malformed
  // destination. Whether that source is configured is not decided here.
  if (auto checked = api::SourceName::create(args.to); !checked) {
    return std::unexpected(render::refusal(
        "invalid-source-name",
        fmt::format("--to {}: {}\nnext: name a configured source — `veltrax sources list` "
                    "reports them.",
                    args.to, checked.error().message.value_or(std::string()))));
  }
  core::CopyRequest request;
  request.to = args.to;
  request.items = std::move(items);
  request.kind = std::move(kind);
  // Left untouched when the flag is absent, so the request keeps its own default.
  if (args.match_by) request.match_by = core::parse_match_by(*args.match_by);
  request.recreate = args.recreate;
  request.dry_run = args.dry_run;
  request.no_link = args.no_link;
  return request;
}

// Runs the copy and prints its report and trailer lines.
VerbResult copy_verb(const core::CopyRequest& request, const cli::CopyArgs& args,
                     const Invocation& inv) {
  // Narrowing the engine by `--term-scope` happens before the copy starts, so the whole run sees
  // one scope.
  core::Engine engine =
      core::with_term_scope(engine_for_command(inv), term_scope_arg(args.term_scope));
  // Must follow the engine, which it refers to: locals are destroyed in reverse order, so it goes
  // first on an early return too.
  CommandEnd end(engine);
  const auto progress = show_progress(engine, inv, "copy", "items");
  // Stopped part-way, a copy undoes nothing: what it wrote stays, and the
  // same copy run again finds it by its links and origins.
  if (!request.dry_run) {
    platform::set_stop_notice(fmt::format(
        "veltrax: the copy was stopped before it finished: what it wrote into {} before the stop "
        "may have landed; run the same copy again, and it adopts what landed rather than writing "
        "it twice\n",
        request.to));
  }
  // The result is held, not acted on, until the stop notice is cleared and the progress line
  // finished. Returning on failure before that would leave a notice about a copy that is no longer
  // running.
  auto copied = engine_result(core::copy(engine, request));
  platform::set_stop_notice({});
  if (progress) progress->finish();
  VELTRAX_TRY(report, std::move(copied));
  // Closes the command after a successful copy and before the report is printed.
  VELTRAX_END_COMMAND(end);
  if (auto printed = render::print_copy_report(inv.console, inv.loaded.config.output, report,
                                               "the copy", request.dry_run);
      !printed) {
    return std::unexpected(std::move(printed).error());
  }
  // The trailer for delivered tasks supplies the starting exit code, which the loop over failed
  // items below may raise to 4.
  int code = render::write_trailer(inv.console, report.delivered);
  // These three groups are printed for the user and leave the exit code as it is.
  for (const std::string& unsettled : report.unsettled_records) inv.console.error_line(unsettled);
  for (const std::string& unlinked : report.unrecorded_links) inv.console.error_line(unlinked);
  for (const std::string& kept : report.kept_projects) inv.console.error_line(kept);
  for (const core::CopyOutcome& outcome : report.items) {
    // get_if gives null for an outcome of any other kind, so copied and skipped items pass without
    // a line. One failed item is enough to set the code, and the loop goes on so that each is
    // named.
    const auto* failed = std::get_if<core::CopyAction::Failed>(&outcome.action.value);
    if (!failed) continue;
    inv.console.error_line(
        fmt::format("{} was not copied: {}", outcome.source.to_string(), failed->error.message));
    code = 4;
  }
  return code;
}

}  // namespace

// Selects tasks either by query or by id. One of the three narrowing flags is enough to choose the
// query, and the id list is read only when none is given, so the "no-id" refusal cannot arise for
// a query.
VerbResult task_copy(const cli::TaskCopyArgs& args, const Invocation& inv) {
  core::CopyItems items;
  const auto& query = args.query;
  if (!query.source.empty() || query.commented_since || !query.metadata.empty()) {
    VELTRAX_TRY(sources, source_names_arg(query.source));
    core::CopyItems::ByQuery by_query;
    by_query.selection = std::move(sources);
    by_query.narrowing.commented_since = query.commented_since;
    by_query.narrowing.metadata = query.metadata;
    // The query is read in pages of the configured size; this bounds a page and is not taken from
    // a copy flag.
    by_query.page_limit = inv.loaded.config.page_size;
    items.value = std::move(by_query);
  } else {
    VELTRAX_TRY(ids, collect_copy_ids(args.id));
    items.value = core::CopyItems::ByIds{std::move(ids)};
  }
  VELTRAX_TRY(request, check_source_name_arg(args.copy, std::move(items),
                                             core::CopyKind{core::CopyKind::Tasks{}}));
  // Set here and not in the shared helper because these flags belong to the task form of the
  // command.
  request.comments = args.comments;
  request.create = args.create;
  request.expect = args.expect.expect;
  return copy_verb(request, args.copy, inv);
}

// Members are converted first, so a bad `--member` is reported ahead of a bad project id or
// `--to`.
VerbResult project_copy(const cli::ProjectCopyArgs& args, const Invocation& inv) {
  VELTRAX_TRY(members, qualified_ids_arg(args.member));
  core::CopyKind kind{core::CopyKind::Project{!args.no_tasks}};
  // Naming members replaces the whole-project kind, and with it the value taken from the no-tasks
  // flag.
  if (!members.empty()) kind.value = core::CopyKind::Members{std::move(members)};
  std::vector<std::string> given;
  // An empty id is left out of the list, so the user gets the "no-id" refusal with its advice and
  // not a complaint about a malformed id.
  if (!args.id.empty()) given.push_back(args.id);
  VELTRAX_TRY(ids, collect_copy_ids(given));
  VELTRAX_TRY(request, check_source_name_arg(
                           args.copy, core::CopyItems{core::CopyItems::ByIds{std::move(ids)}},
                           std::move(kind)));
  request.comments = args.comments;
  return copy_verb(request, args.copy, inv);
}

// Takes ids alone, with no query form, and leaves the comments setting of the request at its
// default.
VerbResult document_copy(const cli::DocumentCopyArgs& args, const Invocation& inv) {
  VELTRAX_TRY(ids, collect_copy_ids(args.id));
  VELTRAX_TRY(request, check_source_name_arg(
                           args.copy, core::CopyItems{core::CopyItems::ByIds{std::move(ids)}},
                           core::CopyKind{core::CopyKind::Documents{}}));
  return copy_verb(request, args.copy, inv);
}

}  // namespace veltrax::driver
