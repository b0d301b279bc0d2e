// Readers of single members of Linear's GraphQL answers, the checks of a
// mutation's answer, page information, and the small local functions of the
// source's queries and writes (the description filter, the text match, the
// word of a status category, a reference list in a metadata map).
//
// Each reader takes a JSON object and a member name and answers the value or
// a `malformed` SourceError naming the member; a member holding null is a
// present member. Nothing here trims or case-folds an id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// The mutations whose answers `check_mutation_success` reads; each is also
// the member of `data` holding its payload.
enum class MutationName {
  issue_create,
  issue_update,
  project_create,
  project_update,
  issue_relation_create,
  project_relation_create,
  issue_relation_delete,
  project_relation_delete,
  issue_delete,
  project_delete,
  document_create,
  document_update,
  document_delete,
  comment_create,
  comment_update,
  comment_delete,
  workflow_state_create,
  project_status_create,
};

// "issueCreate", "issueUpdate", ...
std::string_view mutation_field(MutationName name);

// "missing string field {}" when missing or not a string; "" is accepted.
SourceResult<std::string_view> required_string(const nlohmann::json& object, std::string_view name);
// As `required_string`, and "field {} is an empty backend id" for "".
SourceResult<std::string_view> required_backend_id(const nlohmann::json& object,
                                                   std::string_view name);
// None for null; "missing field {}"; "field {} is not a string".
SourceResult<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                         std::string_view name);
// An RFC 3339 date-time with offset, or none for null; "invalid {}: {}".
SourceResult<std::optional<platform::Timestamp>> timestamp_field(const nlohmann::json& object,
                                                                 std::string_view name);
// The `id` of the node's `project`, or none when `project` is null.
SourceResult<std::optional<std::string>> project_ref(const nlohmann::json& node);
// `position` as a double; "missing number field position".
SourceResult<double> read_position(const nlohmann::json& node);
// `priority`: 0 none, 1 urgent, 2 high, 3 medium, 4 low.
SourceResult<api::Priority> read_priority(const nlohmann::json& node);
// The next page's cursor from the connection's `pageInfo`, or none.
SourceResult<std::optional<std::string>> read_next_cursor(const nlohmann::json& connection);
// The url form of a location, or none.
std::optional<api::Location> location_from_url(const std::optional<std::string>& url);

// The mutation's payload when its `success` is true.
SourceResult<const nlohmann::json*> check_mutation_success(const nlohmann::json& data,
                                                           MutationName name);
// The answered node's `id` is `asked`.
SourceResult<void> check_mutation_item(const nlohmann::json& node, std::string_view asked,
                                       MutationName name);
SourceResult<void> check_issue_answer(const nlohmann::json& issue, std::string_view asked);
// The answered node when its relations were asked for (its `relations`, and
// `inverseRelations` where `both_sides`); null when not asked.
SourceResult<const nlohmann::json*> asked_relations(bool asked, const nlohmann::json& node,
                                                    bool both_sides = false);

// `{"description": {"contains": "\"text\""}}`, or none for a text holding a
// character outside space and printable ASCII, or one of " & ' / < > \ `.
std::optional<nlohmann::json> description_contains_filter(std::string_view text);
// The text query's match on a title and an optional content.
bool matches_text_query(std::string_view title, const std::optional<std::string>& content,
                        const api::TextQuery& query);
std::string status_category_word(api::StatusCategory category);
// A non-empty list stored as an array of strings; an empty one removes the key.
void put_ref_list(api::Metadata& metadata, std::string_view key,
                  const std::vector<std::string>& references);

}  // namespace veltrax::linear
