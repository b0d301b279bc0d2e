// A task's comments, kept at the end of its own file in a comments section:
// the line "## Comments", then one block per comment, blank lines between:
//
//   <!-- veltrax:comment id="c-1" author="Ada" created_at="..." updated_at="..." -->
//   ### Ada — 2025-01-02T03:04:05Z
//
//   <!-- veltrax:comment-origin task="gh:42" -->     (only on a copied comment)
//   The body, any number of lines.
//
//   <!-- /veltrax:comment -->
//
// Attribute values escape "&", '"', "<" and ">" as HTML entities. The
// heading line after the marker is for people: nothing reads it.
//
// Writing renders the whole section afresh from the list (attributes in a
// fixed order and escaped, headings regenerated), and refuses up front the
// authors, bodies and copied origins the layout cannot hold.
//
// Reading never fails over a section that does not hold: a "## Comments"
// line whose blocks do not all read, or with anything but blank lines after
// its last block, is ordinary content, and a later "## Comments" line may
// still be the section. Lines are split at "\n" only, so a file with CRLF
// line breaks has no comments section.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::local_md {

inline constexpr std::string_view kCommentsHeading = "## Comments";
// The marker line opens with this (its trailing space included) and ends
// with kMarkerLineEnd; so does the origin line with its own opening.
inline constexpr std::string_view kCommentMarkerOpen = "<!-- veltrax:comment ";
inline constexpr std::string_view kCommentOriginOpen = "<!-- veltrax:comment-origin ";
inline constexpr std::string_view kMarkerLineEnd = " -->";
inline constexpr std::string_view kCommentClose = "<!-- /veltrax:comment -->";

// One attribute of a marker or origin line, its value decoded.
using MarkerAttribute = std::pair<std::string, std::string>;

// The attributes between a line's opening and its " -->", in line order:
// `name="value"` pairs separated by exactly one space, names of the
// characters a to z and "_". None when the text is not such a list; an empty
// text is an empty list.
std::optional<std::vector<MarkerAttribute>> parse_marker_attributes(std::string_view text);

// The comments section of a body part (the text after the front matter).
struct CommentsSection {
  // Where the "## Comments" line starts, as an offset into the body part:
  // the text before it is the part the content and any answers block are
  // cut from.
  std::size_t start = 0;
  std::vector<api::Comment> comments;
};

// The section, or none when the body part holds none.
std::optional<CommentsSection> parse_comments_section(std::string_view body);
// Where the section starts, as `parse_comments_section` finds it, without
// reading its comments.
std::optional<std::size_t> comments_section_start(std::string_view body);

// Whether the reader would take some of `before_section` (a task's body
// part up to where its comments section starts, or all of it without one)
// as comments: as it stands, or once a comments section follows it. Content
// that does must not be written, or the task's comments change under it.
bool body_part_holds_comments(std::string_view before_section);
// Why such content is refused.
inline constexpr std::string_view kContentHoldsCommentsReason =
    "it holds a `## Comments` heading followed by a comment marker line, which this source would "
    "read as the task's comments rather than its content once the task's comments change";

// What reading one task file's comments gives: all a comment operation
// needs to change the list and write the file again.
struct TaskCommentsFile {
  std::filesystem::path path;
  std::string text;
  // In file order; no two share an id.
  std::vector<api::Comment> comments;
  // Offsets into `text`: just after the front matter's closing line, and
  // where the "## Comments" line starts (the end of the text without one).
  std::size_t body_start = 0;
  std::size_t section_start = 0;
};

// The comments of a task file's text. Refuses (`malformed`) a text without
// front matter, and one in which two comments share an id.
std::expected<TaskCommentsFile, api::SourceError> parse_task_comments(std::filesystem::path path,
                                                                      std::string text);

// ---- Writing ----------------------------------------------------------------

// "&", '"', "<" and ">" as "&amp;", "&quot;", "&lt;" and "&gt;".
std::string escape_attribute(std::string_view value);

// The time with its fraction of a second dropped (rounded down).
api::Timestamp drop_fraction(api::Timestamp time);

// The time in whole seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_marker_time(api::Timestamp time);

// The whole new text of the file with `file.comments` as its comments: the
// front matter as it stands, the part before the old section with one
// leading line break and its trailing ones normalised, then the section (no
// heading when no comment is left). Every comment must carry both times.
// `section_start`, when given, is set to where the new section begins (the
// end of the text when no comment is left).
std::string render_comments_section(const TaskCommentsFile& file,
                                    std::size_t* section_start = nullptr);

// A comment id not yet used among `comments`: the time as
// "YYYYMMDDTHHMMSSZ", "-", and the microseconds within that second plus 1.
// A taken id is tried again with a fresh time after yielding the thread.
struct FreshCommentId {
  std::string id;
  // The whole second the id was made from.
  api::Timestamp time;
};
FreshCommentId new_comment_id(const std::vector<api::Comment>& comments);
// The same, with `taken` telling whether an id is in use.
FreshCommentId new_comment_id(const std::function<bool(const std::string&)>& taken);

// The current UTC time with its fraction of a second dropped.
api::Timestamp comment_time_now();

// `refused` unless the body can stand in a comment block: it may not open
// with the origin line's opening, nor hold a line that is exactly the
// closing marker.
std::expected<void, api::SourceError> check_comment_body(std::string_view body);

// `refused` unless the author says something and holds no control character
// (line breaks and tabs included).
std::expected<void, api::SourceError> check_comment_author(std::string_view author);

// `refused` unless a copied comment's origin can be written on its line: the
// task a qualified task id, and no control character in the task, the id or
// the url (checked in that order).
std::expected<void, api::SourceError> check_copy_origin(const api::CommentOrigin& origin);

namespace detail {

// Where comment times and ids take the time from: the system's UTC clock.
// Tests point it elsewhere; programs never change it.
using CommentClock = api::Timestamp (*)();
CommentClock& comment_clock();

}  // namespace detail

}  // namespace veltrax::local_md
