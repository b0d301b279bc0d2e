// The writing half of comments.hpp: rendering the section, fresh ids and
// times, and the refusals of what the layout cannot hold.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/quoted.hpp"
#include "platform/rfc3339.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/layout.hpp"

namespace veltrax::local_md {

namespace {

// Held in 128 bits so that the tick arithmetic in `drop_fraction` stays in 128 bits throughout.
constexpr __int128 kNanosPerSecond = 1'000'000'000;

// The system clock's own tick may be coarser than a nanosecond, so the value is cast to the
// resolution the rest of the code counts in.
api::Timestamp system_comment_clock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The line must already begin with one of the openings, which end in a space; the space is added
// only when missing, because the reader accepts exactly one between pairs. With id c-1 and author
// Ada the text grows to `id="c-1"` and then `id="c-1" author="Ada"`. Names go in unescaped.
void append_marker_attribute(std::string& line, std::string_view name, std::string_view value) {
  if (!line.ends_with(' ')) line += ' ';
  line += name;
  line += "=\"";
  line += escape_attribute(value);
  line += '"';
}

// An origin time as the origin line keeps it: none to leave the attribute
// out (it reads back as the comment's own time), else the attribute's value.
std::optional<std::string> origin_time_attribute(const std::optional<api::Timestamp>& origin,
                                                 const std::optional<api::Timestamp>& own) {
  // The comment's own time is written in whole seconds, so the origin is compared with that. If
  // both are 10.5 s, the origin differs from 10 s and is written with its fraction; an origin of
  // exactly 10 s is left out.
  const std::optional<api::Timestamp> own_whole =
      own ? std::optional(drop_fraction(*own)) : std::nullopt;
  if (origin == own_whole) return std::nullopt;
  // The origin has no time but the comment does. An empty value records that, since leaving the
  // attribute out would read back as the comment's time.
  if (!origin) return std::string();
  return platform::format_rfc3339(*origin);
}

std::string marker_time_of(const std::optional<api::Timestamp>& time) {
  return time ? format_marker_time(*time) : std::string();
}

// The author in the heading and the body are written unescaped, so the block holds together only
// for values that `check_comment_author` and `check_comment_body` accept. It ends in a single line
// feed; the caller puts the blank line in front of each block.
void append_comment_block(std::string& out, const api::Comment& comment) {
  std::string marker(kCommentMarkerOpen);
  append_marker_attribute(marker, "id", comment.id);
  if (comment.author) append_marker_attribute(marker, "author", *comment.author);
  append_marker_attribute(marker, "created_at", marker_time_of(comment.created_at));
  append_marker_attribute(marker, "updated_at", marker_time_of(comment.updated_at));
  out += marker;
  out += kMarkerLineEnd;
  out += '\n';

  out += "### ";
  out += comment.author ? std::string_view(*comment.author) : std::string_view("comment");
  out += " \u2014 ";
  out += marker_time_of(comment.created_at);
  out += "\n\n";

  if (const auto& origin = comment.origin) {
    std::string line(kCommentOriginOpen);
    append_marker_attribute(line, "task", origin->task);
    // A copy that kept its origin's id needs no second record of it.
    if (origin->id != comment.id) append_marker_attribute(line, "id", origin->id);
    if (origin->url) append_marker_attribute(line, "url", *origin->url);
    if (auto created = origin_time_attribute(origin->created_at, comment.created_at)) {
      append_marker_attribute(line, "created_at", *created);
    }
    if (auto updated = origin_time_attribute(origin->updated_at, comment.updated_at)) {
      append_marker_attribute(line, "updated_at", *updated);
    }
    out += line;
    out += kMarkerLineEnd;
    out += '\n';
  }
  out += comment.body;
  out += "\n\n";
  out += kCommentClose;
  out += '\n';
}

// U+0000 to U+001F and U+007F to U+009F.
bool holds_control_character(std::string_view text) {
  // Works on code points, not bytes: an em dash is E2 80 94 in UTF-8, and a test on bytes would
  // take 80 and 94 for control characters. Invalid sequences are passed over.
  for (const platform::CodePoint& step : platform::Utf8CodePoints(text)) {
    if (!step.valid) continue;
    const char32_t c = step.value;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::unexpected<api::SourceError> refuse_comment(std::string message) {
  return std::unexpected(api::SourceError::refused(std::move(message)));
}

}  // namespace

api::Timestamp drop_fraction(api::Timestamp time) {
  const __int128 ticks = time.time_since_epoch().count();
  __int128 seconds = ticks / kNanosPerSecond;
  // Integer division rounds toward zero, so times before the epoch need one more step down: -1.5 s
  // divides to -1 with a negative remainder and becomes -2.
  if (ticks % kNanosPerSecond < 0) --seconds;
  return api::Timestamp(platform::TimestampTicks(seconds * kNanosPerSecond));
}

// One pass over the input, so the "&" of an entity just written is not escaped again: `a&b<` gives
// `a&amp;b&lt;`. Line breaks go through unchanged, which is why authors and origins are checked
// for them separately.
std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string format_marker_time(api::Timestamp time) {
  return platform::format_rfc3339(drop_fraction(time));
}

std::string render_comments_section(const TaskCommentsFile& file, std::size_t* section_start) {
  const std::string_view text = file.text;
  // A start equal to the text's size means there was no section.
  const bool had_section = file.section_start < text.size();
  const bool has_comments = !file.comments.empty();
  const std::string_view eol = file.crlf ? "\r\n" : "\n";
  std::string out(text.substr(0, file.body_start));
  // The part before the section holds the content and, after it, perhaps a
  // stored answers block: both must read back as they were.
  const std::string_view part = text.substr(file.body_start, file.section_start - file.body_start);
  const auto answers = split_template_answers(part);
  const std::string_view before = answers ? answers->before : part;
  const auto content = trim_body(before, answers || had_section);
  const std::string_view held = content ? std::string_view(*content) : std::string_view();
  // A content that itself opens with a line break gets another in front: "\nText" is written as
  // "\n\nText" in a file with plain line feeds.
  if (held.starts_with('\n') || held.starts_with("\r\n")) out += eol;
  out += held;
  // A content ending in a lone CR keeps it only when its line ends in CR LF:
  // the reader takes "\r\n" off before a lone "\n".
  out += held.ends_with('\r') ? std::string_view("\r\n") : eol;
  // The line break above ends the content's last line; this one makes the blank line before
  // whatever follows. With neither answers nor comments the text ends after the first.
  if (answers || has_comments) out += eol;
  if (answers) {
    // The block as it stands, through its closing line's line feed; only
    // line feeds may follow it, so its blank line before the section is one.
    const std::size_t block_start = answers->before.size();
    // The pointer difference is the offset of the YAML within `part`, which holds only while
    // `answers->yaml` is a view into that same text and not a copy.
    const std::size_t close_end = static_cast<std::size_t>(answers->yaml.data() - part.data()) +
                                  answers->yaml.size() + kAnswersClose.size();
    out += part.substr(block_start, close_end - block_start);
    out += has_comments ? "\n\n" : "\n";
  }
  if (section_start != nullptr) *section_start = out.size();
  if (!has_comments) return out;
  // Built apart from `out` with plain line feeds, so that the conversion below touches the section
  // alone and leaves front matter and content as they are.
  std::string section(kCommentsHeading);
  section += '\n';
  for (const auto& comment : file.comments) {
    section += '\n';
    append_comment_block(section, comment);
  }
  if (!file.crlf) return out + section;
  out.reserve(out.size() + section.size() + section.size() / 16);
  for (std::size_t i = 0; i < section.size(); ++i) {
    // A line feed that already follows a CR is left alone, so a body's "a\r\nb\n" becomes
    // "a\r\nb\r\n" and no CR is doubled.
    if (section[i] == '\n' && (i == 0 || section[i - 1] != '\r')) out += '\r';
    out += section[i];
  }
  return out;
}

// Undoes for a body what rendering does to a CRLF file's section: a CR goes only when a line feed
// follows it directly, so "a\r\nb\rc" gives "a\nb\rc". In a file with plain line feeds the body is
// returned unchanged.
std::string comment_body_for(const TaskCommentsFile& file, std::string body) {
  if (!file.crlf || body.find("\r\n") == std::string::npos) return body;
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out += body[i];
  }
  return out;
}

namespace detail {

// Returns a reference to the one stored function pointer, so assigning through it changes the
// clock for both `comment_time_now` and `new_comment_id`.
CommentClock& comment_clock() {
  static CommentClock clock = system_comment_clock;
  return clock;
}

}  // namespace detail

api::Timestamp comment_time_now() {
  return drop_fraction(detail::comment_clock()());
}

// The lambda converts to the `std::function` overload, which does the work; each attempt scans the
// whole list.
FreshCommentId new_comment_id(const std::vector<api::Comment>& comments) {
  return new_comment_id([&](const std::string& id) {
    return std::any_of(comments.begin(), comments.end(),
                       [&](const api::Comment& comment) { return comment.id == id; });
  });
}

FreshCommentId new_comment_id(const std::function<bool(const std::string&)>& taken) {
  while (true) {
    const api::Timestamp now = detail::comment_clock()();
    const api::Timestamp second = drop_fraction(now);
    // Rounding down keeps the difference between 0 and 999,999,999 ns, so the number runs from 1
    // to 1,000,000. At 250 microseconds past 03:04:05 on 2025-01-02 the id is
    // `20250102T030405Z-251`.
    const auto micros = static_cast<long long>(
        (now.time_since_epoch().count() - second.time_since_epoch().count()) / 1000 + 1);
    std::string stamp = format_marker_time(second);
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    std::string id = fmt::format("{}-{}", stamp, micros);
    // Leaving the loop after a clash depends on the clock moving on to another microsecond.
    if (!taken(id)) return {std::move(id), second};
    std::this_thread::yield();
  }
}

std::expected<void, api::SourceError> check_comment_body(std::string_view body) {
  // Only the very start of the body matters, because the origin line stands directly before the
  // body; the same text on a later line is accepted.
  if (body.starts_with(kCommentOriginOpen)) {
    return refuse_comment(fmt::format(
        "cannot represent this comment body: its first line opens with {}, which in a task file "
        "records where a copied comment came from rather than what it says; next: change that "
        "line",
        kCommentOriginOpen));
  }
  std::size_t start = 0;
  // `<=` lets the empty line after a final line feed, or an empty body, go through the loop once;
  // `start` never passes the size, so `substr` stays in range.
  while (start <= body.size()) {
    const std::size_t end = body.find('\n', start);
    const std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The whole line must match, so an indented closing marker is accepted.
    if (line == kCommentClose) {
      return refuse_comment(fmt::format(
          "cannot represent this comment body: it contains a line that is exactly {}, which "
          "closes a comment in a task file and would end this one early; next: change that line",
          kCommentClose));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::expected<void, api::SourceError> check_comment_author(std::string_view author) {
  if (platform::is_blank(author) || holds_control_character(author)) {
    return refuse_comment(fmt::format(
        "cannot represent the author {}: an author here is written on one heading line, so it "
        "must say something and hold no line break or control character; next: give the name "
        "on one line",
        platform::quoted_form(author)));
  }
  return {};
}

// Attribute escaping does not cover line breaks, so one in any of these values would split the
// origin line. An absent url is not checked.
std::expected<void, api::SourceError> check_copy_origin(const api::CommentOrigin& origin) {
  if (!api::split_qualified_id(origin.task)) {
    return refuse_comment(fmt::format(
        "cannot record a copied comment whose origin names the task {}: an origin here names a "
        "qualified task id, `<source>:<native task id>`; next: copy it from a configured source",
        platform::quoted_form(origin.task)));
  }
  const auto refuse_line = [](std::string_view what, std::string_view value) {
    return refuse_comment(fmt::format(
        "cannot record a copied comment whose origin {} is {}: it is written on one line, so it "
        "must hold no line break or control character; next: correct it at the origin",
        what, platform::quoted_form(value)));
  };
  if (holds_control_character(origin.task)) return refuse_line("task", origin.task);
  if (holds_control_character(origin.id)) return refuse_line("id", origin.id);
  if (origin.url && holds_control_character(*origin.url))
    return refuse_line("address", *origin.url);
  return {};
}

}  // namespace veltrax::local_md
