// Readers of the query and page-request records.
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::api {

namespace {

// The order matters: the `ProjectFilter` reader tests positions in this table, 0 for "any", 1 for
// "orphans" and 2 for "is".
constexpr std::array<std::string_view, 3> kProjectFilterWords = {"any", "orphans", "is"};

// The record as the protocol's `metadata` list holds it, before the location
// check.
struct MetadataMatchWire {
  // Plain fields that a record reader can fill one by one. `MetadataMatch` keeps its own private,
  // so that its location is checked as a whole by `make`.
  std::string key;
  std::vector<std::string> path;
  std::string value;
};

bool read_json(JsonReader& in, MetadataMatchWire& out) {
  return RecordReader(in, "Wire")
      .required("key", out.key)
      .defaulted("path", out.path)
      .required("value", out.value)
      .read();
}

}  // namespace

bool read_json(JsonReader& in, TextFields& out) {
  return read_word(in, kTextFieldsWords, out);
}

bool read_json(JsonReader& in, TextQuery& out) {
  // `fields` must be present although the struct has a default for it; the default serves only
  // queries built in code.
  return RecordReader(in, "TextQuery")
      .required("terms", out.terms)
      .required("fields", out.fields)
      .read();
}

bool read_json(JsonReader& in, LabelFilter& out) {
  return RecordReader(in, "LabelFilter")
      .required("any_of", out.any_of)
      .required("all_of", out.all_of)
      .required("none_of", out.none_of)
      .read();
}

bool read_json(JsonReader& in, ProjectFilter& out) {
  std::size_t index = 0;
  bool with_value = false;
  // `index` receives the position of the word, and `with_value` tells whether a value comes with
  // it and still has to be read.
  if (!read_variant_word(in, kProjectFilterWords, index, with_value)) return false;
  if (index == 2) {
    // A bare "is" names no project, so it is refused.
    if (!with_value) return in.fail("invalid type: unit variant, expected newtype variant");
    NativeId id;
    // The value has to be read before the word is closed, and `out` is assigned only once both
    // succeed.
    if (!read_json(in, id) || !in.end_word()) return false;
    out = ProjectFilter::is(std::move(id));
    return true;
  }
  if (with_value) {
    // The other two words carry no data, so the only value they may have is null. Peeking first
    // lets a wrong kind be reported as a type error.
    if (in.peek() != JsonKind::null) return in.invalid_type("unit");
    if (!in.read_null() || !in.end_word()) return false;
  }
  out = index == 0 ? ProjectFilter::any() : ProjectFilter::orphans();
  return true;
}

bool read_json(JsonReader& in, MetadataMatch& out) {
  MetadataMatchWire wire;
  if (!read_json(in, wire)) return false;
  // A refused location becomes a read error with the text from `make`, and `out` is left
  // untouched.
  auto made = MetadataMatch::make(std::move(wire.key), std::move(wire.path), std::move(wire.value));
  if (!made) return in.fail(made.error());
  out = std::move(*made);
  return true;
}

bool read_json(JsonReader& in, TaskQuery& out) {
  // Defaulted rather than optional: an older writer's array form ends before them.
  out.commented_since.reset();
  // Cleared first, so a reused `out` cannot carry an earlier origin into a query that names none.
  out.origin.reset();
  // The array form goes by position, so the order of this chain is part of the format: new members
  // belong at the end, and defaulted.
  return RecordReader(in, "TaskQuery")
      .optional("text", out.text)
      .required("labels", out.labels)
      .required("statuses", out.statuses)
      .required("project", out.project)
      .defaulted("priorities", out.priorities)
      .defaulted("commented_since", out.commented_since)
      .defaulted("metadata", out.metadata)
      .defaulted("origin", out.origin)
      .read();
}

bool read_json(JsonReader& in, ProjectQuery& out) {
  return RecordReader(in, "ProjectQuery")
      .optional("text", out.text)
      .required("labels", out.labels)
      .required("statuses", out.statuses)
      .read();
}

bool read_json(JsonReader& in, DocumentQuery& out) {
  return RecordReader(in, "DocumentQuery")
      .optional("text", out.text)
      .required("labels", out.labels)
      .required("project", out.project)
      .read();
}

bool read_json(JsonReader& in, Cursor& out) {
  // Mirrors the writer: the token is a plain string with no record around it.
  return read_json(in, out.text);
}

bool read_json(JsonReader& in, PageRequest& out) {
  return RecordReader(in, "PageRequest")
      .optional("cursor", out.cursor)
      .required("limit", out.limit,
                [](JsonReader& r, std::uint32_t& limit) {
                  // The limit is tested only after it was read. For 0 the comparison is false, so
                  // `fail` reports the error and its result ends the read.
                  return read_json(r, limit) && (limit >= 1 || r.fail(kZeroLimitText));
                })
      .read();
}

}  // namespace veltrax::api
