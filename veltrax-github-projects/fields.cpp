/*
 * Turns GitHub's JSON answers into checked values, or into a `malformed` error at the first member
 * that does not fit. Two private lookups find a member without copying it; the typed readers build
 * on them, and the label, comment and connection readers build on those in turn, so a bad leaf
 * deep in an answer comes back unchanged as the error of the outermost call. Views and pointers
 * lead into the answer, while labels, comments and cursors handed back are copies. Paging state
 * lives only in `CursorWalk`, whose `admit` has to run before each page is requested.
 */
#include "veltrax-github-projects/fields.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/unicode.hpp"

namespace veltrax::github {
namespace {

using api::SourceError;

// The pointer leads into `value` and lives no longer than it. An array, string or number in place
// of an object gives null just like an absent member, so callers can chain lookups through nested
// members without checking each level's type. A member holding JSON null is still found here;
// `present_answer_member` is the variant that hides it.
const nlohmann::json* answer_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// Absent and null read alike wherever null is accepted.
const nlohmann::json* present_answer_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = answer_member(value, name);
  return member == nullptr || member->is_null() ? nullptr : member;
}

// Shared by the optional text and timestamp readers, so that a number where text belongs is
// reported in the same words by both.
SourceError answer_not_string_or_null(std::string_view name) {
  return SourceError::malformed(
      fmt::format("GitHub response field {} is not a string or null", name));
}

// Hands back a pointer into `connection`, not a copy of the nodes. The label goes in front of
// `.nodes` in the refusal: "content labels" gives "GitHub content labels.nodes is not an array".
// An empty array passes, being a connection with no entries.
std::expected<const nlohmann::json*, SourceError> answer_nodes_array(
    const nlohmann::json& connection, std::string_view label) {
  const nlohmann::json* nodes = answer_member(connection, "nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub {}.nodes is not an array", label)));
  }
  return nodes;
}

}  // namespace

api::SourceError malformed_answer(std::string_view text) {
  return SourceError::malformed(std::string(text));
}

api::SourceError status_without_board_option_error(api::StatusCategory category,
                                                   std::string_view source_name) {
  return SourceError::malformed(fmt::format("status {} of source {} names no board Status option",
                                            api::word(category), source_name));
}

// The view borrows the string stored in `value`, so a caller that keeps the text copies it before
// the answer goes away. An empty string passes; use `required_nonblank_string_field` where that
// would be wrong.
std::expected<std::string_view, api::SourceError> required_string_field(const nlohmann::json& value,
                                                                        std::string_view name) {
  const nlohmann::json* member = answer_member(value, name);
  if (member == nullptr || !member->is_string()) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub response is missing string field {}", name)));
  }
  return std::string_view(member->get_ref<const std::string&>());
}

// Three outcomes: an error for a wrong type, an empty optional for absent or null, and a view for
// text. Callers therefore test twice, first the expected and then the optional inside it. An empty
// string counts as present.
std::expected<std::optional<std::string_view>, api::SourceError> optional_string_field(
    const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = present_answer_member(value, name);
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) return std::unexpected(answer_not_string_or_null(name));
  return std::string_view(member->get_ref<const std::string&>());
}

std::expected<std::string_view, api::SourceError> required_nonblank_string_field(
    const nlohmann::json& value, std::string_view name) {
  auto text = required_string_field(value, name);
  // The blank test runs only on text that was read; a failure from `required_string_field` skips
  // it and is returned as it came.
  if (text && platform::is_blank(*text)) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub response has blank string field {}", name)));
  }
  return text;
}

std::expected<bool, api::SourceError> required_bool_field(const nlohmann::json& value,
                                                          std::string_view name) {
  const nlohmann::json* member = answer_member(value, name);
  if (member == nullptr || !member->is_boolean()) {
    return std::unexpected(
        SourceError::malformed(fmt::format("GitHub response is missing boolean field {}", name)));
  }
  return member->get<bool>();
}

