#include "veltrax-plugin-api/metadata.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"

namespace veltrax::api {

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
  if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "the metadata key {} has an empty segment: a key is `<namespace>.<name>`, two or more "
        "non-empty segments separated by dots; next: remove the extra dot",
        quoted));
  }
  if (text.substr(0, first_dot) == RESERVED_NAMESPACE) {
    return std::unexpected(
        fmt::format("the metadata key {} is in the `{}.` namespace, which this product owns and "
                    "keeps in step itself; next: name the key under a namespace of your own",
                    quoted, RESERVED_NAMESPACE));
  }
  return MetadataKey(std::string(text));
}

std::expected<void, std::string> check_metadata_location(std::string_view key,
                                                         std::span<const std::string> path) {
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

}  // namespace veltrax::api
