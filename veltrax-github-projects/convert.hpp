// Board item records as the contract's values: a `Resolved` as a `Task`,
// `Project` or `Document`; the metadata an item being written keeps in its
// slot, with the system's reserved `veltrax.` records; and whether a task
// read from the board satisfies a query the source narrows itself.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct Resolved;

// `malformed` for an item in a Priority option the mapping does not name.
std::expected<api::Task, api::SourceError> task_from_resolved(const Resolved& record);
api::Project project_from_resolved(const Resolved& record);
api::Document document_from_resolved(const Resolved& record);

// The slot without the reserved records the record holds itself, and
// `veltrax.origin` from the board's origin field, else, when that field is
// empty, the non-empty string the slot records there.
api::Metadata contract_metadata(const Resolved& record);

// What an item being written offers its slot.
struct SlotItem {
  const api::Metadata& metadata;
  std::optional<api::ItemKind> kind;
  api::Classification classification = api::Classification::public_;
  std::span<const api::Repository> repositories;
  std::span<const api::TaskRef> delivers;
  std::span<const api::TaskRef> delivered_by;
};

// The metadata to write into the item's slot. `issue_repository` is the
// repository the issue lives or is created in; `depends_on` the dependencies
// recorded in the slot rather than on GitHub.
api::Metadata reserved_metadata(const SlotItem& item,
                                const std::optional<api::Repository>& issue_repository,
                                std::span<const api::DependencyEndpoint> depends_on);

// `key` as a JSON array of the texts, or removed for an empty list.
void set_string_list_entry(api::Metadata& metadata, std::string_view key,
                           std::span<const std::string> values);
// `veltrax.depends_on` as `{"id":…,"kind":…}` objects, or removed when empty.
void set_depends_on_entry(api::Metadata& metadata,
                          std::span<const api::DependencyEndpoint> depends_on);

bool matches_resolved_item(const api::Task& task, const api::TaskQuery& query,
                           const api::ProjectFilter& project);
// Label names compared ignoring ASCII case.
bool labels_match(std::span<const api::Label> labels, const api::LabelFilter& filter);
// Unicode lower case on both sides; an empty query text matches everything.
bool text_matches(std::string_view title, const std::optional<std::string>& content,
                  const api::TextQuery& query);

}  // namespace veltrax::github
