/*
 * Picks projects and documents out of board item records, gathers distinct labels, and finds a
 * project by title. The two filters share one shape: they drop records of another kind, convert
 * the rest, and test the converted item against one condition after another, so an item has to
 * pass them all. The functions keep no state and leave the records they are given unchanged.
 */
#include "veltrax-github-projects/narrowed.hpp"

#include <algorithm>

#include "platform/ascii.hpp"
#include "veltrax-github-projects/convert.hpp"

namespace veltrax::github {

namespace {

// A query without text passes everything; otherwise title and content both go to the matcher.
bool narrowed_text_passes(const std::optional<api::TextQuery>& text, std::string_view title,
                          const std::optional<std::string>& content) {
  return !text || text_matches(title, content, *text);
}

// Covers three cases: no restriction, items outside a project, and items of one project. In the
// last, an item without a project fails before its id is compared.
bool narrowed_project_passes(const api::ProjectFilter& filter,
                             const std::optional<api::NativeId>& project) {
  if (std::holds_alternative<api::ProjectFilter::Any>(filter.value)) return true;
  if (std::holds_alternative<api::ProjectFilter::Orphans>(filter.value)) return !project;
  return project && *project == std::get<api::ProjectFilter::Is>(filter.value).id;
}

}  // namespace

std::vector<api::Project> filter_projects(std::span<const Resolved> records,
                                          const api::ProjectQuery& query) {
  std::vector<api::Project> kept;
  for (const Resolved& record : records) {
    if (!(record.kind == BoardKind::work(api::ItemKind::project))) continue;
    api::Project project = project_from_resolved(record);
    if (!labels_match(project.labels, query.labels)) continue;
    // An empty status list means no restriction, not that nothing matches.
    if (!query.statuses.empty() &&
        std::ranges::find(query.statuses, project.status.category) == query.statuses.end()) {
      continue;
    }
    if (!narrowed_text_passes(query.text, project.title, project.content)) continue;
    kept.push_back(std::move(project));
  }
  return kept;
}

std::vector<api::Document> filter_documents(std::span<const Resolved> records,
                                            const api::DocumentQuery& query) {
  std::vector<api::Document> kept;
  for (const Resolved& record : records) {
    if (!(record.kind == BoardKind::document())) continue;
    api::Document document = document_from_resolved(record);
    if (!labels_match(document.labels, query.labels)) continue;
    if (!narrowed_project_passes(query.project, document.project)) continue;
    if (!narrowed_text_passes(query.text, document.title, document.content)) continue;
    kept.push_back(std::move(document));
  }
  return kept;
}

// The first label with an id wins: a later one with the same id but another name or color is
// dropped. Each call scans the whole list.
void add_label(std::vector<api::Label>& labels, const api::Label& label) {
  const bool held =
      std::ranges::any_of(labels, [&label](const api::Label& kept) { return kept.id == label.id; });
  if (!held) labels.push_back(label);
}

std::vector<api::Label> collect_board_labels(std::span<const Resolved> items,
                                             std::vector<api::Label> labels) {
  // Labels passed in come first and are not checked against each other, so duplicates among them
  // stay.
  for (const Resolved& item : items) {
    for (const api::Label& label : item.labels) add_label(labels, label);
  }
  return labels;
}

// Returns a copy of the record, so the result does not depend on the span staying alive. When two
// projects share a title, the earlier record is the one returned.
std::optional<Resolved> find_project_titled(std::span<const Resolved> items,
                                            std::string_view title) {
  for (const Resolved& item : items) {
    if (item.kind == BoardKind::work(api::ItemKind::project) &&
        platform::equals_ignoring_ascii_case(item.title, title)) {
      return item;
    }
  }
  return std::nullopt;
}

}  // namespace veltrax::github
