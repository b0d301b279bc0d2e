// The lexer: text between tags, and the tokens inside `{{ }}` and `{% %}`.
//
// Whitespace control is settled here, on the text beside each tag: a `-`
// mark strips all white space on its side; otherwise a statement or comment
// tag that stands alone after the blanks of its line drops those blanks
// (unless opened with `{%+`), and one newline, `\n` or `\r\n`, after a
// statement or comment tag is dropped (unless closed with `+%}`).
#include "platform/template/lexer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/unicode.hpp"

namespace veltrax::platform::templating::detail {
namespace {

using Size = std::size_t;

// Compares ASCII ranges directly, so the result depends neither on the locale nor on the sign of
// char.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// ASCII letters and the underscore alone. A letter such as é outside a string starts no token and
// ends as the "unexpected character" error of op().
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || is_digit(c);
}

// The length of the white space character at `pos`, or 0.
Size space_at(std::string_view s, Size pos) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test below
  // without this cast.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return is_space(c) ? 1 : 0;
  const CodePoint cp = code_point_at(s, pos);
  // A malformed byte sequence is never white space; for a valid character the step is its full
  // length in bytes.
  return cp.valid && is_space(cp.value) ? cp.bytes.size() : 0;
}

// Returns pos unchanged when it is already at the end, so callers may pass the position just after
// a tag.
Size skip_spaces(std::string_view s, Size pos) {
  while (pos < s.size()) {
    const Size n = space_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// Drops one newline at most, and a lone carriage return stays. The position may equal the size,
// where substr gives an empty view, but must not pass it.
Size skip_newline(std::string_view s, Size pos) {
  if (s.substr(pos, 1) == "\n") return pos + 1;
  if (s.substr(pos, 2) == "\r\n") return pos + 2;
  return pos;
}

// Gives -1 for a character that is no hexadecimal digit, which string() also uses for the end of
// the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes without checking, so the caller must rule out surrogates and values above 0x10FFFF, as
// string() does. For 0xE9 the second branch writes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Serves one call of whole() or expression(), which moves the tokens out at its end. The token
// limit works in two steps: push() notes the first token that does not fit and carries on, and the
// next room() turns that note into an error. Loops that push must therefore reach room() again
// before they succeed.
class Lexer {
 public:
  Lexer(const Template& t, std::size_t most_tokens, bool render_limit)
      : t_(t), s_(t.source), most_tokens_(most_tokens), render_limit_(render_limit) {}

  // The tokens read so far.
  std::size_t count() const { return tokens_.size(); }

  // Each round takes the text up to the next tag and then the tag itself, and goes on where the
  // tag's whitespace control says the following text begins.
  Result<std::vector<Token>> whole() {
    Size pos = 0;
    while (pos < s_.size()) {
      if (auto r = room(); !r) return std::unexpected(std::move(r.error()));
      const Size tag = next_tag(pos);
      if (tag == std::string_view::npos) {
        text(pos, s_.size());
        break;
      }
      // In range, since next_tag() returns a brace only when one of the three tag characters
      // follows it.
      const char kind = s_[tag + 1];
      const char mark =
          tag + 2 < s_.size() && (s_[tag + 2] == '-' || s_[tag + 2] == '+') ? s_[tag + 2] : 0;
      Size raw_end = 0;
      char raw_mark = 0;
      // Settled before the tag is read as tokens, because the body of a raw block must not be
      // lexed.
      const bool raw = kind == '%' && raw_begin(tag, mark, raw_end, raw_mark);
      // Pushed ahead of the tag's own tokens to keep source order. Comments count as statements
      // here, so just `{{` keeps the blanks before it.
      text(pos, trimmed_end(pos, tag, mark, kind != '{'));
      const Size inner = tag + 2 + (mark ? 1 : 0);
      if (raw) {
        auto next = raw_block(tag, raw_end, raw_mark);
        if (!next) return std::unexpected(std::move(next.error()));
        pos = *next;
      } else if (kind == '#') {
        auto next = comment(tag, inner);
        if (!next) return std::unexpected(std::move(next.error()));
        pos = *next;
      } else {
        auto next = tag_tokens(tag, inner, kind == '%');
        if (!next) return std::unexpected(std::move(next.error()));
        pos = *next;
      }
    }
    // The last text may have been the token that did not fit; without this check the overflow
    // would go unreported.
    if (auto r = room(); !r) return std::unexpected(std::move(r.error()));
    push(Tok::eof, s_.size(), s_.size());
    return std::move(tokens_);
  }

  // Reads the whole source as one expression, with no tags or text runs; closing delimiters mean
  // nothing special here.
  Result<std::vector<Token>> expression() {
    Size pos = 0;
    while (true) {
      pos = skip_spaces(s_, pos);
      if (pos >= s_.size()) break;
      auto next = token(pos);
      if (!next) return std::unexpected(std::move(next.error()));
      pos = *next;
    }
    if (auto r = room(); !r) return std::unexpected(std::move(r.error()));
    // Reports the innermost open bracket: for `(1, [2` that is the `[`.
    if (!balance_.empty()) {
      return syntax_error(t_, balance_.back().second, balance_.back().second + 1,
                          fmt::format("'{}' is not closed", balance_.back().first));
    }
    push(Tok::eof, s_.size(), s_.size());
    return std::move(tokens_);
  }

 private:
  // A brace not followed by `{`, `%` or `#` is plain text: in `a { b {{ c` the one at 2 is passed
  // over and 6 is returned.
  Size next_tag(Size pos) const {
    while ((pos = s_.find('{', pos)) != std::string_view::npos) {
      if (pos + 1 < s_.size() && (s_[pos + 1] == '{' || s_[pos + 1] == '%' || s_[pos + 1] == '#')) {
        return pos;
      }
      ++pos;
    }
    return std::string_view::npos;
  }

  // Where the text [pos, tag) ends once the tag's whitespace control is
  // applied to it.
  Size trimmed_end(Size pos, Size tag, char mark, bool statement) const {
    // For "x\n  {% if" with pos 0 and tag 4, the newline is at 1, the tag's line starts at 2 and
    // holds just blanks, so 2 is returned and the text is "x\n".
    const std::string_view before = s_.substr(pos, tag - pos);
    if (mark == '-') return pos + strip_spaces_end(before).size();
    if (mark == '+' || !statement) return tag;
    const Size newline = before.rfind('\n');
    const Size line = newline == std::string_view::npos ? 0 : newline + 1;
    // With no newline in the text, the blanks begin a line only at the start of the source or
    // right after a newline that the tag before has dropped. In `{{ a }}  {% if` they follow a
    // brace and are kept.
    const bool line_starting = pos == 0 || s_[pos - 1] == '\n';
    if (newline == std::string_view::npos && !line_starting) return tag;
    // Looks at spaces and tabs before the tag; what comes after the tag on its line plays no part.
    for (Size i = line; i < before.size(); ++i) {
      if (before[i] != ' ' && before[i] != '\t') return tag;
    }
    return pos + line;
  }

  void text(Size start, Size end) {
    // Empty runs give no token, so two tags side by side have nothing between them and cost
    // nothing extra.
    if (end > start) {
      push(Tok::text, start, end);
    }
  }

  // Whether a statement tag, possibly with `mark`, is `{% raw %}`; gives the
  // end of its closing delimiter and that delimiter's mark.
  bool raw_begin(Size tag, char mark, Size& end, char& end_mark) const {
    Size p = skip_spaces(s_, tag + 2 + (mark ? 1 : 0));
    if (s_.substr(p, 3) != "raw") return false;
    // The delimiter must follow the word directly or after white space, so `{% rawx %}` and `{%
    // raw x %}` are not raw blocks and are lexed as ordinary tags.
    p = skip_spaces(s_, p + 3);
    return close_delimiter(p, '%', end, end_mark);
  }

  // Whether `{delim}}` (optionally marked) closes a tag at `p`.
  bool close_delimiter(Size p, char delim, Size& end, char& end_mark) const {
    end_mark = 0;
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) {
      // A variable tag has no `+` mark, so in `{{ a +}}` the plus is left to be read as an
      // operator.
      if (delim == '}' && s_[p] == '+') return false;
      end_mark = s_[p];
      ++p;
    }
    if (p + 1 < s_.size() && s_[p] == delim && s_[p + 1] == '}') {
      end = p + 2;
      return true;
    }
    // A `-` that closes nothing, as in `a - b`, must not be left behind as a mark.
    end_mark = 0;
    return false;
  }

  // Where the text after a closing delimiter with `mark` begins.
  Size after_close(Size end, char mark, bool statement) const {
    // The order matters: `-` strips for variable tags too, while the dropping of one newline is
    // for statements and comments.
    if (mark == '-') return skip_spaces(s_, end);
    if (mark == '+' || !statement) return end;
    return skip_newline(s_, end);
  }

  Result<Size> raw_block(Size tag, Size begin_end, char begin_mark) {
    // The newline after `{% raw %}` stays, as Jinja2 keeps it.
    const Size content = begin_mark == '-' ? skip_spaces(s_, begin_end) : begin_end;
    Size p = content;
    // Looks for `{%` alone, so `{{ }}` and `{# #}` in the body stay text.
    while ((p = s_.find("{%", p)) != std::string_view::npos) {
      const char mark = p + 2 < s_.size() && (s_[p + 2] == '-' || s_[p + 2] == '+') ? s_[p + 2] : 0;
      Size q = skip_spaces(s_, p + 2 + (mark ? 1 : 0));
      if (s_.substr(q, 6) == "endraw") {
        q = skip_spaces(s_, q + 6);
        Size end = 0;
        char end_mark = 0;
        if (close_delimiter(q, '%', end, end_mark)) {
          // The body becomes a single text token, trimmed by the mark and the line of the closing
          // tag. The raw tags themselves leave no tokens.
          text(content, trimmed_end(content, p, mark, true));
          return after_close(end, end_mark, true);
        }
      }
      // This tag was not the closing one; it remains part of the body, and the search goes on
      // behind its opening.
      p += 2;
    }
    // Points at the opening tag, since the end of the source would not show which block was left
    // open.
    return syntax_error(t_, static_cast<std::uint32_t>(tag), static_cast<std::uint32_t>(begin_end),
                        "the raw block is not closed by {% endraw %}");
  }

  Result<Size> comment(Size tag, Size inner) {
    // The first `#}` ends the comment, so comments do not nest. They leave no token behind.
    const Size close = s_.find("#}", inner);
    if (close == std::string_view::npos) {
      return syntax_error(t_, static_cast<std::uint32_t>(tag), static_cast<std::uint32_t>(tag + 2),
                          "the comment is not closed by #}");
    }
    // The comparison keeps one character from serving as both marks: in `{#-#}` inner and close
    // are both 3, so the `-` belongs to the opening alone.
    const char mark =
        close > inner && (s_[close - 1] == '-' || s_[close - 1] == '+') ? s_[close - 1] : 0;
    return after_close(close + 2, mark, true);
  }

  // Pushes the opening delimiter, the tokens inside and the closing delimiter, and returns where
  // the text after the tag begins. The mark is part of the delimiter's span.
  Result<Size> tag_tokens(Size tag, Size inner, bool statement) {
    push(statement ? Tok::block_begin : Tok::var_begin, tag, inner);
    const char delim = statement ? '%' : '}';
    Size pos = inner;
    while (true) {
      pos = skip_spaces(s_, pos);
      if (pos >= s_.size()) {
        return syntax_error(
            t_, static_cast<std::uint32_t>(tag), static_cast<std::uint32_t>(inner),
            statement ? "the tag is not closed by %}" : "the tag is not closed by }}");
      }
      Size end = 0;
      char mark = 0;
      // Inside an open bracket `}}` is two closing braces, as in `{{ {1: {}} }}`, where the tag
      // ends at the second pair. A delimiter inside quotes never gets here, because string() reads
      // past it.
      if (balance_.empty() && close_delimiter(pos, delim, end, mark)) {
        push(statement ? Tok::block_end : Tok::var_end, pos, end);
        return after_close(end, mark, statement);
      }
      auto next = token(pos);
      if (!next) return std::unexpected(std::move(next.error()));
      pos = *next;
    }
  }

  // Needs pos on a character that is not white space, and returns the position after the token.
  // The first character alone decides which reader takes over.
  Result<Size> token(Size pos) {
    if (auto r = room(); !r) return std::unexpected(std::move(r.error()));
    const char c = s_[pos];
    if (is_name_start(c)) {
      Size end = pos + 1;
      while (end < s_.size() && is_name_char(s_[end])) ++end;
      push(Tok::name, pos, end).text = std::string(s_.substr(pos, end - pos));
      return end;
    }
    if (is_digit(c)) return number(pos);
    if (c == '\'' || c == '"') return string(pos);
    return op(pos);
  }

  // Fails once the template has held more tokens than a template may: what
  // its parse builds grows with them. The end of the template is no token.
  Result<void> room() const {
    // The stored span is that of the first token that did not fit, so the error shows where the
    // limit was passed.
    if (!overflow_) return {};
    if (render_limit_) {
      return syntax_error(
          t_, overflow_->first, overflow_->second,
          fmt::format("the templates this render compiles hold more than {} tokens in all (runs "
                      "of text, tag delimiters, names, literals and operators), the most one "
                      "render may compile; a text reached by several names counts once",
                      kMaxRenderTokens));
    }
    return syntax_error(
        t_, overflow_->first, overflow_->second,
        fmt::format("the template holds more than {} tokens (runs of text, tag delimiters, "
                    "names, literals and operators), the most one template may hold",
                    kMaxTemplateTokens));
  }

  // A token past the limit is kept nowhere; the first is remembered for
  // room() to report.
  Token& push(Tok type, Size start, Size end) {
    // The end token is exempt, so a template with exactly most_tokens_ tokens still gets its end.
    if (type != Tok::eof && tokens_.size() >= most_tokens_) {
      if (!overflow_) {
        overflow_.emplace(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
      }
      // Callers write text, a number or an operator into the returned token either way, so a fresh
      // spare takes the place of one that is not kept. The reference holds until the next push,
      // which may move the vector.
      discarded_ = Token{};
      return discarded_;
    }
    Token& t = tokens_.emplace_back();
    t.type = type;
    t.start = static_cast<std::uint32_t>(start);
    t.end = static_cast<std::uint32_t>(end);
    return t;
  }

  // Digits with single underscores between them, from `pos`; gives the end.
  Size digits(Size pos) const {
    Size end = pos;
    while (end < s_.size() && is_digit(s_[end])) {
      ++end;
      // An underscore is taken only when a digit follows: `1_000` is read whole, while `1__0`
      // stops after the 1 and the rest becomes a name.
      if (end + 1 < s_.size() && s_[end] == '_' && is_digit(s_[end + 1])) ++end;
    }
    return end;
  }

  Result<Size> number(Size pos) {
    Size end = digits(pos);
    bool is_float = false;
    // A number right after a dot (`x.0.1`) is an index, never a fraction.
    const bool after_dot = pos > 0 && s_[pos - 1] == '.';
    if (!after_dot) {
      // A digit must follow the dot, so `1.foo` is the integer 1, a dot and a name.
      if (end + 1 < s_.size() && s_[end] == '.' && is_digit(s_[end + 1])) {
        end = digits(end + 1);
        is_float = true;
      }
      if (end < s_.size() && (s_[end] == 'e' || s_[end] == 'E')) {
        Size e = end + 1;
        if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
        // Without a digit after it the `e` is left alone: `2em` gives the integer 2 and the name
        // em.
        if (e < s_.size() && is_digit(s_[e])) {
          end = digits(e);
          is_float = true;
        }
      }
    }
    // The conversions below do not accept underscores, so they get a copy without them.
    std::string clean;
    for (Size i = pos; i < end; ++i) {
      if (s_[i] != '_') clean.push_back(s_[i]);
    }
    if (is_float) {
      const double value = std::strtod(clean.c_str(), nullptr);
      // strtod gives infinity for a literal such as 1e999, which is refused here rather than
      // passed on as a value.
      if (!std::isfinite(value)) {
        return syntax_error(t_, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end),
                            "the number is too large");
      }
      push(Tok::floating, pos, end).floating = value;
      return end;
    }
    // For `007` the loop stops before the 7: the token is 0 and covers the two zeros, and the 7
    // becomes a token of its own. After a dot this is skipped, so `x.007` has the index 7.
    if (!after_dot && s_[pos] == '0') {
      // Only zeros may follow a leading zero, as in Jinja2.
      end = pos + 1;
      while (true) {
        if (end < s_.size() && s_[end] == '0') {
          ++end;
        } else if (end + 1 < s_.size() && s_[end] == '_' && s_[end + 1] == '0') {
          end += 2;
        } else {
          break;
        }
      }
      clean.resize(1);  // "0"
    }
    std::int64_t value = 0;
    const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    // Fails above 9223372036854775807. A minus sign is a separate operator, so 9223372036854775808
    // fails even when written after one.
    if (r.ec != std::errc()) {
      return syntax_error(t_, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end),
                          "the integer is too large");
    }
    push(Tok::integer, pos, end).integer = value;
    return end;
  }

  // Decodes the escapes while it looks for the matching quote. The other kind of quote and line
  // breaks are ordinary characters.
  Result<Size> string(Size pos) {
    const char quote = s_[pos];
    std::string value;
    Size i = pos + 1;
    while (true) {
      if (i >= s_.size()) {
        return syntax_error(t_, static_cast<std::uint32_t>(pos),
                            static_cast<std::uint32_t>(pos + 1), "the string is not closed");
      }
      const char c = s_[i];
      if (c == quote) break;
      if (c != '\\') {
        value.push_back(c);
        ++i;
        continue;
      }
      // A backslash at the very end has no partner; stepping past it lets the next round report
      // the string as not closed.
      if (i + 1 >= s_.size()) {
        ++i;
        continue;
      }
      const char e = s_[i + 1];
      const Size escape = i;
      // Moves past the backslash and its letter, so the numeric escapes count their digits from i,
      // while escape keeps the start for errors.
      i += 2;
      switch (e) {
        case '\\':
          value.push_back('\\');
          break;
        case '\'':
          value.push_back('\'');
          break;
        case '"':
          value.push_back('"');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'b':
          value.push_back('\b');
          break;
        case 'f':
          value.push_back('\f');
          break;
        case 'v':
          value.push_back('\v');
          break;
        case 'a':
          value.push_back('\a');
          break;
        case 'x':
        case 'u':
        case 'U': {
          const Size count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t code = 0;
          // The number of digits is fixed: `\x41` reads 4 and 1, giving 4 * 16 + 1 = 65, the
          // letter A. Eight digits just fill a char32_t, so the sum cannot overflow.
          for (Size k = 0; k < count; ++k) {
            const int h = i + k < s_.size() ? hex_value(s_[i + k]) : -1;
            if (h < 0) {
              return syntax_error(
                  t_, static_cast<std::uint32_t>(escape), static_cast<std::uint32_t>(i + k),
                  fmt::format("the escape \\{} needs {} hexadecimal digits", e, count));
            }
            code = code * 16 + static_cast<char32_t>(h);
          }
          if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return syntax_error(
                t_, static_cast<std::uint32_t>(escape), static_cast<std::uint32_t>(i + count),
                fmt::format("the escape {} names no character", s_.substr(escape, count + 2)));
          }
          append_utf8(value, code);
          i += count;
          break;
        }
        default:
          // Any other pair stays as written.
          value.push_back('\\');
          value.push_back(e);
      }
    }
    // The token's text is the decoded value, while its span covers the source with both quotes.
    push(Tok::string, pos, i + 1).text = std::move(value);
    return i + 1;
  }

  Result<Size> op(Size pos) {
    // The first match wins, so the two-character operators must stand before the single ones;
    // otherwise `//` would be read as two divisions.
    static constexpr std::pair<std::string_view, Op> kOps[] = {
        {"//", Op::floordiv}, {"**", Op::pow},      {"==", Op::eq},    {"!=", Op::ne},
        {">=", Op::ge},       {"<=", Op::le},       {"+", Op::add},    {"-", Op::sub},
        {"*", Op::mul},       {"/", Op::div},       {"%", Op::mod},    {"~", Op::tilde},
        {"[", Op::lbracket},  {"]", Op::rbracket},  {"(", Op::lparen}, {")", Op::rparen},
        {"{", Op::lbrace},    {"}", Op::rbrace},    {">", Op::gt},     {"<", Op::lt},
        {"=", Op::assign},    {".", Op::dot},       {":", Op::colon},  {"|", Op::pipe},
        {",", Op::comma},     {";", Op::semicolon},
    };
    for (const auto& [text, op] : kOps) {
      if (s_.substr(pos, text.size()) != text) continue;
      const Size end = pos + text.size();
      if (op == Op::lparen || op == Op::lbracket || op == Op::lbrace) {
        balance_.emplace_back(text[0], pos);
      } else if (op == Op::rparen || op == Op::rbracket || op == Op::rbrace) {
        const char open = op == Op::rparen ? '(' : op == Op::rbracket ? '[' : '{';
        // A closing bracket must match the innermost open one, so `(]` fails at the `]`.
        if (balance_.empty() || balance_.back().first != open) {
          return syntax_error(t_, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end),
                              fmt::format("unexpected '{}'", text));
        }
        balance_.pop_back();
      }
      push(Tok::op, pos, end).op = op;
      return end;
    }
    // Takes the whole character and not one byte, so the message stays readable for text beyond
    // ASCII. A lone `!` ends here too, as the table has just `!=`.
    const CodePoint cp = code_point_at(s_, pos);
    return syntax_error(t_, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(cp.end()),
                        fmt::format("unexpected character '{}'", cp.bytes));
  }

  const Template& t_;
  // Views the source of t_, so the template must not be changed or destroyed while the lexer
  // works.
  std::string_view s_;
  std::size_t most_tokens_;
  bool render_limit_;
  std::vector<Token> tokens_;
  // Start and end of the first token that did not fit; set once and kept.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> overflow_;
  Token discarded_;
  // Open brackets with their offsets, the innermost last. It is empty between tags, because a tag
  // closes only when nothing is open.
  std::vector<std::pair<char, Size>> balance_;
};

}  // namespace

