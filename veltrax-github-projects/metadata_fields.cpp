/*
 * Checks the configured list that copies metadata values onto board text fields, then works out
 * the field writes an item needs. Validation stops at the first bad entry and wraps the problem
 * text in a config error that gives the entry's index, field and key. Projection walks the entries
 * in order, takes the value from the metadata, checks the board field, and compares the value with
 * the text held now. It sends nothing itself: the result is a list of writes plus the texts as
 * they will stand afterwards, and a refusal part way through drops the list built so far.
 */
#include "veltrax-github-projects/metadata_fields.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/json_forms.hpp"

namespace veltrax::github {
namespace {

using api::SourceError;

// Fields this source or GitHub itself writes, in the spelling messages use.
constexpr std::array<std::string_view, 13> kReservedBoardFields{
    "Status",     "Priority",  "veltrax.origin",       "Title",
    "Assignees",  "Labels",    "Linked pull requests", "Milestone",
    "Repository", "Reviewers", "Parent issue",         "Sub-issues progress",
    "Type"};

// Returns the tail of a sentence that the caller completes with the entry's position and names, or
// none for a good entry. It takes the whole list because the duplicate check looks at the entries
// before `index`, which must be less than the list's size.
std::optional<std::string> metadata_field_problem(std::span<const MetadataFieldConfig> entries,
                                                  std::size_t index) {
  const MetadataFieldConfig& entry = entries[index];
  if (platform::is_blank(entry.field)) return "names a blank field";
  if (platform::is_blank(entry.key)) return "names a blank key";
  // The text before the first dot is compared. Without a dot find gives npos and the whole key is
  // taken, so "veltrax" and "veltrax.origin" are refused while "veltraxed.team" passes.
  if (std::string_view(entry.key).substr(0, entry.key.find('.')) == "veltrax") {
    return "names a key under the reserved \"veltrax.\" prefix, which this product keeps for its "
           "own keys; next: project a caller key instead";
  }
  for (std::string_view reserved : kReservedBoardFields) {
    if (platform::equals_ignoring_ascii_case(entry.field, reserved)) {
      return fmt::format(
          "names the board field {}, which this source or GitHub already writes; next: name a "
          "text field of your own",
          platform::quoted_form(reserved));
    }
  }
  // Looking back only blames the later entry of a pair: with "Team" at 0 and "team" at 2, entry 2
  // is reported and its message points at metadata_fields[0].
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    if (platform::equals_ignoring_ascii_case(entries[earlier].field, entry.field)) {
      return fmt::format(
          "names the same board field as metadata_fields[{}]; one field cannot hold two values",
          earlier);
    }
  }
  return std::nullopt;
}

// A string or a null would also fall through to "an object", so the caller must rule both out
// first.
std::string_view json_kind_phrase(const nlohmann::json& value) {
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "an array";
  return "an object";
}

// The value at the entry's key and path; null when nothing is there.
const nlohmann::json* projected_value(const MetadataFieldConfig& entry,
                                      const api::Metadata& metadata) {
  // The key is looked up whole, dots included; `path` alone steps into nested objects.
  const auto found = metadata.find(entry.key);
  if (found == metadata.end()) return nullptr;
  const nlohmann::json* value = &found->second;
  // An empty path leaves the value stored at the key itself. A step into something that is not an
  // object counts as nothing there, not as an error.
  for (const std::string& member : entry.path) {
    if (!value->is_object()) return nullptr;
    const auto next = value->find(member);
    if (next == value->end()) return nullptr;
    value = &*next;
  }
  // A stored JSON null is treated like a missing value, so the projected text gets cleared.
  return value->is_null() ? nullptr : value;
}

// Why the board field cannot take the projection, or none for a text field.
std::expected<std::optional<std::string>, SourceError> text_field_problem(
    const nlohmann::json* field) {
  if (field == nullptr) return "this board has no field of that name";
  auto type = optional_string_field(*field, "__typename");
  if (!type) return std::unexpected(std::move(type.error()));
  auto data_type = optional_string_field(*field, "dataType");
  if (!data_type) return std::unexpected(std::move(data_type.error()));
  // Both members are optional, and an empty optional equals neither text, so a field that lacks
  // one of them is not taken for a text field.
  if (*type == "ProjectV2Field" && *data_type == "TEXT") return std::nullopt;
  // The data type is the more telling name. The board fields selection asks for it on
  // ProjectV2Field alone, so a single-select field is shown by its type name,
  // ProjectV2SingleSelectField.
  const std::string_view shown = *data_type ? **data_type
                                 : *type    ? **type
                                            : std::string_view("field of another type");
  return fmt::format(
      "this board's field of that name is not a text field (it is a {}), so it is left as it is; "
      "rename or remove that field first",
      shown);
}

}  // namespace

