/*
 * Writes and reads the cache's two records, with text or a parsed value going through the matching
 * `read_json` overload. Writers and readers name the members in the same order, which has to stay
 * so because the array form has only positions to go by. The `schema` number is read as it stands
 * and not compared with `kCacheSchema` here.
 */
#include "veltrax-plugin-api/cache_entry.hpp"

#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/checked_read.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax-plugin-api/write.hpp"

namespace veltrax::api {

void write_json(JsonWriter& w, const Entry& entry) {
  w.begin_object();
  write_count_member(w, "schema", entry.schema);
  w.member("remote", entry.remote);
  w.member("task", entry.task);
  write_comments_member(w, "comments", entry.comments);
  write_assets_member(w, "assets", entry.assets);
  write_edges_member(w, "edges", entry.edges);
  write_context_member(w, "context", entry.context);
  w.member("turn", entry.turn);
  w.end_object();
}

void write_json(JsonWriter& w, const BoardEntry& entry) {
  w.begin_object();
  write_count_member(w, "schema", entry.schema);
  w.member("remote", entry.remote);
  // A board's context is a plain JSON value rather than an optional one, so a different helper
  // writes it than in a task entry.
  write_value_member(w, "context", entry.context);
  w.end_object();
}

// `turn` is last and defaulted, which is what lets a shorter array still be read; a new member
// placed before it would shift the positions.
bool read_json(JsonReader& in, Entry& out) {
  return RecordReader(in, "Entry")
      .required("schema", out.schema)
      .required("remote", out.remote)
      .required("task", out.task)
      .optional("comments", out.comments)
      .optional("assets", out.assets)
      .optional("edges", out.edges)
      .optional("context", out.context)
      .defaulted("turn", out.turn)
      .read();
}

bool read_json(JsonReader& in, BoardEntry& out) {
  return RecordReader(in, "BoardEntry")
      .required("schema", out.schema)
      .required("remote", out.remote)
      .required("context", out.context)
      .read();
}

std::expected<Entry, std::string> read_cache_entry(std::string_view text) {
  return message_only(read_text<Entry>(text));
}

std::expected<Entry, std::string> read_entry_value(nlohmann::json value) {
  return message_only(read_value<Entry>(std::move(value)));
}

std::expected<BoardEntry, std::string> read_board_entry(std::string_view text) {
  return message_only(read_text<BoardEntry>(text));
}

}  // namespace veltrax::api
