// The readers every GitHub answer goes through, member by member. None trusts
// the answer's shape: a member that is missing or of the wrong type is a
// `malformed` error naming it, never a default. Also the fixed refusal texts
// single operations raise on answers that lack what they asked for, and the
// guard every walk over GitHub's cursors runs under.
//
// Readers borrow text from the answer where the caller only inspects it; the
// answer must outlive what they hand back as a `string_view`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

// Nested connections (field values, labels, board fields) are asked for this
// many at a time and must come whole.
inline constexpr std::uint64_t NESTED_PAGE_SIZE = 50;

// Fixed refusal texts, each `malformed`.
inline constexpr std::string_view CURSOR_DID_NOT_ADVANCE =
    "GitHub pagination cursor is empty or did not advance";
inline constexpr std::string_view PROJECT_ITEM_MISSING_CONTENT =
    "GitHub project item is missing content";
inline constexpr std::string_view ISSUE_MISSING_PROJECT_ITEMS =
    "GitHub issue is missing projectItems";
inline constexpr std::string_view PROJECT_ITEMS_NODES_NOT_ARRAY =
    "GitHub issue projectItems.nodes is not an array";
inline constexpr std::string_view PROJECT_ITEMS_WITHOUT_PAGE_INFO =
    "GitHub issue projectItems has no pageInfo";
inline constexpr std::string_view DEPENDENCY_MISSING_CONNECTION =
    "GitHub dependency response is missing its connection";
inline constexpr std::string_view DEPENDENCY_NODES_NOT_ARRAY =
    "GitHub dependency response nodes is not an array";
inline constexpr std::string_view PRIORITY_WRITE_WITHOUT_READ_BACK =
    "GitHub priority write returned no priority read-back";
inline constexpr std::string_view COMMENT_ADDITION_WITHOUT_COMMENT =
    "GitHub comment addition returned no comment";
inline constexpr std::string_view NEW_ITEM_WITHOUT_REPOSITORY =
    "a new item was decided without a repository to create it in";

// `malformed` with one of the texts above.
api::SourceError malformed_answer(std::string_view text);

// `malformed` "status {category} of source {source} names no board Status
// option", raised by a task update.
api::SourceError status_without_board_option_error(api::StatusCategory category,
                                                   std::string_view source_name);

// "GitHub response is missing string field {name}" for an absent member, null
// or another type.
std::expected<std::string_view, api::SourceError> required_string_field(const nlohmann::json& value,
                                                                        std::string_view name);
// Absent and null give none; another type is "GitHub response field {name}
// is not a string or null".
std::expected<std::optional<std::string_view>, api::SourceError> optional_string_field(
    const nlohmann::json& value, std::string_view name);
// As `required_string_field`; a string of Unicode white space only is "GitHub
// response has blank string field {name}".
std::expected<std::string_view, api::SourceError> required_nonblank_string_field(
    const nlohmann::json& value, std::string_view name);
std::expected<bool, api::SourceError> required_bool_field(const nlohmann::json& value,
                                                          std::string_view name);
// An RFC 3339 date-time with any offset, as UTC.
std::expected<std::optional<platform::Timestamp>, api::SourceError> optional_timestamp_field(
    const nlohmann::json& value, std::string_view name);

// A JSON integer from 0 up held in 64 bits: not 3.0, not "3".
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value);

std::expected<std::uint64_t, api::SourceError> issue_number(const nlohmann::json& issue);
std::expected<std::uint64_t, api::SourceError> sub_issue_total(const nlohmann::json& issue);

// The next cursor of a connection that may go on; none after the last page.
std::expected<std::optional<std::string>, api::SourceError> read_page_info(
    const nlohmann::json& connection);

// A nested connection must have come whole: `label` names it in the refusal.
std::expected<void, api::SourceError> require_complete_connection(const nlohmann::json& connection,
                                                                  std::string_view label);

// The next cursor is not empty and differs from the one just sent.
std::expected<void, api::SourceError> check_cursor_advanced(
    const std::optional<std::string>& previous, std::string_view next);

// Every walk over GitHub's cursors asks the guard before each page it sends,
// the first included. It refuses an empty cursor and any cursor the walk has
// already sent (A, B, A would go round forever), and a page past the 1000th.
class CursorWalk {
 public:
  static constexpr std::size_t MAX_PAGES = 1000;

  // `phrase` names the operation in the page-count refusal: "GitHub answered
  // more than 1000 pages while {phrase}".
  explicit CursorWalk(std::string_view phrase) : phrase_(phrase) {}

  // `cursor` is none for a walk's first page.
  std::expected<void, api::SourceError> admit(const std::optional<std::string>& cursor);

  std::size_t pages() const { return pages_; }

 private:
  std::string phrase_;
  std::set<std::string, std::less<>> sent_;
  std::size_t pages_ = 0;
};

// The text of the first node whose `/field/name` is exactly `field_name`.
std::expected<std::optional<std::string>, api::SourceError> text_field_value(
    const nlohmann::json& nodes, std::string_view field_name);

std::expected<api::Label, api::SourceError> read_label_node(const nlohmann::json& node);
// `labels` absent or null is no label.
std::expected<std::vector<api::Label>, api::SourceError> read_content_labels(
    const nlohmann::json& content);

// The related-issue nodes of `blockedBy`; none when it is absent or null, and
// none when more pages follow (the list is unknown, not short).
std::expected<std::optional<std::vector<nlohmann::json>>, api::SourceError> read_blocked_by(
    const nlohmann::json& content);

std::expected<api::Comment, api::SourceError> read_comment_node(const nlohmann::json& node);

struct CommentsPage {
  std::vector<api::Comment> comments;
  std::optional<std::string> next;
};

// One page of an issue's `comments`; `issue` names the issue in the refusal
// of a missing connection.
std::expected<CommentsPage, api::SourceError> read_comments_connection(
    const nlohmann::json& issue, std::string_view issue_text,
    const std::optional<std::string>& previous);

// The engine's offset cursor of a list held in memory: an optional "+" and
// ASCII digits fitting 64 bits; none is 0. Else `config` "page cursor is
// invalid".
std::expected<std::uint64_t, api::SourceError> decode_page_cursor(
    const std::optional<std::string>& cursor);

// A `refused` error whose message holds "could not resolve to a node", ASCII
// case ignored: the id named nothing.
bool is_unresolved_node_error(const api::SourceError& error);

// The id unchanged, or `malformed` "GitHub named a board with a blank node id".
std::expected<std::string_view, api::SourceError> require_node_id(std::string_view id);

}  // namespace veltrax::github
