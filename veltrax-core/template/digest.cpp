/*
 * Produces and checks digest texts. answers_digest serialises its map into one JSON object and
 * passes that to sha256_digest, which hashes raw bytes and adds the prefix; parse_digest checks
 * form alone and hashes nothing.
 */
#include "veltrax-core/template/digest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/sha256.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string sha256_digest(std::string_view bytes) {
  return std::string(kDigestPrefix) + platform::sha256_hex(bytes);
}

std::expected<std::string, std::string> parse_digest(std::string_view text) {
  // The length test, 7 + 64 = 71, runs first; on a shorter text substr could start past the end
  // and throw.
  const bool is_digest = text.size() == kDigestPrefix.size() + 64 &&
                         text.starts_with(kDigestPrefix) &&
                         std::ranges::all_of(text.substr(kDigestPrefix.size()), is_lower_hex);
  if (!is_digest) {
    return std::unexpected(fmt::format("{} is not a digest: `sha256:` and 64 lowercase hex digits",
                                       platform::quoted_form(text)));
  }
  return std::string(text);
}

std::string answers_digest(const std::map<std::string, nlohmann::json>& answers) {
  std::string text = "{";
  bool first = true;
  // std::map iterates in name order, so insertion order cannot change the digest. An empty map
  // hashes `{}`.
  for (const auto& [name, value] : answers) {
    if (!first) text.push_back(',');
    first = false;
    platform::append_json_string(text, name);
    text.push_back(':');
    platform::write_canonical_json(value, text);
  }
  text.push_back('}');
  return sha256_digest(text);
}

}  // namespace veltrax::core
