#include "veltrax-local-md/comments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/rfc3339.hpp"
#include "veltrax-local-md/layout.hpp"

namespace veltrax::local_md {

namespace {

// `text` with every `from` replaced by `to`, copied rather than edited in
// place.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
    out += text.substr(copied, at - copied);
    out += to;
    copied = at + from.size();
  }
  out += text.substr(copied);
  return out;
}

// "&amp;" goes last, so that an escaped entity ("&amp;quot;") comes back as
// written rather than as the character it would stand for.
std::string decode_attribute(std::string_view value) {
  if (value.find('&') == std::string_view::npos) return std::string(value);
  std::string text = replace_all(value, "&quot;", "\"");
  text = replace_all(text, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  return replace_all(text, "&amp;", "&");
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

// The attributes of a line that opens with `open` and ends with " -->";
// none when the line has another shape.
std::optional<std::vector<MarkerAttribute>> line_attributes(std::string_view line,
                                                            std::string_view open) {
  if (line.size() < open.size() + kMarkerLineEnd.size() || !line.starts_with(open) ||
      !line.ends_with(kMarkerLineEnd)) {
    return std::nullopt;
  }
  return parse_marker_attributes(
      line.substr(open.size(), line.size() - open.size() - kMarkerLineEnd.size()));
}

// Whether every name is among `allowed`, none of them twice.
template <std::size_t N>
bool names_allowed(const std::vector<MarkerAttribute>& attributes,
                   const std::array<std::string_view, N>& allowed) {
  std::array<bool, N> seen{};
  for (const auto& [name, value] : attributes) {
    const auto found = std::find(allowed.begin(), allowed.end(), name);
    if (found == allowed.end()) return false;
    const auto index = static_cast<std::size_t>(found - allowed.begin());
    if (seen[index]) return false;
    seen[index] = true;
  }
  return true;
}

const std::string* attribute(const std::vector<MarkerAttribute>& attributes,
                             std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<api::Timestamp> read_time(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  auto time = platform::parse_rfc3339(*text);
  if (!time) return std::nullopt;
  return *time;
}

// An origin time attribute: absent means the comment's own time, empty means
// none. False when the value does not read, which makes the block unreadable.
bool read_origin_time(const std::string* text, const std::optional<api::Timestamp>& own,
                      std::optional<api::Timestamp>& out) {
  if (text == nullptr) {
    out = own;
    return true;
  }
  if (text->empty()) {
    out = std::nullopt;
    return true;
  }
  out = read_time(text);
  return out.has_value();
}

constexpr std::array<std::string_view, 4> kMarkerNames = {"id", "author", "created_at",
                                                          "updated_at"};
constexpr std::array<std::string_view, 5> kOriginNames = {"id", "url", "task", "created_at",
                                                          "updated_at"};

// The closing markers of a text that stand on a line of their own, found in
// one pass, so that every block asks for its closing marker in O(log n)
// rather than searching the rest of the text again.
class ClosingMarkers {
 public:
  explicit ClosingMarkers(std::string_view text) {
    for (auto at = text.find(kCommentClose); at != std::string_view::npos;
         at = text.find(kCommentClose, at + 1)) {
      const std::size_t end = at + kCommentClose.size();
      if (at > 0 && text[at - 1] == '\n' && (end == text.size() || text[end] == '\n')) {
        at_.push_back(at);
      }
    }
  }

  // The first one at or after `from`; npos when there is none.
  std::size_t first_from(std::size_t from) const {
    const auto found = std::lower_bound(at_.begin(), at_.end(), from);
    return found == at_.end() ? std::string_view::npos : *found;
  }

 private:
  std::vector<std::size_t> at_;
};

struct ReadBlock {
  api::Comment comment;
  // Where the next block may start.
  std::size_t next = 0;
};

// The comment block starting at `at`, or none when it does not read. Without
// `with_body` the block is only checked, its body left empty: a candidate
// section is checked before its comments are built.
std::optional<ReadBlock> read_comment_block(std::string_view text, std::size_t at,
                                            const ClosingMarkers& closes, bool with_body) {
  const std::size_t marker_end = text.find('\n', at);
  if (marker_end == std::string_view::npos) return std::nullopt;
  auto marker = line_attributes(text.substr(at, marker_end - at), kCommentMarkerOpen);
  if (!marker || !names_allowed(*marker, kMarkerNames)) return std::nullopt;

  const std::size_t heading = marker_end + 1;
  const std::size_t heading_end = text.find('\n', heading);
  if (heading_end == std::string_view::npos || !text.substr(heading).starts_with("### ")) {
    return std::nullopt;
  }
  if (heading_end + 1 >= text.size() || text[heading_end + 1] != '\n') return std::nullopt;

  const std::size_t body_start = heading_end + 2;
  const std::size_t close = closes.first_from(body_start);
  if (close == std::string_view::npos || close < body_start + 3) return std::nullopt;
  if (text.substr(close - 2, 2) != "\n\n") return std::nullopt;
  std::string_view body = text.substr(body_start, close - 2 - body_start);

  const std::string* id = attribute(*marker, "id");
  const auto created = read_time(attribute(*marker, "created_at"));
  const auto updated = read_time(attribute(*marker, "updated_at"));
  if (id == nullptr || id->empty() || !created || !updated) return std::nullopt;

  api::Comment comment;
  comment.id = *id;
  if (const std::string* author = attribute(*marker, "author")) comment.author = *author;
  comment.created_at = created;
  comment.updated_at = updated;

  if (const std::size_t first_end = body.find('\n'); first_end != std::string_view::npos) {
    auto origin = line_attributes(body.substr(0, first_end), kCommentOriginOpen);
    const std::string* task = origin ? attribute(*origin, "task") : nullptr;
    if (origin && names_allowed(*origin, kOriginNames) && task != nullptr &&
        api::split_qualified_id(*task)) {
      api::CommentOrigin read;
      read.task = *task;
      const std::string* origin_id = attribute(*origin, "id");
      read.id = origin_id != nullptr ? *origin_id : comment.id;
      read.author = comment.author;
      if (const std::string* url = attribute(*origin, "url")) read.url = *url;
      if (!read_origin_time(attribute(*origin, "created_at"), comment.created_at,
                            read.created_at) ||
          !read_origin_time(attribute(*origin, "updated_at"), comment.updated_at,
                            read.updated_at)) {
        return std::nullopt;
      }
      body.remove_prefix(first_end + 1);
      if (body.empty()) return std::nullopt;
      comment.origin = std::move(read);
    }
  }
  if (with_body) comment.body = std::string(body);

  std::size_t next = close + kCommentClose.size();
  if (next < text.size()) ++next;  // the closing line's own line break
  return ReadBlock{std::move(comment), next};
}

std::size_t skip_blank_lines(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == '\n') ++at;
  return at;
}

// Whether the text after a heading line ending just before `at` reads as one
// or more comment blocks to its end. `settled` remembers, for each block
// start a check reached, whether the rest from there reads: a later heading
// whose blocks run into a start already checked takes its answer, so the
// headings of one text are checked in time linear in its size.
bool section_reads(std::string_view text, std::size_t at, const ClosingMarkers& closes,
                   std::unordered_map<std::size_t, bool>& settled) {
  at = skip_blank_lines(text, at);
  if (at == text.size()) return false;
  std::vector<std::size_t> chain;
  bool reads = false;
  while (true) {
    if (const auto known = settled.find(at); known != settled.end()) {
      reads = known->second;
      break;
    }
    auto block = read_comment_block(text, at, closes, false);
    if (!block) break;
    chain.push_back(at);
    at = skip_blank_lines(text, block->next);
    if (at == text.size()) {
      reads = true;
      break;
    }
  }
  for (std::size_t start : chain) settled.emplace(start, reads);
  return reads;
}

// The comments of a section `section_reads` accepted.
std::vector<api::Comment> read_section_blocks(std::string_view text, std::size_t at,
                                              const ClosingMarkers& closes) {
  std::vector<api::Comment> comments;
  for (at = skip_blank_lines(text, at); at < text.size(); at = skip_blank_lines(text, at)) {
    auto block = read_comment_block(text, at, closes, true);
    if (!block) break;  // cannot happen: the section was checked
    comments.push_back(std::move(block->comment));
    at = block->next;
  }
  return comments;
}

}  // namespace

std::optional<std::vector<MarkerAttribute>> parse_marker_attributes(std::string_view text) {
  std::vector<MarkerAttribute> attributes;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!attributes.empty()) {
      if (text[at] != ' ') return std::nullopt;
      ++at;
    }
    const std::size_t name_start = at;
    while (at < text.size() && is_name_char(text[at])) ++at;
    if (at == name_start || text.substr(at, 2) != "=\"") return std::nullopt;
    const std::string_view name = text.substr(name_start, at - name_start);
    at += 2;
    const std::size_t value_end = text.find('"', at);
    if (value_end == std::string_view::npos) return std::nullopt;
    attributes.emplace_back(std::string(name), decode_attribute(text.substr(at, value_end - at)));
    at = value_end + 1;
  }
  return attributes;
}

