#include "veltrax/cli/values.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/quoted.hpp"

namespace veltrax::cli {

namespace {

constexpr std::string_view kVariableNameRefusal =
    " is not a variable name, which matches ^[a-z][a-z0-9_]*$; next: name a variable the "
    "template declares — `veltrax template variables` lists them";

constexpr std::string_view kMetadataExpected =
    "expected <KEY>[/<SEGMENT>...]=<VALUE>, such as orchestrator.follow-up/root_cause=stale-cache";

constexpr std::array<std::string_view, 5> kPluginKinds = {"github-projects", "in-memory", "linear",
                                                          "local-md", "subprocess"};

bool has_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  }
  return false;
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(at, start);
    out.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

bool is_source_name(std::string_view text) {
  if (text.empty()) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(text.front())) return false;
  for (char c : text)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

}  // namespace

std::string_view word_of(BuiltinPluginKind kind) {
  return kPluginKinds[static_cast<std::size_t>(kind)];
}

std::expected<std::uint32_t, std::string> parse_page_size(std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.empty() || digits.starts_with('+') ||
      (digits.starts_with('-') && (text.starts_with('+') || digits.size() == 1))) {
    return std::unexpected("invalid digit found in string");
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::unexpected("invalid digit found in string");
  if (error == std::errc::result_out_of_range) {
    return std::unexpected(digits.starts_with('-') ? "number too small to fit in target type"
                                                   : "number too large to fit in target type");
  }
  if (error != std::errc{}) return std::unexpected("invalid digit found in string");
  if (value < 1 || value > 4294967295) {
    return std::unexpected(std::to_string(value) + " is not in 1..=4294967295");
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, std::string> parse_nonzero_count(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text == "+" || text == "-") return std::unexpected("invalid digit found in string");
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 4294967295) return std::unexpected("number too large to fit in target type");
  }
  if (value == 0) return std::unexpected("number would be zero for non-zero type");
  return static_cast<std::uint32_t>(value);
}

std::expected<BuiltinPluginKind, std::string> parse_builtin_plugin_kind(std::string_view text) {
  for (std::size_t i = 0; i < kPluginKinds.size(); ++i)
    if (kPluginKinds[i] == text) return static_cast<BuiltinPluginKind>(i);
  std::string known;
  for (auto kind : kPluginKinds) {
    if (!known.empty()) known += ", ";
    known += kind;
  }
  return std::unexpected("no plugin of this build is called " + platform::quoted_form(text) +
                         "; it knows " + known);
}

std::expected<Repository, std::string> parse_repository_origin(std::string_view text) {
  bool ok = !text.empty() && text.find("://") == std::string_view::npos &&
            !text.ends_with(".git") && !has_white_space(text);
  if (ok) {
    const auto pieces = split(text, '/');
    ok = pieces.size() >= 3;
    for (const auto& p : pieces) ok = ok && !p.empty() && p != "." && p != "..";
  }
  if (!ok) {
    return std::unexpected(platform::quoted_form(text) +
                           " is not a normalized repository origin; use host/owner/name without a "
                           "scheme or .git suffix");
  }
  return Repository{std::string(text)};
}

std::expected<Repository, std::string> parse_repository_arg(std::string_view text) {
  return parse_repository_origin(text);
}

bool is_variable_name(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!fits) return false;
  }
  return true;
}

std::expected<std::string, std::string> parse_variable_name_arg(std::string_view text) {
  if (!is_variable_name(text)) {
    return std::unexpected(platform::quoted_form(text) + std::string(kVariableNameRefusal));
  }
  return std::string(text);
}

std::expected<MetadataMatch, std::string> parse_metadata_filter_arg(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected("no `=`; " + std::string(kMetadataExpected));
  const std::string_view location = text.substr(0, eq);
  auto pieces = split(location, '/');
  MetadataMatch match{
      pieces.front(), {pieces.begin() + 1, pieces.end()}, std::string(text.substr(eq + 1))};
  bool empty = match.key.empty();
  for (const auto& segment : match.path) empty = empty || segment.empty();
  if (empty) {
    return std::unexpected("the metadata location " + platform::quoted_form(location) +
                           " has an empty key or segment; next: name a key, and a non-empty object "
                           "key for each nested segment; " +
                           std::string(kMetadataExpected));
  }
  return match;
}

std::expected<VarAnswer, std::string> parse_var_arg(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(
        "that is not NAME=VALUE; next: write it as --var NAME=VALUE, for example --var "
        "title=\"Ship it\"");
  }
  const std::string_view name = text.substr(0, eq);
  if (!is_variable_name(name)) {
    return std::unexpected(platform::quoted_form(name) + std::string(kVariableNameRefusal));
  }
  return VarAnswer{std::string(name), std::string(text.substr(eq + 1))};
}

