#include "veltrax-core/config/error.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace veltrax::core::config {

ConfigError ConfigError::read(std::filesystem::path path, std::string message) {
  return ConfigError{Kind::Read, std::move(path), {}, std::move(message), {}};
}

ConfigError ConfigError::syntax(std::filesystem::path path, std::string message) {
  return ConfigError{Kind::Syntax, std::move(path), {}, std::move(message), {}};
}

ConfigError ConfigError::setting(std::string key, std::string message, std::string next) {
  return ConfigError{Kind::Setting, {}, std::move(key), std::move(message), std::move(next)};
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Read:
      return fmt::format(
          "could not read {}: {}\nnext: make that file readable, or remove it so the layer "
          "beneath it is used.",
          display_path(path), message);
    case Kind::Syntax:
      return fmt::format(
          "{}: not valid YAML: {}\nnext: correct the syntax at the position named above, then "
          "re-run.",
          display_path(path), message);
    case Kind::Setting:
      break;
  }
  return fmt::format("{}: {}\nnext: {}", key, message, next);
}

std::string_view ConfigError::kind_word() const {
  switch (kind) {
    case Kind::Read:
      return "config-read";
    case Kind::Syntax:
      return "config-syntax";
    case Kind::Setting:
      break;
  }
  return "config-setting";
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace veltrax::core::config
