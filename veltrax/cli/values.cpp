/*
 * Turns one argument's text into a typed value or a refusal sentence. The two number parsers and
 * the variable-name check apply their rules here, while the id, repository, plug-in kind, instant
 * and metadata parsers hand the text on and at most add a hint to the error that comes back. Both
 * arguments of the form left=right are cut at the first `=`, so the right side may hold further
 * ones. The parsers share no mutable state and can run in any order.
 */
#include "veltrax/cli/values.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/quoted.hpp"

namespace veltrax::cli {

namespace {

// Starts with a space because it is appended straight after the quoted name, both for a bare
// variable name and for the name half of `--var`.
constexpr std::string_view kVariableNameRefusal =
    " is not a variable name, which matches ^[a-z][a-z0-9_]*$; next: name a variable the "
    "template declares — `veltrax template variables` lists them";

constexpr std::string_view kMetadataExpected =
    "expected <KEY>[/<SEGMENT>...]=<VALUE>, such as orchestrator.follow-up/root_cause=stale-cache";

// Yields at least one piece, so callers may take front() unchecked: "" gives one empty piece and
// "a//b" gives "a", "", "b".
std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(at, start);
    // On the last piece pos is npos and the count is huge; substr clamps it to the end of the
    // text.
    out.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

// Reads into a signed 64-bit value, wider than the result, so that 0, -5 or 4294967296 parse and
// are refused by the range message with their own number in it.
std::expected<std::uint32_t, std::string> parse_page_size(std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // from_chars takes a minus but no plus, so one plus is stripped above. This refuses what that
  // would let through or leave bare: "+", "++5", "+-5" and "-".
  if (digits.empty() || digits.starts_with('+') ||
      (digits.starts_with('-') && (text.starts_with('+') || digits.size() == 1))) {
    return std::unexpected("invalid digit found in string");
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the range error: from_chars moves past every digit even on overflow, so an
  // overlong number with a trailing letter is reported as an invalid digit, not as too large.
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
  // A lone "+" would otherwise leave no digits, skip the loop and be refused as zero.
  if (text == "+" || text == "-") return std::unexpected("invalid digit found in string");
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value at or below 4294967295 before the next step, so value
    // * 10 + 9 cannot overflow 64 bits however long the text is.
    if (value > 4294967295) return std::unexpected("number too large to fit in target type");
  }
  // The reader's own words, then what they mean for a count of rows.
  if (value == 0) {
    return std::unexpected(
        "number would be zero for non-zero type; next: give a limit of at least 1 row");
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<BuiltinPluginKind, std::string> parse_builtin_plugin_kind(std::string_view text) {
  return core::config::find_builtin_kind(text);
}

std::expected<Repository, std::string> parse_repository_arg(std::string_view text) {
  return api::parse_repository_origin(text);
}

// Compares plain ASCII ranges, so the locale has no say. The empty test must come first, since
// front() on an empty view is undefined.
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
  // For a/b/c=x the pieces are a, b and c: the first becomes the key, the rest the segments, and x
  // the value. An empty key or segment is passed on for MetadataMatch::make to judge.
  auto pieces = split(text.substr(0, eq), '/');
  std::string key = std::move(pieces.front());
  pieces.erase(pieces.begin());
  auto match =
      MetadataMatch::make(std::move(key), std::move(pieces), std::string(text.substr(eq + 1)));
  if (!match) return std::unexpected(match.error() + "; " + std::string(kMetadataExpected));
  return *std::move(match);
}

std::expected<VarAnswer, std::string> parse_var_arg(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(
        "that is not NAME=VALUE; next: write it as --var NAME=VALUE, for example --var "
        "title=\"Ship it\"");
  }
  // title=a=b gives the name title and the value a=b; title= gives an empty value, which is
  // accepted. A refusal quotes the name alone.
  const std::string_view name = text.substr(0, eq);
  if (!is_variable_name(name)) {
    return std::unexpected(platform::quoted_form(name) + std::string(kVariableNameRefusal));
  }
  return VarAnswer{std::string(name), std::string(text.substr(eq + 1))};
}

std::expected<GlobalId, std::string> parse_qualified_id_arg(std::string_view text) {
  auto id = GlobalId::from_str(text);
  if (!id) return std::unexpected(id.error().message.value_or(std::string()));
  return *std::move(id);
}

std::expected<Instant, std::string> parse_instant_arg(std::string_view text) {
  auto instant = platform::parse_rfc3339(text);
  if (!instant) {
    return std::unexpected(instant.error() +
                           "; expected an RFC 3339 instant with its offset, such as "
                           "2026-09-28T12:00:00Z or 2026-09-28T08:00:00-04:00");
  }
  return *instant;
}

// Emptiness is the one thing checked; other text is kept as written.
std::expected<GroupKey, std::string> parse_group_key_arg(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(
        "a metadata key is not empty; name the key whose value groups a task, for example "
        "`orchestrator.unit`");
  }
  return GroupKey{std::string(text)};
}

// Has no refusal of its own; the expected return type keeps its shape the same as the other
// parsers'.
std::expected<NativeId, std::string> parse_native_id_arg(std::string_view text) {
  return NativeId(text);
}

}  // namespace veltrax::cli
