// The connection to one running plug-in program: starting it, the
// `initialize` handshake, and the one call every operation makes
// (`send_request`), one request at a time, each under a deadline.
//
// The child runs with an empty environment in a session of its own;
// its credentials arrive only inside the handshake. Three threads serve the
// connection until it is released: the I/O thread writes each queued
// request and reads its answer line; the collector drains the child's
// standard error from the moment it starts, keeping the first 4096 bytes for
// messages (a message first takes up what the pipe already holds, so it
// never misses words the child wrote before it failed); the timer ends the handshake and every call
// at its deadline by killing the child's group. Every pipe wait also ends at a deadline or a
// wake-up, so a descendant holding a pipe open never blocks the engine.
// Releasing the connection kills the group, reaps the child and joins all
// three threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/secrets.hpp"
#include "veltrax-core/subprocess/handshake.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::platform {
class PipeLineReader;
struct PipeWaitLimit;
}  // namespace veltrax::platform

namespace veltrax::core::subprocess {

// Everything starting a plug-in program takes.
struct PluginLaunch {
  std::string command;
  std::vector<std::string> args;
  std::string source_name;
  // Handed to the child verbatim as the handshake's `config`.
  nlohmann::json settings;
  // Credential name to value, in name order.
  std::map<std::string, Secret, std::less<>> secrets;
  std::chrono::milliseconds handshake_deadline{30'000};
  std::chrono::milliseconds request_deadline{30'000};
  // The folder of the document that set `settings`, as recorded.
  std::optional<std::string> document_dir;
};

// Writes `request` and a line end to `stdin_fd`, then reads one answer line
// (its line end included) from `reader`, both within `limit`. `written`,
// when given, is set once the whole request line was written.
api::SourceResult<std::string> exchange_line(int stdin_fd, platform::PipeLineReader& reader,
                                             std::string_view request,
                                             const platform::PipeWaitLimit& limit,
                                             bool* written = nullptr);

class PluginConnection {
 public:
  // Starts the program and handshakes it. On failure the child has been
  // killed and reaped and every thread joined.
  static api::SourceResult<std::unique_ptr<PluginConnection>> start(const PluginLaunch& launch);

  // Releases the connection: no call may be running.
  ~PluginConnection();
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;

  const KeptHandshake& handshake() const;

  // Sends one request and waits for its answer: the result value, the
  // plug-in's own error (credentials masked), or why there is none. The
  // answers of one command are held to an `AnswerBudget`. On a failure
  // `reached`, when given, says whether the plug-in may have read the
  // request and acted on it: it had the request, and no answer of its own
  // said what became of it (a deadline, a death, an unreadable answer).
  api::SourceResult<nlohmann::json> send_request(std::string_view method, nlohmann::json params,
                                                 bool* reached = nullptr);

  // The command under way has ended: the next one starts with the whole
  // budget of answers.
  void start_next_command();

 private:
  struct State;
  explicit PluginConnection(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace veltrax::core::subprocess
