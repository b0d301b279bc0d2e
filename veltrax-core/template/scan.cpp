/*
 * Finds the tags in a template's text that name other templates, without rendering it, and lists
 * them in body order. `Scanner` moves a cursor forward over comments, output tags and raw blocks,
 * cuts each statement tag out with `find_tag_end` and `split_tag_keyword`, and hands the four
 * referring keywords to `reference`. That records the names when they are plain string literals,
 * and otherwise the byte range of the expression that computes the name. The helpers pass views
 * into the one body, because offsets are found by subtracting pointers; a view of copied text
 * would break them.
 */
#include "veltrax-core/template/scan.hpp"

#include <nlohmann/json.hpp>

#include "platform/template/template.hpp"
#include "platform/unicode.hpp"

namespace veltrax::core {

namespace {

// A malformed byte is never white space, so trimming stops at it and word splitting keeps it
// inside a word.
bool is_scan_space(const platform::CodePoint& c) {
  return c.valid && platform::is_white_space(c.value);
}

// A malformed byte is no identifier character either, so it counts as a word boundary for
// `strip_trailing_word` and `before_import_word`.
bool is_identifier_char(const platform::CodePoint& c) {
  if (!c.valid) return false;
  const char32_t v = c.value;
  if ((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') || v == '_') {
    return true;
  }
  return v >= 0x80 && platform::is_alphanumeric(v);
}

// The last character of a non-empty text.
platform::CodePoint last_code_point(std::string_view text) {
  // On empty text this subtraction would wrap round, which is why each caller checks for emptiness
  // first.
  std::size_t at = text.size() - 1;
  // Back over at most three continuation bytes to a lead byte.
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) {
    --at;
  }
  // For `a` followed by a two-byte character, the loop has stepped from offset 2 back to 1 and the
  // character read ends at 3, the text's size. For `a` followed by a stray 0x80 it lands on `a`,
  // which ends at 1 and not 2, so the last byte is read alone.
  platform::CodePoint c = platform::code_point_at(text, at);
  if (c.end() != text.size()) {
    // The bytes before the end do not form one character: take the last byte
    // alone, which is no character of any class.
    c = platform::code_point_at(text, text.size() - 1);
  }
  return c;
}

std::string_view scan_trim_start(std::string_view text) {
  for (const platform::CodePoint& c : platform::Utf8CodePoints(text)) {
    if (!is_scan_space(c)) return text.substr(c.offset);
  }
  // An empty view at the end of the text, not a default one, keeps its pointer inside the body for
  // `offset_of`.
  return text.substr(text.size());
}

std::string_view scan_trim_end(std::string_view text) {
  while (!text.empty()) {
    const platform::CodePoint c = last_code_point(text);
    if (!is_scan_space(c)) break;
    text.remove_suffix(c.bytes.size());
  }
  return text;
}

std::string_view scan_trim(std::string_view text) {
  return scan_trim_end(scan_trim_start(text));
}

std::vector<std::string_view> scan_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<std::size_t> start;
  for (const platform::CodePoint& c : platform::Utf8CodePoints(text)) {
    if (is_scan_space(c)) {
      if (start) words.push_back(text.substr(*start, c.offset - *start));
      start.reset();
    } else if (!start) {
      start = c.offset;
    }
  }
  if (start) words.push_back(text.substr(*start));
  return words;
}

// The content of a statement tag without its whitespace-control marks.
std::string_view strip_marks(std::string_view content) {
  while (!content.empty() && (content.front() == '-' || content.front() == '+')) {
    content.remove_prefix(1);
  }
  while (!content.empty() && (content.back() == '-' || content.back() == '+')) {
    content.remove_suffix(1);
  }
  return content;
}

// A trailing "with context" or "without context": the text before it.
std::optional<std::string_view> strip_context(std::string_view text) {
  // The words come off from the end: `x with context` loses `context`, then `with`, leaving `x`.
  // For `x context` neither second word is found, and the caller keeps its text whole.
  auto before = strip_trailing_word(text, "context");
  if (!before) return std::nullopt;
  if (auto rest = strip_trailing_word(*before, "with")) return rest;
  return strip_trailing_word(*before, "without");
}

bool is_context_pair(std::string_view first, std::string_view second) {
  return (first == "with" || first == "without") && second == "context";
}

// Whether the words after the names fit the tag, and for an include whether
// they say `ignore missing`.
bool accept_tail(std::string_view keyword, const std::vector<std::string_view>& tail,
                 bool& ignore_missing) {
  // A false result tells `reference` that the literal was only the start of a larger expression.
  // `include "a" ~ ext` leaves the tail `~ ext`, which no form accepts, so the whole argument is
  // then treated as an expression.
  const std::size_t n = tail.size();
  if (keyword == "extends") return n == 0;
  if (keyword == "import") {
    if (n == 2) return tail[0] == "as";
    return n == 4 && tail[0] == "as" && is_context_pair(tail[2], tail[3]);
  }
  if (keyword == "from") return n >= 1 && tail[0] == "import";
  // include: a context pair and `ignore missing` in either order, and a
  // second context pair beyond `ignore missing`.
  std::size_t i = 0;
  const auto take_context = [&] {
    if (i + 1 < n && is_context_pair(tail[i], tail[i + 1])) {
      i += 2;
      return true;
    }
    return false;
  };
  take_context();
  if (i + 1 < n && tail[i] == "ignore" && tail[i + 1] == "missing") {
    i += 2;
    // This may be set even when leftover words make the result false, so the flag means something
    // only when the tail is accepted.
    ignore_missing = true;
    take_context();
  }
  return i == n;
}

// The names of a literal form, and what follows them; nothing when the
// argument does not start with a string literal or a list of them.
std::optional<std::pair<std::vector<std::string>, std::string_view>> read_literal_names(
    std::string_view argument) {
  std::vector<std::string> names;
  if (!argument.starts_with('[')) {
    auto literal = read_string_literal(argument);
    if (!literal) return std::nullopt;
    names.push_back(std::move(literal->value));
    return std::pair{std::move(names), literal->rest};
  }
  std::string_view rest = scan_trim_start(argument.substr(1));
  while (true) {
    // Checking for the bracket at the top of the loop accepts both an empty list, which yields no
    // names, and a trailing comma as in `["a",]`. One element that is not a string literal rejects
    // the whole list.
    if (rest.starts_with(']')) return std::pair{std::move(names), rest.substr(1)};
    auto literal = read_string_literal(rest);
    if (!literal) return std::nullopt;
    names.push_back(std::move(literal->value));
    rest = scan_trim_start(literal->rest);
    if (rest.starts_with(']')) return std::pair{std::move(names), rest.substr(1)};
    if (!rest.starts_with(',')) return std::nullopt;
    rest = scan_trim_start(rest.substr(1));
  }
}

// The first whole word "import" outside quoted strings: the text before it.
std::optional<std::string_view> before_import_word(std::string_view text) {
  constexpr std::string_view kImport = "import";
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // The character after a backslash is skipped so that an escaped quote does not end the
      // string. With `"import.j2" import x`, the first `import` is passed over as quoted and the
      // text before the second is returned.
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (!text.substr(i).starts_with(kImport)) continue;
    const bool whole_before = i == 0 || !is_identifier_char(last_code_point(text.substr(0, i)));
    const std::size_t after = i + kImport.size();
    const bool whole_after =
        after == text.size() || !is_identifier_char(platform::code_point_at(text, after));
    if (whole_before && whole_after) return text.substr(0, i);
  }
  return std::nullopt;
}

