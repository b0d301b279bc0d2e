// Unicode helpers over UTF-8 text, through ICU: validity, white space and
// letter classes, and full lower-casing (the root locale's mapping, so
// "İ" becomes "i̇" and "ẞ" becomes "ß"). Use these rather than <cctype>,
// which knows only ASCII.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace veltrax::platform {

// One step of a walk over UTF-8 text: a code point, or one invalid
// sequence. An invalid sequence (a stray continuation byte, a lead byte
// without its continuations, an overlong form, a surrogate, anything above
// U+10FFFF) spans the longest prefix that could still have begun a valid
// character, at least one byte; it has `valid` false and `value` U+FFFD.
// Each caller decides how to show it.
struct CodePoint {
  std::size_t offset = 0;  // of the first byte, in the walked text
  std::string_view bytes;  // the step's bytes, as they stand in the text
  char32_t value = 0;
  bool valid = true;

  std::size_t end() const { return offset + bytes.size(); }
};

// The step of `text` starting at byte `offset`, which must be before its end.
CodePoint code_point_at(std::string_view text, std::size_t offset);

// The steps of a text in order, for a range-for:
//   for (const CodePoint& c : Utf8CodePoints(text)) ...
class Utf8CodePoints {
 public:
  class Iterator {
   public:
    using value_type = CodePoint;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(std::string_view text, std::size_t offset) : text_(text) { load(offset); }

    const CodePoint& operator*() const { return current_; }
    const CodePoint* operator->() const { return &current_; }
    Iterator& operator++() {
      load(current_.end());
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return current_.offset >= text_.size(); }
    bool operator==(const Iterator& other) const {
      return current_.offset == other.current_.offset;
    }

   private:
    void load(std::size_t offset) {
      if (offset < text_.size() && static_cast<unsigned char>(text_[offset]) < 0x80) {
        current_ = {offset, text_.substr(offset, 1), static_cast<char32_t>(text_[offset]), true};
      } else if (offset < text_.size()) {
        current_ = code_point_at(text_, offset);
      } else {
        current_ = {offset, {}, 0, true};
      }
    }

    std::string_view text_;
    CodePoint current_;
  };

  explicit Utf8CodePoints(std::string_view text) : text_(text) {}
  Iterator begin() const { return Iterator(text_, 0); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Letters: the general categories Lu, Ll, Lt, Lm and Lo.
bool is_letter(char32_t c);

// The Alphabetic property, or a number (the general categories Nd, Nl and
// No): what counts as part of a word in a name.
bool is_alphanumeric(char32_t c);

// Whether the text is empty or holds only white space.
bool is_blank(std::string_view text);

// Whether any character of the text is white space.
bool contains_white_space(std::string_view text);

// `text` without trailing white space.
std::string_view trim_end_white_space(std::string_view text);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of `text` (may change its length).
std::string to_lower(std::string_view text);

}  // namespace veltrax::platform
