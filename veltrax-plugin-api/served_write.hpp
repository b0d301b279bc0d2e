// The records the plug-in protocol carries for its item writes.
//
// `write_task` and `write_document` send a `RawServedWrite`: the item's
// `ItemWrite` and, for a write that carries image assets, the payloads and the
// uploads already recorded for them. The host reads the record and learns
// from which members are present whether to call the source's plain write or
// its asset-carrying one; `write_project` carries its `ItemWrite` inside its
// own parameter record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

// The parameters of `write_task` (Item = Task) and `write_document`
// (Item = Document), as read: `recorded_assets` without `assets` is still
// possible here and is refused by `read_served_write`.
template <typename Item>
struct RawServedWrite {
  ItemWrite<Item> write;
  // Present, even empty, for an asset-carrying write.
  std::optional<std::vector<AssetPayload>> assets;
  std::optional<AssetUploads> recorded_assets;

  friend bool operator==(const RawServedWrite&, const RawServedWrite&) = default;
};

// What a hosted source is asked to do: the plain write when `assets` is
// absent, else the asset-carrying write with those assets.
template <typename Item>
struct ServedWrite {
  ItemWrite<Item> write;
  std::optional<AssetWrite> assets;

  friend bool operator==(const ServedWrite&, const ServedWrite&) = default;
};

// Object or array form ("struct ItemWrite with 3 elements"): `item` is
// required, `target` may be null, `depends_on` may be left out but not null.
bool read_json(JsonReader& in, ItemWrite<Task>& out);
bool read_json(JsonReader& in, ItemWrite<Project>& out);
bool read_json(JsonReader& in, ItemWrite<Document>& out);
// The published schema of the record, for any of the three items.
platform::json_schema::TypeDef item_write_schema();
// Object or array form ("struct RawServedWrite with 3 elements"): `write` is
// required; `assets` and `recorded_assets` may be left out but not null.
bool read_json(JsonReader& in, RawServedWrite<Task>& out);
bool read_json(JsonReader& in, RawServedWrite<Document>& out);

// The `params` of a `write_task` or `write_document` request as the write
// they ask for, or the refusal text the host answers with.
std::expected<ServedWrite<Task>, std::string> read_served_task_write(nlohmann::json params);
std::expected<ServedWrite<Document>, std::string> read_served_document_write(nlohmann::json params);

// Value trees, so their members print in name order. An `ItemWrite` always
// has all three members (`target` null for a create).
nlohmann::json write_item_write_value(const ItemWrite<Task>& write);
nlohmann::json write_item_write_value(const ItemWrite<Project>& write);
nlohmann::json write_item_write_value(const ItemWrite<Document>& write);
// The `params` of `write_task` / `write_document`: `write` alone for a plain
// write; with `assets` as well (always, empty or not) for an asset-carrying
// one, and `recorded_assets` only when the write has a record.
nlohmann::json write_served_write_value(const ItemWrite<Task>& write,
                                        const std::optional<AssetWrite>& assets);
nlohmann::json write_served_write_value(const ItemWrite<Document>& write,
                                        const std::optional<AssetWrite>& assets);

}  // namespace veltrax::api
