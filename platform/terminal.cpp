/*
 * Carries prompts to standard error and answers from standard input over the raw POSIX calls,
 * turning errno into text. input_line drives a Terminal through write and read_line, while
 * StandardTerminal keeps bytes read beyond a line feed in pending_ for its next call.
 * read_standard_input goes straight to the descriptor, so its result lacks what a StandardTerminal
 * has already buffered.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace veltrax::platform {

namespace {

std::string terminal_error_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace

std::expected<void, std::string> write_line(Terminal& terminal, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return terminal.write(text);
}

std::expected<std::string, std::string> input_line(Terminal& terminal, std::string_view prompt,
                                                   const EntryCheck& check) {
  while (true) {
    if (auto written = terminal.write(prompt); !written) return std::unexpected(written.error());
    auto entry = terminal.read_line();
    if (!entry) return std::unexpected(std::move(entry).error());
    // The check sees the entry before it is moved out. A refusal goes round to the prompt again,
    // while a failed read has already returned above.
    auto accepted = check(*entry);
    if (accepted) return std::move(*entry);
    if (auto written = write_line(terminal, "error: " + accepted.error()); !written) {
      return std::unexpected(written.error());
    }
  }
}

bool StandardTerminal::input_is_terminal() const {
  return ::isatty(STDIN_FILENO) == 1;
}

bool StandardTerminal::error_is_terminal() const {
  return ::isatty(STDERR_FILENO) == 1;
}

std::expected<void, std::string> StandardTerminal::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(terminal_error_text(errno));
    }
    // The system may take fewer bytes than offered: with 4 of 10 written, the next round sends the
    // other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> StandardTerminal::read_line() {
  while (true) {
    // Buffered lines go out first: if one read brings "a\nb\n", this call returns "a" and the next
    // returns "b" without reading.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (at_end_) {
      if (pending_.empty()) return std::unexpected(std::string(kEndOfInput));
      std::string line = std::move(pending_);
      // A moved-from string has an unspecified value; clearing it makes the next call report
      // kEndOfInput.
      pending_.clear();
      return line;
    }
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(terminal_error_text(errno));
    }
    // A terminal reports the end of input once per Ctrl-D; it is kept, so a
    // later read does not wait for more.
    if (n == 0) at_end_ = true;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> read_standard_input(std::size_t max_bytes,
                                                            const std::string& too_large) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(terminal_error_text(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Exactly max_bytes passes; the default, the largest size_t, cannot be exceeded.
    if (text.size() > max_bytes) return std::unexpected(too_large);
  }
}

}  // namespace veltrax::platform
