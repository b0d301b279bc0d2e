/*
 * Reads identifier values out of JSON and writes them back. The string-shaped types share one
 * template that reads a text and hands it to the type's own parser, while an endpoint is first
 * sorted by the kind of the next JSON value. A failed check is reported through
 * `JsonReader::fail`, whose result the reader returns.
 */
#include "veltrax-plugin-api/id_json.hpp"
#include "platform/json_value.hpp"

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::api {
namespace {

// A string checked by `parse`, whose refusal text is the reader's.
template <class T, class Parse>
bool read_checked_text(JsonReader& in, T& out, Parse parse) {
  std::string text;
  if (!read_json(in, text)) return false;
  auto parsed = parse(text);
  if (!parsed) return in.fail(parsed.error());
  // Assigned only after the check has passed, so a refused text leaves the caller's value as it
  // was.
  out = std::move(*parsed);
  return true;
}

// The object shape of an endpoint: `id` a string and `kind` an item-kind
// word, each once; other members are ignored. Any miss is only "no match".
bool read_endpoint_object(JsonReader& in, DependencyEndpoint& out) {
  if (!in.begin_object()) return false;
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> kind;
  bool repeated = false;
  std::string name;
  while (true) {
    bool more = false;
    if (!in.next_member(name, more)) return false;
    if (!more) break;
    auto* slot = name == "id" ? &id : name == "kind" ? &kind : nullptr;
    if (slot == nullptr) {
      if (!in.skip()) return false;
      continue;
    }
    // A repeat is only noted here, and the loop reads on, so that malformed JSON later in the
    // object is reported ahead of the shape refusal.
    repeated = repeated || slot->has_value();
    nlohmann::json value;
    if (!in.read_any(value)) return false;
    *slot = std::move(value);
  }
  if (!in.end_object()) return false;
  if (repeated || !id || !kind || !id->is_string()) return in.fail(kEndpointNoMatch);
  // The word's own refusal text is dropped: an unknown kind gives the same "no match" as a missing
  // one.
  auto item_kind = read_value<ItemKind>(std::move(*kind));
  if (!item_kind) return in.fail(kEndpointNoMatch);
  // Here a colon does qualify: `{"id": "work:7", "kind": "task"}` names source `work`, whereas the
  // bare string `"work:7"` stays one local id. A refusal from this parser keeps its own text.
  auto endpoint = parse_dependency_endpoint(id->get_ref<const std::string&>(), *item_kind);
  if (!endpoint) return in.fail(endpoint.error());
  out = std::move(*endpoint);
  return true;
}

}  // namespace

bool read_json(JsonReader& in, SourceName& out) {
  return read_checked_text(in, out,
                           [](std::string_view text) -> std::expected<SourceName, std::string> {
                             auto name = SourceName::create(text);
                             // `create` refuses with a SourceError, but the template passes on
                             // plain text, so the error is flattened here.
                             if (!name) return std::unexpected(name.error().display());
                             return std::move(*name);
                           });
}

bool read_json(JsonReader& in, TaskRef& out) {
  return read_checked_text(in, out, parse_task_ref);
}

bool read_json(JsonReader& in, Repository& out) {
  return read_checked_text(in, out, parse_repository_origin);
}

bool read_json(JsonReader& in, ItemKind& out) {
  return read_word(in, kItemKindWords, out);
}

bool read_json(JsonReader& in, DependencyEndpoint& out) {
  switch (in.peek()) {
    case JsonKind::string: {
      // A bare string is a local task id as it is: a colon does not qualify it.
      std::string id;
      if (!in.read_string(id)) return false;
      // `local` takes any text unchecked, so the empty id has to be refused before the call.
      if (id.empty()) return in.fail("a dependency endpoint id cannot be empty");
      out = DependencyEndpoint::local(std::move(id), ItemKind::task);
      return true;
    }
    case JsonKind::object:
      return read_endpoint_object(in, out);
    default: {
      // The whole value is taken before its shape is judged, so malformed
      // text is refused as such.
      nlohmann::json value;
      return in.read_any(value) && in.fail(kEndpointNoMatch);
    }
  }
}

bool read_repository_list(JsonReader& in, std::vector<Repository>& out) {
  if (!read_json(in, out)) return false;
  // The list is moved into the check, so after a refusal `out` no longer holds what was read.
  auto checked = check_repository_list(std::move(out));
  if (!checked) return in.fail(checked.error());
  out = std::move(*checked);
  return true;
}

void write_json(platform::JsonWriter& w, const SourceName& value) {
  w.string(value.str());
}
void write_json(platform::JsonWriter& w, const TaskRef& value) {
  w.string(value.str());
}
void write_json(platform::JsonWriter& w, const Repository& value) {
  w.string(value.str());
}
void write_json(platform::JsonWriter& w, ItemKind value) {
  w.string(word(value));
}

// Whether the endpoint is qualified is not written; the object reader works it out again from a
// colon in `id`.
void write_json(platform::JsonWriter& w, const DependencyEndpoint& value) {
  w.begin_object();
  w.member("id", value.id());
  w.member("kind", value.kind());
  w.end_object();
}

std::expected<DependencyEndpoint, std::string> read_dependency_endpoint(nlohmann::json value) {
  auto endpoint = read_value<DependencyEndpoint>(std::move(value));
  if (!endpoint) return std::unexpected(std::move(endpoint.error().message));
  return std::move(*endpoint);
}

nlohmann::json write_dependency_endpoint_value(const DependencyEndpoint& value) {
  return platform::to_value(value);
}

}  // namespace veltrax::api
