/*
 * Turns text and stored JSON into checked metadata keys, and turns the reserved records of an
 * item's metadata map into typed values. The record readers that take the whole map share one
 * path: look the key up, give a default when it is absent, otherwise parse the stored value and
 * wrap a failure in text naming the record. Lists are parsed whole before any check that spans
 * their elements, so one bad element refuses the list. Nothing is kept between calls, and only the
 * classification writer changes the map it is given.
 */
#include "veltrax-plugin-api/metadata.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {

// The order of the checks matters. Empty text has no dot, so it leaves at the first refusal, and
// the later `front()` and `back()` calls always have a character to read.
std::expected<MetadataKey, std::string> MetadataKey::create(std::string_view text) {
  const auto quoted = platform::quoted_form(text);
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) {
    return std::unexpected(fmt::format(
        "the metadata key {} has no namespace: a key is `<namespace>.<name>`, two or more "
        "non-empty segments separated by dots; next: name it under a namespace of your own, such "
        "as `myapp.{}`",
        quoted, text));
  }
  // Between them these three tests catch an empty segment at the start, the end or the middle:
  // `.a`, `a.` and `a..b`.
  if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "the metadata key {} has an empty segment: a key is `<namespace>.<name>`, two or more "
        "non-empty segments separated by dots; next: remove the extra dot",
        quoted));
  }
  // Compares the whole first segment, not a prefix: `veltrax.x` is refused while `veltraxy.x`
  // passes. Bare `veltrax` was already refused above for having no dot.
  if (text.substr(0, first_dot) == RESERVED_NAMESPACE) {
    return std::unexpected(
        fmt::format("the metadata key {} is in the `{}.` namespace, which this product owns and "
                    "keeps in step itself; next: name the key under a namespace of your own",
                    quoted, RESERVED_NAMESPACE));
  }
  return MetadataKey(std::string(text));
}

