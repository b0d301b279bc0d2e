// The records the board setup of a GitHub Projects source speaks in: one
// single-select option as GitHub holds it, the status-options report and the
// field setup report, with their construction checks, JSON forms and
// schemas. Members a report may leave out are left out of its JSON, never
// written as null.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/status_option_color.hpp"

namespace veltrax::github {

// GitHub's opaque node id of one single-select option: tested trimmed of
// Unicode white space, kept untrimmed.
class StatusOptionId {
 public:
  const std::string& str() const { return text_; }
  friend bool operator==(const StatusOptionId&, const StatusOptionId&) = default;

 private:
  friend std::expected<StatusOptionId, std::string> validate_status_option_id(std::string text);
  explicit StatusOptionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "a GitHub Status option id cannot be blank" for an empty or white-space text.
std::expected<StatusOptionId, std::string> validate_status_option_id(std::string text);

// One option of a single-select field, on the board or proposed for it.
struct StatusOption {
  StatusOptionId id;
  ColumnName name;
  api::StatusOptionColor color = api::StatusOptionColor::gray;
  std::string description;  // an empty one stays empty

  friend bool operator==(const StatusOption&, const StatusOption&) = default;
};

enum class StatusOptionsOutcome { planned, unchanged, applied };
inline constexpr std::array<std::string_view, 3> kStatusOptionsOutcomeWords{"planned", "unchanged",
                                                                            "applied"};

struct StatusOptionsReport {
  api::SourceName source;
  std::vector<std::string> missing;
  StatusOptionsOutcome outcome = StatusOptionsOutcome::planned;
  std::vector<StatusOption> existing;  // observed before any mutation
};

// The two single-select fields the guarded setup reads and writes.
enum class BoardField { status, priority };
inline constexpr std::array<std::string_view, 2> kBoardFieldWords{"Status", "Priority"};

enum class FieldOutcome { planned, unchanged, applied, created };
inline constexpr std::array<std::string_view, 4> kFieldOutcomeWords{"planned", "unchanged",
                                                                    "applied", "created"};

struct KindMissing {
  api::ItemKind kind = api::ItemKind::task;
  std::vector<std::string> missing;  // in category order
};

struct FieldReport {
  BoardField field = BoardField::status;
  bool exists = false;
  std::vector<std::string> missing;
  std::vector<KindMissing> kinds;  // left out of the JSON when empty
  FieldOutcome outcome = FieldOutcome::planned;
  std::vector<StatusOption> existing;
};

// The type of a same-named board field that is not a text field: never empty,
// never beginning with white space, never exactly `TEXT`; kept as it came.
class NonTextFieldType {
 public:
  const std::string& str() const { return text_; }
  friend bool operator==(const NonTextFieldType&, const NonTextFieldType&) = default;

 private:
  friend std::expected<NonTextFieldType, std::string> validate_field_type_name(std::string text);
  explicit NonTextFieldType(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "a board field's type cannot be blank or begin with whitespace", then
// "a TEXT field is no conflict for a projected text field".
std::expected<NonTextFieldType, std::string> validate_field_type_name(std::string text);

struct MetadataFieldReport {
  std::string field;
  std::string key;
  std::vector<std::string> path;  // always written, also when empty
  bool exists = false;
  std::optional<NonTextFieldType> conflict;  // left out of the JSON when absent
  FieldOutcome outcome = FieldOutcome::planned;
};

struct FieldsReport {
  api::SourceName source;
  std::vector<FieldReport> fields;
  std::vector<MetadataFieldReport> metadata_fields;  // left out of the JSON when empty
};

std::string_view word(StatusOptionsOutcome outcome);
std::string_view word(BoardField field);
std::string_view word(FieldOutcome outcome);

void write_json(platform::JsonWriter& w, const StatusOptionId& id);
void write_json(platform::JsonWriter& w, const StatusOption& option);
void write_json(platform::JsonWriter& w, StatusOptionsOutcome outcome);
void write_json(platform::JsonWriter& w, const StatusOptionsReport& report);
void write_json(platform::JsonWriter& w, BoardField field);
void write_json(platform::JsonWriter& w, FieldOutcome outcome);
void write_json(platform::JsonWriter& w, const KindMissing& kind);
void write_json(platform::JsonWriter& w, const FieldReport& report);
void write_json(platform::JsonWriter& w, const NonTextFieldType& type);
void write_json(platform::JsonWriter& w, const MetadataFieldReport& report);
void write_json(platform::JsonWriter& w, const FieldsReport& report);

// Schemas, each published under its type name; the two reports are roots.
platform::json_schema::TypeDef status_option_id_schema();
platform::json_schema::TypeDef status_option_color_schema();
platform::json_schema::TypeDef status_option_schema();
platform::json_schema::TypeDef status_options_outcome_schema();
platform::json_schema::TypeDef status_options_report_schema();
platform::json_schema::TypeDef board_field_schema();
platform::json_schema::TypeDef field_outcome_schema();
platform::json_schema::TypeDef non_text_field_type_schema();
platform::json_schema::TypeDef kind_missing_schema();
platform::json_schema::TypeDef field_report_schema();
platform::json_schema::TypeDef metadata_field_report_schema();
platform::json_schema::TypeDef fields_report_schema();

}  // namespace veltrax::github
