// A terminal for tests: the lines a person would type, given up front, and
// a transcript of everything written. Whether each side is a terminal is
// set by the test, and a write can be made to fail.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/terminal.hpp"

namespace veltrax::testing {

class ScriptedTerminal final : public platform::Terminal {
 public:
  explicit ScriptedTerminal(std::vector<std::string> lines = {})
      : lines_(lines.begin(), lines.end()) {}

  bool input_terminal = true;
  bool error_terminal = true;
  // When set, every write fails with this text.
  std::optional<std::string> write_error;
  // Everything written, and each line handed out echoed after it with a
  // line feed, as a person would see the exchange.
  std::string transcript;

  bool input_is_terminal() const override { return input_terminal; }
  bool error_is_terminal() const override { return error_terminal; }

  std::expected<void, std::string> write(std::string_view text) override {
    if (write_error) return std::unexpected(*write_error);
    transcript += text;
    return {};
  }

  std::expected<std::string, std::string> read_line() override {
    if (lines_.empty()) return std::unexpected(std::string(platform::kEndOfInput));
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    transcript += line;
    transcript += '\n';
    return line;
  }

  std::size_t unread() const { return lines_.size(); }

 private:
  std::deque<std::string> lines_;
};

}  // namespace veltrax::testing
