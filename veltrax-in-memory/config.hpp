// The `config` block of an in-memory source: what it starts out holding and
// what it declares it can do, read from a parsed JSON value, published as a
// JSON Schema, and checked for coherence before a source is built from it.
//
// Reading refuses with the generic reader texts ("invalid type: ...",
// "unknown field ...") and never with a position, since the block reaches the
// factory as a value. The check after reading reports every fault at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/held_comment.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::in_memory {

// The declared block: the seventeen members of `Capabilities` (same names,
// same order), then the write side and the four lists that script refusals.
struct CapabilityConfig {
  api::Support projects = api::Support::native;
  api::Support documents = api::Support::unsupported;
  api::Support comments = api::Support::unsupported;
  api::Support assets = api::Support::unsupported;
  api::Support priority = api::Support::native;
  api::Support filter_by_priority = api::Support::native;
  api::Support filter_by_comment_activity = api::Support::native;
  api::Support filter_by_metadata = api::Support::native;
  api::Support filter_by_origin = api::Support::native;
  api::Support orphan_tasks = api::Support::native;
  api::Support filter_by_label = api::Support::native;
  api::Support filter_by_status = api::Support::native;
  api::Support search_title = api::Support::native;
  api::Support search_content = api::Support::native;
  api::DependencySupport task_dependencies = api::DependencySupport::both_directions;
  api::DependencySupport project_dependencies = api::DependencySupport::both_directions;
  // Never 0: every way of reading it refuses a zero.
  std::uint32_t max_page_size = 100;
  api::WriteSupport writes = api::WriteSupport::supported;
  std::vector<std::string> unwritable_metadata_keys;
  std::vector<std::string> uncreatable_titles;
  std::vector<std::string> half_written_titles;
  std::vector<api::NativeId> undeletable_ids;

  // The first seventeen members, as the contract's record.
  api::Capabilities capabilities() const;

  friend bool operator==(const CapabilityConfig&, const CapabilityConfig&) = default;
};

struct InMemoryConfig {
  CapabilityConfig capabilities;
  std::vector<api::Task> tasks;
  std::vector<api::Project> projects;
  std::vector<api::Document> documents;
  std::vector<api::HeldComment> comments;
  std::vector<api::Label> labels;
  // A bare endpoint written here names a task of this source.
  std::vector<api::DependencyEdge> task_dependencies;
  // A bare endpoint written here names a project of this source.
  std::vector<api::DependencyEdge> project_dependencies;

  // Nothing when the configuration is coherent; otherwise every fault found,
  // joined with "; ".
  static std::optional<std::string> validate(const InMemoryConfig& config);

  friend bool operator==(const InMemoryConfig&, const InMemoryConfig&) = default;
};

// Object or array form; members of other names are refused.
bool read_json(api::JsonReader& in, CapabilityConfig& out);
bool read_json(api::JsonReader& in, InMemoryConfig& out);

// `max_page_size`: an integer from 1 to 4294967295.
bool non_zero_page_size(api::JsonReader& in, std::uint32_t& out);

// An edge list whose bare endpoints take `level` as their item kind. Every
// element is read into shape first; only then are endpoints converted, so a
// shape fault anywhere is reported before a conversion fault.
bool read_edge_list(api::JsonReader& in, std::vector<api::DependencyEdge>& out,
                    api::ItemKind level);

// The whole block from a parsed value, or the refusal text.
std::expected<InMemoryConfig, std::string> read_in_memory_config(nlohmann::json value);

// A refusal of `config` as the source reports it: the reader's text, led by
// the item and the field when the fault lies inside one seeded item ("task
// T-1, field created_at: input is out of range"), since one bad value takes
// the whole source down and its owner must find it among thousands.
std::string describe_config_refusal(const nlohmann::json& config, const api::ReadError& error);

// The JSON Schema (draft 2020-12) of the block, built afresh on each call.
nlohmann::json in_memory_config_schema();

}  // namespace veltrax::in_memory
