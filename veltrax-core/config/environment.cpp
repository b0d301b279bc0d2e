/*
 * Takes a snapshot of the environment and turns its setting variables into a layer.
 * environment_snapshot_from sorts entries into readable values and names whose value is not UTF-8;
 * environment_layer refuses the latter if they are settings, then splits each remaining setting
 * name into a path and types its text. Typing tries integer, float and boolean in that order and
 * falls back to text. Snapshot methods that discard a value zero it first.
 */
#include "veltrax-core/config/environment.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "platform/unicode.hpp"

extern char** environ;

namespace veltrax::core::config {

namespace {

// OPENSSL_cleanse rather than memset, since a compiler may drop a plain write to memory that is
// about to be freed.
void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

EnvironmentSnapshot& EnvironmentSnapshot::operator=(const EnvironmentSnapshot& other) {
  // Without this test, assigning a snapshot to itself would wipe the very values it is about to
  // copy.
  if (this != &other) {
    wipe_values();
    values = other.values;
    non_unicode = other.non_unicode;
  }
  return *this;
}

EnvironmentSnapshot& EnvironmentSnapshot::operator=(EnvironmentSnapshot&& other) noexcept {
  if (this != &other) {
    wipe_values();
    values = std::move(other.values);
    non_unicode = std::move(other.non_unicode);
  }
  return *this;
}

EnvironmentSnapshot::~EnvironmentSnapshot() {
  wipe_values();
}

void EnvironmentSnapshot::wipe_values() noexcept {
  for (auto& [name, value] : values) wipe(value);
  values.clear();
}

void EnvironmentSnapshot::set(std::string_view name, std::string_view value) {
  const auto it = values.find(name);
  if (it == values.end()) {
    values.emplace(name, value);
    return;
  }
  // Wiped before the assignment, which may free the old buffer or, for a shorter value, leave the
  // old tail in it.
  wipe(it->second);
  it->second = value;
}

void EnvironmentSnapshot::erase(std::string_view name) {
  const auto it = values.find(name);
  if (it == values.end()) return;
  wipe(it->second);
  values.erase(it);
}

std::optional<std::string_view> EnvironmentSnapshot::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  // The view points into the map's string, so a later set or erase of that name invalidates it.
  return std::string_view(it->second);
}

std::optional<std::string_view> EnvironmentSnapshot::get_non_empty(std::string_view name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A null `entries` gives an empty snapshot. A name ends up in values or in non_unicode, not both:
// if X comes first with a valid value and then with an invalid one, it is left only in
// non_unicode. The name ends at the first '=', so A=1=2 gives A the value 1=2.
EnvironmentSnapshot environment_snapshot_from(const char* const* entries) {
  EnvironmentSnapshot snapshot;
  for (auto it = entries; it != nullptr && *it != nullptr; ++it) {
    const std::string_view entry(*it);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (!is_valid_utf8(name)) continue;
    if (is_valid_utf8(value)) {
      snapshot.non_unicode.erase(std::string(name));
      snapshot.set(name, value);
    } else {
      snapshot.erase(name);
      snapshot.non_unicode.insert(std::string(name));
    }
  }
  return snapshot;
}

EnvironmentSnapshot environment_snapshot() {
  return environment_snapshot_from(environ);
}

namespace {

constexpr std::string_view kPrefix = "VELTRAX_";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits only, at least one, with the value if it fits 64 bits unsigned.
std::optional<uint64_t> read_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. At 1844674407370955161 a last digit 5 just
    // fits, since (max - 5) / 10 is that same number; a 6 makes the limit one lower and is
    // refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<nlohmann::json> read_integer(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto magnitude = read_digits(digits);
  if (!magnitude) return std::nullopt;
  if (!negative) return nlohmann::json(*magnitude);
  constexpr auto kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  // The negative range ends at magnitude 9223372036854775808. Anything larger is no integer here,
  // and typed_setting_value goes on to try it as a float.
  if (*magnitude > kMinMagnitude) return std::nullopt;
  if (*magnitude == 0) return nlohmann::json(uint64_t{0});
  // Unsigned negation wraps, so 5 becomes 2^64 - 5 and the cast gives -5. This also reaches the
  // lowest int64_t, whose magnitude does not fit a positive int64_t.
  return nlohmann::json(static_cast<int64_t>(0 - *magnitude));
}

// Decimal digits with an optional fraction and exponent; no words.
bool is_decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

std::optional<double> read_float(std::string_view text) {
  // strtod alone would also take "inf", "nan", hexadecimal and leading white space; the shape test
  // keeps those as text.
  if (!is_decimal_float(text)) return std::nullopt;
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // "1e999" overflows to infinity, which JSON cannot hold, so it stays text.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::json typed_setting_value(std::string_view text) {
  // Integers go first because the float shape also accepts "5".
  if (auto integer = read_integer(text)) return *std::move(integer);
  if (auto number = read_float(text)) return nlohmann::json(*number);
  if (text == "true") return true;
  if (text == "false") return false;
  return nlohmann::json(std::string(text));
}

nlohmann::json setting_value_or_list(std::string_view text, ListPieces pieces) {
  if (text.find(',') == std::string_view::npos) return typed_setting_value(text);
  const auto piece_value = [pieces](std::string_view piece) {
    return typed_setting_value(pieces == ListPieces::Trimmed ? platform::trim_white_space(piece)
                                                             : piece);
  };
  nlohmann::json list = nlohmann::json::array();
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      // The piece after the last comma is kept even when empty: "a,,2" gives "a", "" and 2, and
      // "5," gives 5 and "".
      list.push_back(piece_value(text.substr(start)));
      break;
    }
    list.push_back(piece_value(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return list;
}

bool is_setting_variable(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  if (name == "VELTRAX_BIN" || name == "VELTRAX_SECRETS_FILE") return false;
  return !name.starts_with("VELTRAX_LIVE_");
}

std::string map_env_segment(std::string_view piece, std::size_t position, std::string_view rest) {
  std::string out(piece);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // VELTRAX_SOURCES__MY_API__API_KEY gives sources, my-api and api_key: only the source name has
  // its underscores replaced.
  if (position == 1 && rest.starts_with("SOURCES__")) {
    for (char& c : out) {
      if (c == '_') c = '-';
    }
  }
  return out;
}

std::expected<Layer, ConfigError> environment_layer(const EnvironmentSnapshot& snapshot) {
  // Checked before any name is split, so an unreadable value is reported ahead of a bad name. The
  // set is ordered, so the first such name is the one refused.
  for (const auto& name : snapshot.non_unicode) {
    if (!is_setting_variable(name)) continue;
    return std::unexpected(ConfigError::setting(
        name, "this variable's value is not valid Unicode, so it cannot be read as a setting",
        "export it again with a value this shell and this process agree on, or unset it and set "
        "the setting in a configuration document instead."));
  }
  Layer layer;
  for (const auto& [name, value] : snapshot.values) {
    if (!is_setting_variable(name)) continue;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
      // The search resumes after both underscores, so A___B splits into A and _B. A trailing "__"
      // leaves an empty last segment for check_setting_path.
      const auto split = rest.find("__", start);
      const auto piece =
          rest.substr(start, split == std::string_view::npos ? rest.npos : split - start);
      segments.push_back(map_env_segment(piece, segments.size(), rest));
      if (split == std::string_view::npos) break;
      start = split + 2;
    }
    auto key = check_setting_path(std::move(segments), name);
    if (!key) return std::unexpected(std::move(key).error());
    layer.push_back(
        Setting{*std::move(key), setting_value_or_list(value), Origin::environment(name)});
  }
  return layer;
}

}  // namespace veltrax::core::config
