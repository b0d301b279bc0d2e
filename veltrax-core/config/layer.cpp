/*
 * Builds and compares setting paths, folds layers of settings into one map, and expands that map
 * into nested JSON. User text goes through `parse_setting_path` to `check_setting_path`, which
 * returns a `ConfigError` for a path the `SettingPath` constructor would throw on. `merge_layers`
 * leans on the segment-wise order of paths, which puts a path's descendants directly after it, and
 * `settings_tree` leans on the merged map holding no key above another. The schema functions
 * describe the JSON that the `to_json` methods write, so the two must change together.
 */
#include "veltrax-core/config/layer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/json_schema/builder.hpp"

namespace veltrax::core::config {

SettingPath::SettingPath(std::vector<std::string> segments) : segments_(std::move(segments)) {
  // Tests the member, because the parameter has already been moved from.
  if (segments_.empty() ||
      std::ranges::any_of(segments_, [](const std::string& s) { return s.empty(); })) {
    throw std::logic_error("a setting path has one or more non-empty segments");
  }
}

std::string SettingPath::join(const std::vector<std::string>& segments) {
  std::string out;
  bool first = true;
  for (const auto& segment : segments) {
    // Dots inside a segment are not escaped, so the segments `a.b` and `a`, `b` give the same
    // text; compare paths, not texts, where that matters.
    if (!first) out.push_back('.');
    first = false;
    out += segment;
  }
  return out;
}

bool SettingPath::is_ancestor_of(const SettingPath& other) const {
  // The strict size test keeps a path from being its own ancestor, and it runs first so that
  // `std::equal` cannot read past the end of `other`.
  return segments_.size() < other.segments_.size() &&
         std::equal(segments_.begin(), segments_.end(), other.segments_.begin());
}

bool SettingPath::is_related_to(const SettingPath& other) const {
  // Only the shared length is compared: `sources.work` and `sources.work.config` agree on two
  // segments and are related, while `sources.work` and `sources.home` differ at the second.
  const auto n = std::min(segments_.size(), other.segments_.size());
  return std::equal(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(n),
                    other.segments_.begin());
}

bool SettingPath::starts_with(std::span<const std::string_view> prefix) const {
  // An empty prefix matches every path.
  return prefix.size() <= segments_.size() &&
         std::equal(prefix.begin(), prefix.end(), segments_.begin());
}

Origin Origin::file(std::filesystem::path path) {
  return Origin{Layer::File, std::move(path), {}};
}

Origin Origin::environment(std::string variable) {
  return Origin{Layer::Environment, {}, std::move(variable)};
}

Origin Origin::flag(std::string flag) {
  return Origin{Layer::Flag, {}, std::move(flag)};
}

std::string Origin::text() const {
  switch (layer) {
    case Layer::Default:
      return "default";
    case Layer::File:
      return "file " + display_path(path);
    case Layer::Environment:
      return "environment " + name;
    // Leaves the switch so that the function ends in a return whatever `layer` holds.
    case Layer::Flag:
      break;
  }
  return "flag " + name;
}

nlohmann::ordered_json Origin::to_json() const {
  // The ordered JSON type keeps insertion order, which is what puts `layer` first.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (layer) {
    case Layer::Default:
      out["layer"] = "default";
      break;
    case Layer::File:
      out["layer"] = "file";
      out["path"] = display_path(path);
      break;
    case Layer::Environment:
      out["layer"] = "environment";
      out["variable"] = name;
      break;
    case Layer::Flag:
      out["layer"] = "flag";
      out["flag"] = name;
      break;
  }
  return out;
}

nlohmann::ordered_json Setting::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = key.text();
  out["value"] = nlohmann::ordered_json(value);
  out["origin"] = origin.to_json();
  return out;
}

namespace {

constexpr std::string_view kNotAPathMessage =
    "that is not a setting path; a path is one or more dot-separated names, none of them empty";
constexpr std::string_view kNotAPathNext =
    "write it as a dotted path, for example `page_size` or `sources.work.config.root`.";

}  // namespace

std::expected<SettingPath, ConfigError> check_setting_path(std::vector<std::string> segments,
                                                           std::string_view text) {
  // The same condition as in the constructor, tested beforehand so that bad input becomes an error
  // value and the construction below cannot throw `std::logic_error`.
  if (segments.empty() ||
      std::ranges::any_of(segments, [](const std::string& s) { return s.empty(); })) {
    return std::unexpected(ConfigError::setting(std::string(text), std::string(kNotAPathMessage),
                                                std::string(kNotAPathNext)));
  }
  return SettingPath(std::move(segments));
}

