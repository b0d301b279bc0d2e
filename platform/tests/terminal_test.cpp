#include "platform/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scripted_terminal.hpp"

namespace veltrax::platform {
namespace {

using veltrax::testing::ScriptedTerminal;

std::expected<void, std::string> digits_only(const std::string& entry) {
  if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected("not digits: " + entry);
  }
  return {};
}

TEST(TerminalInputLine, AsksAgainUntilTheCheckAccepts) {
  ScriptedTerminal terminal({"abc", "", "42", "unread"});
  auto entry = input_line(terminal, "count: ", digits_only);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, "42");
  EXPECT_EQ(terminal.transcript,
            "count: abc\nerror: not digits: abc\ncount: \nerror: not digits: \ncount: 42\n");
  EXPECT_EQ(terminal.unread(), 1u);
}

TEST(TerminalInputLine, EndOfInputAndWriteErrorsEndTheEntry) {
  ScriptedTerminal closed({"x"});
  auto ended = input_line(closed, "count: ", digits_only);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "end of input");

  ScriptedTerminal broken({"1"});
  broken.write_error = "Input/output error";
  auto failed = input_line(broken, "count: ", digits_only);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error");
  EXPECT_EQ(broken.unread(), 1u);
}

// Standard input replaced, for the test's length, by a pipe that a thread
// fills with `bytes` and then closes.
class PipedStandardInput {
 public:
  explicit PipedStandardInput(std::string bytes) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writer_ = std::thread([fd = ends[1], bytes = std::move(bytes)] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~PipedStandardInput() {
    writer_.join();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  PipedStandardInput(const PipedStandardInput&) = delete;
  PipedStandardInput& operator=(const PipedStandardInput&) = delete;

 private:
  int saved_ = -1;
  std::thread writer_;
};

TEST(StandardTerminalTest, ReadsLinesUpToTheEndOfInput) {
  PipedStandardInput input("one\r\ntwo\n\nlast");
  StandardTerminal terminal;
  EXPECT_FALSE(terminal.input_is_terminal());
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    auto line = terminal.read_line();
    ASSERT_TRUE(line) << line.error();
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
  for (int i = 0; i < 2; ++i) {
    auto end = terminal.read_line();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "end of input");
  }
}

TEST(StandardTerminalTest, ReadsAllOfStandardInput) {
  // More than a pipe holds at once, so it arrives in several reads.
  std::string bytes(200000, 'a');
  bytes[150000] = '\0';
  PipedStandardInput input(bytes);
  auto text = read_standard_input();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, bytes);
}

}  // namespace
}  // namespace veltrax::platform
