/*
 * Builds configuration failures and words them for messages. The three factories fill only the
 * fields their kind uses, and text and kind_word choose their wording by kind.
 */
#include "veltrax-core/config/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace veltrax::core::config {

ConfigError ConfigError::read(std::filesystem::path path, std::string message) {
  // The braces fill members in declaration order: kind, path, key, message, next. Swapping two of
  // the struct's strings would still compile but mix up the texts.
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
      // Leaves the switch for the return below it, so that the function returns a value on every
      // path.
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
  return platform::lossy_utf8(text);
}

std::string display_path(const std::filesystem::path& path) {
  // On POSIX native() holds the path's raw bytes, and a file name there need not be UTF-8.
  return lossy_utf8(path.native());
}

}  // namespace veltrax::core::config