// The expression a non-literal reference computes its name with, or nothing.
std::optional<std::string_view> expression_of(std::string_view keyword, std::string_view rest) {
  std::string_view e = scan_trim_end(rest);
  if (keyword == "extends") return e;
  if (keyword == "include") {
    if (auto before = strip_context(e)) e = *before;
    // Both words must be there before anything is cut. `include missing`, with a variable of that
    // name, finds no `ignore` before it and stays whole, while `name with context ignore missing`
    // is reduced to `name` by the second context check.
    if (auto missing = strip_trailing_word(e, "missing")) {
      if (auto ignore = strip_trailing_word(*missing, "ignore")) {
        e = *ignore;
        if (auto before = strip_context(e)) e = *before;
      }
    }
    return e;
  }
  if (keyword == "import") {
    // `lib as m with context` first becomes `lib as m`; the last white space then separates the
    // alias `m`, and removing `as` leaves `lib`. An alias that is not an identifier gives nothing,
    // and `reference` records no item.
    if (auto before = strip_context(e)) e = *before;
    // The alias follows the last white space character.
    std::optional<platform::CodePoint> space;
    for (const platform::CodePoint& c : platform::Utf8CodePoints(e)) {
      if (is_scan_space(c)) space = c;
    }
    if (!space) return std::nullopt;
    const std::string_view alias = e.substr(space->end());
    if (alias.empty() || (alias.front() >= '0' && alias.front() <= '9')) return std::nullopt;
    for (const platform::CodePoint& c : platform::Utf8CodePoints(alias)) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    return strip_trailing_word(e.substr(0, space->offset), "as");
  }
  return before_import_word(e);  // from
}

class Scanner {
 public:
  explicit Scanner(std::string_view body) : body_(body) {}

