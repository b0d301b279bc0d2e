/*
 * Reads and checks members of Linear's decoded answers. The readers go through answer_member,
 * which tells an absent member from one holding null, and report a wrong shape as a malformed
 * error. The mutation checks build on them: check_mutation_success finds the payload under the
 * mutation's name, and the id checks then compare an answered node with the item asked for.
 * Returned string views and JSON pointers refer into the caller's JSON, which must outlive them
 * unchanged. The remaining functions serve text queries and metadata and touch no answer.
 */
#include "veltrax-linear/fields.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// Indexed by the numeric value of MutationName, so the order here must be that of the enumerators.
// A new enumerator needs its entry at the same position and a larger array size; otherwise
// mutation_field names the wrong mutation or reads past the end.
constexpr std::array<std::string_view, 18> kMutationFields{
    "issueCreate",         "issueUpdate",           "projectCreate",       "projectUpdate",
    "issueRelationCreate", "projectRelationCreate", "issueRelationDelete", "projectRelationDelete",
    "issueDelete",         "projectDelete",         "documentCreate",      "documentUpdate",
    "documentDelete",      "commentCreate",         "commentUpdate",       "commentDelete",
    "workflowStateCreate", "projectStatusCreate"};

// The member, or null when the object is none or lacks it.
const nlohmann::json* answer_member(const nlohmann::json& object, std::string_view name) {
  // A value that is no object counts as lacking the member, which lets callers look into a nested
  // value without testing its type first. A member holding null comes back as a pointer to a null
  // value, not as nullptr.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

SourceError malformed_field(std::string_view format, std::string_view name) {
  // The format is known only at run time, so the compiler does not check it. It gets one argument,
  // and a second {} would throw.
  return SourceError::malformed(fmt::format(fmt::runtime(format), name));
}

}  // namespace

std::string_view mutation_field(MutationName name) {
  return kMutationFields[static_cast<std::size_t>(name)];
}

SourceResult<std::string_view> required_string(const nlohmann::json& object,
                                               std::string_view name) {
  const nlohmann::json* value = answer_member(object, name);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(malformed_field("missing string field {}", name));
  }
  return std::string_view(value->get_ref<const std::string&>());
}

SourceResult<std::string_view> required_backend_id(const nlohmann::json& object,
                                                   std::string_view name) {
  auto id = required_string(object, name);
  // A failure from required_string skips this test and is returned as it is.
  if (id && id->empty()) {
    return std::unexpected(malformed_field("field {} is an empty backend id", name));
  }
  return id;
}

SourceResult<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                         std::string_view name) {
  const nlohmann::json* value = answer_member(object, name);
  if (value == nullptr) return std::unexpected(malformed_field("missing field {}", name));
  // An absent member has already failed above, so none here means that Linear answered null.
  if (value->is_null()) return std::nullopt;
  if (!value->is_string())
    return std::unexpected(malformed_field("field {} is not a string", name));
  return value->get<std::string>();
}

SourceResult<std::optional<platform::Timestamp>> timestamp_field(const nlohmann::json& object,
                                                                 std::string_view name) {
  auto text = optional_string(object, name);
  if (!text) return std::unexpected(std::move(text.error()));
  // The outer layer holds success or failure and the inner one presence, hence the two tests
  // before the text is parsed.
  if (!*text) return std::nullopt;
  auto instant = platform::parse_rfc3339(**text);
  if (!instant) {
    return std::unexpected(
        SourceError::malformed(fmt::format("invalid {}: {}", name, instant.error())));
  }
  return *instant;
}

SourceResult<std::optional<std::string>> project_ref(const nlohmann::json& node) {
  const nlohmann::json* project = answer_member(node, "project");
  if (project == nullptr) return std::unexpected(SourceError::malformed("missing project field"));
  if (project->is_null()) return std::nullopt;
  // A project that is neither null nor an object fails here as a missing id. An empty id is
  // accepted, unlike in required_backend_id.
  auto id = required_string(*project, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(*id);
}

SourceResult<double> read_position(const nlohmann::json& node) {
  const nlohmann::json* position = answer_member(node, "position");
  if (position == nullptr || !position->is_number()) {
    return std::unexpected(SourceError::malformed("missing number field position"));
  }
  return position->get<double>();
}

SourceResult<api::Priority> read_priority(const nlohmann::json& node) {
  const nlohmann::json* value = answer_member(node, "priority");
  if (value == nullptr)
    return std::unexpected(SourceError::malformed("missing number field priority"));
  const auto refuse = [&] {
    return std::unexpected(SourceError::malformed(
        fmt::format("field priority is {}, which is none of Linear's priorities 0 (none), 1 "
                    "(urgent), 2 (high), 3 (normal) and 4 (low)",
                    value->dump())));
  };
  // Null is a present member, so it is refused as "field priority is null" and not reported as
  // missing.
  if (!value->is_number()) return refuse();
  const double number = value->get<double>();
  // Runs before the cast below, because converting a double outside the target's range is
  // undefined. 2 and 2.0 both pass; 2.5 differs from its floor and is refused, as are -1 and 5.
  if (number != std::floor(number) || number < 0 || number > 4) return refuse();
  // The position is Linear's number, so 1 gives urgent and 4 gives low; reordering the entries
  // would change the meaning of each answer.
  constexpr std::array<api::Priority, 5> kLinearPriorities{
      api::Priority::none, api::Priority::urgent, api::Priority::high, api::Priority::medium,
      api::Priority::low};
  return kLinearPriorities[static_cast<std::size_t>(number)];
}

SourceResult<std::optional<std::string>> read_next_cursor(const nlohmann::json& connection) {
  const nlohmann::json* info = answer_member(connection, "pageInfo");
  if (info == nullptr) return std::unexpected(SourceError::malformed("missing pageInfo"));
  const nlohmann::json* more = answer_member(*info, "hasNextPage");
  if (more == nullptr || !more->is_boolean()) {
    return std::unexpected(SourceError::malformed("missing boolean pageInfo.hasNextPage"));
  }
  // endCursor is looked at only when more pages follow, so a last page may hold null there. If
  // hasNextPage is true, a missing cursor is an error, which keeps a listing from ending early
  // unnoticed.
  if (!more->get<bool>()) return std::nullopt;
  auto cursor = required_string(*info, "endCursor");
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return std::string(*cursor);
}

std::optional<api::Location> location_from_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  api::Location location;
  location.kind = api::Location::Kind::url;
  location.text = *url;
  return location;
}

