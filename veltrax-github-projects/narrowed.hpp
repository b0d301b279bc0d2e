// Selections over board item records that the list operations share: the
// projects and documents a query keeps, the distinct labels a set of items
// carries, and the project among search hits that a title names.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

// In record order: project records whose labels, status and text pass.
std::vector<api::Project> filter_projects(std::span<const Resolved> records,
                                          const api::ProjectQuery& query);

// In record order: document records whose labels, project and text pass.
std::vector<api::Document> filter_documents(std::span<const Resolved> records,
                                            const api::DocumentQuery& query);

// Appends the label unless one with the same id (byte for byte) is held.
void add_label(std::vector<api::Label>& labels, const api::Label& label);

// `labels` followed by every label of the items not held yet, first
// occurrence first.
std::vector<api::Label> collect_board_labels(std::span<const Resolved> items,
                                             std::vector<api::Label> labels);

// The first project whose title equals `title`, ASCII letters compared
// without regard to case and nothing else folded.
std::optional<Resolved> find_project_titled(std::span<const Resolved> items,
                                            std::string_view title);

}  // namespace veltrax::github
