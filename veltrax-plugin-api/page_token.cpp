/*
 * Writes the records of a page token as compact JSON, from a stream kind up to the whole
 * resumption. Leaving out empty members is decided in the record writers; the member helpers write
 * whatever they are given.
 */
#include "veltrax-plugin-api/page_token.hpp"

namespace veltrax::api {

// The enumerator's value is the index, so the table must keep the enum's order: `projects` is 2
// and gives the third word.
std::string_view word(StreamKind kind) {
  return kStreamKindWords[static_cast<std::size_t>(kind)];
}

std::string_view description(StreamKind kind) {
  switch (kind) {
    case StreamKind::items:
      break;
    case StreamKind::tasks:
      return "the task half of a search";
    case StreamKind::projects:
      return "the project half of a search";
  }
  // Reached by `items`, and by a kind added to the enum without a case of its own.
  return "a single-entity listing";
}

void write_json(JsonWriter& w, StreamKind kind) {
  w.string(word(kind));
}

void write_stream_member(JsonWriter& w, std::string_view name, StreamKind kind) {
  w.member(name, kind);
}

void write_json(JsonWriter& w, const Owed& owed) {
  w.begin_object();
  write_source_member(w, "source", owed.source);
  write_stream_member(w, "stream", owed.stream);
  w.end_object();
}

void write_owed_member(JsonWriter& w, std::string_view name, const std::optional<Owed>& owed) {
  w.member(name, owed);
}

void write_json(JsonWriter& w, const StreamState& state) {
  w.begin_object();
  write_source_member(w, "source", state.source);
  write_stream_member(w, "stream", state.stream);
  if (state.cursor) write_cursor_member(w, "cursor", state.cursor);
  if (state.skip != 0) write_count_member(w, "skip", state.skip);
  w.end_object();
}

void write_streams_member(JsonWriter& w, std::string_view name,
                          const std::vector<StreamState>& streams) {
  w.member(name, streams);
}

void write_json(JsonWriter& w, const Resumption& resumption) {
  w.begin_object();
  w.member("query", resumption.query);
  // Without this test the helper would write `"owed": null` instead of leaving the member out.
  if (resumption.owed) write_owed_member(w, "owed", resumption.owed);
  write_streams_member(w, "streams", resumption.streams);
  w.end_object();
}

}  // namespace veltrax::api