// Absent or null is no error, but text that does not parse is: the parser's own reason is added to
// the message rather than the time being dropped silently.
std::expected<std::optional<platform::Timestamp>, api::SourceError> optional_timestamp_field(
    const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = present_answer_member(value, name);
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) return std::unexpected(answer_not_string_or_null(name));
  auto time = platform::parse_rfc3339(member->get_ref<const std::string&>());
  if (!time) {
    return std::unexpected(SourceError::malformed(
        fmt::format("GitHub response field {} is not a timestamp: {}", name, time.error())));
  }
  return *time;
}

// nlohmann::json keeps signed and unsigned integers as different kinds. Parsed text such as 7 is
// stored unsigned and leaves by the first branch, while a value built in code from an int 7 is
// stored signed and needs the second. There -1 fails the sign test and gives none, so the cast
// never wraps a negative number into a huge one.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<std::uint64_t, api::SourceError> issue_number(const nlohmann::json& issue) {
  const nlohmann::json* number = answer_member(issue, "number");
  // The test is on the optional, not on the number in it, so a 0 is returned as a value and not
  // mistaken for a missing one.
  if (auto value = number == nullptr ? std::nullopt : unsigned_integer(*number)) return *value;
  return std::unexpected(
      SourceError::malformed("GitHub issue number is missing or is not an unsigned integer"));
}

std::expected<std::uint64_t, api::SourceError> sub_issue_total(const nlohmann::json& issue) {
  const nlohmann::json* summary = answer_member(issue, "subIssuesSummary");
  // Only an absent summary is refused here. A summary that is null or not an object gets past this
  // test, has no `total` to find, and ends in the refusal below.
  if (summary == nullptr) {
    return std::unexpected(SourceError::malformed("GitHub issue is missing subIssuesSummary"));
  }
  const nlohmann::json* total = answer_member(*summary, "total");
  if (auto value = total == nullptr ? std::nullopt : unsigned_integer(*total)) return *value;
  return std::unexpected(
      SourceError::malformed("GitHub issue subIssuesSummary.total is not an unsigned integer"));
}

// Tells a caller whether to go on: none means the last page, a string is the cursor to send next.
// It knows nothing of the cursor sent before, so noticing a repeated one is left to the caller or
// to `CursorWalk`.
std::expected<std::optional<std::string>, api::SourceError> read_page_info(
    const nlohmann::json& connection) {
  const nlohmann::json* info = answer_member(connection, "pageInfo");
  if (info == nullptr || !info->is_object()) {
    return std::unexpected(SourceError::malformed("GitHub connection is missing pageInfo"));
  }
  auto more = required_bool_field(*info, "hasNextPage");
  if (!more) return std::unexpected(std::move(more.error()));
  // `endCursor` is looked at only when more pages follow, so a null or missing cursor on the last
  // page is no error.
  if (!*more) return std::nullopt;
  auto cursor = required_string_field(*info, "endCursor");
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // An empty cursor along with `hasNextPage` true could not lead to a next page, so it is refused
  // here instead of being sent.
  if (cursor->empty()) return std::unexpected(malformed_answer(CURSOR_DID_NOT_ADVANCE));
  return std::string(*cursor);
}

// For connections this code does not page through: a second page means entries would be missing,
// so it fails rather than let a caller work on part of the list. A `pageInfo` of the wrong type is
// caught by `required_bool_field`, which finds no `hasNextPage` in it.
std::expected<void, api::SourceError> require_complete_connection(const nlohmann::json& connection,
                                                                  std::string_view label) {
  const nlohmann::json* info = answer_member(connection, "pageInfo");
  if (info == nullptr) {
    return std::unexpected(SourceError::malformed(fmt::format("GitHub {} has no pageInfo", label)));
  }
  auto more = required_bool_field(*info, "hasNextPage");
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) {
    return std::unexpected(SourceError::malformed(fmt::format(
        "GitHub {} exceeds the supported nested connection size of {}", label, NESTED_PAGE_SIZE)));
  }
  return {};
}

