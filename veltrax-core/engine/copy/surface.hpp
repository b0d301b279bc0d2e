// What a write would publish, sorted the way the public-write check reads
// it: prose, paths and short fields. Single-item writes, template writes and
// copies build their surfaces here and hand them to the write boundary
// (engine/boundary.hpp), which turns one into the check command's input.
//
// Every list keeps insertion order and is never deduplicated: the check is
// shown each string as often as the write carries it.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {
class TaskSource;
}  // namespace veltrax::api

namespace veltrax::core {

struct Engine;

struct PublicationSurface {
  // Prose and file contents (an item's content, a comment body).
  std::vector<std::string> text;
  // Paths named or written: asset file names, and every string value that
  // holds a `/` or a `\`.
  std::vector<std::string> paths;
  // Titles, labels, metadata keys and values, and every other short field.
  std::vector<std::string> metadata;

  bool operator==(const PublicationSurface&) const = default;
};

// An item's surface: its content in `text`; its title, label names (each
// followed by the label's id when it has one of its own), repositories and metadata (key, then the
// strings of its value, keys in order) in `metadata`, followed for a task by its status name, its
// project, its `delivers` and `delivered_by` entries; for a project by its status name; for a
// document by its project.
PublicationSurface task_surface(const api::Task& task);
PublicationSurface project_surface(const api::Project& project);
PublicationSurface document_surface(const api::Document& document);
// The surface of whichever kind of item is held.
PublicationSurface item_surface(const std::variant<api::Task, api::Project, api::Document>& item);

// What a partial update sets: the new content in `text`; the new title,
// status name and priority word, each set metadata entry, then the
// `delivers` entries and the `depends_on` targets it sets, in `metadata`.
// Keys it removes show nothing.
PublicationSurface task_update_surface(const api::TaskUpdate& update);

// One metadata entry: the key, then the strings of its value.
PublicationSurface metadata_entry_surface(std::string_view key, const nlohmann::json& value);

// Each entry in key order: the key to `metadata`, then its value's strings.
void add_metadata_to_surface(PublicationSurface& surface, const api::Metadata& metadata);

// The id a new item of `kind` is proposed under, to `metadata`: a
// destination may keep it (a Markdown folder names the file after it), so
// it is published as much as the title is. Where the destination tells the
// id the offer would take (the next free name when it is taken), that id is
// the one shown, since it is the one that lands.
void add_created_id_to_surface(PublicationSurface& surface, api::TaskSource& destination,
                               api::RenderedItemKind kind, const api::NativeId& offered);

// Each asset's name to `paths`, in order.
void add_assets_to_surface(PublicationSurface& surface,
                           const std::vector<api::AssetPayload>& assets);

// Appends `more`'s lists to `surface`'s, list by list.
void merge_surfaces(PublicationSurface& surface, const PublicationSurface& more);

// The strings inside a JSON value: a number's decimal text to `metadata`; a
// string to `metadata`, and first to `paths` when it holds `/` or `\`;
// arrays element by element; objects member by member in key order, each
// key to `metadata` before its value's strings. Nulls and booleans add
// nothing.
void add_value_strings(const nlohmann::json& value, PublicationSurface& surface);

// The entries of a task's `delivers` that a copy's surface shows when the
// task (of source `source`) is written to `destination`: all but the
// private references for that destination (see `reference_exposes_private`,
// with the copy's private ids). An entry that does not read as an id is
// shown. Entries keep the text they were written with.
std::vector<std::string> delivers_shown_in_surface(const Engine& engine,
                                                   const std::vector<api::TaskRef>& delivers,
                                                   std::string_view source,
                                                   std::string_view destination,
                                                   const std::vector<GlobalId>& private_ids);

}  // namespace veltrax::core