namespace {

// The exact match must come before `create`, which would refuse `veltrax.copies` for its reserved
// first segment.
std::expected<MetadataKey, std::string> key_from_json(std::string&& text) {
  if (text == MetadataKey::COPIES) return MetadataKey::copies();
  return MetadataKey::create(text);
}

// The result points into the map, so it is good only until that entry is erased or the map goes
// away. Null means absent; a stored JSON null still gives a pointer.
const nlohmann::json* find(const Metadata& metadata, std::string_view key) {
  auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &found->second;
}

// The failure text of reading `value` as a T.
template <class T>
std::expected<T, std::string> read_stored(const nlohmann::json& value) {
  // `read_value` takes its tree by value, so the reader consumes a copy and the stored record
  // stays intact for callers that print it in a refusal. Only the message is passed on; the
  // failure path is dropped.
  auto read = read_value<T>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace

bool read_json(JsonReader& in, MetadataKey& out) {
  std::string text;
  if (!read_json(in, text)) return false;
  return read_json_key(in, std::move(text), out);
}

// `out` is assigned only after the key passes, so a refusal leaves it as it was.
bool read_json_key(JsonReader& in, std::string&& name, MetadataKey& out) {
  auto key = key_from_json(std::move(name));
  if (!key) return in.fail(key.error());
  out = std::move(*key);
  return true;
}

void write_json(platform::JsonWriter& w, const MetadataKey& value) {
  w.string(value.str());
}

std::expected<void, std::string> check_metadata_location(std::string_view key,
                                                         std::span<const std::string> path) {
  // The loop runs to the end even after an empty part is found, so the refusal shows the full
  // location: key `a.b` with path segments `` and `c` is shown as `a.b//c`.
  bool empty = key.empty();
  std::string shown(key);
  for (const auto& segment : path) {
    empty = empty || segment.empty();
    shown += '/';
    shown += segment;
  }
  if (empty) {
    return std::unexpected(
        fmt::format("the metadata location {} has an empty key or segment; next: name a key, and "
                    "a non-empty object key for each nested segment",
                    platform::quoted_form(shown)));
  }
  return {};
}

void classification_metadata_entry(bool is_private, Metadata& metadata) {
  if (is_private) {
    metadata.insert_or_assign(std::string(CLASSIFICATION_METADATA_KEY), nlohmann::json("private"));
  } else if (auto found = metadata.find(CLASSIFICATION_METADATA_KEY); found != metadata.end()) {
    metadata.erase(found);
  }
}

std::expected<Classification, std::string> classification_from_metadata(const Metadata& metadata) {
  const auto* stored = find(metadata, CLASSIFICATION_METADATA_KEY);
  if (stored == nullptr) return Classification::public_;
  auto classification = read_stored<Classification>(*stored);
  if (!classification) {
    // Prints the stored value instead of the reader's own message, so a stored number 5 reads as
    // "is 5; it accepts only ...".
    return std::unexpected(fmt::format("{} is {}; it accepts only \"public\" or \"private\"",
                                       CLASSIFICATION_METADATA_KEY, platform::to_compact(*stored)));
  }
  return *classification;
}

std::expected<std::vector<Repository>, std::string> repositories_from_metadata(
    const Metadata& metadata) {
  const auto* stored = find(metadata, Repository::METADATA_KEY);
  if (stored == nullptr) return std::vector<Repository>{};
  auto list = read_stored<std::vector<Repository>>(*stored);
  if (!list) {
    return std::unexpected(fmt::format("{} is not a list of repository origins: {}",
                                       Repository::METADATA_KEY, list.error()));
  }
  // A repeat is refused with the list check's own text.
  return check_repository_list(std::move(*list));
}

// Builds one `blocks` edge per stored endpoint, in stored order, with this item as the local first
// end. A single refused endpoint fails the whole call.
std::expected<std::vector<DependencyEdge>, std::string> DependencyEdge::recorded(
    const Metadata& metadata, const SourceName& source, ItemKind item_kind, const NativeId& item_id,
    std::optional<ItemKind> native_kind) {
  const auto* stored = find(metadata, RECORDED_KEY);
  if (stored == nullptr) return std::vector<DependencyEdge>{};
  auto endpoints = read_stored<std::vector<DependencyEndpoint>>(*stored);
  if (!endpoints) {
    return std::unexpected(fmt::format("{} is not a list of dependency endpoints: {}", RECORDED_KEY,
                                       endpoints.error()));
  }
  std::vector<DependencyEdge> edges;
  edges.reserve(endpoints->size());
  for (auto& to : *endpoints) {
    // The record may hold only what the backend cannot relate itself.
    const bool near = !to.is_qualified() || to.source() == source.str();
    // Both conditions are needed. An endpoint in another source is kept whatever its kind, and a
    // near one is kept when its kind differs from `native_kind`: with `native_kind` task, a near
    // project passes and a near task is refused.
    if (near && native_kind == to.kind()) {
      return std::unexpected(fmt::format(
          "{} on {} records {}, which this source can relate natively; record it as this "
          "backend's own dependency and keep {} for a far end no relationship here can name",
          RECORDED_KEY, item_id, to.id(), RECORDED_KEY));
    }
    edges.push_back(
        {DependencyEndpoint::local(item_id, item_kind), std::move(to), DependencyKind::blocks});
  }
  return edges;
}

std::expected<std::optional<ItemKind>, std::string> item_kind_from_metadata(
    const Metadata& metadata) {
  const auto* stored = find(metadata, ITEM_KIND_METADATA_KEY);
  if (stored == nullptr) return std::nullopt;
  // `get_ref` throws on a value of another type, so the string test must come first. A non-string
  // and an unknown word both fall through to the same refusal.
  if (stored->is_string()) {
    const auto& text = stored->get_ref<const std::string&>();
    for (auto kind : kAllItemKinds) {
      if (text == word(kind)) return kind;
    }
  }
  return std::unexpected(fmt::format(
      "{} is {}; it accepts only {} or {}", ITEM_KIND_METADATA_KEY, platform::to_compact(*stored),
      platform::quoted_form(word(ItemKind::project)), platform::quoted_form(word(ItemKind::task))));
}

std::expected<std::vector<TaskRef>, std::string> read_task_ref_list(
    std::string_view list_name, const NativeId& task_id, const std::optional<SourceName>& source,
    const nlohmann::json* stored) {
  // A null pointer means nothing is stored and gives an empty list. A stored JSON null is not an
  // array and is refused below.
  if (stored == nullptr) return std::vector<TaskRef>{};
  if (!stored->is_array()) {
    return std::unexpected(fmt::format("{} on task {} is {}, which is not a list of task ids",
                                       list_name, task_id, platform::to_compact(*stored)));
  }
  std::vector<TaskRef> list;
  list.reserve(stored->size());
  for (const auto& element : *stored) {
    // Both kinds of bad element end in one refusal: a 5 in the list is reported as "holds 5, which
    // is not a task id: it is not a string".
    auto ref = element.is_string() ? parse_task_ref(element.get_ref<const std::string&>())
                                   : std::unexpected(std::string("it is not a string"));
    if (!ref) {
      return std::unexpected(fmt::format("{} on task {} holds {}, which is not a task id: {}",
                                         list_name, task_id, platform::to_compact(element),
                                         ref.error()));
    }
    list.push_back(std::move(*ref));
  }
  // Runs last because it judges the list as a whole, after each element has parsed.
  return check_task_ref_list(list_name, task_id, source, std::move(list));
}

}  // namespace veltrax::api
