// Metadata keys and the records the system keeps under its own `veltrax.`
// keys in an item's metadata, for sources whose backend has no native place
// for them.
//
// An item's metadata map itself (`Metadata`, work.hpp) is keyed by plain
// text and may hold reserved keys; only keys a caller writes or removes are
// `MetadataKey` values. Each record reader refuses a damaged record with a
// message text the calling source wraps in a SourceError of its choice.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

// One caller-owned metadata key, `<namespace>.<name>`: two or more non-empty
// segments separated by dots, the first not the reserved namespace.
class MetadataKey {
 public:
  static constexpr std::string_view RESERVED_NAMESPACE = "veltrax";
  // The system's own copies record, the one reserved key a MetadataKey holds.
  static constexpr std::string_view COPIES = "veltrax.copies";

  // The key, or a refusal text (no namespace, an empty segment, or the
  // reserved namespace). The command line, the write engine and every reader
  // build keys through this.
  static std::expected<MetadataKey, std::string> create(std::string_view text);
  // The copies key, built without the check.
  static MetadataKey copies() { return MetadataKey(std::string(COPIES)); }

  // Empty: only a slot for a reader to fill.
  MetadataKey() = default;

  const std::string& str() const { return text_; }

  friend bool operator==(const MetadataKey&, const MetadataKey&) = default;
  friend auto operator<=>(const MetadataKey&, const MetadataKey&) = default;

 private:
  explicit MetadataKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A key from JSON: a string checked by MetadataKey::create, except that
// exactly `veltrax.copies` is taken unchecked. The same rule applies to a
// key given as a member name of a map.
bool read_json(JsonReader& in, MetadataKey& out);
bool read_json_key(JsonReader& in, std::string&& name, MetadataKey& out);
void write_json(platform::JsonWriter& w, const MetadataKey& value);

// The check a metadata match runs on where it looks: the key and every path
// segment must be non-empty. The key need not be a MetadataKey.
std::expected<void, std::string> check_metadata_location(std::string_view key,
                                                         std::span<const std::string> path);

// Keys of the reserved records the contract reads and writes.
inline constexpr std::string_view CLASSIFICATION_METADATA_KEY = "veltrax.classification";
inline constexpr std::string_view ITEM_KIND_METADATA_KEY = "veltrax.item_kind";
inline constexpr std::string_view DELIVERS_METADATA_KEY = "veltrax.delivers";
inline constexpr std::string_view DELIVERED_BY_METADATA_KEY = "veltrax.delivered_by";
// Repository::METADATA_KEY (`veltrax.repositories`) and
// DependencyEdge::RECORDED_KEY (`veltrax.depends_on`) complete the set.

// `public` when `veltrax.classification` is absent, else its stored word.
std::expected<Classification, std::string> classification_from_metadata(const Metadata& metadata);

// Sets `veltrax.classification` to "private" for a private item; removes it
// for a public one, so an item written before the record existed reads as it
// did.
void classification_metadata_entry(bool is_private, Metadata& metadata);

// The origins stored under `veltrax.repositories`, in stored order; empty when
// absent.
std::expected<std::vector<Repository>, std::string> repositories_from_metadata(
    const Metadata& metadata);

// The kind stored under `veltrax.item_kind`; none when absent.
std::expected<std::optional<ItemKind>, std::string> item_kind_from_metadata(
    const Metadata& metadata);

// A task's delivery list read from a member or metadata key named
// `list_name`; `stored` is null when nothing is stored. Each element must be
// a task reference and the list must pass check_task_ref_list.
std::expected<std::vector<TaskRef>, std::string> read_task_ref_list(
    std::string_view list_name, const NativeId& task_id, const std::optional<SourceName>& source,
    const nlohmann::json* stored);

}  // namespace veltrax::api
