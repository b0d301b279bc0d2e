#include "veltrax-plugin-api/cache_entry.hpp"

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
  w.end_object();
}

void write_json(JsonWriter& w, const BoardEntry& entry) {
  w.begin_object();
  write_count_member(w, "schema", entry.schema);
  w.member("remote", entry.remote);
  write_value_member(w, "context", entry.context);
  w.end_object();
}

}  // namespace veltrax::api
