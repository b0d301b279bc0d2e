// What `sources fields` reports for a `linear` source: each name the
// status mapping gives a task or a project, whether Linear has it (and of
// which type), or whether this run created it; and the create Linear
// refused, which stopped the run. With their JSON forms and schemas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// The type Linear gives a state or status, as it answered it.
struct FoundMissing {
  friend bool operator==(const FoundMissing&, const FoundMissing&) = default;
};
struct FoundPresent {
  std::string type;
  friend bool operator==(const FoundPresent&, const FoundPresent&) = default;
};
struct FoundCreated {
  std::string type;
  friend bool operator==(const FoundCreated&, const FoundCreated&) = default;
};
// Missing has no type; a created name is always present.
using Found = std::variant<FoundMissing, FoundPresent, FoundCreated>;

struct MappedStatusName {
  api::ItemKind kind = api::ItemKind::task;
  api::StatusCategory category = api::StatusCategory::unknown;
  api::StatusName name;
  Found found;

  friend bool operator==(const MappedStatusName&, const MappedStatusName&) = default;
};

struct RefusedCreate {
  api::ItemKind kind = api::ItemKind::task;
  api::StatusName name;
  // The refusal as the source error displays it.
  std::string message;

  friend bool operator==(const RefusedCreate&, const RefusedCreate&) = default;
};

struct StatusNamesReport {
  api::SourceName source;
  // As the `team` setting spells it.
  std::string team;
  // Every task row, then every project row, each in category order.
  std::vector<MappedStatusName> names;
  std::optional<RefusedCreate> refused;

  friend bool operator==(const StatusNamesReport&, const StatusNamesReport&) = default;
};

// The Linear type a missing name of `category` is created as: a workflow
// state type for a task, a project status type for a project.
std::string_view status_type_for_category(api::StatusCategory category, api::ItemKind kind);

// The written form: `present`, `type` unless missing, `expected_type`, and
// `created` only when true.
void write_json(platform::JsonWriter& w, const MappedStatusName& name);
void write_json(platform::JsonWriter& w, const RefusedCreate& refused);
// `refused` only when present.
void write_json(platform::JsonWriter& w, const StatusNamesReport& report);

platform::json_schema::TypeDef mapped_status_name_schema();
platform::json_schema::TypeDef refused_create_schema();
platform::json_schema::TypeDef status_names_report_schema();

}  // namespace veltrax::linear
