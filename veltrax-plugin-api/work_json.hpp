// The JSON forms of the work items: readers of the object and array forms
// (from JSON text or a value tree, see json_read.hpp) and writers (compact,
// indented, or into a value tree, see platform/json_write.hpp).
//
// Writers write every member in declaration order, absent optional members
// as null, except that a task leaves out `delivers` and `delivered_by` while
// empty and `version` while absent, and every item leaves out
// `classification` while `public`, so a reader older than those members
// reads what it always read.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

bool read_json(JsonReader& in, StatusCategory& out);
bool read_json(JsonReader& in, Priority& out);
bool read_json(JsonReader& in, Classification& out);
bool read_json(JsonReader& in, DependencyKind& out);
bool read_json(JsonReader& in, Direction& out);
bool read_json(JsonReader& in, RepositoryVisibility& out);
bool read_json(JsonReader& in, Location& out);
bool read_json(JsonReader& in, Label& out);
bool read_json(JsonReader& in, Status& out);
bool read_json(JsonReader& in, Task& out);
bool read_json(JsonReader& in, Project& out);
bool read_json(JsonReader& in, Document& out);
bool read_json(JsonReader& in, DependencyEdge& out);

void write_json(platform::JsonWriter& w, StatusCategory value);
void write_json(platform::JsonWriter& w, Priority value);
void write_json(platform::JsonWriter& w, Classification value);
void write_json(platform::JsonWriter& w, DependencyKind value);
void write_json(platform::JsonWriter& w, Direction value);
void write_json(platform::JsonWriter& w, RepositoryVisibility value);
void write_json(platform::JsonWriter& w, const Location& value);
void write_json(platform::JsonWriter& w, const Label& value);
void write_json(platform::JsonWriter& w, const Status& value);
void write_json(platform::JsonWriter& w, const Task& value);
void write_json(platform::JsonWriter& w, const Project& value);
void write_json(platform::JsonWriter& w, const Document& value);
void write_json(platform::JsonWriter& w, const DependencyEdge& value);

// The items from a parsed JSON value (object or array form), or the refusal
// text.
std::expected<Task, std::string> read_task(nlohmann::json value);
std::expected<Project, std::string> read_project(nlohmann::json value);
std::expected<Document, std::string> read_document(nlohmann::json value);
std::expected<DependencyEdge, std::string> read_dependency_edge_value(nlohmann::json value);

// The items' object forms as value trees (members print in name order).
nlohmann::json write_task(const Task& value);
nlohmann::json write_project(const Project& value);
nlohmann::json write_document(const Document& value);
nlohmann::json write_dependency_edge_value(const DependencyEdge& value);

// The eight status-category words, `draft` first: what the plug-in host
// answers in its handshake.
std::vector<std::string> all_status_words();
// Whether the engine's handshake listed `queued` among its statuses.
bool statuses_include_queued(const std::optional<std::vector<std::string>>& statuses);

}  // namespace veltrax::api
