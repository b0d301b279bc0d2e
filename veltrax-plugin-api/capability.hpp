// What a source declares it can do, and how visible the store behind it is.
//
// `Capabilities` is read once per source for a run and every call of that run
// is planned by it. Predicate flags (`Support`) may be `unsupported`: the
// engine then narrows the wider answer with the matchers of query.hpp.
// Holding flags say what a source holds at all; nothing compensates for them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

// Whether a source applies one predicate itself.
enum class Support { native, unsupported };

// How far a source can walk its own dependency edges. There is no word for
// no support: every source reports at least an item's forward edges.
enum class DependencySupport { both_directions, forward_only };

// Whether a source can be written through at all.
enum class WriteSupport { supported, unsupported };

// The visibility a source reads for the backend store it writes to.
enum class StoreVisibility { public_, private_, unknown };

inline constexpr std::array<std::string_view, 2> kSupportWords = {"native", "unsupported"};
inline constexpr std::array<std::string_view, 2> kDependencySupportWords = {"both-directions",
                                                                            "forward-only"};
inline constexpr std::array<std::string_view, 2> kWriteSupportWords = {"supported", "unsupported"};
inline constexpr std::array<std::string_view, 3> kStoreVisibilityWords = {"public", "private",
                                                                          "unknown"};

std::string_view word(Support value);
std::string_view word(DependencySupport value);
std::string_view word(WriteSupport value);
// Also the text the write boundary's refusals show.
std::string_view word(StoreVisibility value);

// One source's declared abilities, members in declaration order. The eight
// members defaulted to `unsupported` are those an older plug-in says nothing
// about; it is then narrowed by the engine rather than trusted.
struct Capabilities {
  Support projects = Support::unsupported;
  Support documents = Support::unsupported;
  Support comments = Support::unsupported;
  Support assets = Support::unsupported;
  Support priority = Support::unsupported;
  Support filter_by_priority = Support::unsupported;
  Support filter_by_comment_activity = Support::unsupported;
  Support filter_by_metadata = Support::unsupported;
  Support filter_by_origin = Support::unsupported;
  Support orphan_tasks = Support::unsupported;
  Support filter_by_label = Support::unsupported;
  Support filter_by_status = Support::unsupported;
  Support search_title = Support::unsupported;
  Support search_content = Support::unsupported;
  DependencySupport task_dependencies = DependencySupport::forward_only;
  DependencySupport project_dependencies = DependencySupport::forward_only;
  // At least 1 by contract; each source refuses 0 where it reads its own
  // configuration, so readers of this record take 0 without complaint.
  std::uint32_t max_page_size = 1;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// JSON: each word as a string; `Capabilities` as an object holding all
// seventeen members. The readers take the eight defaulted members as
// `unsupported` when absent and refuse a value that leaves out another.
void write_json(platform::JsonWriter& w, Support value);
void write_json(platform::JsonWriter& w, DependencySupport value);
void write_json(platform::JsonWriter& w, WriteSupport value);
void write_json(platform::JsonWriter& w, StoreVisibility value);
void write_json(platform::JsonWriter& w, const Capabilities& value);

bool read_json(JsonReader& in, Support& out);
bool read_json(JsonReader& in, DependencySupport& out);
bool read_json(JsonReader& in, WriteSupport& out);
bool read_json(JsonReader& in, StoreVisibility& out);
bool read_json(JsonReader& in, Capabilities& out);

platform::json_schema::TypeDef support_schema();
platform::json_schema::TypeDef dependency_support_schema();
platform::json_schema::TypeDef write_support_schema();
platform::json_schema::TypeDef capabilities_schema();

}  // namespace veltrax::api
