#include "veltrax-core/subprocess/connection.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/json_value.hpp"
#include "platform/process.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/config/paths.hpp"
#include "veltrax-core/subprocess/envelope.hpp"
#include "veltrax-plugin-api/request.hpp"
#include "veltrax-plugin-api/response.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::subprocess {

// Named rather than anonymous: the connection's state holds these types, and a
// batched build would warn of members whose type has internal linkage.
namespace connection_parts {

using SteadyClock = std::chrono::steady_clock;

// How much of the child's standard error messages may show.
constexpr std::size_t kCaptureBytes = 4096;
// How long a failed handshake waits for the rest of the child's standard
// error once the child is dead: a descendant may hold the pipe for good.
constexpr std::chrono::milliseconds kHandshakeTailWait{500};

constexpr std::string_view kEngineName = "veltrax";
constexpr std::string_view kEngineVersion = "0.6.0";

// The answer cell of one call, shared by the waiting operation, the I/O
// thread and the timer: the first completion wins, later ones are dropped.
// A failure says whether the request may have reached the plug-in.
class ReplySlot {
 public:
  bool complete(api::SourceResult<std::string> outcome, bool reached) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return false;
      outcome_ = std::move(outcome);
      reached_ = reached;
    }
    filled_.notify_all();
    return true;
  }

  api::SourceResult<std::string> wait(bool& reached) {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [this] { return outcome_.has_value(); });
    reached = reached_;
    return std::move(*outcome_);
  }

  // Set once the I/O thread starts writing the request: from then on the
  // plug-in may read it whole, whatever ends the call.
  std::atomic<bool> started{false};

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::optional<api::SourceResult<std::string>> outcome_;
  bool reached_ = false;
};

struct QueuedCall {
  std::string text;
  std::shared_ptr<ReplySlot> slot;
};

