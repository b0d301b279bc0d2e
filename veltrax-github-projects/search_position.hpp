// The page cursor of the search-backed task walk: a `SearchPosition`, whose
// compact JSON text is the cursor itself. It says which search page the walk
// stands on, how many of its rows were taken, and which of the source's own
// items of the run were listed and delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::github {

// Rows of one search page; an offset never reaches it.
inline constexpr std::uint64_t kSearchPageSize = 20;
inline constexpr std::uint32_t kSearchPositionVersion = 4;

// The search page the walk stands on; tagged by `state` in JSON.
struct SearchConnection {
  enum class State { initial, continuing, exhausted };
  State state = State::initial;
  std::string after;  // GitHub's end cursor of the previous page; `continuing` only

  static SearchConnection initial() { return {State::initial, {}}; }
  static SearchConnection continuing(std::string after) {
    return {State::continuing, std::move(after)};
  }
  static SearchConnection exhausted() { return {State::exhausted, {}}; }

  friend bool operator==(const SearchConnection&, const SearchConnection&) = default;
};

struct SearchPosition {
  std::uint32_t version = kSearchPositionVersion;
  SearchConnection connection;
  std::uint64_t offset = 0;       // rows of the current page already taken
  std::vector<std::string> seen;  // own items already delivered, in delivery order
  std::vector<std::string> own;   // own items of the run, in the order first collected

  friend bool operator==(const SearchPosition&, const SearchPosition&) = default;
};

// Where a walk without a cursor starts.
SearchPosition fresh_search_position();

// Compact, members in declaration order, `offset`, `seen` and `own` only when
// they differ from their defaults.
std::string write_search_position(const SearchPosition& position);

// The whole text as one position (white space may follow it); the refusal
// text is the reader's own and stays inside the source.
std::expected<SearchPosition, std::string> read_search_position(std::string_view text);

// Whether a position read back may be resumed: version 4; `initial` with an
// offset of 1 to 19; `continuing` with an offset below 20 and an end cursor;
// `exhausted` with offset 0.
bool is_acceptable_search_position(const SearchPosition& position);

// The position a cursor stands for (the fresh one without a cursor), or
// `config` "page cursor is invalid" for any text that does not read or
// breaks the invariants; nothing of the text is echoed.
std::expected<SearchPosition, api::SourceError> decode_search_cursor(
    std::optional<std::string_view> cursor);

bool read_json(api::JsonReader& in, SearchConnection& out);
bool read_json(api::JsonReader& in, SearchPosition& out);
void write_json(platform::JsonWriter& w, const SearchConnection& connection);
void write_json(platform::JsonWriter& w, const SearchPosition& position);

}  // namespace veltrax::github
