/*
 * Writes the detail reports as JSON, one object per overload. Keys come out in the order of the
 * calls, so the response's members lead and the detail's own follow; moving a call changes the
 * output.
 */
#include "veltrax/render/detail_json.hpp"

#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/comment_json.hpp"

namespace veltrax::core {

namespace {

// The response's members, flattened into the detail being written.
template <class Item>
void write_response_members(platform::JsonWriter& w, const QueryResponse<Item>& response) {
  // Opens no object of its own: the caller must have begun one, and these keys land directly in
  // it.
  w.member("items", response.items);
  w.member("next", response.next);
  w.member("plan", response.plan);
  w.member("errors", response.errors);
}

// A member that is left out, key included, when the value is absent.
template <class T>
void optional_member(platform::JsonWriter& w, std::string_view name,
                     const std::optional<T>& value) {
  // Absent and empty differ: a present list with no elements is still written, as in "comments":
  // [], while nullopt leaves no key behind.
  if (value) w.member(name, *value);
}

}  // namespace

void write_json(platform::JsonWriter& w, const TaskDetail& detail) {
  w.begin_object();
  write_response_members(w, detail.response);
  optional_member(w, "comments", detail.comments);
  optional_member(w, "assets", detail.assets);
  optional_member(w, "cache", detail.cache);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TaskDetails& details) {
  w.begin_object();
  w.member("details", details.details);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const ProjectDetail& detail) {
  w.begin_object();
  write_response_members(w, detail.response);
  optional_member(w, "assets", detail.assets);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const DocumentDetail& detail) {
  w.begin_object();
  write_response_members(w, detail.response);
  optional_member(w, "assets", detail.assets);
  w.end_object();
}

}  // namespace veltrax::core
