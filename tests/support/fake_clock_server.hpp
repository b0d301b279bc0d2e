// The server end of the simulated clock (`QZV_SIMULATED_CLOCK`) for tests,
// on 127.0.0.1 at a port the system picks.
//
// Scripted, a test accepts the one connection and reads and writes each
// line itself. Answering (`start_answering`), a thread of the server serves
// every connection at once: it attaches each client, answers the time from
// one timeline that starts at zero, and wakes every sleep at once after
// recording it and moving the timeline on by its length; so a process run
// under it waits out nothing and the test reads what it slept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltrax-plugin-api/clock.hpp"

namespace veltrax::test {

class FakeClockServer {
 public:
  FakeClockServer();
  // Answering from the start (start_answering), as a member a fixture
  // declares and every run it makes names.
  struct Answering {};
  explicit FakeClockServer(Answering) : FakeClockServer() { start_answering(); }
  ~FakeClockServer();
  FakeClockServer(const FakeClockServer&) = delete;
  FakeClockServer& operator=(const FakeClockServer&) = delete;

  // "127.0.0.1:PORT".
  std::string address() const;
  // `QZV_SIMULATED_CLOCK` for client `client`: "127.0.0.1:PORT/CLIENT".
  std::string variable(std::uint64_t client = 1) const;

  // Scripted: takes the next connection.
  void accept();
  // The next line without its line feed; empty at the end of the stream,
  // "<timeout>" after 10 seconds of silence.
  std::string read_line();
  // Whether all of `text` was written.
  bool send(std::string_view text);
  // Closes the scripted connection.
  void close();

  // Answers every connection from now on, on a thread of its own.
  void start_answering();
  // The sleeps asked for so far, in arrival order.
  std::vector<api::Duration> sleeps() const;

 private:
  void answer_connections();

  int listen_fd_ = -1;
  int fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string buffer_;
  std::thread answering_;
  mutable std::mutex mutex_;
  std::vector<api::Duration> sleeps_;
};

}  // namespace veltrax::test
