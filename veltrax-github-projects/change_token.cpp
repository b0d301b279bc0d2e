/*
 * Builds, reads back and orders a text token that stands for one state of an issue on this board.
 * A token comes either from a held record or straight from an answer node; both routes demand
 * every part, apply the same settling test and share one formatter, so equal parts give equal
 * text. Comparison parses two tokens again and derives an order from their times and counts,
 * answering unordered where the parts contradict each other.
 */
#include "veltrax-github-projects/change_token.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

// A member read as a time; a missing or unreadable one reads as none.
std::optional<platform::Timestamp> token_time_member(const nlohmann::json& node,
                                                     std::string_view name) {
  auto time = optional_timestamp_field(node, name);
  return time ? *time : std::nullopt;
}

// One count piece: an optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> token_count_piece(std::string_view piece) {
  // One leading plus is dropped, so "+7" reads as 7, while "+" alone and "++7" read as none.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 held, a next
    // digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

template <class T>
int token_sign(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// The repository goes last because the parser cuts at the first four bars and takes the rest
// whole. A change of order or separator here must be matched in parse_change_token.
std::string format_change_token(const ChangeTokenParts& parts) {
  return fmt::format("{}{}|{}|{}|{}|{}", kChangeTokenPrefix,
                     platform::format_rfc3339(parts.issue_updated_at),
                     platform::format_rfc3339(parts.item_updated_at), parts.comment_count,
                     parts.relationship_events, parts.repository.str());
}

bool is_settled(platform::Timestamp issue_updated_at, platform::Timestamp item_updated_at,
                platform::Timestamp served_at) {
  const platform::Timestamp later = std::max(issue_updated_at, item_updated_at);
  // The gap must exceed 60 seconds counted from the later update. With updates at 12:00:00 and
  // 12:00:30, an answer served at 12:01:30 is not settled yet, and one served at 12:01:31 is.
  return served_at - later > std::chrono::seconds(60);
}

std::optional<std::string> record_change_token(const Resolved& record) {
  if (record.content_kind != ContentKind::issue) return std::nullopt;
  if (!record.updated_at || !record.item_updated_at || !record.served_at) return std::nullopt;
  // These test presence, not value: a count of zero still yields a token.
  if (!record.comment_count || !record.relationship_events) return std::nullopt;
  if (!record.own_repository) return std::nullopt;
  if (!is_settled(*record.updated_at, *record.item_updated_at, *record.served_at)) {
    return std::nullopt;
  }
  return format_change_token({*record.updated_at, *record.item_updated_at, *record.comment_count,
                              *record.relationship_events, *record.own_repository});
}

std::optional<std::string> change_token_from_node(const GitHubProjectsSource& source,
                                                  const nlohmann::json& node) {
  const auto issue_updated_at = token_time_member(node, "updatedAt");
  if (!issue_updated_at) return std::nullopt;
  const nlohmann::json* memberships = json_at(node, "/projectItems/nodes");
  if (memberships == nullptr) return std::nullopt;
  // Looks through the memberships the node already carries and asks for no further page, so an
  // issue whose membership of this board lies beyond them gets no token.
  const nlohmann::json* membership =
      find_board_membership(*memberships, source.owner, source.project_number);
  if (membership == nullptr) return std::nullopt;
  const auto item_updated_at = token_time_member(*membership, "updatedAt");
  if (!item_updated_at) return std::nullopt;
  const auto served_at = token_time_member(node, "veltraxServedAt");
  if (!served_at) return std::nullopt;
  const auto comments = unsigned_integer_at(node, "/commentCount/totalCount");
  const auto events = unsigned_integer_at(node, "/relationshipEvents/totalCount");
  if (!comments || !events) return std::nullopt;
  const nlohmann::json* name = json_at(node, "/repository/nameWithOwner");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  auto repository = repository_name_with_owner(name->get_ref<const std::string&>());
  if (!repository) return std::nullopt;
  if (!is_settled(*issue_updated_at, *item_updated_at, *served_at)) return std::nullopt;
  return format_change_token(
      {*issue_updated_at, *item_updated_at, *comments, *events, std::move(*repository)});
}

std::optional<ChangeTokenParts> parse_change_token(std::string_view text) {
  if (!text.starts_with(kChangeTokenPrefix)) return std::nullopt;
  text.remove_prefix(kChangeTokenPrefix.size());
  std::vector<std::string_view> pieces;
  for (int i = 0; i < 4; ++i) {
    const auto bar = text.find('|');
    if (bar == text.npos) return std::nullopt;
    pieces.push_back(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  auto issue_updated_at = platform::parse_rfc3339(pieces[0]);
  auto item_updated_at = platform::parse_rfc3339(pieces[1]);
  const auto comments = token_count_piece(pieces[2]);
  const auto events = token_count_piece(pieces[3]);
  if (!issue_updated_at || !item_updated_at || !comments || !events) return std::nullopt;
  // What follows the fourth bar must read as a repository origin, so an extra piece is not
  // silently dropped.
  auto repository = api::parse_repository_origin(text);
  if (!repository) return std::nullopt;
  return ChangeTokenParts{*issue_updated_at, *item_updated_at, *comments, *events,
                          std::move(*repository)};
}

// The answer describes the first token relative to the second. Two identical texts that do not
// parse are unordered, not equal.
api::VersionOrder compare_change_tokens(std::string_view first, std::string_view second) {
  const auto a = parse_change_token(first);
  const auto b = parse_change_token(second);
  if (!a || !b || a->repository.str() != b->repository.str()) return api::VersionOrder::unordered;
  const int d1 = token_sign(a->issue_updated_at, b->issue_updated_at);
  const int d2 = token_sign(a->item_updated_at, b->item_updated_at);
  const int dr = token_sign(a->relationship_events, b->relationship_events);
  const auto newer_if = [](bool holds) {
    return holds ? api::VersionOrder::newer : api::VersionOrder::unordered;
  };
  const auto older_if = [](bool holds) {
    return holds ? api::VersionOrder::older : api::VersionOrder::unordered;
  };
  // The issue time leads, and the other two parts may agree or stand still but not point the other
  // way. A later issue time with 5 relationship events against 6 is unordered. Comment counts are
  // ignored here, since deletion can lower them.
  if (d1 > 0) return newer_if(dr >= 0 && d2 >= 0);
  if (d1 < 0) return older_if(dr <= 0 && d2 <= 0);
  if (d2 > 0) return newer_if(dr >= 0);
  if (d2 < 0) return older_if(dr <= 0);
  // Both times are equal from here on, so the larger event count decides.
  if (dr > 0) return api::VersionOrder::newer;
  if (dr < 0) return api::VersionOrder::older;
  // Adding a comment moves the issue's update time and deleting one does
  // not, so with everything else equal the lower count is the later state.
  const int dc = token_sign(a->comment_count, b->comment_count);
  if (dc < 0) return api::VersionOrder::newer;
  if (dc > 0) return api::VersionOrder::older;
  return api::VersionOrder::equal;
}

}  // namespace veltrax::github
