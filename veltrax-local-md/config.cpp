/*
 * Reads a Markdown folder source's settings from JSON, describes them as a JSON schema, and
 * translates between the status words in task files and the normalized categories. The word
 * lookups need a mapping that has gone through `lower_case_status_mapping`, because they lower the
 * word they look for but not the keys. When a status is written, its word is looked up the way a
 * reader would, possibly swapped for one the mapping knows, and looked up again. Failures come
 * back as values, and no state is kept between calls.
 */
#include "veltrax-local-md/config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/json_schema/builder.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::local_md {

namespace js = platform::json_schema;
using api::JsonKind;
using api::JsonReader;
using api::StatusCategory;

// Several words may share a category when reading; `status_word_for` decides which of them is
// written. The keys are in lower case, as the lookups need. No word maps to `unknown`, the
// category an unlisted word gets.
StatusMapping default_status_mapping() {
  return {
      {"draft", StatusCategory::draft},
      {"backlog", StatusCategory::backlog},
      {"todo", StatusCategory::todo},
      {"queued", StatusCategory::queued},
      {"in progress", StatusCategory::in_progress},
      {"in-progress", StatusCategory::in_progress},
      {"doing", StatusCategory::in_progress},
      {"done", StatusCategory::done},
      {"cancelled", StatusCategory::cancelled},
      {"canceled", StatusCategory::cancelled},
  };
}

namespace {

// The kind is checked first so that a value of another type is reported as a missing path string.
bool read_path_string(JsonReader& in, std::string& out) {
  if (in.peek() != JsonKind::string) return in.invalid_type("path string");
  return in.read_string(out);
}

}  // namespace

// The keys, and which of them may be left out, are stated again in `local_md_config_schema`; a
// change here needs the same change there.
bool read_json(JsonReader& in, LocalMdConfig& out) {
  return api::RecordReader(in, "LocalMdConfig")
      .required("root", out.root, read_path_string)
      .defaulted("status_mapping", out.status_mapping)
      .closed()
      .read();
}

std::expected<LocalMdConfig, std::string> read_local_md_config(nlohmann::json value) {
  auto config = api::read_value<LocalMdConfig>(std::move(value));
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// The mapping is read only to learn whether it can be; the result is dropped, and none means the
// value is acceptable.
std::optional<api::StatusMappingRefusal> status_mapping_refusal(const nlohmann::json& value) {
  auto mapping = api::read_value_in<StatusMapping>(value);
  if (mapping) return std::nullopt;
  return api::StatusMappingRefusal{
      std::move(mapping.error().message),
      "map each status word your files use to a status category; the mapping replaces the "
      "default words — `veltrax schema` prints it under `plugin_config.local-md`."};
}

nlohmann::json local_md_config_schema() {
  // Starts as an object so that it would be `{}` and not `null` even without words.
  nlohmann::json mapping = nlohmann::json::object();
  for (const auto& [word, category] : default_status_mapping()) {
    mapping[word] = std::string(api::word(category));
  }
  // The lambda holds its own copy of the defaults, so it does not depend on this function's local
  // variable.
  const js::TypeDef type{"LocalMdConfig", [mapping] {
                           return js::record("Configuration for a Markdown folder source.")
                               .closed()
                               .required("root", js::text(),
                                         "Folder containing `tasks/`, `projects/` and "
                                         "`documents/`.")
                               .defaulted("status_mapping",
                                          js::map(js::ref(api::status_category_schema())),
                                          "Case-insensitive source status to normalized-category "
                                          "mapping.",
                                          mapping);
                         }};
  return js::root_schema(type);
}

StatusMapping lower_case_status_mapping(const StatusMapping& configured) {
  StatusMapping lowered;
  // The configured words come in byte order, so a later word overwrites.
  for (const auto& [word, category] : configured) {
    // Capitals sort before small letters, so given both "Done" and "done" the entry for "done"
    // decides.
    lowered.insert_or_assign(platform::to_lower(word), category);
  }
  return lowered;
}

// Preference runs from the category's word with spaces for hyphens, to the word as it stands, to
// the first mapped word in order. With only "doing" and "wip" mapped to in_progress the result is
// "doing". With nothing mapped, the category's own word is returned although the mapping does not
// read it, so callers must still check it.
std::string status_word_for(const StatusMapping& mapping, StatusCategory category) {
  const std::string own(api::word(category));
  std::string spaced = own;
  std::ranges::replace(spaced, '-', ' ');
  const std::string* first = nullptr;
  const std::string* plain = nullptr;
  for (const auto& [word, mapped] : mapping) {
    if (mapped != category) continue;
    if (word == spaced) return word;
    if (word == own) plain = &word;
    if (first == nullptr) first = &word;
  }
  if (plain != nullptr) return *plain;
  if (first != nullptr) return *first;
  return own;
}

std::expected<void, api::SourceError> check_status_word(const StatusMapping& mapping,
                                                        std::string_view word,
                                                        StatusCategory wanted) {
  const auto found = mapping.find(platform::to_lower(word));
  // An unlisted word reads as `unknown`, so it passes when `unknown` is what is wanted.
  const StatusCategory read = found == mapping.end() ? StatusCategory::unknown : found->second;
  if (read == wanted) return {};
  const std::string quoted = platform::quoted_form(word);
  return std::unexpected(api::SourceError::refused(
      fmt::format("cannot represent the field `status`: this source reads {} as {}, not {}; "
                  "next: map {} to {} under this source's status_mapping",
                  quoted, api::word(read), api::word(wanted), quoted, api::word(wanted))));
}

std::expected<std::string, api::SourceError> written_status_word(const StatusMapping& mapping,
                                                                 const api::Status& status) {
  std::string word = status.name;
  // Only a name that is just the category's own word may be replaced. If that word is unmapped and
  // "doing" maps to the category, "doing" is written; any other name that reads wrongly is kept
  // and refused below.
  if (word == api::word(status.category) && !check_status_word(mapping, word, status.category)) {
    word = status_word_for(mapping, status.category);
  }
  // Also catches the replacement when the mapping has no word for the category.
  if (auto checked = check_status_word(mapping, word, status.category); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return word;
}

}  // namespace veltrax::local_md
