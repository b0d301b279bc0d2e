// What every write of the Linear source decides before it sends anything:
// the project a task or document lands in on a project-scoped source, which
// projects such a source may write, the refusals for what Linear cannot
// hold, which depends-on targets ride in the metadata slot rather than as
// Linear relations, and the item of this source copied from a given item of
// another.
//
// Nothing here sends a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// The project a task or document is written into: on a source scoped to a
// project, that project (a write naming another is refused); otherwise the
// one asked, if any. `kind_word` is "task" or "document".
SourceResult<std::optional<std::string>> resolve_item_project(
    const LinearSource& source, const std::optional<std::string>& asked,
    std::string_view kind_word);

// Whether the source may write the project `target` (none for a new one).
SourceResult<void> check_project_write_scope(const LinearSource& source,
                                             const std::optional<std::string>& target);

// Linear types every project relation as an ordering.
api::SourceError refuse_unordered_project_relation(const LinearSource& source,
                                                   std::string_view project,
                                                   std::string_view other);

// A delivery list found in the metadata of a project or document
// (`kind_word`): only a task delivers or is delivered.
api::SourceError refuse_delivery_key(const LinearSource& source, std::string_view key,
                                     std::string_view kind_word);

// The first delivery key (`veltrax.delivers` before `veltrax.delivered_by`)
// the metadata holds, refused; nothing when it holds neither.
SourceResult<void> check_no_delivery_keys(const LinearSource& source, const api::Metadata& metadata,
                                          std::string_view kind_word);

// The id a Linear relation of this source would name for a target id: a bare
// id as it is, an id qualified with `source_name` without its prefix; none
// for an id of another source.
std::optional<std::string> own_relation_id(std::string_view id, std::string_view source_name);

// The `veltrax.depends_on` entries (`{"id":…,"kind":…}`) of the targets that
// cannot be Linear relations of an item of `relation_kind`: targets of the
// other kind, and targets qualified with another source's name; in order.
std::vector<nlohmann::json> depends_on_metadata_entries(
    const std::vector<api::DependencyEndpoint>& targets, api::ItemKind relation_kind,
    std::string_view source_name);

// The metadata with the records of classification, repositories and
// depends-on entries set (or removed when there is nothing to record).
api::Metadata metadata_with_records(const api::Metadata& metadata,
                                    const std::vector<api::Repository>& repositories,
                                    api::Classification classification,
                                    std::vector<nlohmann::json> depends_on);

// The description to store: the content and `metadata_with_records`.
std::optional<std::string> description_with_records(
    const std::optional<std::string>& content, const api::Metadata& metadata,
    const std::vector<api::Repository>& repositories, api::Classification classification,
    std::vector<nlohmann::json> depends_on);

// The issue an `issueUpdate` answer (selecting the whole issue) holds, after
// checking it is the one asked for (by identifier or id); none when it is
// archived.
SourceResult<std::optional<api::Task>> read_back_updated_issue(const LinearSource& source,
                                                               const nlohmann::json& data,
                                                               std::string_view asked);

// A failure met after a mutation landed: its kind and wait kept, its
// message saying what landed.
api::SourceError landed_failure(api::SourceError failure, std::string message);

// A failure met after a create landed (`rewrite` false) names the item it
// created, which stays, so that an undo can take it back.
api::SourceError created_by_failed_write(api::SourceError failure, bool rewrite,
                                         const api::NativeId& id);

// The first pair whose metadata holds `veltrax.origin` as exactly `origin`.
std::optional<std::pair<api::NativeId, api::Metadata>> find_item_with_origin(
    std::vector<std::pair<api::NativeId, api::Metadata>> items, std::string_view origin);

}  // namespace veltrax::linear
