// The records a page token carries: where each unfinished stream of a paged
// read resumes, and which stream takes the next turn. The token itself (its
// fingerprint, hex form and the checks against a resuming read) is the query
// engine's; these are the records and their compact JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/write.hpp"

namespace veltrax::api {

// Which rows a stream of one source carries.
enum class StreamKind : std::uint8_t { items, tasks, projects };

inline constexpr std::array<std::string_view, 3> kStreamKindWords = {"items", "tasks", "projects"};
std::string_view word(StreamKind kind);
// How messages name the stream kind: "a single-entity listing", "the task
// half of a search", "the project half of a search".
std::string_view description(StreamKind kind);

// Where one unfinished stream resumes.
struct StreamState {
  SourceName source;
  StreamKind stream = StreamKind::items;
  // The page holding the stream's next row; absent for the first page.
  std::optional<Cursor> cursor;
  // Rows of that page, among those the engine's own predicates keep, that
  // were already returned.
  std::uint32_t skip = 0;

  friend bool operator==(const StreamState&, const StreamState&) = default;
};

// The stream whose turn was next when the page filled.
struct Owed {
  SourceName source;
  StreamKind stream = StreamKind::items;

  friend bool operator==(const Owed&, const Owed&) = default;
};

// The document a page token holds.
struct Resumption {
  // The fingerprint of the read that wrote the token.
  std::string query;
  std::optional<Owed> owed;
  std::vector<StreamState> streams;

  friend bool operator==(const Resumption&, const Resumption&) = default;
};

void write_stream_member(JsonWriter& w, std::string_view name, StreamKind kind);
// `null` when absent.
void write_owed_member(JsonWriter& w, std::string_view name, const std::optional<Owed>& owed);
// `[]` when empty.
void write_streams_member(JsonWriter& w, std::string_view name,
                          const std::vector<StreamState>& streams);

// The compact forms: a state is `source`, `stream`, then `cursor` only when
// present and `skip` only when not 0; `Owed` is `source`, `stream`; a
// resumption is `query`, `owed` only when present, `streams`.
void write_json(JsonWriter& w, StreamKind kind);
void write_json(JsonWriter& w, const StreamState& state);
void write_json(JsonWriter& w, const Owed& owed);
void write_json(JsonWriter& w, const Resumption& resumption);

}  // namespace veltrax::api