SourceResult<const nlohmann::json*> check_mutation_success(const nlohmann::json& data,
                                                           MutationName name) {
  const std::string_view field = mutation_field(name);
  const nlohmann::json* payload = answer_member(data, field);
  // A payload of null gets past this test and fails at the next one, as a missing success.
  if (payload == nullptr) return std::unexpected(malformed_field("missing {}", field));
  const nlohmann::json* success = answer_member(*payload, "success");
  if (success == nullptr || !success->is_boolean()) {
    return std::unexpected(malformed_field("missing boolean {}.success", field));
  }
  // An explicit false is Linear's own refusal and so is reported as refused, while an answer of
  // the wrong shape is malformed.
  if (!success->get<bool>()) {
    return std::unexpected(
        SourceError::refused(fmt::format("Linear reported {} was unsuccessful", field)));
  }
  return payload;
}

SourceResult<void> check_mutation_item(const nlohmann::json& node, std::string_view asked,
                                       MutationName name) {
  auto id = required_backend_id(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The ids are compared exactly, case included, so an answer about another item is not taken for
  // the result of this write.
  if (*id != asked) {
    return std::unexpected(SourceError::malformed(
        fmt::format("{} for {} answered with the item {}", mutation_field(name), asked, *id)));
  }
  return {};
}

SourceResult<void> check_issue_answer(const nlohmann::json& issue, std::string_view asked) {
  auto id = required_backend_id(issue, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != asked) {
    return std::unexpected(SourceError::malformed(
        fmt::format("issueUpdate for {} answered with the issue {}", asked, *id)));
  }
  return {};
}

SourceResult<const nlohmann::json*> asked_relations(bool asked, const nlohmann::json& node,
                                                    bool both_sides) {
  // A null pointer is a success meaning that nothing was asked, distinct from the error for
  // relations that were asked for but did not come.
  if (!asked) return nullptr;
  for (const std::string_view side : {"relations", "inverseRelations"}) {
    // inverseRelations is required only with both_sides; otherwise the loop ends after relations.
    if (side != "relations" && !both_sides) break;
    const nlohmann::json* relations = answer_member(node, side);
    if (relations == nullptr || relations->is_null()) {
      return std::unexpected(
          SourceError::malformed("a rewrite answered without the relations it was asked for"));
    }
  }
  // Gives the node itself, not the relations, so the caller can read either side from it.
  return &node;
}

std::optional<nlohmann::json> description_contains_filter(std::string_view text) {
  for (const char c : text) {
    const bool printable = c == ' ' || (c >= 0x21 && c <= 0x7e);
    if (!printable || std::string_view("\"&'/<>\\`").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // The inner quotes are part of the value sent: fix login becomes "fix login" with its quotes. A
  // text such as a&b has already returned none.
  return nlohmann::json{{"description", {{"contains", fmt::format("\"{}\"", text)}}}};
}

bool matches_text_query(std::string_view title, const std::optional<std::string>& content,
                        const api::TextQuery& query) {
  // The terms are sought as one piece, not word by word: "login bug" is found in "Login bug on
  // start" but not in "Bug in login". Absent content never matches.
  const std::string terms = platform::to_lower(query.terms);
  const bool in_title = platform::to_lower(title).find(terms) != std::string::npos;
  const bool in_content = content && platform::to_lower(*content).find(terms) != std::string::npos;
  switch (query.fields) {
    case api::TextFields::title:
      return in_title;
    case api::TextFields::content:
      return in_content;
    case api::TextFields::title_or_content:
      return in_title || in_content;
  }
  // Reached only if fields holds a value outside the three cases.
  return false;
}

std::string status_category_word(api::StatusCategory category) {
  return std::string(api::word(category));
}

void put_ref_list(api::Metadata& metadata, std::string_view key,
                  const std::vector<std::string>& references) {
  if (references.empty()) {
    // The key may be absent already, so it is erased only when found. Removing it keeps an earlier
    // list from surviving once the references are gone.
    if (const auto found = metadata.find(key); found != metadata.end()) metadata.erase(found);
    return;
  }
  // Replaces an earlier list whole instead of adding to it; order and duplicates are kept as
  // given.
  metadata.insert_or_assign(std::string(key), nlohmann::json(references));
}

}  // namespace veltrax::linear
