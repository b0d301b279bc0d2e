// A program run with a person at its terminal: standard input and standard
// error on a pseudo-terminal, standard output on a pipe. The test types
// lines and waits for the program's prompts, as someone sitting there would.
//
// The terminal keeps its line discipline (lines are delivered whole, and
// `send_end_of_input` is Ctrl-D at the start of a line), but does not echo
// what is typed and passes the program's bytes through unchanged, so the
// transcript holds exactly what the program wrote there.
//
//   TerminalSession session({"/path/to/veltrax", "template", "render", "t.md"}, env, dir);
//   session.expect("count: ");
//   session.send("3\n");
//   const auto end = session.finish();   // exit code, standard output
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veltrax::testing {

class TerminalSession {
 public:
  // `argv[0]` is the program's path; `env` the whole environment
  // ("NAME=value"); the program runs in `directory`.
  TerminalSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::filesystem::path& directory);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads the terminal until `text` appears after what earlier calls
  // consumed; gives what was read up to and including it. Throws
  // std::runtime_error, naming what the terminal showed, when `text` has not
  // appeared within `timeout` or the program closed the terminal first.
  std::string expect(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Types `text` (a line ends with "\n").
  void send(std::string_view text);
  // Ctrl-D at the start of a line: the program's next read finds the end of
  // its input.
  void send_end_of_input();
  // Ctrl-C: the program is sent SIGINT, as the terminal would send it.
  void interrupt();

  struct End {
    int exit_code = -1;
    std::string out;
    // What the terminal showed after the last `expect`.
    std::string terminal_rest;
  };
  // Waits for the program to end, reading both of its outputs; kills it
  // after `timeout`.
  End finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything the program wrote on the terminal so far.
  const std::string& transcript() const { return transcript_; }

 private:
  // Reads whatever either output has ready within `wait`; false once both
  // have closed.
  bool pump(std::chrono::milliseconds wait);

  pid_t child_ = -1;
  int terminal_ = -1;  // the side this process holds
  int out_ = -1;       // the read end of standard output
  std::string transcript_;
  std::size_t consumed_ = 0;
  std::string out_text_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace veltrax::testing