std::expected<SettingPath, ConfigError> parse_setting_path(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      // `start` is at most the text's length, so `substr` cannot throw. Empty text gives one empty
      // piece, and `a.` gives `a` and an empty piece; both are then refused.
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return check_setting_path(std::move(pieces), text);
}

// Values are replaced whole, never combined: if an earlier setting `sources` holds an object with
// `work` and `home`, a later `sources.work.plugin` erases that entry, `home` included. The same
// rule applies between two settings of one layer, where the later one wins.
Merged merge_layers(std::vector<Layer> layers) {
  Merged merged;
  for (auto& layer : layers) {
    for (auto& setting : layer) {
      const auto& key = setting.key;
      // Ancestors (and the key itself) are the entries keyed by a prefix.
      std::vector<std::string> prefix;
      for (const auto& segment : key.segments()) {
        prefix.push_back(segment);
        // For `a.b.c` this erases `a`, `a.b` and `a.b.c` in turn; erasing an absent key does
        // nothing.
        merged.erase(SettingPath(prefix));
      }
      // Descendants sort right after the key, all together.
      auto it = merged.lower_bound(key);
      while (it != merged.end() && key.is_ancestor_of(it->first)) it = merged.erase(it);
      // A copy, since `key` refers into `setting`, which is moved from next; the map key and the
      // stored setting each need the path.
      SettingPath entry_key = key;
      merged.insert_or_assign(std::move(entry_key), std::move(setting));
    }
  }
  return merged;
}

// For example, `a.b` = 1 and `a.c` = 2 give `{"a": {"b": 1, "c": 2}}`, and an empty map gives an
// empty object. Part of a merged map works too, since dropping entries cannot break the rule on
// ancestors.
nlohmann::json settings_tree(const Merged& merged) {
  nlohmann::json root = nlohmann::json::object();
  for (const auto& [key, setting] : merged) {
    nlohmann::json* node = &root;
    const auto& segments = key.segments();
    // Walks every segment but the last, creating missing objects on the way; `node` is an object
    // at each step, so the lookup by key is valid.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      auto child = node->find(segments[i]);
      if (child == node->end()) {
        child = node->emplace(segments[i], nlohmann::json::object()).first;
      } else if (!child->is_object()) {
        // Reached when a shorter key has already put a non-object value where this path needs to
        // descend.
        throw std::logic_error("`Merged` holds no setting that is an ancestor of another");
      }
      node = &*child;
    }
    (*node)[segments.back()] = setting.value;
  }
  return root;
}

namespace js = platform::json_schema;

js::TypeDef setting_path_schema() {
  return {"SettingPath", [] {
            return js::newtype(js::text(),
                               "A dotted path to one setting, such as `sources.work.config.root`.");
          }};
}

// The tag `layer`, the alternative names and their members repeat the strings in
// `Origin::to_json`.
js::TypeDef origin_schema() {
  return {"Origin", [] {
            return js::tagged("layer",
                              "Where one setting's value came from.\n\nThis is what makes "
                              "precedence provable rather than asserted: `config show`\nrenders it "
                              "per setting, so a user sees the same answer a test does.")
                .unit("default", "Nothing set it; this is the built-in value.")
                .alternative("file", js::record("A configuration document, and which one.")
                                         .required("path", js::text(), "The document that set it."))
                .alternative("environment",
                             js::record("The process environment, and which variable.")
                                 .required("variable", js::text(), "The variable that set it."))
                .alternative("flag", js::record("The command line, and which flag.")
                                         .required("flag", js::text(),
                                                   "The flag that set it, as a user typed it."));
          }};
}

// `value` accepts anything because a setting may hold a scalar, a list or an object.
js::TypeDef setting_schema() {
  return {"Setting", [] {
            return js::record(
                       "One setting: what it is called, what it is set to, and where that came "
                       "from.")
                .required("key", js::ref(setting_path_schema()), "The dotted path of the setting.")
                .required("value", js::any(), "Its value.")
                .required("origin", js::ref(origin_schema()), "Where the value came from.");
          }};
}

}  // namespace veltrax::core::config
