// The paged list verbs: tasks, projects, documents, labels and search.
#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "veltrax-core/engine/list.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/progress_line.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/verb_support.hpp"

namespace veltrax::driver {

namespace render = cli::render;

// Unlike the project, label and search lists, this makes the engine before reading the flags:
// project_filter_arg asks it which sources are configured, and show_progress attaches a line to
// it, so it cannot be const here.
VerbResult task_list(const cli::TaskListArgs& args, const Invocation& inv) {
  auto engine = engine_for_command(inv);
  // Declared after the engine, so on every early return it is destroyed while the engine still
  // exists.
  CommandEnd end(engine);
  // Null when no progress is wanted, hence the check before finish() below.
  const auto progress = show_progress(engine, inv, "task list", "tasks read");
  core::TaskNarrowing narrowing;
  narrowing.project = project_filter_arg(engine, args.project, args.no_project);
  // Only a project text that parsed as a qualified id with a configured source passes. With
  // --members, a plain "42", a "work:42" whose source "work" is not configured, --no-project and
  // no project flag at all are refused alike, before any listing.
  if (args.members &&
      !std::holds_alternative<core::ProjectNarrowing::Qualified>(narrowing.project.value)) {
    return std::unexpected(render::refusal(
        "members-unqualified",
        fmt::format("--members reads the member projects one home names, so --project has to "
                    "name that home by its qualified id, and {} is not one\nnext: write "
                    "--project <source>:<project-id>.",
                    platform::quoted_form(args.project.value_or("")))));
  }
  VELTRAX_TRY(selection, source_names_arg(args.selection.source));
  narrowing.filters = filters_arg(args.filter);
  // Priorities keep the order typed, and repeats are passed on as they are.
  for (const auto priority : args.priority) narrowing.priorities.push_back(api_priority(priority));
  narrowing.commented_since = args.commented_since;
  narrowing.metadata = args.metadata;
  if (args.origin) narrowing.origin = core_id(*args.origin);
  // Read before the listing, so a page token that does not decode is refused without any source
  // being read.
  VELTRAX_TRY(page, page_request_arg(args.page, inv.loaded.config.page_size));
  // The result is kept unopened until the progress line is finished. Opening it here could return
  // a failure while the line is still on the terminal.
  auto listed =
      core::list_tasks(engine, {selection, page.limit, page.token}, narrowing, args.members);
  if (progress) progress->finish();
  VELTRAX_TRY(response, engine_result(std::move(listed)));
  // An empty page can mean no matches or a project that is not there, so the engine is asked about
  // the project, and its error replaces the empty answer. When a source reported errors, the
  // question is skipped and those errors go out with the list.
  if (response.items.empty() && response.errors.empty()) {
    if (auto held = core::check_listed_project_held(engine, {selection, page.limit, page.token},
                                                    narrowing.project);
        !held) {
      return std::unexpected(core::failure_from_engine_error(held.error()));
    }
  }
  VELTRAX_END_COMMAND(end);
  return print_list(inv, response, args.page, "tasks");
}

// Flags are read before the engine is made, since none of them depends on the configured sources.
// A bad page token therefore returns without an engine being built.
VerbResult project_list(const cli::ProjectListArgs& args, const Invocation& inv) {
  VELTRAX_TRY(selection, source_names_arg(args.selection.source));
  const auto filters = filters_arg(args.filter);
  VELTRAX_TRY(page, page_request_arg(args.page, inv.loaded.config.page_size));
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(response, engine_result(core::list_projects(
                            engine, {selection, page.limit, page.token}, filters)));
  VELTRAX_END_COMMAND(end);
  return print_list(inv, response, args.page, "projects");
}

// The engine comes first because the project filter needs it, as in task_list. Documents take no
// status filter, so document_filters_arg fills text and labels only.
VerbResult document_list(const cli::DocumentListArgs& args, const Invocation& inv) {
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(selection, source_names_arg(args.selection.source));
  core::DocumentNarrowing narrowing;
  narrowing.filters = document_filters_arg(args.filter);
  narrowing.project = project_filter_arg(engine, args.project, args.no_project);
  VELTRAX_TRY(page, page_request_arg(args.page, inv.loaded.config.page_size));
  VELTRAX_TRY(response, engine_result(core::list_documents(
                            engine, {selection, page.limit, page.token}, narrowing)));
  // Without this, a mistyped project would look the same as one with no documents. It runs only
  // when no rows and no source errors came back.
  if (response.items.empty() && response.errors.empty()) {
    if (auto held = core::check_listed_project_held(engine, {selection, page.limit, page.token},
                                                    narrowing.project);
        !held) {
      return std::unexpected(core::failure_from_engine_error(held.error()));
    }
  }
  VELTRAX_END_COMMAND(end);
  return print_list(inv, response, args.page, "documents");
}

// Labels are narrowed by source and page alone, so there is no filter to build and no project to
// check on an empty page.
VerbResult label_list(const cli::LabelListArgs& args, const Invocation& inv) {
  VELTRAX_TRY(selection, source_names_arg(args.selection.source));
  VELTRAX_TRY(page, page_request_arg(args.page, inv.loaded.config.page_size));
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(response,
              engine_result(core::list_labels(engine, {selection, page.limit, page.token})));
  VELTRAX_END_COMMAND(end);
  return print_list(inv, response, args.page, "labels");
}

VerbResult search(const cli::SearchArgs& args, const Invocation& inv) {
  VELTRAX_TRY(selection, source_names_arg(args.selection.source));
  const api::TextQuery text{args.text, api_fields(args.fields)};
  // Any choice other than Task or Project searches both kinds, so a value added to the enum later
  // would land there too.
  const auto kind = args.kind == cli::SearchKindChoice::Task      ? core::SearchKind::tasks
                    : args.kind == cli::SearchKindChoice::Project ? core::SearchKind::projects
                                                                  : core::SearchKind::both;
  VELTRAX_TRY(page, page_request_arg(args.page, inv.loaded.config.page_size));
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(response, engine_result(core::search_items(
                            engine, {selection, page.limit, page.token}, text, kind)));
  VELTRAX_END_COMMAND(end);
  return print_list(inv, response, args.page, "the search");
}

}  // namespace veltrax::driver