std::expected<void, api::SourceError> check_cursor_advanced(
    const std::optional<std::string>& previous, std::string_view next) {
  // With no previous cursor, as after a first page, only emptiness is tested. This compares with
  // one earlier cursor only; longer cycles are what `CursorWalk` catches.
  if (next.empty() || (previous && *previous == next)) {
    return std::unexpected(malformed_answer(CURSOR_DID_NOT_ADVANCE));
  }
  return {};
}

// Call once before each request. A refused page leaves the guard as it was, because the cursor is
// recorded and the page counted only after both checks pass.
std::expected<void, api::SourceError> CursorWalk::admit(const std::optional<std::string>& cursor) {
  if (cursor) {
    if (cursor->empty() || sent_.contains(*cursor)) {
      return std::unexpected(malformed_answer(CURSOR_DID_NOT_ADVANCE));
    }
  }
  // The count is of pages already admitted: at 999 the 1000th page still passes, and at 1000 the
  // next is refused. This bounds a walk whose cursors are all different and so never trip the
  // repeat check.
  if (pages_ >= MAX_PAGES) {
    return std::unexpected(SourceError::malformed(
        fmt::format("GitHub answered more than {} pages while {}", MAX_PAGES, phrase_)));
  }
  // The first page has no cursor and is counted without being recorded.
  if (cursor) sent_.insert(*cursor);
  ++pages_;
  return {};
}

