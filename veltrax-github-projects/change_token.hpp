// The change token a GitHub task carries as its `version`: the issue's and
// its board item's update times, its comment and relationship-event counts
// and its repository, as "gh2|…" text. A token is given only for an issue
// whose values are complete and settled; comparing two says which is newer,
// or that neither is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;
struct Resolved;

inline constexpr std::string_view kChangeTokenPrefix = "gh2|";

struct ChangeTokenParts {
  platform::Timestamp issue_updated_at;
  platform::Timestamp item_updated_at;
  std::uint64_t comment_count = 0;
  std::uint64_t relationship_events = 0;
  api::Repository repository;

  friend bool operator==(const ChangeTokenParts&, const ChangeTokenParts&) = default;
};

std::string format_change_token(const ChangeTokenParts& parts);

// GitHub's update times lag a write by up to a minute, so an answer served
// within 60 s of the later update time may not show every change yet.
bool is_settled(platform::Timestamp issue_updated_at, platform::Timestamp item_updated_at,
                platform::Timestamp served_at);

// The token of an issue record; none for a draft, a record lacking a value,
// or one not yet settled.
std::optional<std::string> record_change_token(const Resolved& record);

// The token of an issue node as an answer shows it, read through this
// board's membership; none whenever a value is missing or unreadable.
std::optional<std::string> change_token_from_node(const GitHubProjectsSource& source,
                                                  const nlohmann::json& node);

std::optional<ChangeTokenParts> parse_change_token(std::string_view text);

// `newer` when the first token is the newer one.
api::VersionOrder compare_change_tokens(std::string_view first, std::string_view second);

}  // namespace veltrax::github
