// Text that held something secret (an API key, a header carrying it): its
// memory is overwritten with zeros before it is released, so a credential
// does not linger in freed heap blocks or in a core dump after its use.
//
// `WipedText` is a plain holder for code that handles such text in passing
// (the HTTP client's request headers); the configuration's credentials have
// a type of their own that also refuses to be printed.
#pragma once

#include <string>
#include <string_view>

namespace veltrax::platform {

// Overwrites every byte `value` holds, its spare capacity included, and
// leaves it empty.
void wipe_string(std::string& value) noexcept;

// A text wiped when it is replaced or destroyed. Copies are wiped too; a
// move copies and wipes the source, since a short text lives inside the
// string object itself and would survive a move there.
class WipedText {
 public:
  WipedText() = default;
  WipedText(std::string_view text) : value_(text) {}  // NOLINT: implicit by design
  WipedText(const char* text) : value_(text) {}       // NOLINT: implicit by design
  WipedText(const WipedText& other) : value_(other.value_) {}
  WipedText(WipedText&& other) noexcept : value_(other.value_) { other.wipe(); }
  WipedText& operator=(const WipedText& other);
  WipedText& operator=(WipedText&& other) noexcept;
  ~WipedText() { wipe(); }

  std::string_view view() const { return value_; }
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  void wipe() noexcept { wipe_string(value_); }

  bool operator==(const WipedText& other) const { return value_ == other.value_; }

 private:
  std::string value_;
};

}  // namespace veltrax::platform