std::unexpected<Fail> syntax_error(const Template& t, std::uint32_t start, std::uint32_t end,
                                   std::string detail) {
  auto f = std::make_unique<Failure>();
  f->error.kind = ErrorKind::syntax;
  f->error.detail = std::move(detail);
  // Left unset for an expression, which makes Error::message() begin with "expression".
  if (!t.is_expression) f->error.template_name = t.name;
  f->error.line = t.line_of(start);
  f->error.span = Span{start, end};
  f->error.expression = std::string(t.text(start, end));
  // Tells Environment::render() to leave the template name as set here.
  f->placed = true;
  return std::unexpected(std::move(f));
}

Result<std::vector<Token>> tokenize(const Template& t, std::size_t most_tokens, bool render_limit,
                                    std::size_t& read) {
  Lexer lexer(t, most_tokens, render_limit);
  auto tokens = lexer.whole();
  // On success the tokens have been moved out of the lexer, so they are counted in the result, the
  // end token included; this can be one more than most_tokens. On failure the lexer still holds
  // what it had read.
  read = tokens ? tokens->size() : lexer.count();
  return tokens;
}

Result<std::vector<Token>> tokenize_expression(const Template& t) {
  // Passes false for render_limit, so an overflow is reported as the limit of one template.
  return Lexer(t, kMaxTemplateTokens, false).expression();
}

}  // namespace veltrax::platform::templating::detail
