/*
 * Picks the run's clock from one environment variable and, when it names a test's server, speaks a
 * line protocol with it over TCP. `attach` connects, says who this process is, then gives the
 * reading side to a detached reader thread. Callers register a numbered slot, send their request
 * and wait on a shared condition variable; the reader matches each reply to its slot by that
 * number. `waiters` guards the slots and `writer` guards sending. Once the reader ends, for
 * whatever reason, unanswered slots are closed, and a caller that looks at one stops the process.
 */
#include "veltrax-core/clock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/config/error.hpp"

namespace veltrax::core {

namespace {

// How long the clock waits for its server before calling it unreachable or
// failed. A sleep's wake is not bounded: the test decides how fast time passes.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Covers the whole wait for the server's first line, not each read of it.
constexpr auto kAttachTimeout = std::chrono::seconds(10);
// An answer that takes longer than this ends the process, just as a closed connection does.
constexpr auto kNowTimeout = std::chrono::seconds(60);

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// ---------------------------------------------------------------------------
// Text helpers

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<uint64_t> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while for 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string u128_text(unsigned __int128 value) {
  std::string digits;
  // Runs at least once, so zero comes out as "0" and not as empty text. Digits are found lowest
  // first and put in front: 120 grows as "0", "20", "120".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string os_error_text(int error) {
  return std::generic_category().message(error);
}

// ---------------------------------------------------------------------------
// Addresses

struct SocketAddress {
  // Large enough for either address family; `length` says how much of it is filled, and both go to
  // `connect` as they are.
  sockaddr_storage storage{};
  socklen_t length = 0;
  SimulatedClockAddress parsed;
};

std::optional<uint16_t> read_port(std::string_view text) {
  // Five characters at most keeps `value` under 100000, so it cannot overflow before the range
  // check below. Unlike `read_number`, this takes no leading "+".
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<SocketAddress> read_socket_address(std::string_view text) {
  SocketAddress out;
  if (text.starts_with('[')) {
    // For "[::1]:7000" the match is at 4, so the host is the three characters from 1, "::1", and
    // the port text starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = read_port(text.substr(close + 2));
    sockaddr_in6 v6{};
    if (!port || inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    char shown[INET6_ADDRSTRLEN] = {};
    // Writes the address back in its usual short form, so "[0:0:0:0:0:0:0:1]:7000" is shown as
    // "[::1]:7000".
    inet_ntop(AF_INET6, &v6.sin6_addr, shown, sizeof shown);
    out.parsed.address = fmt::format("[{}]:{}", shown, *port);
    out.parsed.is_loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return out;
  }
  // An IPv6 address without brackets also gets here, and is refused because its host part is not a
  // dotted IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = read_port(text.substr(colon + 1));
  sockaddr_in v4{};
  if (!port || inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  out.parsed.address = fmt::format("{}:{}", host, *port);
  out.parsed.is_loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  std::memcpy(&out.storage, &v4, sizeof v4);
  out.length = sizeof v4;
  return out;
}

std::optional<SocketAddress> read_clock_address(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = read_socket_address(text.substr(0, slash));
  const auto client = read_number(text.substr(slash + 1));
  if (!address || !client) return std::nullopt;
  address->parsed.client = *client;
  return address;
}

// ---------------------------------------------------------------------------
// Stopping

[[noreturn]] void stop_process(std::string_view message) {
  const std::string line = fmt::format("veltrax: {}\n", message);
  std::size_t written = 0;
  // A short write is continued, but an error gives up on the message, since the process must end
  // either way.
  while (written < line.size()) {
    const auto n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Ends the process without running exit handlers or static destructors, which could otherwise
  // run while the reader and other threads are still using what they destroy.
  std::_Exit(1);
}

// ---------------------------------------------------------------------------
// The simulated clock

struct NowSlot {
  std::optional<api::Duration> answer;
  // Set when no answer will come; the waiter then stops the process.
  bool closed = false;
};

// Shared by the pending map and the `SimulatedSleep` that waits on it. A wake removes the slot
// from the map as it sets `done`, so `fail` cannot close a sleep that has already ended.
struct SleepSlot {
  bool done = false;
  bool closed = false;
};

// Held jointly by the clock, its sleeps and the reader thread, so it lives until the last of them
// is gone. `address` and `write_fd` are set before the reader starts and stay the same from then
// on.
struct SimulatedClockState {
  std::string address;

  std::mutex writer;
  int write_fd = -1;

  // Guards the fields from `last` to `failed`, and the contents of the slots too.
  std::mutex waiters;
  std::condition_variable changed;
  // The latest time the server gave; a later reply may repeat it but not go below it.
  api::Duration last;
  std::map<uint64_t, std::shared_ptr<NowSlot>> pending_now;
  std::map<uint64_t, std::shared_ptr<SleepSlot>> pending_sleeps;
  // Set once and never cleared: a lost connection is not made again.
  bool failed = false;

  // One sequence for time questions and sleeps alike, so a number is not reused between the two
  // maps.
  std::atomic<uint64_t> next_request{0};

  ~SimulatedClockState() {
    if (write_fd >= 0) ::close(write_fd);
  }

  [[noreturn]] void stop() const {
    // Reads only `address`, so it may be called with or without `waiters` held.
    stop_process(fmt::format(
        "the simulated clock at {} closed its connection or answered with something that is "
        "not a time, so this process's time is unknown; check the test that started it",
        address));
  }

  void write_line(const std::string& line) {
    // Held until the whole line is out, so lines from two threads cannot mix when a send is
    // partial. Callers release `waiters` first, so a send that blocks does not keep the reader
    // from handling replies.
    std::lock_guard lock(writer);
    std::size_t written = 0;
    while (written < line.size()) {
      // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by default
      // kills the process with no message.
      const auto n = ::send(write_fd, line.data() + written, line.size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A dead connection shows up in the reader thread.
      if (n <= 0) return;
      written += static_cast<std::size_t>(n);
    }
  }

  // Handles one line from the server; false ends the reader's loop.
  bool handle_line(std::string_view line) {
    // The caller must hold `waiters`. Two forms are accepted: "now 4 1500000000" answers question
    // 4 with 1.5 seconds, and "wake 5" ends sleep 5. Anything else, a blank line included, returns
    // false.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    auto is_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      const auto start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() != 2 && words.size() != 3) return false;
    const auto request = read_number(words[1]);
    if (!request) return false;
    if (words.size() == 3) {
      const auto nanos = read_number(words[2]);
      if (words[0] != "now" || !nanos) return false;
      const auto it = pending_now.find(*request);
      // An answer nobody asked for, or a second answer to the same question, counts as a broken
      // server.
      if (it == pending_now.end()) return false;
      const auto slot = it->second;
      pending_now.erase(it);
      const api::Duration time = api::Duration::from_nanoseconds(*nanos);
      if (time < last) {
        // The slot has already left `pending_now`, so `fail` will not find it. Unless it is closed
        // here, `elapsed` would wait out its full timeout.
        slot->closed = true;
        return false;
      }
      last = time;
      slot->answer = time;
      return true;
    }
    if (words[0] != "wake") return false;
    const auto it = pending_sleeps.find(*request);
    // An unknown number is accepted here, unlike for "now": a sleep may be dropped while its wake
    // is on the way, so the wake finds no entry.
    if (it != pending_sleeps.end()) {
      it->second->done = true;
      pending_sleeps.erase(it);
    }
    return true;
  }

  void fail() {
    std::lock_guard lock(waiters);
    // Set under the same lock that closes the slots. A request registered earlier is closed below,
    // and a later one sees `failed` before it registers.
    failed = true;
    for (auto& [n, slot] : pending_now) slot->closed = true;
    for (auto& [n, slot] : pending_sleeps) slot->closed = true;
    pending_now.clear();
    pending_sleeps.clear();
    changed.notify_all();
  }
};

void run_reader(std::shared_ptr<SimulatedClockState> state, int read_fd, std::string buffered) {
  // Starts with the bytes that came in behind the attach answer, so replies among them are handled
  // before the first read.
  std::string buffer = std::move(buffered);
  std::vector<char> chunk(8192);
  bool running = true;
  while (running) {
    const auto newline = buffer.find('\n');
    if (newline == std::string::npos) {
      const auto n = ::read(read_fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a read error ends the loop; an unfinished last line is dropped.
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    std::string_view line(buffer.data(), newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!config::is_valid_utf8(line)) break;
    {
      std::lock_guard lock(state->waiters);
      running = state->handle_line(line);
      // Questions and sleeps share one condition variable, so all waiters are woken and each
      // checks its own slot. This also runs when the line was refused, to reach a slot that
      // `handle_line` closed.
      state->changed.notify_all();
    }
    // `line` points into `buffer`, so the text can be removed only after it has been handled.
    buffer.erase(0, newline + 1);
  }
  ::close(read_fd);
  state->fail();
}

// One pending sleep. Its wake is taken through `wait` or `is_done`; destroying it before that
// cancels the sleep at the server.
class SimulatedSleep final : public api::SleepWait {
 public:
  SimulatedSleep(std::shared_ptr<SimulatedClockState> state, uint64_t request,
                 std::shared_ptr<SleepSlot> slot)
      : state_(std::move(state)), request_(request), slot_(std::move(slot)) {}

  ~SimulatedSleep() override {
    if (taken_) return;
    {
      std::lock_guard lock(state_->waiters);
      // Does nothing if the wake has already removed the entry.
      state_->pending_sleeps.erase(request_);
    }
    // Sent even when the wake has arrived but was never taken.
    state_->write_line(fmt::format("cancel {}\n", request_));
  }

  void wait() override {
    std::unique_lock lock(state_->waiters);
    // Has no time limit of its own; the wait ends with a wake or with the loss of the server.
    state_->changed.wait(lock, [&] { return slot_->done || slot_->closed; });
    take(lock);
  }

  bool is_done() override {
    // Does not block for the wake. A true result also takes it, so the destructor then sends no
    // cancel.
    std::unique_lock lock(state_->waiters);
    if (!slot_->done && !slot_->closed) return false;
    take(lock);
    return true;
  }

 private:
  void take(std::unique_lock<std::mutex>& lock) {
    // Called with the lock held and the slot settled. A slot that is closed but not done means the
    // time is unknown, so this does not return.
    if (!slot_->done) {
      lock.unlock();
      state_->stop();
    }
    taken_ = true;
  }

  std::shared_ptr<SimulatedClockState> state_;
  uint64_t request_;
  std::shared_ptr<SleepSlot> slot_;
  bool taken_ = false;
};

// Turns each call into a request line under a fresh number. Several threads may have requests open
// at once, since a reply finds its own slot whatever order the replies come in.
class SimulatedClock final : public api::Clock {
 public:
  explicit SimulatedClock(std::shared_ptr<SimulatedClockState> state) : state_(std::move(state)) {}

  api::Duration elapsed() override {
    const uint64_t request = state_->next_request.fetch_add(1);
    auto slot = std::make_shared<NowSlot>();
    {
      std::lock_guard lock(state_->waiters);
      // Checked under the same lock as the insertion. Otherwise `fail` could run in between, and a
      // slot added after it would never be closed.
      if (state_->failed) state_->stop();
      // Must come before the line is sent: a reply that found no entry would end the reader, and
      // the process's time with it.
      state_->pending_now.emplace(request, slot);
    }
    state_->write_line(fmt::format("now {}\n", request));
    std::unique_lock lock(state_->waiters);
    const bool settled = state_->changed.wait_for(
        lock, kNowTimeout, [&] { return slot->answer.has_value() || slot->closed; });
    // A timeout and a closed slot are treated alike, as both leave no time to return.
    if (!settled || !slot->answer) {
      lock.unlock();
      state_->stop();
    }
    return *slot->answer;
  }

  // Returns at once; the waiting is done through the returned object. A sleep of 1.5 seconds under
  // number 7 is sent as "sleep 7 1500000000".
  std::unique_ptr<api::SleepWait> sleep(api::Duration duration) override {
    const uint64_t request = state_->next_request.fetch_add(1);
    auto slot = std::make_shared<SleepSlot>();
    {
      std::lock_guard lock(state_->waiters);
      if (state_->failed) state_->stop();
      // Registered before sending, because a wake with no entry is ignored and the sleep would
      // then never end.
      state_->pending_sleeps.emplace(request, slot);
    }
    state_->write_line(
        fmt::format("sleep {} {}\n", request, u128_text(duration.total_nanoseconds())));
    return std::make_unique<SimulatedSleep>(state_, request, std::move(slot));
  }

 private:
  std::shared_ptr<SimulatedClockState> state_;
};

// Connects with a deadline; the error text on failure.
std::expected<void, std::string> connect_with_deadline(int fd, const SocketAddress& address) {
  const int flags = fcntl(fd, F_GETFL);
  // A blocking connect would wait as long as the system likes; without blocking, `poll` can hold
  // it to the deadline.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
    const int ready = ::poll(&p, 1, static_cast<int>(ms.count()));
    if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
    if (ready < 0) return std::unexpected(os_error_text(errno));
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket means only that the attempt is over. SO_ERROR tells whether it succeeded,
    // for example when the connection was refused.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::unexpected(os_error_text(error));
  }
  // The reader and the senders rely on blocking calls, so the earlier mode is put back. On the
  // failure paths the caller closes the socket instead.
  fcntl(fd, F_SETFL, flags);
  return {};
}

// Reads up to and including the first line feed (or to the end of the
// stream); anything read past it is left in `rest`.
std::expected<std::string, std::string> read_first_line(int fd, std::string& rest) {
  // Fixed once, so a server that sends a byte at a time cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kAttachTimeout;
  std::string buffer;
  char chunk[8192];
  while (buffer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(os_error_text(ETIMEDOUT));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(os_error_text(errno));
    // Goes back to the deadline check above, which reports the timeout.
    if (ready == 0) continue;
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    // The stream ended before a line feed. What came so far is returned, perhaps nothing, and
    // `attach` judges it.
    if (n == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const auto newline = buffer.find('\n');
  if (newline != std::string::npos) {
    // For "attached\nwake 3\n" this keeps "wake 3\n" for the reader thread. Only the first line is
    // checked as UTF-8 here; the reader checks the others.
    rest = buffer.substr(newline + 1);
    buffer.resize(newline + 1);
  }
  if (!config::is_valid_utf8(buffer)) return std::unexpected("stream did not contain valid UTF-8");
  return buffer;
}

std::expected<std::shared_ptr<api::Clock>, std::string> attach(const SocketAddress& address) {
  const auto& where = address.parsed.address;
  auto unreachable = [&](const std::string& why) {
    return std::unexpected(fmt::format(
        "{} names a simulated clock at {} that could not be reached: {}; unset it to run on the "
        "real clock",
        kSimulatedClockVariable, where, why));
  };
  platform::OwnedFd socket_fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return unreachable(os_error_text(errno));
  if (auto connected = connect_with_deadline(socket_fd.get(), address); !connected) {
    return unreachable(connected.error());
  }
  const int on = 1;
  // Requests are short and wait for a reply, so each is sent at once and not held back to be
  // joined with later data.
  setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A second descriptor for the same connection, so the reader and the shared state can each close
  // their own.
  platform::OwnedFd read_fd(::fcntl(socket_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (read_fd.get() < 0) return unreachable(os_error_text(errno));

  auto state = std::make_shared<SimulatedClockState>();
  state->address = where;
  // From here the state's destructor closes the socket, on the error returns below too.
  state->write_fd = socket_fd.release();
  const std::string attach_line = fmt::format("attach {}\n", address.parsed.client);
  {
    std::lock_guard lock(state->writer);
    std::size_t written = 0;
    while (written < attach_line.size()) {
      const auto n = ::send(state->write_fd, attach_line.data() + written,
                            attach_line.size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unreachable(os_error_text(errno));
      written += static_cast<std::size_t>(n);
    }
  }
  std::string rest;
  auto line = read_first_line(read_fd.get(), rest);
  if (!line) return unreachable(line.error());
  if (platform::trim_end_white_space(*line) != "attached") {
    return std::unexpected(fmt::format(
        "the simulated clock at {} answered {} to an attach rather than `attached`; unset {} to "
        "run on the real clock",
        where, platform::quoted_form(*line), kSimulatedClockVariable));
  }
  try {
    // Never joined. The thread has its own share of the state, so it can outlive the clock.
    std::thread(run_reader, state, read_fd.get(), std::move(rest)).detach();
  } catch (const std::system_error&) {
    stop_process("failed to spawn thread");
  }
  // The reader closes this descriptor when it ends. Keeping it here would close the number twice,
  // perhaps after it had been given to another file.
  read_fd.release();
  return std::make_shared<SimulatedClock>(std::move(state));
}

}  // namespace

std::optional<SimulatedClockAddress> parse_simulated_clock_address(std::string_view text) {
  auto address = read_clock_address(text);
  if (!address) return std::nullopt;
  return address->parsed;
}

std::expected<std::shared_ptr<api::Clock>, std::string> clock_from_environment(
    const config::EnvironmentSnapshot& env) {
  const auto raw = env.get(kSimulatedClockVariable);
  // Unset and blank both become an empty view, and so give the system clock.
  const std::string_view value = raw ? platform::trim_white_space(*raw) : std::string_view();
  if (value.empty()) return api::make_system_clock();
  const auto address = read_clock_address(value);
  if (!address) {
    return std::unexpected(fmt::format(
        "{} is {}, which is not `<address>/<client>` — a loopback address and a client number, "
        "as a test's simulated clock hands it out; unset it to run on the real clock",
        kSimulatedClockVariable, platform::quoted_form(value)));
  }
  // Refused before any socket is opened, so nothing is sent to another machine.
  if (!address->parsed.is_loopback) {
    return std::unexpected(fmt::format(
        "{} names {}, which is not a loopback address; a simulated clock is a test's own, on "
        "this machine — unset it to run on the real clock",
        kSimulatedClockVariable, address->parsed.address));
  }
  return attach(*address);
}

}  // namespace veltrax::core
