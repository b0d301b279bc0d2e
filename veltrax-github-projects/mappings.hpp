// Where a status and a priority land on the board: the `status_mapping` and
// `priority_mapping` settings made into board option names and checked when
// the source is built, and the lookups a write makes of the field id and
// option id to send. Nothing here creates a field or an option; the
// refusals point at `veltrax sources fields <source> --apply`, which does.
//
// Board fields are found by their exact name; option names are compared
// ignoring ASCII case only.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/config.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct Resolved;

// GitHub's issue state reasons for a closing status.
enum class CloseReason { completed, not_planned };

// "COMPLETED" or "NOT_PLANNED".
std::string_view word(CloseReason reason);

// What one status category lands on for one item kind.
struct StatusTarget {
  enum class Variant { unmapped, open, closed };
  Variant variant = Variant::unmapped;
  api::UnmappedStatus reason = api::UnmappedStatus::not_named;  // unmapped only
  std::string name;                                             // open and closed
  CloseReason close = CloseReason::completed;                   // closed only

  static StatusTarget unmapped(api::UnmappedStatus why) { return {Variant::unmapped, why, {}, {}}; }
  static StatusTarget open(std::string name) {
    return {Variant::open, {}, std::move(name), CloseReason::completed};
  }
  static StatusTarget closed(std::string name, CloseReason close) {
    return {Variant::closed, {}, std::move(name), close};
  }

  // The option name, or null when unmapped.
  const std::string* option_name() const { return variant == Variant::unmapped ? nullptr : &name; }

  friend bool operator==(const StatusTarget&, const StatusTarget&) = default;
};

// One target per category, in category order.
using StatusTargets = std::array<StatusTarget, 8>;

// The source's two tables, built once when it is built.
struct StatusTables {
  StatusTargets task;
  StatusTargets project;

  const StatusTargets& of(api::ItemKind kind) const {
    return kind == api::ItemKind::project ? project : task;
  }
};

// The table a category takes when the setting does not mention it.
StatusTargets default_status_options();

// The setting over the shipped table for one kind, then the duplicate check.
std::expected<StatusTargets, api::SourceError> resolve_status_mapping(
    const api::StatusMapping& mapping, std::string_view source_name, api::ItemKind kind);

// Two categories sending one option name (ASCII case ignored) to one kind is
// a `config` error naming both.
std::expected<void, api::SourceError> validate_status_mapping(const StatusTargets& targets,
                                                              std::string_view source_name,
                                                              api::ItemKind kind);

// The options the board's Status field must hold, each once, in the order a
// new field lists them.
std::vector<std::string> configured_status_names(const StatusTargets& task,
                                                 const StatusTargets& project);

// The target to write for the category, or the refusal saying why there is
// none.
std::expected<StatusTarget, api::SourceError> no_default_status_reason(
    std::string_view source_name, const StatusTables& tables, api::ItemKind kind,
    api::StatusCategory category);

// What a Status write sends.
struct StatusOptionRef {
  std::string field_id;
  std::string option_id;
  std::string option_name;  // as the board spells it

  friend bool operator==(const StatusOptionRef&, const StatusOptionRef&) = default;
};

// The field and option an `open` or `closed` target names on the board;
// none for an unmapped target.
std::expected<std::optional<StatusOptionRef>, api::SourceError> resolve_status_option(
    std::string_view source_name, const nlohmann::json& fields, api::ItemKind kind,
    api::StatusCategory category, const StatusTarget& target);

// refused "source {} board has no Status field".
api::SourceError no_status_field_error(std::string_view source_name);

// refused: a closing status cannot be written to a draft item.
api::SourceError draft_close_error(std::string_view source_name, api::StatusCategory category);

// The four `Priority` option names, each level's setting or its shipped name.
struct ResolvedPriorityMapping {
  std::string urgent;
  std::string high;
  std::string medium;
  std::string low;

  // The option of a level; null for `none`, which is no option.
  const std::string* option_for(api::Priority priority) const;

  friend bool operator==(const ResolvedPriorityMapping&, const ResolvedPriorityMapping&) = default;
};

// Shipped names for the levels left out; two levels on one option (ASCII
// case ignored) are a `config` error.
std::expected<ResolvedPriorityMapping, api::SourceError> validate_priority_mapping(
    const PriorityMappingConfig& config, std::string_view source_name);

// What a Priority write sends.
struct PriorityWrite {
  enum class Variant { set, clear, nothing };
  Variant variant = Variant::nothing;
  std::string field_id;   // set and clear
  std::string option_id;  // set

  friend bool operator==(const PriorityWrite&, const PriorityWrite&) = default;
};

// The write of `priority` onto the board for an item (`held`, when the
// board already holds it). No mapping refuses every priority.
std::expected<PriorityWrite, api::SourceError> resolve_priority_option(
    std::string_view source_name, const std::optional<ResolvedPriorityMapping>& mapping,
    const nlohmann::json& fields, const Resolved* held, api::Priority priority);

}  // namespace veltrax::github