namespace {

// Where the section's heading line starts and where its blocks do, or none.
struct SectionFound {
  std::size_t heading = 0;
  std::size_t blocks = 0;
};
std::optional<SectionFound> find_comments_section(std::string_view body,
                                                  std::optional<ClosingMarkers>& closes) {
  std::unordered_map<std::size_t, bool> settled;
  std::size_t line = 0;
  while (line < body.size()) {
    const std::size_t end = body.find('\n', line);
    if (end == std::string_view::npos) break;
    if (body.substr(line, end - line) == kCommentsHeading) {
      if (!closes) closes.emplace(body);
      if (section_reads(body, end + 1, *closes, settled)) return SectionFound{line, end + 1};
    }
    line = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommentsSection> parse_comments_section(std::string_view body) {
  std::optional<ClosingMarkers> closes;
  const auto found = find_comments_section(body, closes);
  if (!found) return std::nullopt;
  return CommentsSection{found->heading, read_section_blocks(body, found->blocks, *closes)};
}

std::optional<std::size_t> comments_section_start(std::string_view body) {
  std::optional<ClosingMarkers> closes;
  const auto found = find_comments_section(body, closes);
  if (!found) return std::nullopt;
  return found->heading;
}

bool body_part_holds_comments(std::string_view before_section) {
  if (comments_section_start(before_section)) return true;
  // One comment added after it must read back as that one comment, at the
  // place it was written.
  std::string probed(before_section);
  if (!probed.empty() && !probed.ends_with('\n')) probed += '\n';
  if (!probed.empty() && !probed.ends_with("\n\n")) probed += '\n';
  const std::size_t heading = probed.size();
  probed += fmt::format(
      "{}\n\n{}id=\"probe\" created_at=\"2000-01-01T00:00:00Z\" "
      "updated_at=\"2000-01-01T00:00:00Z\"{}\n### comment\n\nprobe\n\n{}\n",
      kCommentsHeading, kCommentMarkerOpen, kMarkerLineEnd, kCommentClose);
  const auto section = parse_comments_section(probed);
  return !section || section->start != heading || section->comments.size() != 1 ||
         section->comments[0].id != "probe" || section->comments[0].body != "probe";
}

std::expected<TaskCommentsFile, api::SourceError> parse_task_comments(std::filesystem::path path,
                                                                      std::string text) {
  const auto span = find_front_matter(text);
  if (!span) {
    return std::unexpected(api::SourceError::malformed(
        fmt::format("{}: expected YAML front matter delimited by ---", path.string())));
  }
  TaskCommentsFile file;
  file.body_start = span->body;
  file.section_start = text.size();
  if (auto section = parse_comments_section(std::string_view(text).substr(span->body))) {
    file.section_start = span->body + section->start;
    file.comments = std::move(section->comments);
  }
  std::set<std::string_view> ids;
  for (const auto& comment : file.comments) {
    if (!ids.insert(comment.id).second) {
      return std::unexpected(api::SourceError::malformed(fmt::format(
          "{}: two comments share the id {}; next: give one of them an id of its own in its "
          "marker line, so an edit or a delete names one comment",
          path.string(), comment.id)));
    }
  }
  file.path = std::move(path);
  file.text = std::move(text);
  return file;
}

}  // namespace veltrax::local_md
