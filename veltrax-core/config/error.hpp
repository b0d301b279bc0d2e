// The one failure of a configuration load.
//
// Every step that reads documents, variables or flags into settings fails
// with a `ConfigError`; the first one ends the load. Its text form is two
// lines, the second always beginning with "next: ", and the command driver
// turns its kind into the failure words "config-read", "config-syntax" and
// "config-setting".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"

namespace veltrax::core::config {

struct ConfigError {
  enum class Kind { Read, Syntax, Setting };

  Kind kind = Kind::Setting;
  // The document at fault, for `Read` and `Syntax`.
  std::filesystem::path path;
  // Where the fault is, for `Setting`: a setting path or a phrase such as
  // "the document's root".
  std::string key;
  std::string message;
  // What to do about it, for `Setting`; the other kinds have fixed texts.
  std::string next;

  static ConfigError read(std::filesystem::path path, std::string message);
  static ConfigError syntax(std::filesystem::path path, std::string message);
  static ConfigError setting(std::string key, std::string message, std::string next);

  // The two-line text form, without a final line feed.
  std::string text() const;
  // "config-read", "config-syntax" or "config-setting".
  std::string_view kind_word() const;

  bool operator==(const ConfigError&) const = default;
};

// A path as messages show it: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

using platform::is_valid_utf8;

}  // namespace veltrax::core::config
