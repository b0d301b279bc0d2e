/*
 * Reads and writes a comment paired with its task as JSON. The kind of the next value picks the
 * reader: an object is read member by member in whatever order they come, an array strictly by
 * position. Both go through the same two member helpers, and the first failing step ends the read,
 * so `out` may be partly filled when false comes back.
 */
#include "veltrax-plugin-api/held_comment.hpp"

#include <fmt/format.h>
#include "veltrax-plugin-api/comment_json.hpp"

namespace veltrax::api {

namespace {

constexpr std::string_view kArrayExpected = "struct HeldComment with 2 elements";

// The path entry is popped only on success, so after a failure the path still ends in `task`. The
// array form gets that name too, not a position.
bool read_task(JsonReader& in, std::string& task) {
  in.push_path(std::string("task"));
  if (!read_json(in, task)) return false;
  in.pop_path();
  return true;
}

bool read_comment_member(JsonReader& in, Comment& comment) {
  in.push_path(std::string("comment"));
  if (!read_json(in, comment)) return false;
  in.pop_path();
  return true;
}

bool read_object(JsonReader& in, HeldComment& out) {
  if (!in.begin_object()) return false;
  bool has_task = false;
  bool has_comment = false;
  std::string name;
  while (true) {
    bool more = false;
    if (!in.next_member(name, more)) return false;
    if (!more) break;
    if (name == "task") {
      // Checked before the value is read, so a second `task` never overwrites the first.
      if (has_task) return in.fail("duplicate field `task`");
      if (!read_task(in, out.task)) return false;
      has_task = true;
    } else if (name == "comment") {
      if (has_comment) return in.fail("duplicate field `comment`");
      if (!read_comment_member(in, out.comment)) return false;
      has_comment = true;
    } else {
      return in.fail(fmt::format("unknown field `{}`, expected `task` or `comment`", name));
    }
  }
  // With both members absent, as in `{}`, `task` is the one reported.
  if (!has_task) return in.fail("missing field `task`");
  if (!has_comment) return in.fail("missing field `comment`");
  return in.end_object();
}

bool read_array(JsonReader& in, HeldComment& out) {
  if (!in.begin_array()) return false;
  bool more = false;
  if (!in.next_element(more)) return false;
  // The number is how many elements were found: `[]` reports 0 here, and an array holding just the
  // task reports 1 below.
  if (!more) return in.invalid_length(0, kArrayExpected);
  if (!read_task(in, out.task)) return false;
  if (!in.next_element(more)) return false;
  if (!more) return in.invalid_length(1, kArrayExpected);
  if (!read_comment_member(in, out.comment)) return false;
  return in.end_array();
}

}  // namespace

bool read_json(JsonReader& in, HeldComment& out) {
  switch (in.peek()) {
    case JsonKind::object:
      return read_object(in, out);
    case JsonKind::array:
      return read_array(in, out);
    default:
      return in.invalid_type("struct HeldComment");
  }
}

void write_json(platform::JsonWriter& w, const HeldComment& held) {
  w.begin_object();
  w.member("task", held.task);
  w.member("comment", held.comment);
  w.end_object();
}

}  // namespace veltrax::api
