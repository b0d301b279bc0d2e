// The digests the template layer writes; answers are hashed in their
// canonical JSON (platform/json_write.hpp). A digest text is "sha256:" and 64
// lower-case hexadecimal digits, the only form in which one is written or
// accepted. The copy engine hashes its own records the same way.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace veltrax::core {

// "sha256:" and the SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_digest(std::string_view bytes);

// The text when it is a digest text, else "{} is not a digest: `sha256:` and
// 64 lowercase hex digits" with the text quoted.
std::expected<std::string, std::string> parse_digest(std::string_view text);

// The digest of the answers as one canonical JSON object.
std::string answers_digest(const std::map<std::string, nlohmann::json>& answers);

}  // namespace veltrax::core