// The one thread that watches a connection's deadlines (the handshake's and
// every call's), each entry fired once when its time comes.
class DeadlineTimer {
 public:
  DeadlineTimer() : thread_([this] { run(); }) {}
  ~DeadlineTimer() { stop(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Names one entry, for `cancel`.
  struct Entry {
    SteadyClock::time_point when;
    std::uint64_t number = 0;
  };

  Entry at(SteadyClock::time_point when, std::function<void()> fire) {
    Entry entry{when, 0};
    {
      std::lock_guard lock(mutex_);
      entry.number = ++numbered_;
      entries_.emplace(when, Due{entry.number, std::move(fire)});
    }
    changed_.notify_one();
    return entry;
  }

  // Drops an entry not yet due, and what it holds: a call answered in time
  // keeps nothing alive until its deadline. One that fired already is gone.
  void cancel(const Entry& entry) {
    std::lock_guard lock(mutex_);
    auto [first, last] = entries_.equal_range(entry.when);
    for (auto it = first; it != last; ++it) {
      if (it->second.number == entry.number) {
        entries_.erase(it);
        return;
      }
    }
  }

  // Entries not yet due are dropped.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = entries_.begin();
      // A copy: the entry may be cancelled while this waits.
      const SteadyClock::time_point due = first->first;
      if (SteadyClock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      auto fire = std::move(first->second.fire);
      entries_.erase(first);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  struct Due {
    std::uint64_t number;
    std::function<void()> fire;
  };
  std::multimap<SteadyClock::time_point, Due> entries_;
  std::uint64_t numbered_ = 0;
  std::thread thread_;
};

// The length of the start of `line` (its last line, with no line end) that
// is valid UTF-8 when only its last character was cut off; 0 otherwise.
std::size_t uncut_utf8_length(std::string_view line) {
  for (std::size_t cut = 1; cut <= 3 && cut <= line.size(); ++cut) {
    const auto byte = static_cast<unsigned char>(line[line.size() - cut]);
    if (byte >= 0xC0) {
      const auto start = line.substr(0, line.size() - cut);
      return platform::is_valid_utf8(start) ? start.size() : 0;
    }
    if ((byte & 0xC0) != 0x80) return 0;
  }
  return 0;
}

// What of the collected bytes a message may show: the lines up to the first
// one that is not valid UTF-8, and of an unfinished last line the part up to
// a character cut in two.
std::string shown_stderr(std::string_view raw) {
  std::size_t keep = 0;
  while (keep < raw.size()) {
    const auto newline = raw.find('\n', keep);
    const std::size_t end = newline == std::string_view::npos ? raw.size() : newline + 1;
    const auto line = raw.substr(keep, end - keep);
    if (platform::is_valid_utf8(line)) {
      keep = end;
      continue;
    }
    if (newline == std::string_view::npos) keep += uncut_utf8_length(line);
    break;
  }
  return std::string(raw.substr(0, keep));
}

std::string pipe_error_text(const platform::PipeOutcome& outcome) {
  switch (outcome.status) {
    case platform::PipeStatus::timed_out:
      return platform::os_error_text(ETIMEDOUT);
    case platform::PipeStatus::woken:
      return platform::os_error_text(ECANCELED);
    default:
      return platform::os_error_text(outcome.error_number);
  }
}

}  // namespace connection_parts

using namespace connection_parts;

api::SourceResult<std::string> exchange_line(int stdin_fd, platform::PipeLineReader& reader,
                                             std::string_view request,
                                             const platform::PipeWaitLimit& limit, bool* written) {
  std::string line;
  line.reserve(request.size() + 1);
  line.append(request);
  line.push_back('\n');
  const auto wrote = platform::write_to_pipe(stdin_fd, line, limit);
  if (wrote.status != platform::PipeStatus::done) {
    return std::unexpected(api::SourceError::unavailable(
        "could not send a request to the plugin: " + pipe_error_text(wrote)));
  }
  if (written != nullptr) *written = true;
  std::string answer;
  const auto read = reader.read_line(answer, limit);
  switch (read.status) {
    case platform::PipeStatus::done:
      return answer;
    case platform::PipeStatus::closed:
    case platform::PipeStatus::unended:
      return std::unexpected(
          api::SourceError::unavailable("the plugin closed its output without answering"));
    case platform::PipeStatus::too_long:
      return std::unexpected(over_long_line_error());
    default:
      return std::unexpected(api::SourceError::unavailable("could not read the plugin's answer: " +
                                                           pipe_error_text(read)));
  }
}

struct PluginConnection::State {
  State(std::vector<std::string> secret_values, std::chrono::milliseconds deadline)
      : request_deadline(deadline), capture(std::move(secret_values)) {
    capture.set_catch_up([this] {
      std::lock_guard lock(stderr_read_mutex);
      while (stderr_fd.get() >= 0 && stderr_raw.size() < kCaptureBytes) {
        if (take_stderr_chunk() != platform::PipeStatus::done) break;
      }
    });
  }

  // The child's group is sent SIGKILL, unless the child was reaped.
  void kill_child() {
    std::lock_guard lock(child_mutex);
    if (child) child->kill_group();
  }

  void kill_and_reap_child() {
    std::lock_guard lock(child_mutex);
    if (!child) return;
    child->kill_group();
    (void)child->wait();
  }

  void collect_stderr();
  platform::PipeStatus take_stderr_chunk();
  void serve_calls();
  api::SourceResult<KeptHandshake> initialize_plugin(const PluginLaunch& launch);
  std::string handshake_tail();
  void release();

  const std::chrono::milliseconds request_deadline;
  StderrCapture capture;

  std::mutex child_mutex;
  std::optional<platform::ChildProcess> child;
  platform::OwnedFd stdin_fd;
  platform::OwnedFd stdout_fd;
  platform::OwnedFd stderr_fd;
  std::unique_ptr<platform::PipeLineReader> reader;
  // Ends a wait of the I/O thread: a call timed out, or the connection is
  // released.
  platform::WakeSignal io_wake;
  // Ends the collector's wait once the connection is released.
  platform::WakeSignal collector_stop;

  // Held by whoever reads the child's standard error, the collector or a
  // message taking up what the pipe already holds, while it reads and
  // keeps what it read: the capture thus holds the bytes in the order
  // written. Taken before the capture's lock.
  std::mutex stderr_read_mutex;
  // The first bytes read, as read.
  std::string stderr_raw;

  std::mutex collector_mutex;
  std::condition_variable collector_ended;
  bool collector_done = false;

  KeptHandshake kept;
  // What the answers of the command under way may still build; only the
  // caller of `send_request` touches it, one answer at a time.
  AnswerBudget budget;

  // Lock order: the queue, then a reply slot or the standard-error read
  // lock, then the capture.
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<QueuedCall> calls;
  // False before the handshake, after a failed exchange or a call's
  // timeout, and once released.
  bool queue_open = false;
  std::uint64_t next_id = 1;

  std::thread collector;
  std::thread io;
  DeadlineTimer timer;
};

// Reads one chunk of what the child's standard error holds now, without
// waiting, keeping the first bytes; `timed_out` when it holds nothing yet.
// The caller holds the read lock.
platform::PipeStatus PluginConnection::State::take_stderr_chunk() {
  std::array<char, platform::PipeLineReader::kBufferSize> chunk{};
  const auto read =
      platform::read_from_pipe(stderr_fd.get(), chunk.data(), chunk.size(), {SteadyClock::now()});
  if (read.status != platform::PipeStatus::done || stderr_raw.size() >= kCaptureBytes) {
    return read.status;
  }
  stderr_raw.append(chunk.data(), std::min(read.size, kCaptureBytes - stderr_raw.size()));
  capture.edit([this](std::string& text) { text = shown_stderr(stderr_raw); });
  return read.status;
}

void PluginConnection::State::collect_stderr() {
  // Read to the end, keeping the first bytes: a child whose standard error
  // is not drained blocks on it, and one whose pipe is closed dies of it.
  // The wait holds no lock; a message may have taken the bytes meanwhile.
  while (platform::wait_for_input(stderr_fd.get(), {std::nullopt, &collector_stop}).status ==
         platform::PipeStatus::done) {
    std::lock_guard lock(stderr_read_mutex);
    const auto taken = take_stderr_chunk();
    if (taken != platform::PipeStatus::done && taken != platform::PipeStatus::timed_out) break;
  }
  {
    std::lock_guard lock(stderr_read_mutex);
    stderr_fd.reset();
  }
  {
    std::lock_guard lock(collector_mutex);
    collector_done = true;
  }
  collector_ended.notify_all();
}

void PluginConnection::State::serve_calls() {
  while (true) {
    QueuedCall call;
    {
      std::unique_lock lock(queue_mutex);
      queue_changed.wait(lock, [this] { return !calls.empty() || !queue_open; });
      if (calls.empty()) break;
      call = std::move(calls.front());
      calls.pop_front();
    }
    call.slot->started = true;
    bool written = false;
    auto answer =
        exchange_line(stdin_fd.get(), *reader, call.text, {std::nullopt, &io_wake}, &written);
    if (answer) {
      call.slot->complete(std::move(answer), true);
      continue;
    }
    // Closed before the failed call is answered, so that a call made once
    // its caller has the failure is refused at once.
    {
      std::lock_guard lock(queue_mutex);
      queue_open = false;
    }
    // A line cut short never reached the plug-in as a request.
    call.slot->complete(std::move(answer), written);
    break;
  }
  std::deque<QueuedCall> left;
  {
    std::lock_guard lock(queue_mutex);
    queue_open = false;
    left.swap(calls);
  }
  for (auto& call : left) {
    call.slot->complete(std::unexpected(api::SourceError::unavailable(
                            "the plugin connection closed before this request was sent")),
                        false);
  }
  stdin_fd.reset();
  stdout_fd.reset();
}

std::string PluginConnection::State::handshake_tail() {
  {
    std::unique_lock lock(collector_mutex);
    collector_ended.wait_for(lock, kHandshakeTailWait, [this] { return collector_done; });
  }
  const std::string text = capture.text();
  return capture.mask(platform::trim_white_space(text));
}

api::SourceResult<KeptHandshake> PluginConnection::State::initialize_plugin(
    const PluginLaunch& launch) {
  api::InitializeParams params;
  params.protocol_version = api::kProtocolVersion;
  params.engine = {std::string(kEngineName), std::string(kEngineVersion)};
  params.source_name = launch.source_name;
  params.config = launch.settings;
  for (const auto& [name, value] : launch.secrets) params.secrets[name] = value.reveal();
  params.statuses = api::all_status_words();
  params.document_dir = launch.document_dir;
  std::string text =
      platform::to_compact(api::Request{"0", "initialize", platform::to_value(params)});
  for (auto& [name, value] : params.secrets) (void)Secret::take(value);  // wiped

  struct Flags {
    std::atomic<bool> done{false};
    std::atomic<bool> timed_out{false};
  };
  auto flags = std::make_shared<Flags>();
  const auto deadline = SteadyClock::now() + launch.handshake_deadline;
  timer.at(deadline, [this, flags] {
    if (flags->done) return;
    flags->timed_out = true;
    kill_child();
  });
  auto exchanged = exchange_line(stdin_fd.get(), *reader, text, {deadline, nullptr}, nullptr);
  (void)Secret::take(text);  // wiped: it holds the credentials
  flags->done = true;

  // Set when the answer line is not a handshake envelope: the failure then
  // quotes the line, as a refused answer to any request does.
  std::optional<std::string> refused_envelope;
  auto answer = [&]() -> api::SourceResult<InitializeResult> {
    // The exchange's own waits end at the same deadline as the timer.
    if (flags->timed_out || (!exchanged && SteadyClock::now() >= deadline)) {
      return std::unexpected(api::SourceError::unavailable(
          fmt::format("the plugin did not answer the initialize request within {} milliseconds",
                      launch.handshake_deadline.count())));
    }
    if (!exchanged) return std::unexpected(std::move(exchanged.error()));
    auto refuse = [&refused_envelope](std::string reason) {
      refused_envelope = std::move(reason);
      return std::unexpected(api::SourceError::malformed(*refused_envelope));
    };
    auto response = api::read_response(*exchanged);
    if (!response) {
      return refuse("the plugin's handshake answer is not a response envelope: " +
                    response.error());
    }
    if (response->id != "0") {
      return refuse(fmt::format(
          "the plugin answered the handshake with an envelope addressed to {} rather than to {}",
          platform::quoted_form(response->id), platform::quoted_form("0")));
    }
    auto outcome = envelope_outcome(std::move(*response));
    if (!outcome) {
      return refuse("the plugin's handshake answer carried both a result and an error, or neither");
    }
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    auto result = api::read_value<InitializeResult>(std::move(**outcome));
    if (!result) {
      return std::unexpected(api::SourceError::malformed(
          "the plugin's handshake answer is not an initialize result: " + result.error().message));
    }
    return *std::move(result);
  }();

  if (!answer) {
    kill_and_reap_child();
    // Waited for before any text is built: the collector ends with the child.
    const std::string tail = handshake_tail();
    if (refused_envelope) {
      return std::unexpected(
          malformed_answer_error(capture, *refused_envelope, *exchanged, kHandshakeQuoteChars));
    }
    api::SourceError error = std::move(answer.error());
    // The plug-in's own words may echo a credential it was handed. The
    // message gains the tail, never the kind's words: those are added once,
    // when the error is shown.
    if (error.message) error.message = capture.mask(*error.message);
    if (!tail.empty()) {
      error.message = error.message ? *error.message + "; the plugin wrote: " + tail
                                    : "the plugin wrote: " + tail;
    }
    return std::unexpected(std::move(error));
  }
  // A refused answer ends the child as well: one that ignores the end of
  // its input would otherwise outlive the run. What it wrote may say why it
  // answered so.
  const auto refuse_answer = [this](std::string reason) {
    kill_and_reap_child();
    const std::string tail = handshake_tail();
    std::string message = capture.mask(reason);
    if (!tail.empty()) message += "; the plugin wrote: " + tail;
    return std::unexpected(api::SourceError::config(std::move(message)));
  };
  if (!answer->protocol_version) {
    return refuse_answer(fmt::format(
        "the {} plugin did not say which protocol version it answered in; this engine speaks "
        "version {} and does not guess",
        platform::quoted_form(answer->kind), api::kProtocolVersion));
  }
  if (*answer->protocol_version != api::kProtocolVersion) {
    return refuse_answer(fmt::format(
        "the {} plugin was asked for protocol version {} and answered in version {}; the two are "
        "incompatible and this engine does not guess between them",
        platform::quoted_form(answer->kind), api::kProtocolVersion, *answer->protocol_version));
  }
  // Every source refuses a page of no rows where its settings are read; a
  // plug-in's are read here.
  if (answer->capabilities.max_page_size == 0) {
    return refuse_answer(fmt::format(
        "the {} plugin declares a max_page_size of 0, and a source that serves no rows cannot be "
        "paged; next: upgrade the plugin to one that declares the largest page it serves, at "
        "least 1",
        platform::quoted_form(answer->kind)));
  }
  return kept_handshake(*answer);
}

void PluginConnection::State::release() {
  {
    std::lock_guard lock(queue_mutex);
    queue_open = false;
  }
  queue_changed.notify_all();
  io_wake.raise();
  kill_and_reap_child();
  if (io.joinable()) io.join();
  collector_stop.raise();
  if (collector.joinable()) collector.join();
  timer.stop();
}

PluginConnection::PluginConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

PluginConnection::~PluginConnection() {
  state_->release();
}

const KeptHandshake& PluginConnection::handshake() const {
  return state_->kept;
}

void PluginConnection::start_next_command() {
  state_->budget.reset();
}

api::SourceResult<std::unique_ptr<PluginConnection>> PluginConnection::start(
    const PluginLaunch& launch) {
  if (launch.document_dir) {
    auto checked = config::document_dir_from_string(*launch.document_dir);
    if (!checked) {
      return std::unexpected(api::SourceError::config(fmt::format(
          "source {}: its settings are measured from the directory holding the configuration "
          "document that set them, and {}; give the settings absolute paths, or move the document "
          "under a directory whose name is valid UTF-8",
          launch.source_name, checked.error())));
    }
  }
  platform::ChildOptions options;
  options.argv.push_back(launch.command);
  options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
  // Not one variable of the engine's environment reaches the child.
  options.environment = std::vector<std::string>{};
  options.stderr_stream = platform::ChildStream::pipe;
  auto child = platform::ChildProcess::start(options);
  if (!child) {
    return std::unexpected(api::SourceError::unavailable(fmt::format(
        "could not run the plugin program {}: {}", platform::quoted_form(launch.command),
        platform::os_error_text(child.error()))));
  }

  std::vector<std::string> secret_values;
  for (const auto& [name, value] : launch.secrets) secret_values.emplace_back(value.reveal());
  auto state = std::make_unique<State>(std::move(secret_values), launch.request_deadline);
  state->stdin_fd = platform::OwnedFd(child->take_stdin());
  state->stdout_fd = platform::OwnedFd(child->take_stdout());
  state->stderr_fd = platform::OwnedFd(child->take_stderr());
  state->reader = std::make_unique<platform::PipeLineReader>(state->stdout_fd.get(), kMaxLineBytes);
  state->child.emplace(std::move(*child));
  state->collector = std::thread([s = state.get()] { s->collect_stderr(); });
  // From here on, dropping the connection kills, reaps and joins.
  std::unique_ptr<PluginConnection> connection(new PluginConnection(std::move(state)));
  State& s = *connection->state_;

  auto kept = s.initialize_plugin(launch);
  if (!kept) return std::unexpected(std::move(kept.error()));
  s.kept = std::move(*kept);
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue_open = true;
  }
  s.io = std::thread([&s] { s.serve_calls(); });
  return connection;
}

api::SourceResult<nlohmann::json> PluginConnection::send_request(std::string_view method,
                                                                 nlohmann::json params,
                                                                 bool* reached) {
  State& s = *state_;
  if (reached != nullptr) *reached = false;
  auto slot = std::make_shared<ReplySlot>();
  std::string id;
  {
    std::lock_guard lock(s.queue_mutex);
    if (!s.queue_open) {
      return std::unexpected(
          api::SourceError::unavailable("the plugin stopped answering" + stderr_suffix(s.capture)));
    }
    // The id is taken and the call queued in one step, so lines go out in
    // the order of their ids.
    id = std::to_string(s.next_id++);
    s.calls.push_back(
        {platform::to_compact(api::Request{id, std::string(method), std::move(params)}), slot});
  }
  s.queue_changed.notify_one();
  // Counted from the queueing: time spent behind earlier calls counts.
  const auto deadline =
      s.timer.at(SteadyClock::now() + s.request_deadline, [&s, slot, method = std::string(method)] {
        // The child is killed, so no later call can be answered: the queue
        // closes before the caller has its failure, and a call it makes
        // then is refused at once.
        {
          std::lock_guard lock(s.queue_mutex);
          const bool won =
              slot->complete(std::unexpected(api::SourceError::unavailable(fmt::format(
                                 "the plugin did not answer {} within {} milliseconds",
                                 platform::quoted_form(method), s.request_deadline.count()))),
                             slot->started.load());
          if (!won) return;
          s.queue_open = false;
        }
        s.kill_child();
        s.io_wake.raise();
      });
  bool delivered = false;
  auto line = slot->wait(delivered);
  s.timer.cancel(deadline);
  if (!line) {
    // Killed by a stop of the whole program, the child says nothing worth
    // reporting.
    platform::wait_out_a_stop();
    if (reached != nullptr) *reached = delivered;
    return std::unexpected(std::move(line.error()));
  }
  bool own_error = false;
  auto result = check_response_envelope(s.capture, id, *line, &s.budget, method, &own_error);
  if (!result) {
    // An answer that cannot be read leaves unknown what the plug-in did;
    // its own error says it.
    if (reached != nullptr) *reached = !own_error;
    // The plug-in's own error may echo a credential it was handed.
    if (result.error().message) result.error().message = s.capture.mask(*result.error().message);
  }
  return result;
}

}  // namespace veltrax::core::subprocess
