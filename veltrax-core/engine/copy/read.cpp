/*
 * Reads all the tasks or documents filed under a project and works out from them how strictly a
 * project or a single item must be treated. Both member reads share one paging loop, which gives
 * either the complete list or an error. A project starts from its own classification and is raised
 * to private by the first private member found. The results go into a cache owned by the caller,
 * which later calls consult before reading again. A task takes the stricter of its own
 * classification and that of its project.
 */
#include "veltrax-core/engine/copy/read.hpp"

#include <fmt/format.h>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/list.hpp"

namespace veltrax::core {

namespace {

// This is a page size, not a limit on members: with full pages, a project of 120 tasks is read as
// 50, 50 and 20 rows.
constexpr std::uint32_t kRowsPerListing = 50;

// Walks one listing of `project`'s members to its end. `list` asks for one
// page; `activity` names the walk in a repeated-token failure.
template <class Row, class List>
std::expected<std::vector<Qualified<Row>>, EngineError> read_members(const GlobalId& project,
                                                                     std::string_view activity,
                                                                     List list) {
  // The listing is confined to the project's own source, and the missing token asks for the first
  // page.
  ListPage page{{project.source}, kRowsPerListing, std::nullopt};
  // Every token the read has asked with: a listing that hands back any of
  // them would have the read go round for ever. A member answered on two
  // listings is refused as each listing refuses one answered twice.
  CursorGuard guard(activity);
  RowsSeen seen(activity);
  std::vector<Qualified<Row>> rows;
  while (true) {
    auto answer = list(page);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // An answer can carry errors beside its rows. Any error fails the whole read, because a
    // partial list could hide a private member; only the first one is reported.
    if (!answer->errors.empty()) {
      SourceFailure& failure = answer->errors.front();
      return std::unexpected(copy_source_failure(failure.source, std::move(failure.error)));
    }
    std::optional<api::Cursor> next;
    if (answer->next) next = api::Cursor{answer->next->text};
    // The new token is checked before the page's rows are taken, so a listing that goes round in
    // circles ends as a failure of the source.
    if (auto refused = guard.check(next, answer->items.size())) {
      return std::unexpected(copy_source_failure(project.source, std::move(*refused)));
    }
    // This has to run before the insert below, which moves the rows out of the answer and would
    // leave nothing reliable to identify them by.
    for (const auto& row : answer->items) {
      if (auto twice = seen.check(row_identity(row.item))) {
        return std::unexpected(copy_source_failure(project.source, std::move(*twice)));
      }
    }
    rows.insert(rows.end(), std::make_move_iterator(answer->items.begin()),
                std::make_move_iterator(answer->items.end()));
    if (!next) return rows;
    // The guard must record the token before its text is moved into the page request on the next
    // line.
    guard.sent(next);
    page.token = std::move(next->text);
  }
}

template <class Item>
api::Classification effective(const Engine& engine, const Item& item) {
  // The item's own mark and its repositories are judged together, so an item marked public can
  // still come out private through a repository.
  const bool own = item.classification == api::Classification::private_;
  return classify_repositories(engine, own, item.repositories) ? api::Classification::private_
                                                               : api::Classification::public_;
}

}  // namespace

std::expected<std::vector<Qualified<api::Task>>, EngineError> read_project_tasks_for_copy(
    const Engine& engine, const GlobalId& project, std::string_view context) {
  TaskNarrowing narrowing;
  narrowing.project.value = ProjectNarrowing::Qualified{project};
  // `context` completes the sentence used in failures: "for a copy" gives "the tasks of a project
  // were being read for a copy".
  const std::string activity = fmt::format("the tasks of a project were being read {}", context);
  return read_members<api::Task>(project, activity, [&](const ListPage& page) {
    return list_tasks(engine, page, narrowing, false);
  });
}

std::expected<std::vector<Qualified<api::Document>>, EngineError> read_project_documents_for_copy(
    const Engine& engine, const GlobalId& project) {
  DocumentNarrowing narrowing;
  narrowing.project.value = ProjectNarrowing::Qualified{project};
  return read_members<api::Document>(
      project, "the documents of a project were being read for a copy",
      [&](const ListPage& page) { return list_documents(engine, page, narrowing); });
}

std::expected<api::Classification, EngineError> classify_project(
    const Engine& engine, const GlobalId& project, ProjectClassificationCache& cache) {
  using C = api::Classification;
  const auto cached = cache.find(project);
  // A public entry is read again while the boundary is active, the project
  // alone: its repositories may read otherwise by now.
  const bool project_alone = cached != cache.end();
  if (project_alone) {
    // A private entry is final for the life of the cache. With the boundary inactive, a public one
    // is returned as it stands too.
    if (cached->second == C::private_ || !engine.boundary.active) return cached->second;
  }

  auto source = resolve_source_for_copy(engine, project.source);
  if (!source) return std::unexpected(std::move(source.error()));
  api::TaskSource& reader = *source->get().source;
  // A source that cannot read projects is not asked, which leaves `held` empty, as for a project
  // that does not exist. The two differ only in the reason given below.
  const bool readable = reader.capabilities().projects != api::Support::unsupported;
  std::optional<api::Project> held;
  if (readable) {
    auto read = reader.get_project(project.native);
    if (!read) return std::unexpected(copy_source_failure(project.source, std::move(read.error())));
    held = std::move(*read);
  }
  if (!held) {
    // Without an active boundary a missing project counts as public, and this answer is not
    // cached.
    if (!engine.boundary.active) return C::public_;
    // Drops an earlier public entry, so that a later call classifies the project in full, members
    // included, instead of trusting the old result.
    cache.erase(project);
    return std::unexpected(engine_error::ProjectUnclassified{
        project.to_string(),
        readable ? "its source does not hold it" : "its source cannot read projects"});
  }

  C classification = effective(engine, *held);
  // The members are not listed again here: the entry was public, so the earlier full pass found
  // none that was private. The new result replaces the entry and may turn it private.
  if (project_alone) return cache[project] = classification;

  auto tasks = read_project_tasks_for_copy(engine, project, "for a copy");
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  // One private member is enough: for tasks that are public, private and public, the second sets
  // the result and the loop stops before judging the third.
  for (const auto& task : *tasks) {
    if (classification == C::private_) break;
    classification = effective(engine, task.item);
  }
  // Documents count only while the boundary is active and the source has native documents;
  // otherwise the tasks and the project itself decide.
  if (engine.boundary.active && reader.capabilities().documents == api::Support::native) {
    auto documents = read_project_documents_for_copy(engine, project);
    if (!documents) return std::unexpected(std::move(documents.error()));
    for (const auto& document : *documents) {
      if (classification == C::private_) break;
      classification = effective(engine, document.item);
    }
  }
  // Reached only after every read above succeeded, so a failed or partial pass is not remembered
  // as a classification.
  return cache[project] = classification;
}

std::expected<api::Classification, std::string> classify_named_item(
    const Engine& engine, const GlobalId& item, api::ItemKind kind,
    ProjectClassificationCache& cache) {
  auto source = resolve_source_for_copy(engine, item.source);
  if (!source)
    return std::unexpected(std::string("no source of that name is configured to read it from"));

  // A project that cannot be classified answers its reason alone; any other
  // failure its whole text.
  const auto reason_of = [](const EngineError& error) {
    if (const auto* unclassified = error.get_if<engine_error::ProjectUnclassified>()) {
      return unclassified->why;
    }
    return error.text();
  };

  if (kind == api::ItemKind::project) {
    auto classification = classify_project(engine, item, cache);
    if (!classification) return std::unexpected(reason_of(classification.error()));
    return *classification;
  }

  // Any kind other than a project is read as a task. A failed read and a missing item get
  // different reasons.
  auto read = source->get().source->get_task(item.native);
  if (!read) {
    return std::unexpected(fmt::format("its source could not be read: {}", read.error().display()));
  }
  if (!*read) return std::unexpected(std::string("its source holds no such item"));
  const api::Task& task = **read;
  const api::Classification own = effective(engine, task);
  if (!task.project) return own;
  // The task names its project by native id, so the project is looked up in the task's own source.
  const GlobalId project{item.source, *task.project};
  auto project_classification = classify_project(engine, project, cache);
  if (!project_classification) {
    const EngineError& error = project_classification.error();
    // The reason names the project as well, for example "it is filed under project work:p, and its
    // source does not hold it", since the caller asked about the task.
    if (const auto* unclassified = error.get_if<engine_error::ProjectUnclassified>()) {
      return std::unexpected(fmt::format("it is filed under project {}, and {}",
                                         unclassified->project, unclassified->why));
    }
    return std::unexpected(error.text());
  }
  // A public task in a private project is private, and a private task stays private in a public
  // one.
  return api::strictest(own, *project_classification);
}

}  // namespace veltrax::core
