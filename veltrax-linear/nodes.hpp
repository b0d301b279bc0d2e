// Readers of the nodes Linear answers: an issue becomes a `Task`, a project
// a `Project`, a document a `Document`, a comment a `Comment`, a label a
// `Label`; a comments connection becomes a page of comments (newest first)
// and a relations connection a page of dependency edges.
//
// Each reader reads its members in one fixed order and answers the first
// refusal (always `malformed`), so which fault is reported never depends on
// the order Linear wrote the members in. They are pure: no request, no
// clock. The metadata map comes from the slot at the end of the item's text
// (slot.hpp); the reserved keys Linear cannot hold natively are read out of
// it here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// An issue node; `source_name` qualifies the delivery references.
SourceResult<api::Task> read_issue_node(const nlohmann::json& node, std::string_view source_name,
                                        const api::StatusMapping& mapping);
SourceResult<api::Project> read_project_node(const nlohmann::json& node,
                                             const api::StatusMapping& mapping);
SourceResult<api::Document> read_document_node(const nlohmann::json& node);
SourceResult<api::Comment> read_comment_node(const nlohmann::json& node);
SourceResult<api::Label> read_label_node(const nlohmann::json& node);
// The labels of a connection's `nodes`, in Linear's order.
SourceResult<std::vector<api::Label>> read_label_nodes(const nlohmann::json& connection);

// A state or status node: its name kept as written, its category through
// the mapping for `kind` (`unknown` when the mapping does not name it).
SourceResult<api::Status> read_item_status(const nlohmann::json& node,
                                           const api::StatusMapping& mapping, api::ItemKind kind);

// Takes `key` out of the map and reads it as a list of task references.
SourceResult<std::vector<api::TaskRef>> take_ref_list(api::Metadata& metadata, std::string_view key,
                                                      const api::NativeId& task_id,
                                                      std::string_view source_name);

// The `comments` of an issue node, newest first; `next` is the cursor of
// the older page, when there is one.
SourceResult<api::Page<api::Comment>> read_comment_page(const nlohmann::json& issue);

// The id of a comment node's `issue`, none when it is null.
SourceResult<std::optional<std::string>> comment_issue_ref(const nlohmann::json& comment);

// What a Linear relation type says about dependency. Linear reads a
// relation as "issue <type> relatedIssue": an issue `blocks` the issue that
// depends on it, so the related issue is the dependent one; a `related`
// issue relation and a project `dependency` are written from the dependent
// item (a project's start anchored after the related project's end).
struct RelationMeaning {
  api::DependencyKind kind;
  // Whether the relation's `issue` (or `project`) is the dependent side.
  bool subject_depends;
};
// None for a type that is not a dependency of the kind.
std::optional<RelationMeaning> relation_meaning(api::ItemKind kind, std::string_view type);

// One page of `relations` (or `inverseRelations`) of the data's `issue`
// (task) or `project`: the relations that run in `direction` from the item,
// as edges between bare ids of that kind (the others are another
// direction's); a relation type that is not a dependency of the kind
// refuses the page.
SourceResult<api::Page<api::DependencyEdge>> read_relation_page(const nlohmann::json& data,
                                                                api::ItemKind kind,
                                                                const api::NativeId& id,
                                                                bool inverse,
                                                                api::Direction direction);

// The endpoints recorded under `veltrax.depends_on` in the slot of the
// data's `issue` or `project`.
SourceResult<std::vector<api::DependencyEndpoint>> read_slot_depends_on(
    const nlohmann::json& data, api::ItemKind kind, const api::NativeId& id,
    std::string_view source_name);

}  // namespace veltrax::linear
