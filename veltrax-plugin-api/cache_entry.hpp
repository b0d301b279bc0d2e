// The two files a source's cache folder holds, as records: one task entry
// per cached task and the board entry. Both are written as compact JSON with
// every member present (an absent part as `null`), in the order declared.
// Where the files live and when they are trusted is the cache's own affair.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

// The format number every file of the cache is written with.
inline constexpr std::uint32_t kCacheSchema = 1;

// One cached task.
struct Entry {
  std::uint32_t schema = kCacheSchema;
  // The remote digest of the cache that wrote the entry.
  std::string remote;
  // The task as the source last gave it; its `version` is the version the
  // entry stands for.
  Task task;
  std::optional<std::vector<Comment>> comments;
  std::optional<std::vector<Asset>> assets;
  std::optional<std::vector<DependencyEdge>> edges;
  // What the source gave about this task beyond the contract types.
  std::optional<nlohmann::json> context;
  // The turn of the task's writers on this machine the task was read in
  // (`item_turn`); none when a writer held it then, or the source has no
  // writers to order. A writer builds on the entry only when no other
  // writer has taken a turn since.
  std::optional<std::string> turn;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// What the source gave about its board as a whole.
struct BoardEntry {
  std::uint32_t schema = kCacheSchema;
  std::string remote;
  // Any value, `null` included.
  nlohmann::json context;

  friend bool operator==(const BoardEntry&, const BoardEntry&) = default;
};

// Every member written, an absent part as `null`; `to_compact` gives the
// file's text.
void write_json(platform::JsonWriter& w, const Entry& entry);
void write_json(platform::JsonWriter& w, const BoardEntry& entry);

// The object or the array form. `schema`, `remote` and `task` are required;
// a list, context or turn that is absent or `null` reads as none (an array
// may leave the turn off its end, as files written before it was kept do). A board entry's
// `context` is required, `null` being a value like any other. Whether a file
// read belongs to a cache is the cache's own check.
bool read_json(JsonReader& in, Entry& out);
bool read_json(JsonReader& in, BoardEntry& out);

// A task entry from a file's text, or from a value already parsed; the board
// entry from its file's text. The failure is the reader's text.
std::expected<Entry, std::string> read_cache_entry(std::string_view text);
std::expected<Entry, std::string> read_entry_value(nlohmann::json value);
std::expected<BoardEntry, std::string> read_board_entry(std::string_view text);

}  // namespace veltrax::api