std::expected<std::vector<MetadataFieldConfig>, api::SourceError> validate_metadata_fields(
    std::vector<MetadataFieldConfig> fields, std::string_view source_name) {
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (auto problem = metadata_field_problem(fields, index)) {
      return std::unexpected(SourceError::config(
          fmt::format("metadata_fields[{}] of source {} (field {}, key {}) {}", index, source_name,
                      platform::quoted_form(fields[index].field),
                      platform::quoted_form(fields[index].key), *problem)));
    }
  }
  return fields;
}

std::expected<Projection, api::SourceError> project_metadata_fields(
    std::string_view source_name, std::span<const MetadataFieldConfig> entries,
    const nlohmann::json& fields, ProjectedTexts current, const api::Metadata& metadata,
    const std::optional<std::vector<std::string>>& keys) {
  Projection projection;
  for (const MetadataFieldConfig& entry : entries) {
    // A skipped entry keeps its text in `current` and its board field is not checked. A `keys`
    // list that is present but empty skips every entry.
    if (keys && std::ranges::find(*keys, entry.key) == keys->end()) continue;
    const nlohmann::json* value = projected_value(entry, metadata);
    if (value != nullptr && !value->is_string()) {
      return std::unexpected(SourceError::refused(fmt::format(
          "source {} projects metadata key {} at path {} onto its board text field {}, and this "
          "item holds {} there; only a string, null or nothing can be written to a text field; "
          "next: store a string there, or remove the value",
          source_name, platform::quoted_form(entry.key), write_string_list(entry.path),
          platform::quoted_form(entry.field), json_kind_phrase(*value))));
    }
    // The field is checked even when there is no value to write, so a missing or wrongly typed
    // field refuses the projection for an entry that would change nothing.
    auto field = read_project_fields(fields, entry.field);
    if (!field) return std::unexpected(std::move(field.error()));
    auto problem = text_field_problem(*field);
    if (!problem) return std::unexpected(std::move(problem.error()));
    if (*problem) {
      return std::unexpected(SourceError::refused(fmt::format(
          "source {} projects metadata key {} onto the board text field {}, and {}; next: run "
          "`veltrax sources fields {} --apply` to create it as a text field, or name another "
          "field in metadata_fields",
          source_name, platform::quoted_form(entry.key), platform::quoted_form(entry.field),
          **problem, source_name)));
    }
    // The double dereference is valid because text_field_problem has already turned a null field
    // into a problem.
    auto field_id = required_string_field(**field, "id");
    if (!field_id) return std::unexpected(std::move(field_id.error()));
    const auto held = current.find(entry.field);
    if (value != nullptr) {
      const std::string& text = value->get_ref<const std::string&>();
      // Text the board already holds costs no write. With "red" held and "red" in the metadata the
      // entry is passed over; with "blue" in the metadata one write is added.
      if (held != current.end() && held->second == text) continue;
      projection.writes.push_back({std::string(*field_id), text});
      current[entry.field] = text;
    } else if (held != current.end()) {
      // A clear is queued only when the item holds text now; with no value and no held text the
      // entry adds nothing.
      projection.writes.push_back({std::string(*field_id), std::nullopt});
      current.erase(held);
    }
  }
  projection.current = std::move(current);
  return projection;
}

}  // namespace veltrax::github
