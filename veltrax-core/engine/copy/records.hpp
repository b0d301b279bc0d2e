// The records that cross between the copy engine and the write engine: the
// input the public-write check command receives, and what keeping one
// delivered task in step with a deliverer came to, with the rule that
// derives a delivered task's status category from its deliverers.
//
// A repository's visibility travels as `api::RepositoryVisibility`, whose
// JSON reader and writer are the contract's own; a status category's word
// is `status_category_word` (helpers.hpp); a task's delivery references are
// qualified by `qualified_ids_of` (qualify.hpp).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// What one write is about to put somewhere, as the check command reads it.
struct PublicWriteInput {
  api::RepositoryVisibility destination = api::RepositoryVisibility::public_;
  // Prose and file contents.
  std::vector<std::string> text;
  // Paths the write names or writes.
  std::vector<std::string> paths;
  // Titles, labels, metadata and every other short field.
  std::vector<std::string> metadata;
  // The repositories (`host/owner/name`) whose private terms the check
  // derives. Absent reads as every private repository the check knows of;
  // an empty list derives no term at all.
  std::optional<std::vector<std::string>> scope;

  bool operator==(const PublicWriteInput&) const = default;
};

// The JSON object the check command receives: every member always, except
// `scope`, which is left out when absent. Its members are sorted by name,
// as in every parsed object.
nlohmann::json public_write_input_to_json(const PublicWriteInput& input);

// What the re-evaluation of one delivered task came to. Categories are the
// ones read from the task (`from`) and written to it (`to`).
struct DeliveryOutcome {
  struct Written {
    api::StatusCategory from = api::StatusCategory::unknown;
    api::StatusCategory to = api::StatusCategory::unknown;
    bool operator==(const Written&) const = default;
  };
  // The rule asked for what it already holds, or for nothing at all.
  struct Unchanged {
    api::StatusCategory from = api::StatusCategory::unknown;
    bool operator==(const Unchanged&) const = default;
  };
  // At a category a claim never moves it from.
  struct Left {
    api::StatusCategory from = api::StatusCategory::unknown;
    bool operator==(const Left&) const = default;
  };
  // It, or a deliverer it names, could not be read or written.
  struct Failed {
    // None when the task could not be read.
    std::optional<api::StatusCategory> from;
    Failure failure;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Written, Unchanged, Left, Failed> value;

  bool operator==(const DeliveryOutcome&) const = default;
};

// Keeping one delivered task in step with one deliverer.
struct Delivered {
  GlobalId ticket;
  // The deliverer whose write re-evaluated it (the one that just dropped it,
  // when it was re-evaluated for being dropped).
  GlobalId deliverer;
  DeliveryOutcome outcome;
  // Deliverers the ticket's source read as not found, taken off its
  // `delivered_by` on this write.
  std::vector<GlobalId> pruned;

  bool operator==(const Delivered&) const = default;
};

// `ticket`, `deliverer`, `outcome` with its variant's members inline, then
// `pruned` unless it is empty. A failed outcome carries the failure object
// itself, every member written; its `from` is left out when absent.
void write_json(platform::JsonWriter& w, const Delivered& delivered);

// The status category the deliverers' categories claim for a task they
// deliver; none when they claim nothing (every one at draft or backlog).
// No deliverer at all claims todo.
std::optional<api::StatusCategory> derive_delivered_category(
    const std::vector<api::StatusCategory>& deliverers);

// The published schemas of these records.
platform::json_schema::TypeDef public_write_input_schema();
platform::json_schema::TypeDef delivery_outcome_schema();
platform::json_schema::TypeDef delivered_schema();

}  // namespace veltrax::core
