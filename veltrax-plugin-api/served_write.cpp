/*
 * Converts the parameters of whole-item writes, with or without assets, between JSON value trees
 * and records, and describes the item write as a JSON schema. Reading takes two stages: a
 * RawServedWrite accepts the members as they come, then read_served_write checks how they combine
 * and folds the two asset members into one optional AssetWrite. Writing goes straight from the
 * records to a value tree. The work is done by templates in the unnamed namespace, and the
 * functions after them expose those for particular item types.
 */
#include "veltrax-plugin-api/served_write.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_value.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::api {
namespace {

template <typename Item>
bool read_item_write(JsonReader& in, ItemWrite<Item>& out) {
  // Emptied first, so that edges left in a reused record cannot pass for edges of this write.
  out.depends_on.clear();
  return RecordReader(in, "ItemWrite")
      .optional("target", out.target)
      .required("item", out.item)
      .defaulted("depends_on", out.depends_on)
      .read();
}

// Left out is absent; null is refused by the value's own reader.
template <typename T>
bool read_present(JsonReader& in, std::optional<T>& out) {
  // Read into a local and moved over on success, so a refused value leaves `out` as it was. An
  // empty list still sets `out`, which keeps `"assets": []` apart from no `assets` at all.
  T value;
  if (!read_json(in, value)) return false;
  out = std::move(value);
  return true;
}

template <typename Item>
bool read_raw_served_write(JsonReader& in, RawServedWrite<Item>& out) {
  // Both are reset because an absent member has to end as none, and read_served_write decides by
  // exactly that.
  out.assets.reset();
  out.recorded_assets.reset();
  return RecordReader(in, "RawServedWrite")
      .required("write", out.write)
      .defaulted("assets", out.assets, read_present<std::vector<AssetPayload>>)
      .defaulted("recorded_assets", out.recorded_assets, read_present<AssetUploads>)
      .read();
}

template <typename Item>
std::expected<ServedWrite<Item>, std::string> read_served_write(nlohmann::json params) {
  auto raw = read_value<RawServedWrite<Item>>(std::move(params));
  if (!raw) return std::unexpected(std::move(raw.error().message));
  // Presence decides, not length: `"assets": []` goes on to the AssetWrite below with an empty
  // list. Without `assets`, a lone `recorded_assets` is refused, and a write with neither has no
  // AssetWrite.
  if (!raw->assets) {
    if (raw->recorded_assets) {
      return std::unexpected(
          std::string("a write carrying `recorded_assets` names its assets in `assets` "
                      "(docs/plugin-protocol.md §4.9a)"));
    }
    return ServedWrite<Item>{std::move(raw->write), std::nullopt};
  }
  return ServedWrite<Item>{std::move(raw->write),
                           AssetWrite{std::move(*raw->assets), std::move(raw->recorded_assets)}};
}

// All three members are written even when there is little to say: a create without edges gives a
// null `target` and an empty `depends_on` beside its `item`.
template <typename Item>
nlohmann::json item_write_value(const ItemWrite<Item>& write) {
  auto edges = nlohmann::json::array();
  for (const auto& edge : write.depends_on) edges.push_back(write_dependency_edge_value(edge));
  nlohmann::json value = nlohmann::json::object();
  // Both branches have to be JSON values for the conditional to compile; the default-constructed
  // one is null.
  value["target"] = write.target ? nlohmann::json(*write.target) : nlohmann::json();
  value["item"] = platform::to_value(write.item);
  value["depends_on"] = std::move(edges);
  return value;
}

template <typename Item>
nlohmann::json served_write_value(const ItemWrite<Item>& write,
                                  const std::optional<AssetWrite>& assets) {
  nlohmann::json value = nlohmann::json::object();
  value["write"] = item_write_value(write);
  // Without assets the member is left out, not written as null, because read_present hands a null
  // to a reader that refuses it. `recorded_assets` below is left out for the same reason. As it
  // lives inside AssetWrite, it cannot be written without `assets`, the pairing read_served_write
  // refuses.
  if (!assets) return value;
  auto payloads = nlohmann::json::array();
  for (const auto& payload : assets->assets) payloads.push_back(write_asset_payload_value(payload));
  value["assets"] = std::move(payloads);
  if (assets->recorded_assets) {
    value["recorded_assets"] = write_asset_uploads_value(*assets->recorded_assets);
  }
  return value;
}

}  // namespace

// One definition covers the three item types, with `item` as any of their schemas. The member
// names, their order and which may be missing mirror read_item_write, so the two have to change
// together; the empty array given as the default of `depends_on` matches the clear there.
platform::json_schema::TypeDef item_write_schema() {
  namespace js = platform::json_schema;
  return {
      "ItemWrite", [] {
        return js::record(
                   "One write of a whole item: the `write` of `write_task`, `write_document` and "
                   "`write_project`.")
            .optional("target", js::ref(native_id_schema()),
                      "The item to overwrite, by its own id; absent or null creates a new one.")
            .required("item",
                      js::any_of("The item as it is to stand: a task for `write_task`, "
                                 "a document for `write_document`, a project for "
                                 "`write_project`.",
                                 {js::ref(task_schema()), js::ref(document_schema()),
                                  js::ref(project_schema())}),
                      "The item as it is to stand. In a create its `id` is the engine's proposal "
                      "(for `task create` a slug of the title, for a copy drawn from the id at "
                      "its origin): the source may keep it or give the item an id of its own, and "
                      "answers the id it used, which the engine then takes.")
            .defaulted("depends_on", js::array(js::ref(dependency_edge_schema())),
                       "The item's dependency edges, as they are to stand. Only each edge's `to` "
                       "and `kind` count: its `from` is the written item, whatever it says.",
                       js::json::array());
      }};
}

// Plain overloads give the template a read_json for each item type, so a further type needs its
// own here.
bool read_json(JsonReader& in, ItemWrite<Task>& out) {
  return read_item_write(in, out);
}
bool read_json(JsonReader& in, ItemWrite<Project>& out) {
  return read_item_write(in, out);
}
bool read_json(JsonReader& in, ItemWrite<Document>& out) {
  return read_item_write(in, out);
}
// Tasks and documents have this form; a project is read and written as a bare ItemWrite, without
// assets.
bool read_json(JsonReader& in, RawServedWrite<Task>& out) {
  return read_raw_served_write(in, out);
}
bool read_json(JsonReader& in, RawServedWrite<Document>& out) {
  return read_raw_served_write(in, out);
}

std::expected<ServedWrite<Task>, std::string> read_served_task_write(nlohmann::json params) {
  return read_served_write<Task>(std::move(params));
}
std::expected<ServedWrite<Document>, std::string> read_served_document_write(
    nlohmann::json params) {
  return read_served_write<Document>(std::move(params));
}

nlohmann::json write_item_write_value(const ItemWrite<Task>& write) {
  return item_write_value(write);
}
nlohmann::json write_item_write_value(const ItemWrite<Project>& write) {
  return item_write_value(write);
}
nlohmann::json write_item_write_value(const ItemWrite<Document>& write) {
  return item_write_value(write);
}
nlohmann::json write_served_write_value(const ItemWrite<Task>& write,
                                        const std::optional<AssetWrite>& assets) {
  return served_write_value(write, assets);
}
nlohmann::json write_served_write_value(const ItemWrite<Document>& write,
                                        const std::optional<AssetWrite>& assets) {
  return served_write_value(write, assets);
}

}  // namespace veltrax::api
