/*
 * Decides which board option a status category or priority is written to, and finds that option's
 * ids in the board's field answer. Configuration comes first: `resolve_status_mapping` lays the
 * configured names over the defaults and `validate_priority_mapping` fills unset names, and both
 * reject two values sharing one option name, since a read could not tell them apart. At write time
 * `resolve_status_option` and `resolve_priority_option` look the name up on the board, ignoring
 * ASCII case, and refuse with advice when the board lacks it.
 */
#include "veltrax-github-projects/mappings.hpp"

#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/json_forms.hpp"
#include "veltrax-github-projects/records.hpp"

namespace veltrax::github {
namespace {

using api::SourceError;
using api::StatusCategory;

// The order must follow the numeric values of `StatusCategory`. Targets are stored at
// `category_index`, but `validate_status_mapping` turns an index back into a category through this
// list, so a different order would name the wrong categories in its error.
constexpr std::array<StatusCategory, 8> kMappedCategories{
    StatusCategory::draft,     StatusCategory::backlog,     StatusCategory::todo,
    StatusCategory::queued,    StatusCategory::in_progress, StatusCategory::done,
    StatusCategory::cancelled, StatusCategory::unknown};

std::size_t category_index(StatusCategory category) {
  return static_cast<std::size_t>(category);
}

// The option of `options` named `name`, ASCII case ignored; null when
// `options` is no array or holds none.
const nlohmann::json* find_board_option(const nlohmann::json* options, std::string_view name) {
  if (options == nullptr || !options->is_array()) return nullptr;
  std::span<const nlohmann::json> nodes(options->get_ref<const nlohmann::json::array_t&>());
  return find_node_named(nodes, name);
}

// Null when the field has no `options` member, which `find_board_option` accepts. The pointer
// refers into `field` and lives no longer than it.
const nlohmann::json* field_options(const nlohmann::json& field) {
  const auto options = field.find("options");
  return options == field.end() ? nullptr : &*options;
}

// Copies the text, so the ids and names returned to callers do not depend on the board answer
// staying alive.
std::expected<std::string, SourceError> string_member(const nlohmann::json& node,
                                                      std::string_view name) {
  auto text = required_string_field(node, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

SourceError missing_status_option(std::string_view source_name, api::ItemKind kind,
                                  StatusCategory category, std::string_view name,
                                  std::string_view reason) {
  return SourceError::refused(fmt::format(
      "{} status {} of source {} needs the board Status option {}, and {}; next: add that "
      "option to the board, which `veltrax sources fields {} --apply` does, or point "
      "status_mapping.{}.{} of this source at one it has",
      api::word(kind), api::word(category), source_name, platform::quoted_form(name), reason,
      source_name, api::word(category), api::word(kind)));
}

SourceError missing_priority_option(std::string_view source_name, api::Priority priority,
                                    std::string_view name, std::string_view reason) {
  return SourceError::refused(fmt::format(
      "priority {} of source {} needs the board Priority option {}, and {}; run `veltrax sources "
      "fields {} --apply` to add it, or point priority_mapping.{} of this source at an option "
      "the board has",
      api::word(priority), source_name, platform::quoted_form(name), reason, source_name,
      api::word(priority)));
}

// Just a value that was read and is `Priority::none` counts as holding nothing. Any other variant
// counts as held even if its `priority` member says none, so a request for no priority still
// clears it. A null record holds nothing.
bool holds_priority_value(const Resolved* held) {
  return held != nullptr && !(held->priority.variant == HeldPriority::Variant::read &&
                              held->priority.priority == api::Priority::none);
}

}  // namespace

std::string_view word(CloseReason reason) {
  return reason == CloseReason::completed ? "COMPLETED" : "NOT_PLANNED";
}

StatusTargets default_status_options() {
  StatusTargets targets;
  // Each category starts as not named, and those given no default below stay so: draft and
  // unknown. `no_default_status_reason` explains these two.
  targets.fill(StatusTarget::unmapped(api::UnmappedStatus::not_named));
  targets[category_index(StatusCategory::backlog)] = StatusTarget::open("Backlog");
  targets[category_index(StatusCategory::todo)] = StatusTarget::open("Todo");
  targets[category_index(StatusCategory::queued)] = StatusTarget::open("Queued");
  targets[category_index(StatusCategory::in_progress)] = StatusTarget::open("In Progress");
  targets[category_index(StatusCategory::done)] =
      StatusTarget::closed("Done", CloseReason::completed);
  targets[category_index(StatusCategory::cancelled)] =
      StatusTarget::closed("Cancelled", CloseReason::not_planned);
  // Default names must pass the same check as configured ones. A failure here is a mistake in this
  // table, not in the user's configuration, so it throws instead of returning an error.
  for (const StatusTarget& target : targets) {
    if (const std::string* name = target.option_name();
        name != nullptr && !validate_status_option_name(*name)) {
      throw std::logic_error("a shipped default names a board option");
    }
  }
  return targets;
}

std::expected<StatusTargets, api::SourceError> resolve_status_mapping(
    const api::StatusMapping& mapping, std::string_view source_name, api::ItemKind kind) {
  // A category with no entry in the mapping keeps its default, so a configuration needs to name
  // only what it changes.
  StatusTargets targets = default_status_options();
  for (const StatusCategory category : kMappedCategories) {
    if (!api::has_status_mapping_entry(mapping, category)) continue;
    StatusTarget& target = targets[category_index(category)];
    auto name = api::mapped_status_name(mapping, category, kind);
    if (!name) {
      target = StatusTarget::unmapped(name.error() == api::UnmappedStatus::disabled
                                          ? api::UnmappedStatus::disabled
                                          : api::UnmappedStatus::other_kind_only);
      continue;
    }
    auto checked = validate_status_option_name(std::move(*name));
    if (!checked) return std::unexpected(SourceError::config(std::move(checked.error())));
    if (category == StatusCategory::done) {
      target = StatusTarget::closed(checked->str(), CloseReason::completed);
    } else if (category == StatusCategory::cancelled) {
      target = StatusTarget::closed(checked->str(), CloseReason::not_planned);
    } else {
      target = StatusTarget::open(checked->str());
    }
  }
  // Runs after all entries are applied, because a configured name can also clash with a default
  // that was left in place.
  if (auto unique = validate_status_mapping(targets, source_name, kind); !unique) {
    return std::unexpected(std::move(unique.error()));
  }
  return targets;
}

std::expected<void, api::SourceError> validate_status_mapping(const StatusTargets& targets,
                                                              std::string_view source_name,
                                                              api::ItemKind kind) {
  for (std::size_t later = 0; later < targets.size(); ++later) {
    const std::string* name = targets[later].option_name();
    if (name == nullptr) continue;
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const std::string* other = targets[earlier].option_name();
      if (other == nullptr || !platform::equals_ignoring_ascii_case(*other, *name)) continue;
      return std::unexpected(SourceError::config(fmt::format(
          "source {}: status_mapping sends both {} and {} to the {} status {}; one name cannot "
          "read back as two categories, so map one of them to another name",
          source_name, api::word(kMappedCategories[earlier]), api::word(kMappedCategories[later]),
          api::word(kind), platform::quoted_form(*name))));
    }
  }
  return {};
}

std::vector<std::string> configured_status_names(const StatusTargets& task,
                                                 const StatusTargets& project) {
  std::vector<std::string> names;
  const auto keep = [&names](const StatusTarget& target) {
    const std::string* name = target.option_name();
    if (name == nullptr) return;
    // The first spelling met is kept. If tasks use "Done" and projects "done", the list holds just
    // "Done".
    for (const std::string& kept : names) {
      if (platform::equals_ignoring_ascii_case(kept, *name)) return;
    }
    names.push_back(*name);
  };
  // Goes category by category, the task's name before the project's, so the order of the result is
  // stable for the same two tables.
  for (std::size_t i = 0; i < task.size(); ++i) {
    keep(task[i]);
    keep(project[i]);
  }
  return names;
}

std::expected<StatusTarget, api::SourceError> no_default_status_reason(
    std::string_view source_name, const StatusTables& tables, api::ItemKind kind,
    api::StatusCategory category) {
  const StatusTarget& target = tables.of(kind)[category_index(category)];
  // Despite the name, a mapped category succeeds here and returns its target; just an unmapped one
  // goes on to build the error.
  if (target.variant != StatusTarget::Variant::unmapped) return target;
  SourceError error = api::explain_unmapped_status(target.reason, source_name, category, kind);
  // The extra sentence is for a category nobody configured. One that was disabled, or named for
  // the other kind only, is already explained by its own reason.
  if (target.reason == api::UnmappedStatus::not_named && error.message) {
    if (category == StatusCategory::draft) {
      *error.message +=
          "; draft has no shipped default because GitHub draft issues cannot have sub-issues, "
          "and this source stores a project's tasks as its issue's sub-issues";
    } else if (category == StatusCategory::unknown) {
      *error.message +=
          "; unknown has no shipped default because this board keeps no open-ended status word: "
          "every word classified unknown is written to the one board Status option "
          "status_mapping.unknown names";
    }
  }
  return std::unexpected(std::move(error));
}

std::expected<std::optional<StatusOptionRef>, api::SourceError> resolve_status_option(
    std::string_view source_name, const nlohmann::json& fields, api::ItemKind kind,
    api::StatusCategory category, const StatusTarget& target) {
  const std::string* name = target.option_name();
  // An unmapped target is not an error here: the empty optional says there is no option to write.
  // Callers that need the reason get it from `no_default_status_reason`.
  if (name == nullptr) return std::nullopt;
  auto field = read_project_fields(fields, "Status");
  if (!field) return std::unexpected(std::move(field.error()));
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(missing_status_option(source_name, kind, category, *name, reason));
  };
  // A null field means that the board was read and has no Status field, which the user can fix, so
  // it is refused with advice. A failure to read the answer is passed on unchanged above.
  if (*field == nullptr) return refuse("this board has no Status field");
  auto type = required_string_field(**field, "__typename");
  if (!type) return std::unexpected(std::move(type.error()));
  // Other field types have no options to choose from, so the type is settled before the lookup;
  // otherwise the message would blame a missing option.
  if (*type != "ProjectV2SingleSelectField") {
    return refuse("this board's Status field is not a single-select field");
  }
  const nlohmann::json* option = find_board_option(field_options(**field), *name);
  if (option == nullptr) return refuse("this board does not have it");
  auto field_id = string_member(**field, "id");
  if (!field_id) return std::unexpected(std::move(field_id.error()));
  auto option_id = string_member(*option, "id");
  if (!option_id) return std::unexpected(std::move(option_id.error()));
  auto option_name = string_member(*option, "name");
  if (!option_name) return std::unexpected(std::move(option_name.error()));
  return StatusOptionRef{std::move(*field_id), std::move(*option_id), std::move(*option_name)};
}

api::SourceError no_status_field_error(std::string_view source_name) {
  return SourceError::refused(fmt::format("source {} board has no Status field", source_name));
}

api::SourceError draft_close_error(std::string_view source_name, api::StatusCategory category) {
  return SourceError::refused(
      fmt::format("status {} of source {} closes the item's issue, and GitHub draft items have no "
                  "open or closed state",
                  api::word(category), source_name));
}

// The pointer refers into this mapping and must not outlive it. `Priority::none` has no option and
// gives null, so callers that dereference the result must rule it out first.
const std::string* ResolvedPriorityMapping::option_for(api::Priority priority) const {
  switch (priority) {
    case api::Priority::urgent:
      return &urgent;
    case api::Priority::high:
      return &high;
    case api::Priority::medium:
      return &medium;
    case api::Priority::low:
      return &low;
    case api::Priority::none:
      break;
  }
  return nullptr;
}

std::expected<ResolvedPriorityMapping, api::SourceError> validate_priority_mapping(
    const PriorityMappingConfig& config, std::string_view source_name) {
  const auto name_or = [](const std::optional<PriorityOptionName>& name, std::string_view shipped) {
    return name ? name->str() : std::string(shipped);
  };
  // Unset names are filled in before the clash check, so a configured name is also compared with
  // the defaults. With high set to "medium" and medium unset, the pair high and medium fails, and
  // the error quotes "Medium".
  ResolvedPriorityMapping mapping{name_or(config.urgent, "Urgent"), name_or(config.high, "High"),
                                  name_or(config.medium, "Medium"), name_or(config.low, "Low")};
  using api::Priority;
  // These are all six pairs of the four priorities that have an option. Their order decides which
  // clash is reported when there are several, and leaving out `Priority::none` keeps the
  // dereferences below valid.
  constexpr std::array<std::pair<Priority, Priority>, 6> pairs{{
      {Priority::urgent, Priority::high},
      {Priority::urgent, Priority::medium},
      {Priority::high, Priority::medium},
      {Priority::urgent, Priority::low},
      {Priority::high, Priority::low},
      {Priority::medium, Priority::low},
  }};
  for (const auto& [first, second] : pairs) {
    const std::string& name = *mapping.option_for(second);
    if (!platform::equals_ignoring_ascii_case(*mapping.option_for(first), name)) continue;
    return std::unexpected(SourceError::config(fmt::format(
        "priority_mapping of source {} sends both {} and {} to the board option {}; "
        "one option cannot read back as two priorities",
        source_name, api::word(first), api::word(second), platform::quoted_form(name))));
  }
  return mapping;
}

std::expected<PriorityWrite, api::SourceError> resolve_priority_option(
    std::string_view source_name, const std::optional<ResolvedPriorityMapping>& mapping,
    const nlohmann::json& fields, const Resolved* held, api::Priority priority) {
  if (!mapping) {
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} holds no task priority: its configuration sets no priority_mapping; next: set "
        "priority_mapping on this source, then run `veltrax sources fields {} --apply` to set its "
        "board up",
        source_name, source_name)));
  }
  if (priority == api::Priority::none) {
    // With nothing to clear, the default `PriorityWrite` is returned before the field is looked
    // up, so a task without a priority is accepted even on a board that has no Priority field.
    if (!holds_priority_value(held)) return PriorityWrite{};
    auto field = read_project_fields(fields, "Priority");
    if (!field) return std::unexpected(std::move(field.error()));
    // The held value came from that field, so its absence means the board's answer contradicts
    // itself. That is reported as malformed, not as something for the user to configure.
    if (*field == nullptr) {
      return std::unexpected(
          SourceError::malformed("an item holding a Priority value was read without that field"));
    }
    auto field_id = string_member(**field, "id");
    if (!field_id) return std::unexpected(std::move(field_id.error()));
    // Clearing needs just the field's id, so neither the field's type nor its options are examined
    // and the option id stays empty.
    return PriorityWrite{PriorityWrite::Variant::clear, std::move(*field_id), {}};
  }
  // `Priority::none` has returned above, so `option_for` cannot give null here.
  const std::string& name = *mapping->option_for(priority);
  auto field = read_project_fields(fields, "Priority");
  if (!field) return std::unexpected(std::move(field.error()));
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(missing_priority_option(source_name, priority, name, reason));
  };
  if (*field == nullptr) return refuse("this board has no Priority field");
  auto type = required_string_field(**field, "__typename");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != "ProjectV2SingleSelectField") {
    return refuse("this board's Priority field is not a single-select field");
  }
  const nlohmann::json* options = field_options(**field);
  // Tested before the lookup because `find_board_option` returns null both for a missing list and
  // for a missing name. Without this, a malformed answer would be reported as an option the user
  // should add.
  if (options == nullptr || !options->is_array()) {
    return std::unexpected(SourceError::malformed("GitHub Priority field options is not an array"));
  }
  const nlohmann::json* option = find_board_option(options, name);
  if (option == nullptr) return refuse("this board does not have it");
  auto field_id = string_member(**field, "id");
  if (!field_id) return std::unexpected(std::move(field_id.error()));
  auto option_id = string_member(*option, "id");
  if (!option_id) return std::unexpected(std::move(option_id.error()));
  return PriorityWrite{PriorityWrite::Variant::set, std::move(*field_id), std::move(*option_id)};
}

}  // namespace veltrax::github