std::expected<GlobalId, std::string> parse_qualified_id_arg(std::string_view text) {
  constexpr std::string_view kPhrase = "configuration for this source is invalid: ";
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(
        std::string(kPhrase) + platform::quoted_form(text) +
        " is not a qualified id; write it as <source>:<id>, for example work:ENG-1");
  }
  if (colon + 1 == text.size()) {
    return std::unexpected(std::string(kPhrase) + platform::quoted_form(text) +
                           " names a source but no id; write it as <source>:<id>");
  }
  const std::string_view source = text.substr(0, colon);
  if (!is_source_name(source)) {
    return std::unexpected(std::string(kPhrase) + "source name " + platform::quoted_form(source) +
                           " is not usable; names must match ^[a-z0-9][a-z0-9-]*$ (lower-case "
                           "letters, digits and hyphens, starting with a letter or digit)");
  }
  return GlobalId{std::string(source), NativeId{std::string(text.substr(colon + 1))}};
}

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// Reads the date-time text left to right, as the platform's RFC 3339 reader
// does: the first field that does not fit decides the message.
class Rfc3339 {
 public:
  explicit Rfc3339(std::string_view text) : s_(text) {}

  std::expected<Instant, std::string> read() {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    if (!number(4, 4, year) || !sep('-') || !number(2, 2, month) || !range(month, 1, 12) ||
        !sep('-') || !number(2, 2, day) || !range(day, 1, 31))
      return fail();
    if (s_.empty()) return std::unexpected(std::string(kTooShort));
    if (s_.front() != 'T' && s_.front() != 't' && s_.front() != ' ')
      return std::unexpected(std::string(kInvalid));
    s_.remove_prefix(1);
    if (!number(2, 2, hour) || !range(hour, 0, 23) || !sep(':') || !number(2, 2, minute) ||
        !range(minute, 0, 59) || !sep(':') || !number(2, 2, second) || !range(second, 0, 60))
      return fail();
    if (s_.starts_with('.')) {
      s_.remove_prefix(1);
      const std::size_t before = s_.size();
      if (!number(1, 9, nanos)) return fail();
      static constexpr std::array<std::int64_t, 10> kScale = {
          0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
      nanos *= kScale[before - s_.size()];
      while (!s_.empty() && s_.front() >= '0' && s_.front() <= '9') s_.remove_prefix(1);
    }
    std::int64_t offset = 0;
    if (!read_offset(offset)) return fail();
    if (!s_.empty()) return std::unexpected(std::string(kTrailing));

    if (!valid_date(year, month, day)) return std::unexpected(std::string(kOutOfRange));
    using namespace std::chrono;
    const sys_days date{std::chrono::year(static_cast<int>(year)) / static_cast<unsigned>(month) /
                        static_cast<unsigned>(day)};
    const auto local = date + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
    return Instant(local - seconds(offset));
  }

 private:
  std::expected<Instant, std::string> fail() { return std::unexpected(std::string(error_)); }

  bool number(std::size_t min, std::size_t max, std::int64_t& out) {
    if (s_.size() < min) return set(kTooShort);
    out = 0;
    std::size_t i = 0;
    for (; i < max && i < s_.size(); ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') {
        if (i < min) return set(kInvalid);
        break;
      }
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(i);
    return true;
  }

  bool sep(char c) {
    if (s_.empty()) return set(kTooShort);
    if (s_.front() != c) return set(kInvalid);
    s_.remove_prefix(1);
    return true;
  }

  bool range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo || v > hi) return set(kOutOfRange);
    return true;
  }

  bool read_offset(std::int64_t& out) {
    if (s_.empty()) return set(kTooShort);
    if (s_.front() == 'Z' || s_.front() == 'z') {
      s_.remove_prefix(1);
      out = 0;
      return true;
    }
    bool negative = false;
    if (s_.front() == '+') {
      s_.remove_prefix(1);
    } else if (s_.front() == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.starts_with("\xE2\x88\x92")) {
      negative = true;
      s_.remove_prefix(3);
    } else {
      return set(kInvalid);
    }
    if (s_.size() < 2) return set(kTooShort);
    if (!digit(s_[0]) || !digit(s_[1])) return set(kInvalid);
    const std::int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    if (!sep(':')) return false;
    if (s_.size() < 2) return set(kTooShort);
    if (!digit(s_[1]) || !digit(s_[0])) return set(kInvalid);
    if (s_[0] > '5') return set(kOutOfRange);
    const std::int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    if (hours > 23) return set(kOutOfRange);
    out = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  static bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                           std::chrono::month(static_cast<unsigned>(m)),
                                           std::chrono::day(static_cast<unsigned>(d))};
    return date.ok();
  }

  bool set(std::string_view message) {
    error_ = message;
    return false;
  }

  std::string_view s_;
  std::string_view error_;
};

}  // namespace

std::expected<Instant, std::string> read_rfc3339(std::string_view text) {
  return Rfc3339(text).read();
}

std::expected<Instant, std::string> parse_instant_arg(std::string_view text) {
  auto instant = read_rfc3339(text);
  if (!instant) {
    return std::unexpected(instant.error() +
                           "; expected an RFC 3339 instant with its offset, such as "
                           "2026-09-28T12:00:00Z or 2026-09-28T08:00:00-04:00");
  }
  return *instant;
}

std::expected<GroupKey, std::string> parse_group_key_arg(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(
        "a metadata key is not empty; name the key whose value groups a task, for example "
        "`orchestrator.unit`");
  }
  return GroupKey{std::string(text)};
}

std::expected<NativeId, std::string> parse_native_id_arg(std::string_view text) {
  return NativeId{std::string(text)};
}

}  // namespace veltrax::cli
