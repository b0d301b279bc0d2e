#include "veltrax-plugin-api/comment.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/comment_json.hpp"

namespace veltrax::api {
namespace {

constexpr std::string_view kMarkerOpening = "<!-- veltrax.comment_origin `";
constexpr std::string_view kMarkerClosing = "` -->";

// A marker read from the end of a text: the origin it holds and where the
// marker opening stands.
struct FoundMarker {
  CommentOrigin origin;
  std::size_t opening = 0;
};

std::optional<FoundMarker> find_marker(std::string_view text) {
  const std::string_view trimmed = platform::trim_end_white_space(text);
  const std::size_t opening = trimmed.rfind(kMarkerOpening);
  if (opening == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trimmed.substr(opening + kMarkerOpening.size());
  if (rest.size() < kMarkerClosing.size() || !rest.ends_with(kMarkerClosing)) return std::nullopt;
  auto origin = read_comment_origin_text(rest.substr(0, rest.size() - kMarkerClosing.size()));
  if (!origin || !split_qualified_id(origin->task)) return std::nullopt;
  return FoundMarker{std::move(*origin), opening};
}

}  // namespace

std::expected<CommentBody, SourceError> CommentBody::create(std::string text) {
  if (text.empty()) {
    return std::unexpected(
        SourceError::refused("a comment body cannot be empty; write what the comment says"));
  }
  return CommentBody(std::move(text));
}

std::string write_comment_origin_marker(const CommentOrigin& origin, std::string_view body) {
  std::string out(body);
  out += "\n\n";
  out += kMarkerOpening;
  // Escaped so the JSON can end neither the HTML comment nor the backtick
  // span around it; a JSON reader reads the escapes back as the characters.
  for (char c : write_comment_origin_text(origin)) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '`':
        out += "\\u0060";
        break;
      default:
        out.push_back(c);
    }
  }
  out += kMarkerClosing;
  return out;
}

Comment parse_comment_origin_marker(Comment comment) {
  if (comment.origin) {
    if (!split_qualified_id(comment.origin->task)) comment.origin.reset();
    return comment;
  }
  auto found = find_marker(comment.body);
  if (!found) return comment;
  std::string_view before = std::string_view(comment.body).substr(0, found->opening);
  if (before.ends_with("\n\n")) before.remove_suffix(2);
  comment.body.resize(before.size());
  comment.origin = std::move(found->origin);
  return comment;
}

CommentBody checked_comment_body(std::string_view stored, CommentBody new_body) {
  auto stored_marker = find_marker(stored);
  if (!stored_marker || find_marker(new_body.str())) return new_body;
  // The marked text is never empty, so the body is always created.
  return CommentBody::create(write_comment_origin_marker(stored_marker->origin, new_body.str()))
      .value();
}

bool carries_comment_origin_marker(std::string_view text) {
  return find_marker(text).has_value();
}

std::expected<CommentOrigin, SourceError> bad_origin_task_error(CommentOrigin origin) {
  if (split_qualified_id(origin.task)) return origin;
  return std::unexpected(SourceError::malformed(fmt::format(
      "a copied comment's origin names its task as {}, which is not a qualified task id "
      "`<source>:<native task id>`",
      platform::quoted_form(origin.task))));
}

SourceError refuse_no_comments(std::string_view plugin_kind) {
  return SourceError::refused(fmt::format("the {} plugin has no comments", plugin_kind));
}

}  // namespace veltrax::api
