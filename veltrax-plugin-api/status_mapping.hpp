// Which backend status name stands for each status category, per item kind:
// the `status_mapping` setting of sources whose backends have statuses of
// their own, its reader with its refusal texts, and the lookups a source
// makes in it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"

#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::api {

// One status name a backend holds: never blank, kept exactly as written.
class StatusName {
 public:
  // The name, or "a status name cannot be blank" for an empty text or one of
  // white space only.
  static std::expected<StatusName, std::string> create(std::string text);

  const std::string& str() const { return text_; }

  friend bool operator==(const StatusName&, const StatusName&) = default;

 private:
  explicit StatusName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Names per item kind; at least one is present. A kind left out is unmapped
// for that kind.
struct StatusNamesPerKind {
  std::optional<StatusName> task;
  std::optional<StatusName> project;

  friend bool operator==(const StatusNamesPerKind&, const StatusNamesPerKind&) = default;
};

// What one category names: one name for every item kind, or names per kind.
using StatusNames = std::variant<StatusName, StatusNamesPerKind>;

// One category's entry; no names means the category is disabled (`null`).
struct StatusMappingEntry {
  StatusCategory category = StatusCategory::unknown;
  std::optional<StatusNames> names;

  friend bool operator==(const StatusMappingEntry&, const StatusMappingEntry&) = default;
};

// At most one entry per category, in category order. A category without an
// entry is unmapped for both kinds; nothing is defaulted here.
struct StatusMapping {
  std::vector<StatusMappingEntry> entries;

  friend bool operator==(const StatusMapping&, const StatusMapping&) = default;
};

// Reads a whole `status_mapping` object; the failure is the first refusal.
std::expected<StatusMapping, std::string> read_status_mapping(nlohmann::json value);

// The object `read_status_mapping` reads back, categories in category order
// and a per-kind entry's `task` before its `project`, so that two equal
// mappings are written alike.
void write_json(platform::JsonWriter& w, const StatusMapping& mapping);

// A kind's refusal of the `status_mapping` member of its `config` block:
// what is wrong with it, and how to write it instead.
struct StatusMappingRefusal {
  std::string message;
  std::string next;
};

// The refusal of `value` in the contract's form of `status_mapping`, keyed
// by status category (`read_status_mapping`); none when it reads.
std::optional<StatusMappingRefusal> contract_status_mapping_refusal(const nlohmann::json& value);

// Reads one category's value (never null: the object reader handles that).
std::expected<StatusNames, std::string> parse_status_mapping(StatusCategory category,
                                                             const nlohmann::json& value);

// Why a mapping gives no name for a category and kind.
enum class UnmappedStatus { not_named, disabled, other_kind_only };

// The name the mapping gives `category` for `kind`, or why it gives none.
std::expected<std::string, UnmappedStatus> mapped_status_name(const StatusMapping& mapping,
                                                              StatusCategory category,
                                                              ItemKind kind);

// The `refused` error a source answers with when it has no name to write.
SourceError explain_unmapped_status(UnmappedStatus reason, std::string_view source_name,
                                    StatusCategory category, ItemKind kind);

// The earliest category whose name for `kind` equals `name`, ASCII letters
// compared without case; nothing else is folded or trimmed.
std::optional<StatusCategory> category_for_status_name(const StatusMapping& mapping, ItemKind kind,
                                                       std::string_view name);

// Whether the mapping has an entry (a name or null) for the category, as
// opposed to the key having been left out.
bool has_status_mapping_entry(const StatusMapping& mapping, StatusCategory category);

// Schemas, published under the type names.
platform::json_schema::TypeDef status_name_schema();
platform::json_schema::TypeDef status_names_schema();
platform::json_schema::TypeDef status_mapping_schema();

}  // namespace veltrax::api
