/*
 * Flattens items, partial updates and JSON values into the three string lists of a
 * PublicationSurface. The task, project and document builders start from the fields common to the
 * kinds and append their own, while a partial update adds just the fields it sets. Metadata values
 * and created ids pass through add_value_strings, which walks nested JSON and picks the list for
 * each string. The functions keep no state between calls: they return a new surface or append to
 * the caller's, so the order of the appends is the order of the result, and comparing two surfaces
 * depends on it.
 */
#include "veltrax-core/engine/copy/surface.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

namespace {

// The part every item kind shares; the kind's own fields follow it.
template <class Item>
PublicationSurface common_surface(const Item& item) {
  PublicationSurface surface;
  // Content that is set but empty still adds an entry, an empty string; unset content adds none.
  if (item.content) surface.text.push_back(*item.content);
  surface.metadata.push_back(item.title);
  for (const auto& label : item.labels) {
    surface.metadata.push_back(label.name);
    // A source that keeps a label's id beside its name publishes it too.
    if (!label.id.empty() && label.id != label.name) surface.metadata.push_back(label.id);
  }
  for (const auto& repository : item.repositories) surface.metadata.push_back(repository.str());
  add_metadata_to_surface(surface, item.metadata);
  return surface;
}

}  // namespace

PublicationSurface task_surface(const api::Task& task) {
  PublicationSurface surface = common_surface(task);
  surface.metadata.push_back(task.status.name);
  if (task.project) surface.metadata.push_back(*task.project);
  for (const auto& entry : task.delivers) surface.metadata.push_back(entry.str());
  for (const auto& entry : task.delivered_by) surface.metadata.push_back(entry.str());
  return surface;
}

PublicationSurface project_surface(const api::Project& project) {
  PublicationSurface surface = common_surface(project);
  surface.metadata.push_back(project.status.name);
  return surface;
}

PublicationSurface document_surface(const api::Document& document) {
  PublicationSurface surface = common_surface(document);
  if (document.project) surface.metadata.push_back(*document.project);
  return surface;
}

PublicationSurface item_surface(const std::variant<api::Task, api::Project, api::Document>& item) {
  return std::visit(
      [](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        // The choice is made at compile time because each branch calls a builder for one type
        // only; with a plain if, all three calls would have to compile for each held type.
        if constexpr (std::is_same_v<Held, api::Task>) {
          return task_surface(held);
        } else if constexpr (std::is_same_v<Held, api::Project>) {
          return project_surface(held);
        } else {
          return document_surface(held);
        }
      },
      item);
}

PublicationSurface task_update_surface(const api::TaskUpdate& update) {
  PublicationSurface surface;
  if (update.content) surface.text.push_back(*update.content);
  if (update.title) surface.metadata.push_back(*update.title);
  if (update.status) surface.metadata.push_back(update.status->name);
  if (update.priority) surface.metadata.emplace_back(api::word(*update.priority));
  for (const auto& [key, value] : update.metadata_set) {
    // For key `spec` with value `docs/a.md` this appends `spec` and `docs/a.md` to the metadata
    // list and `docs/a.md` to the paths.
    merge_surfaces(surface, metadata_entry_surface(key.str(), value));
  }
  // A list that is set but empty adds nothing, so here it looks the same as one left unset.
  if (update.delivers) {
    for (const auto& entry : *update.delivers) surface.metadata.push_back(entry.str());
  }
  if (update.depends_on) {
    for (const auto& edge : *update.depends_on) surface.metadata.push_back(edge.to.id());
  }
  return surface;
}

PublicationSurface metadata_entry_surface(std::string_view key, const nlohmann::json& value) {
  PublicationSurface surface;
  // Built in place because a std::string is not made implicitly from a string_view.
  surface.metadata.emplace_back(key);
  add_value_strings(value, surface);
  return surface;
}

void add_metadata_to_surface(PublicationSurface& surface, const api::Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    // A key goes to the metadata list alone, even if it holds a slash; the path test applies to
    // string values.
    surface.metadata.push_back(key);
    add_value_strings(value, surface);
  }
}

void add_created_id_to_surface(PublicationSurface& surface, api::TaskSource& destination,
                               api::RenderedItemKind kind, const api::NativeId& offered) {
  // A source that cannot tell is shown the offer: it keeps it, or names the
  // item itself.
  auto taken = destination.created_id(kind, offered);
  // Falls back to the offer both when the call gave no value and when its value holds no id. The
  // reference may point into `taken`, which must outlive its use.
  const api::NativeId& shown = taken && *taken ? **taken : offered;
  // Going through JSON gives the id the path test too: a string id such as `notes/a` lands in both
  // lists.
  add_value_strings(nlohmann::json(shown), surface);
}

void add_assets_to_surface(PublicationSurface& surface,
                           const std::vector<api::AssetPayload>& assets) {
  // Names go to the paths without a test for a slash, so `a.png` is listed there too.
  for (const auto& asset : assets) surface.paths.push_back(asset.name.text());
}

void merge_surfaces(PublicationSurface& surface, const PublicationSurface& more) {
  // `more` must be a different object from `surface`, since a vector cannot insert a range of its
  // own elements.
  surface.text.insert(surface.text.end(), more.text.begin(), more.text.end());
  surface.paths.insert(surface.paths.end(), more.paths.begin(), more.paths.end());
  surface.metadata.insert(surface.metadata.end(), more.metadata.begin(), more.metadata.end());
}

void add_value_strings(const nlohmann::json& value, PublicationSurface& surface) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      surface.metadata.push_back(platform::to_compact(value));
      return;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.find_first_of("/\\") != std::string::npos) surface.paths.push_back(text);
      surface.metadata.push_back(text);
      return;
    }
    case nlohmann::json::value_t::array:
      for (const auto& element : value) add_value_strings(element, surface);
      return;
    case nlohmann::json::value_t::object:
      // `{"pr": 12, "files": ["src/a.cpp"], "done": true}` adds `done`, `files`, `src/a.cpp`,
      // `pr`, `12` to the metadata list and `src/a.cpp` to the paths. The key `done` shows
      // although its boolean does not.
      for (const auto& [key, member] : value.items()) {
        surface.metadata.push_back(key);
        add_value_strings(member, surface);
      }
      return;
    default:
      return;
  }
}

std::vector<std::string> delivers_shown_in_surface(const Engine& engine,
                                                   const std::vector<api::TaskRef>& delivers,
                                                   std::string_view source,
                                                   std::string_view destination,
                                                   const std::vector<GlobalId>& private_ids) {
  std::vector<std::string> shown;
  for (const auto& entry : delivers) {
    // The private ids are global, so a bare entry gets its own source as prefix before the
    // comparison: `t1` of source `md` becomes `md:t1`.
    const std::string qualified =
        entry.is_qualified() ? entry.str() : std::string(source) + ":" + entry.str();
    auto id = GlobalId::from_str(qualified);
    // The test of `id` must come first, as it guards the dereference.
    if (id && reference_exposes_private(engine, destination, *id, private_ids)) continue;
    shown.push_back(entry.str());
  }
  return shown;
}

}  // namespace veltrax::core
