// The JSON forms of the identifier types: readers (from JSON text or a value
// tree, see json_read.hpp) and writers (see platform/json_write.hpp).
//
// SourceName, TaskRef and Repository are JSON strings read through the same
// check as from text, failing with that check's text. A DependencyEndpoint
// is read from a bare string (a local task id, taken as it is) or an object
// with `id` and `kind` (where a colon makes the id qualified), and is always
// written as the object.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::api {

bool read_json(JsonReader& in, SourceName& out);
bool read_json(JsonReader& in, TaskRef& out);
bool read_json(JsonReader& in, Repository& out);
bool read_json(JsonReader& in, ItemKind& out);
bool read_json(JsonReader& in, DependencyEndpoint& out);

void write_json(platform::JsonWriter& w, const SourceName& value);
void write_json(platform::JsonWriter& w, const TaskRef& value);
void write_json(platform::JsonWriter& w, const Repository& value);
void write_json(platform::JsonWriter& w, ItemKind value);
void write_json(platform::JsonWriter& w, const DependencyEndpoint& value);

// A repository list: each origin checked, then the list by
// check_repository_list.
bool read_repository_list(JsonReader& in, std::vector<Repository>& out);

// The refusal of any endpoint value that is neither a string nor an object
// with a string `id` and an item-kind word `kind`.
inline constexpr std::string_view kEndpointNoMatch =
    "data did not match any variant of untagged enum Wire";

// One endpoint from a parsed JSON value, or its failure text.
std::expected<DependencyEndpoint, std::string> read_dependency_endpoint(nlohmann::json value);
// The endpoint as an object of `id` and `kind`.
nlohmann::json write_dependency_endpoint_value(const DependencyEndpoint& value);

}  // namespace veltrax::api
