// JSON writers of the query and page-request records.
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::api {

void write_json(platform::JsonWriter& w, TextFields value) {
  // Uses the same word table that the reader looks words up in, so the two cannot drift apart.
  w.string(word(value));
}

void write_json(platform::JsonWriter& w, const TextQuery& value) {
  w.begin_object();
  w.member("terms", value.terms);
  w.member("fields", value.fields);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const LabelFilter& value) {
  // All three lists are written even when empty, because the reader requires each of them.
  w.begin_object();
  w.member("any_of", value.any_of);
  w.member("all_of", value.all_of);
  w.member("none_of", value.none_of);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const ProjectFilter& value) {
  // Two alternatives are bare words and the third is an object with one member: "any", "orphans"
  // or {"is": id}. The reader tells them apart by the word and by whether a value comes with it.
  if (std::holds_alternative<ProjectFilter::Any>(value.value)) return w.string("any");
  if (std::holds_alternative<ProjectFilter::Orphans>(value.value)) return w.string("orphans");
  w.begin_object();
  w.member("is", std::get<ProjectFilter::Is>(value.value).id);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const MetadataMatch& value) {
  w.begin_object();
  w.member("key", value.key());
  // Leaving this out is allowed only because the reader takes `path` as defaulted; `key` and
  // `value` are required there and so are always written.
  if (!value.path().empty()) w.member("path", value.path());
  w.member("value", value.value());
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TaskQuery& value) {
  w.begin_object();
  w.member("text", value.text);
  w.member("labels", value.labels);
  w.member("statuses", value.statuses);
  w.member("project", value.project);
  // Members that may be left out must stay defaulted in the reader. The order here follows the
  // reader's chain, so a change to one side belongs in the other too.
  if (!value.priorities.empty()) w.member("priorities", value.priorities);
  if (value.commented_since) {
    // The instant travels as RFC 3339 text, so it is formatted here before it is written.
    w.member("commented_since", platform::format_rfc3339(*value.commented_since));
  }
  if (!value.metadata.empty()) w.member("metadata", value.metadata);
  if (value.origin) w.member("origin", *value.origin);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const ProjectQuery& value) {
  w.begin_object();
  w.member("text", value.text);
  w.member("labels", value.labels);
  w.member("statuses", value.statuses);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const DocumentQuery& value) {
  w.begin_object();
  w.member("text", value.text);
  w.member("labels", value.labels);
  w.member("project", value.project);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Cursor& value) {
  // A cursor is the bare string, not an object with a `text` member.
  w.string(value.text);
}

void write_json(platform::JsonWriter& w, const PageRequest& value) {
  w.begin_object();
  w.member("cursor", value.cursor);
  // Written as it stands. The minimum of 1 is enforced by the reader, so a request holding 0 can
  // be written but not read back.
  w.member("limit", value.limit);
  w.end_object();
}

// The query header only forward-declares `nlohmann::json`, so these functions are defined here,
// where the full type is included.
nlohmann::json write_text_fields_word(TextFields value) {
  return platform::to_value(value);
}
nlohmann::json write_text_query_value(const TextQuery& value) {
  return platform::to_value(value);
}
nlohmann::json write_label_filter_value(const LabelFilter& value) {
  return platform::to_value(value);
}
nlohmann::json write_project_filter_value(const ProjectFilter& value) {
  return platform::to_value(value);
}
nlohmann::json write_metadata_match_value(const MetadataMatch& value) {
  return platform::to_value(value);
}
nlohmann::json write_task_query_value(const TaskQuery& value) {
  return platform::to_value(value);
}
nlohmann::json write_project_query_value(const ProjectQuery& value) {
  return platform::to_value(value);
}
nlohmann::json write_document_query_value(const DocumentQuery& value) {
  return platform::to_value(value);
}
nlohmann::json write_page_request_value(const PageRequest& value) {
  return platform::to_value(value);
}
nlohmann::json write_digest_text_value(std::string_view digest) {
  // The form of the digest is not checked here; the caller must pass text that already has it.
  return platform::to_value(digest);
}

}  // namespace veltrax::api
