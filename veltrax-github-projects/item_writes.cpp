/*
 * Turns a typed task, project or document write into the one `ItemWriteView` that `write_item`
 * takes. Each write builds its view, with the kind's own checks on the way, then searches
 * `source.views.read_this_run` for a read that converts to exactly the item being written, and
 * hands over that read's raw body if there is one. `check_item_write` builds the same views but
 * ends in `check_item`, with no assets and no body lookup. An error at any step returns before
 * `write_item` is reached.
 */
#include "veltrax-github-projects/item_writes.hpp"

#include <fmt/format.h>

#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/write_item.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// Keeps just the `to` end of each edge, in the caller's order and with repeats left in; nothing
// else of an edge reaches the view.
std::vector<api::DependencyEndpoint> dependency_references(
    const std::vector<api::DependencyEdge>& edges) {
  std::vector<api::DependencyEndpoint> references;
  references.reserve(edges.size());
  for (const api::DependencyEdge& edge : edges) references.push_back(edge.to);
  return references;
}

// The delivery lists may name neither the task itself nor one task twice.
api::SourceResult<void> check_delivery_lists(const GitHubProjectsSource& source,
                                             const api::TaskWrite& write) {
  // An update is checked under the id it writes to, which may differ from the id the item carries;
  // a new item has just its own id.
  const api::NativeId& named = write.target ? *write.target : write.item.id;
  // A configured name that `SourceName::create` rejects leaves this empty instead of failing the
  // write, and the list check then runs without a source name.
  std::optional<api::SourceName> source_name;
  if (auto name = api::SourceName::create(source.name)) source_name = std::move(*name);
  // The pairs hold pointers, so neither list is copied. `delivers` is checked first, and its error
  // hides one in `delivered_by`.
  for (const auto& [key, list] :
       {std::pair{api::DELIVERS_METADATA_KEY, &write.item.delivers},
        std::pair{api::DELIVERED_BY_METADATA_KEY, &write.item.delivered_by}}) {
    auto checked = api::check_task_ref_list(key, named, source_name, *list);
    if (!checked) return std::unexpected(SourceError::refused(std::move(checked.error())));
  }
  return {};
}

// The body GitHub answered for `target` in a read of this command that
// `as_read` gives exactly `item` from: the write puts the item back as it
// read. None when no read of this command answered the item so.
template <class Item, class Convert>
api::SourceResult<std::optional<std::optional<std::string>>> body_as_read(
    GitHubProjectsSource& source, const std::optional<api::NativeId>& target, const Item& item,
    Convert as_read) {
  // A write without a target creates an item, so no earlier read can belong to it.
  if (!target) return std::nullopt;
  // `read` holds the lock until the function returns. `states` points into the locked map, and the
  // raw body is copied out before the lock goes.
  auto read = source.views.read_this_run.lock();
  if (!read) return std::unexpected(std::move(read.error()));
  const auto states = (**read).find(*target);
  if (states == (**read).end()) return std::nullopt;
  // One id can have several reads in a command. The first whose converted form equals the whole
  // item wins, so a change to any compared field, not just the content, means no match.
  for (const Resolved& state : states->second) {
    // The two optionals differ in meaning: an empty outer one says no read matched, while a filled
    // outer one with an empty inner one says a read matched and its raw body was none.
    if (as_read(state) == item) return std::optional<std::optional<std::string>>(state.raw_body);
  }
  return std::nullopt;
}