  std::vector<ScanItem> run() {
    while (cursor_ < body_.size()) {
      const std::size_t open = body_.find('{', cursor_);
      if (open == std::string_view::npos || open + 1 >= body_.size()) break;
      const char second = body_[open + 1];
      if (second == '#') {
        const std::size_t close = body_.find("#}", open + 2);
        if (close == std::string_view::npos) break;
        cursor_ = close + 2;
      } else if (second == '{') {
        // If the tag never closes, `after` is empty at the end of the body, so the cursor reaches
        // the size and the loop ends.
        cursor_ = offset_of(find_tag_end(body_.substr(open + 2), "}}").after);
      } else if (second == '%') {
        if (!statement(open)) break;
      } else {
        cursor_ = open + 1;
      }
    }
    return std::move(items_);
  }

 private:
  std::size_t offset_of(std::string_view piece) const {
    return static_cast<std::size_t>(piece.data() - body_.data());
  }

  // The tag opening at `open`; false when the scan ends inside it.
  bool statement(std::size_t open) {
    // A tag without `%}` is taken to run to the end of the body, and a reference in it is still
    // recorded. Only a raw block with no `endraw` makes this function return false.
    const TagEnd tag = find_tag_end(body_.substr(open + 2), "%}");
    cursor_ = offset_of(tag.after);
    const TagKeyword split = split_tag_keyword(strip_marks(tag.before));
    if (split.keyword == "raw") return skip_raw();
    if (split.keyword == "import" || split.keyword == "from" || split.keyword == "include" ||
        split.keyword == "extends") {
      reference(split.keyword, split.rest);
    }
    return true;
  }

  bool skip_raw() {
    while (true) {
      const std::size_t open = body_.find("{%", cursor_);
      if (open == std::string_view::npos) return false;
      const TagEnd tag = find_tag_end(body_.substr(open + 2), "%}");
      cursor_ = offset_of(tag.after);
      if (split_tag_keyword(strip_marks(tag.before)).keyword == "endraw") return true;
    }
  }

  void reference(std::string_view keyword, std::string_view rest) {
    if (auto literal = read_literal_names(rest)) {
      bool ignore_missing = false;
      if (accept_tail(keyword, scan_words(literal->second), ignore_missing)) {
        items_.emplace_back(scan_item::Literal{std::move(literal->first), ignore_missing});
        return;
      }
    }
    auto expression = expression_of(keyword, rest);
    if (!expression) return;
    const std::string_view text = scan_trim(*expression);
    if (text.empty()) return;
    // In `{% include name %}` the expression is recorded as start 11 and end 15, the end being one
    // past its last byte. The ordinal counts expressions only, so literals in between leave no
    // gaps.
    const std::size_t start = offset_of(text);
    items_.emplace_back(scan_item::Expression{start, start + text.size(), ordinal_++});
  }

  std::string_view body_;
  std::size_t cursor_ = 0;
  std::size_t ordinal_ = 0;
  std::vector<ScanItem> items_;
};

}  // namespace

std::vector<ScanItem> scan_template_tags(std::string_view body) {
  return Scanner(body).run();
}

// Delimiters inside quotes do not count: in `"a%}b" %}x` the tag ends at the second `%}` and
// `after` is `x`.
TagEnd find_tag_end(std::string_view text, std::string_view delimiter) {
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (text.substr(i).starts_with(delimiter)) {
      return {text.substr(0, i), text.substr(i + delimiter.size())};
    }
  }
  return {text, text.substr(text.size())};
}

// Only white space ends the keyword. A tag of one word, such as `raw`, gets an empty rest that
// still points into the same text.
TagKeyword split_tag_keyword(std::string_view content) {
  const std::string_view trimmed = scan_trim(content);
  for (const platform::CodePoint& c : platform::Utf8CodePoints(trimmed)) {
    if (is_scan_space(c)) {
      return {trimmed.substr(0, c.offset), scan_trim_start(trimmed.substr(c.end()))};
    }
  }
  return {trimmed, trimmed.substr(trimmed.size())};
}

std::optional<StringLiteral> read_string_literal(std::string_view text) {
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const char quote = text.front();
  std::size_t i = 1;
  while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
  // Stepping two bytes over a backslash can carry the index past the end, hence `>=`. In `"a\"b"
  // x` the index goes 1, 2, 4, 5 and stops on the closing quote, leaving ` x` as the rest.
  if (i >= text.size()) return std::nullopt;
  // The engine reads the literal, so every escape means what it means there.
  auto value = platform::templating::evaluate_expression(text.substr(0, i + 1));
  if (!value || !value->is_string()) return std::nullopt;
  return StringLiteral{value->get<std::string>(), text.substr(i + 1)};
}

std::optional<std::string_view> strip_trailing_word(std::string_view text, std::string_view word) {
  text = scan_trim_end(text);
  if (!text.ends_with(word)) return std::nullopt;
  const std::string_view before = text.substr(0, text.size() - word.size());
  // The word must stand alone: `alias` ends with `as`, but the `i` before it is an identifier
  // character, so nothing is stripped.
  if (!before.empty() && is_identifier_char(last_code_point(before))) return std::nullopt;
  return scan_trim_end(before);
}

}  // namespace veltrax::core
