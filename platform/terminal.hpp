// Asking a person at the terminal: prompts are written to standard error and
// answers read from standard input, one line at a time.
//
// `Terminal` is the seam: `StandardTerminal` is the process's own standard
// input and standard error, and tests give a scripted one, so that prompting
// runs without a terminal. `input_line` is the single-line entry built on
// it: it shows a prompt, reads a line and asks again for as long as the
// caller's check refuses the entry. Whether anyone should be asked at all
// (both streams being terminals) is the caller's to decide.
//
// Reading stops at the end of input with the error text "end of input": a
// closed terminal is never an empty answer, so a caller can never loop on
// it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace veltrax::platform {

inline constexpr std::string_view kEndOfInput = "end of input";

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual bool input_is_terminal() const = 0;
  virtual bool error_is_terminal() const = 0;

  // Writes `text` exactly; the error is the system's text.
  virtual std::expected<void, std::string> write(std::string_view text) = 0;

  // The next line without its line feed (nor a carriage return before it).
  // A last line without a line feed is still a line; after it, and on an
  // empty input, the error is `kEndOfInput`; a read error gives the
  // system's text.
  virtual std::expected<std::string, std::string> read_line() = 0;
};

// `line` and a line feed.
std::expected<void, std::string> write_line(Terminal& terminal, std::string_view line);

// Accepts an entry, or says why not (the refusal shown after "error: ").
using EntryCheck = std::function<std::expected<void, std::string>(const std::string& entry)>;

// Writes `prompt` (without a line feed) and reads a line, until `check`
// accepts one; each refused entry is answered with the line "error: " and
// the refusal. Nothing is written after the accepted entry. Fails with the
// text of a read or write error, or `kEndOfInput`.
std::expected<std::string, std::string> input_line(Terminal& terminal, std::string_view prompt,
                                                   const EntryCheck& check);

// Standard input and standard error of this process, unbuffered on the
// error side so that a prompt is seen before the read waits.
class StandardTerminal final : public Terminal {
 public:
  bool input_is_terminal() const override;
  bool error_is_terminal() const override;
  std::expected<void, std::string> write(std::string_view text) override;
  std::expected<std::string, std::string> read_line() override;

 private:
  std::string pending_;
  bool at_end_ = false;
};

// All of standard input, as bytes; the failure `too_large` once it holds
// more than `max_bytes`, having read no more than that.
std::expected<std::string, std::string> read_standard_input(
    std::size_t max_bytes = static_cast<std::size_t>(-1), const std::string& too_large = {});

}  // namespace veltrax::platform