// What `write_item` is handed for a task, after the task's own checks.
api::SourceResult<ItemWriteView> task_view(GitHubProjectsSource& source,
                                           const api::TaskWrite& write,
                                           const std::optional<api::AssetWrite>& assets) {
  const api::Task& task = write.item;
  if (auto checked = check_delivery_lists(source, write); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::optional<api::Priority> priority = task.priority;
  // Without a mapping, a real priority is refused, and `Priority::none` becomes an empty optional.
  // With a mapping, `Priority::none` stays in the view as a value, the form that
  // `resolve_priority_option` can turn into clearing a held option. Dropping the reset would blur
  // the two cases.
  if (!source.priority_mapping) {
    if (task.priority != api::Priority::none) {
      return std::unexpected(SourceError::refused(fmt::format(
          "source {} holds no task priority: its configuration sets no priority_mapping; next: "
          "set priority_mapping on this source, then run `veltrax sources fields {} --apply` to "
          "set its board up",
          source.name, source.name)));
    }
    priority.reset();
  }
  ItemWriteView view;
  view.kind = BoardKind::work(api::ItemKind::task);
  view.status = task.status;
  view.title = task.title;
  view.labels = task.labels;
  view.metadata = task.metadata;
  view.repositories = task.repositories;
  view.delivers = task.delivers;
  view.delivered_by = task.delivered_by;
  view.content = task.content;
  view.assets = assets;
  view.project = task.project;
  view.classification = task.classification;
  view.priority = priority;
  view.depends_on = dependency_references(write.depends_on);
  view.target = write.target;
  view.fresh = write.fresh;
  // The presence of `assets` alone marks the content as made from a template, so the view that
  // `check_item_write` builds with no assets has this false.
  view.from_template = assets.has_value();
  return view;
}

// Returns a plain view, not a result, because a project has no check of its own that can fail
// here. Assets, delivery lists, priority and the parent project keep the defaults of
// `ItemWriteView`.
ItemWriteView project_view(const api::ProjectWrite& write) {
  const api::Project& project = write.item;
  ItemWriteView view;
  view.kind = BoardKind::work(api::ItemKind::project);
  view.status = project.status;
  view.title = project.title;
  view.labels = project.labels;
  view.metadata = project.metadata;
  view.repositories = project.repositories;
  view.content = project.content;
  view.classification = project.classification;
  view.depends_on = dependency_references(write.depends_on);
  view.target = write.target;
  view.fresh = write.fresh;
  return view;
}

// What `write_item` is handed for a document, which takes no dependencies.
api::SourceResult<ItemWriteView> document_view(const api::DocumentWrite& write,
                                               const std::optional<api::AssetWrite>& assets) {
  // Refused rather than dropped, so the caller learns that the dependencies would not be stored.
  // The view built below leaves `depends_on` and `status` at their defaults.
  if (!write.depends_on.empty()) {
    return std::unexpected(SourceError::refused(fmt::format(
        "this write names {} dependencies for a document, and a document takes part in no "
        "dependency graph; next: put the dependency on the task or project the document is about",
        write.depends_on.size())));
  }
  const api::Document& document = write.item;
  ItemWriteView view;
  view.kind = BoardKind::document();
  view.title = document.title;
  view.labels = document.labels;
  view.metadata = document.metadata;
  view.repositories = document.repositories;
  view.content = document.content;
  view.assets = assets;
  view.project = document.project;
  view.classification = document.classification;
  view.target = write.target;
  view.fresh = write.fresh;
  view.from_template = assets.has_value();
  return view;
}

}  // namespace

api::SourceResult<api::AssetsWritten> write_task(GitHubProjectsSource& source,
                                                 const api::TaskWrite& write,
                                                 const std::optional<api::AssetWrite>& assets) {
  auto view = task_view(source, write, assets);
  if (!view) return std::unexpected(std::move(view.error()));
  auto as_read = body_as_read(source, write.target, write.item,
                              [](const Resolved& state) { return task_from_resolved(state); });
  if (!as_read) return std::unexpected(std::move(as_read.error()));
  // Set after the view is built, so the checks in `task_view` come before the lookup that takes
  // the lock.
  view->body_as_read = std::move(*as_read);
  return write_item(source, *view);
}

api::SourceResult<api::AssetsWritten> write_project(GitHubProjectsSource& source,
                                                    const api::ProjectWrite& write) {
  ItemWriteView view = project_view(write);
  // The project is compared in the form `project_from_resolved` gives, so a field that conversion
  // fills differently from the caller prevents a match.
  auto as_read = body_as_read(source, write.target, write.item, project_from_resolved);
  if (!as_read) return std::unexpected(std::move(as_read.error()));
  view.body_as_read = std::move(*as_read);
  return write_item(source, view);
}

api::SourceResult<api::AssetsWritten> write_document(GitHubProjectsSource& source,
                                                     const api::DocumentWrite& write,
                                                     const std::optional<api::AssetWrite>& assets) {
  auto view = document_view(write, assets);
  if (!view) return std::unexpected(std::move(view.error()));
  auto as_read = body_as_read(source, write.target, write.item, document_from_resolved);
  if (!as_read) return std::unexpected(std::move(as_read.error()));
  view->body_as_read = std::move(*as_read);
  return write_item(source, *view);
}

api::SourceResult<void> check_item_write(GitHubProjectsSource& source,
                                         const api::AnyItemWrite& write) {
  if (const auto* task = std::get_if<api::TaskWrite>(&write)) {
    auto view = task_view(source, *task, std::nullopt);
    if (!view) return std::unexpected(std::move(view.error()));
    return check_item(source, *view);
  }
  if (const auto* project = std::get_if<api::ProjectWrite>(&write)) {
    return check_item(source, project_view(*project));
  }
  // The task and project cases have returned, so the document is what remains. `std::get` throws
  // if the variant holds anything else, so a new alternative needs its own branch above.
  auto view = document_view(std::get<api::DocumentWrite>(write), std::nullopt);
  if (!view) return std::unexpected(std::move(view.error()));
  return check_item(source, *view);
}

}  // namespace veltrax::github