std::expected<std::optional<std::string>, api::SourceError> text_field_value(
    const nlohmann::json& nodes, std::string_view field_name) {
  // Anything but an array reads as "no value" rather than as an error, unlike most readers here.
  if (!nodes.is_array()) return std::nullopt;
  for (const nlohmann::json& node : nodes) {
    const nlohmann::json* field = answer_member(node, "field");
    const nlohmann::json* name = field == nullptr ? nullptr : answer_member(*field, "name");
    // Nodes without a field name, or with another one, are passed over and not refused, since the
    // list mixes values of different fields. The comparison is exact, case included.
    if (name == nullptr || !name->is_string() ||
        name->get_ref<const std::string&>() != field_name) {
      continue;
    }
    auto text = optional_string_field(node, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    // The first node with the right name settles the answer. If its `text` is absent or null the
    // result is none, and later nodes are not searched.
    if (!*text) return std::nullopt;
    return std::string(**text);
  }
  return std::nullopt;
}

// Id and name are required and the color is optional. The views are copied into the label, which
// may then outlive `node`.
std::expected<api::Label, api::SourceError> read_label_node(const nlohmann::json& node) {
  auto id = required_string_field(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = required_string_field(node, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto color = optional_string_field(node, "color");
  if (!color) return std::unexpected(std::move(color.error()));
  api::Label label{std::string(*id), std::string(*name), std::nullopt};
  if (*color) label.color = std::string(**color);
  return label;
}

std::expected<std::vector<api::Label>, api::SourceError> read_content_labels(
    const nlohmann::json& content) {
  const nlohmann::json* labels = present_answer_member(content, "labels");
  if (labels == nullptr) return std::vector<api::Label>{};
  auto nodes = answer_nodes_array(*labels, "content labels");
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<api::Label> out;
  for (const nlohmann::json& node : **nodes) {
    auto label = read_label_node(node);
    // One bad label fails the whole list, so a caller never gets a list that silently lacks one.
    if (!label) return std::unexpected(std::move(label.error()));
    out.push_back(std::move(*label));
  }
  return out;
}

std::expected<std::optional<std::vector<nlohmann::json>>, api::SourceError> read_blocked_by(
    const nlohmann::json& content) {
  const nlohmann::json* blocked = present_answer_member(content, "blockedBy");
  if (blocked == nullptr) return std::nullopt;
  // Page info is read before the nodes because a list that goes on is reported as unknown whatever
  // its nodes hold. A blocked-by list that is complete but empty gives an empty vector, which is a
  // different answer from none.
  auto next = read_page_info(*blocked);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) return std::nullopt;
  auto nodes = answer_nodes_array(*blocked, "blocked-by issues");
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // The nodes are copied out, so the result does not depend on `content` staying alive.
  return std::vector<nlohmann::json>((*nodes)->begin(), (*nodes)->end());
}

std::expected<api::Comment, api::SourceError> read_comment_node(const nlohmann::json& node) {
  api::Comment comment;
  auto id = required_string_field(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  comment.id = std::string(*id);
  // A null author, or one without a login, leaves the comment without an author; only a login of
  // the wrong type is an error.
  if (const nlohmann::json* author = present_answer_member(node, "author")) {
    auto login = optional_string_field(*author, "login");
    if (!login) return std::unexpected(std::move(login.error()));
    if (*login) comment.author = std::string(**login);
  }
  auto created = optional_timestamp_field(node, "createdAt");
  if (!created) return std::unexpected(std::move(created.error()));
  comment.created_at = *created;
  auto updated = optional_timestamp_field(node, "updatedAt");
  if (!updated) return std::unexpected(std::move(updated.error()));
  comment.updated_at = *updated;
  auto body = required_string_field(node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  comment.body = std::string(*body);
  auto url = optional_string_field(node, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url) comment.url = std::string(**url);
  // Runs last, on the comment with all its members filled in, so the marker parser has the body
  // and the other members at hand.
  return api::parse_comment_origin_marker(std::move(comment));
}

// `previous` is the cursor this page was requested with, none for the first. The page is handed
// over whole or not at all: one unreadable comment or a bad `pageInfo` fails it.
std::expected<CommentsPage, api::SourceError> read_comments_connection(
    const nlohmann::json& issue, std::string_view issue_text,
    const std::optional<std::string>& previous) {
  const nlohmann::json* comments = present_answer_member(issue, "comments");
  if (comments == nullptr) {
    return std::unexpected(SourceError::malformed(
        fmt::format("GitHub issue {} answered with no comments connection", issue_text)));
  }
  auto nodes = answer_nodes_array(*comments, "issue comments");
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  CommentsPage page;
  for (const nlohmann::json& node : **nodes) {
    auto comment = read_comment_node(node);
    if (!comment) return std::unexpected(std::move(comment.error()));
    page.comments.push_back(std::move(*comment));
  }
  auto next = read_page_info(*comments);
  if (!next) return std::unexpected(std::move(next.error()));
  // `read_page_info` has already refused an empty cursor; being told to continue from the cursor
  // just sent would fetch this same page again.
  if (*next && previous && **next == *previous) {
    return std::unexpected(malformed_answer(CURSOR_DID_NOT_ADVANCE));
  }
  page.next = std::move(*next);
  return page;
}

// "25" and "+25" both give 25. An empty string, "+", "++5", "-1" and "2x" are refused, as is
// 18446744073709551616, one more than 64 bits hold.
std::expected<std::uint64_t, api::SourceError> decode_page_cursor(
    const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view digits = *cursor;
  // `std::from_chars` does not accept a leading plus, so a single one is taken off first. A second
  // plus stays and fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t offset = 0;
  const bool all_digits =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  // Each test covers a case of its own: the digit check refuses empty text and stray characters,
  // `fault` reports a number too large, and `end` shows that the whole text was used.
  if (!all_digits || fault != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(SourceError::config("page cursor is invalid"));
  }
  return offset;
}

// Lets callers tell an id that names nothing from a request that failed for another reason. It
// depends on the wording of GitHub's message, so any other refusal, or one without a message,
// counts as a real failure.
bool is_unresolved_node_error(const api::SourceError& error) {
  if (error.kind != api::SourceErrorKind::refused || !error.message) return false;
  std::string lower = *error.message;
  for (char& c : lower) c = platform::ascii_lower(c);
  return lower.find("could not resolve to a node") != std::string::npos;
}

// Returns the caller's own view, so the result is valid only as long as the text behind `id`.
std::expected<std::string_view, api::SourceError> require_node_id(std::string_view id) {
  if (platform::is_blank(id)) {
    return std::unexpected(SourceError::malformed("GitHub named a board with a blank node id"));
  }
  return id;
}

}  // namespace veltrax::github
