/*
 * Runs two loopback servers on one engine, a `Listener` that accepts on its own thread and gives
 * each connection a further thread. The raw server's threads run the test's handler over a
 * `RawConnection`; the proxy's threads relay between the client and a fresh upstream socket. Both
 * cut the client's bytes into requests with `whole_request_length`, which goes by Content-Length
 * alone. The threads hold plain references to the `State` of their server, so `stop` has to join
 * them before that state goes, and both destructors call it.
 */
#include "tests/support/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrax::test {

namespace {

// The longest a poll blocks before its loop looks at `stopping` again. Nothing wakes the accept
// loop, so `stop` may wait about this long for it.
constexpr std::chrono::milliseconds kPollSlice{50};

// Accepted connections and their threads, and the stop that ends them.
struct Listener {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Guards `open` and `threads`, and is the mutex `stopped` waits with. `stopping` is atomic
  // because the loops read it without this lock.
  std::mutex mutex;
  std::condition_variable stopped;
  std::vector<int> open;  // connection sockets not yet closed
  std::vector<std::thread> threads;
  std::thread acceptor;

  // When this throws after the socket was made, `fd` stays set, and the owner's `stop` closes it.
  void listen_on_loopback() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("loopback tcp: no socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
      throw std::runtime_error("loopback tcp: cannot listen on 127.0.0.1");
    }
    // The zeroed address asked for port 0, so the port the system picked has to be read back.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }

  // Runs `serve` for each accepted connection on a thread of its own.
  void accept_into(std::function<void(int)> serve) {
    acceptor = std::thread([this, serve = std::move(serve)] {
      while (!stopping) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const int yes = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Held until both the socket and its thread are listed, so a handler that returns at once
        // cannot reach `close_connection` before its thread is in `threads`.
        std::lock_guard lock(mutex);
        open.push_back(connection);
        threads.emplace_back([this, serve, connection] {
          serve(connection);
          close_connection(connection);
        });
      }
    });
  }

  void close_connection(int connection) {
    std::lock_guard lock(mutex);
    // Finding, removing and closing happen under one lock, so `stop` cannot shut down a descriptor
    // number that was closed here and given out again.
    const auto found = std::ranges::find(open, connection);
    if (found == open.end()) return;
    open.erase(found);
    ::close(connection);
  }

  // Waits `pause`, or less when stopping; false once stopping.
  bool wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // `wait_for` returns the predicate's last value, so a full pause gives true and a stop gives
    // false; a spurious wakeup does not shorten the pause.
    return !stopped.wait_for(lock, pause, [&] { return stopping.load(); });
  }

  void stop() {
    // Only the first call does the work; a later one returns here.
    if (stopping.exchange(true)) return;
    stopped.notify_all();
    // The acceptor goes first: after this join nothing adds to `open` or `threads`. The sockets
    // are then shut down, not closed, which wakes their threads; each thread closes its own.
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mutex);
      for (const int connection : open) ::shutdown(connection, SHUT_RDWR);
    }
    // Joined outside the lock, because each connection thread takes `mutex` in `close_connection`
    // before it ends; joining while holding it would deadlock.
    std::vector<std::thread> joined;
    {
      std::lock_guard lock(mutex);
      joined.swap(threads);
    }
    for (std::thread& thread : joined) thread.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is there (waiting while nothing is); 0 at the end of the
// stream or once stopping.
std::size_t read_some(int fd, Listener& listener, char* into, std::size_t size) {
  while (!listener.stopping) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(kPollSlice.count()));
    if (ready < 0) return 0;
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd, into, size, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  return 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The length of the first whole request at the start of `buffer` (its head
// and the body its Content-Length names), or none while it is incomplete.
std::optional<std::size_t> whole_request_length(std::string_view buffer) {
  const auto head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string head(buffer.substr(0, head_end));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t body = 0;
  // The leading line break ties the match to the start of a header line, and its 2 characters plus
  // the 15 of the name and colon make the 17 skipped. Without the header the body counts as empty.
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    body = std::stoull(head.substr(at + 17));
  }
  // A head of 60 bytes with Content-Length 5 needs 60 + 4 + 5 = 69 bytes; with 68 in the buffer
  // the request is still incomplete.
  const std::size_t total = head_end + 4 + body;
  if (buffer.size() < total) return std::nullopt;
  return total;
}

}  // namespace

bool posts_graphql_mutation(std::string_view request) {
  if (!request.starts_with("POST ")) return false;
  const auto head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  // With exceptions off, text that is not JSON parses to a discarded value, which fails the object
  // test below.
  const auto body = nlohmann::json::parse(request.substr(head_end + 4), nullptr, false);
  if (!body.is_object() || !body.contains("query") || !body["query"].is_string()) return false;
  const std::string& query = body["query"].get_ref<const std::string&>();
  const auto start = query.find_first_not_of(" \t\r\n");
  // Only the start of the document counts: one that opens with `query`, a `#` comment or a
  // fragment is no mutation here.
  return start != std::string::npos && query.compare(start, 8, "mutation") == 0;
}

// ---- the raw server ----------------------------------------------------------

struct RawConnection::State {
  Listener listener;
  // Called from several connection threads at once when clients overlap, so what it shares needs
  // its own guard.
  RawHttpServer::Handler handler;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> requests{0};
};

std::optional<std::string> RawConnection::read_request() {
  for (;;) {
    if (const auto length = whole_request_length(buffered_)) {
      std::string request = buffered_.substr(0, *length);
      // Bytes past the first request stay for the next call, so two requests that arrive in one
      // read come out one by one, the second without touching the socket.
      buffered_.erase(0, *length);
      ++server_.requests;
      return request;
    }
    char chunk[16384];
    const std::size_t got = read_some(fd_, server_.listener, chunk, sizeof chunk);
    if (got == 0) return std::nullopt;
    buffered_.append(chunk, got);
  }
}

bool RawConnection::write(std::string_view bytes) {
  return !server_.listener.stopping && write_all(fd_, bytes);
}

bool RawConnection::pause(std::chrono::milliseconds pause) {
  return server_.listener.wait(pause);
}

std::unique_ptr<RawHttpServer> RawHttpServer::start(Handler handler) {
  auto server = std::unique_ptr<RawHttpServer>(new RawHttpServer());
  server->state_ = std::make_shared<RawConnection::State>();
  RawConnection::State& state = *server->state_;
  state.handler = std::move(handler);
  state.listener.listen_on_loopback();
  // The connection lives on this thread's stack, so a handler must not keep the reference it gets
  // past its return.
  state.listener.accept_into([&state](int fd) {
    ++state.connections;
    RawConnection connection(fd, state);
    state.handler(connection);
  });
  return server;
}

RawHttpServer::~RawHttpServer() {
  stop();
}

std::string RawHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(state_->listener.port);
}

std::string RawHttpServer::url(std::string_view target) const {
  return origin() + std::string(target);
}

std::size_t RawHttpServer::connections() const {
  return state_->connections;
}

std::size_t RawHttpServer::requests() const {
  return state_->requests;
}

void RawHttpServer::stop() {
  if (state_) state_->listener.stop();
}

// ---- the proxy -----------------------------------------------------------------

struct AnswerDroppingProxy::State {
  Listener listener;
  int upstream_port = 0;
  std::size_t nth = 0;
  std::mutex mutex;
  std::size_t mutations = 0;
  bool dropped = false;

  // Whether the request, a mutation or not, is the one whose answer goes.
  bool counts_as_dropped(std::string_view request) {
    if (!posts_graphql_mutation(request)) return false;
    std::lock_guard lock(mutex);
    // The count starts at 1, so with `nth` 2 the second mutation matches and the first and third
    // do not, while an `nth` of 0 matches none.
    return ++mutations == nth;
  }

  void relay(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      return;
    }
    std::string requests;
    // Belongs to this connection alone; it is set before the request is sent on, so the answer
    // cannot come back ahead of it.
    bool dropping = false;
    char chunk[65536];
    while (!listener.stopping) {
      pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      const int ready = ::poll(both, 2, static_cast<int>(kPollSlice.count()));
      if (ready < 0) break;
      if (ready == 0) continue;
      // Any event counts, a hang-up or error included; `recv` then reports the end and the loop
      // leaves.
      if (both[0].revents != 0) {
        const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        requests.append(chunk, static_cast<std::size_t>(got));
        // Whole requests go on one by one, so that each is judged before
        // it reaches the service.
        bool sent = true;
        while (const auto length = whole_request_length(requests)) {
          const std::string_view request(requests.data(), *length);
          if (counts_as_dropped(request)) dropping = true;
          sent = write_all(upstream, request);
          // `request` is a view into `requests`, so the erase has to follow the write.
          requests.erase(0, *length);
          if (!sent) break;
        }
        if (!sent) break;
      }
      if (both[1].revents != 0) {
        const ssize_t got = ::recv(upstream, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        if (dropping) {
          // The service has applied it and begun to answer: the answer is lost.
          std::lock_guard lock(mutex);
          dropped = true;
          break;
        }
        if (!write_all(client, std::string_view(chunk, static_cast<std::size_t>(got)))) break;
      }
    }
    ::close(upstream);
  }
};

std::unique_ptr<AnswerDroppingProxy> AnswerDroppingProxy::start(int upstream_port,
                                                                std::size_t nth) {
  auto proxy = std::unique_ptr<AnswerDroppingProxy>(new AnswerDroppingProxy());
  proxy->state_ = std::make_shared<State>();
  State& state = *proxy->state_;
  state.upstream_port = upstream_port;
  state.nth = nth;
  state.listener.listen_on_loopback();
  state.listener.accept_into([&state](int client) { state.relay(client); });
  return proxy;
}

AnswerDroppingProxy::~AnswerDroppingProxy() {
  stop();
}

int AnswerDroppingProxy::port() const {
  return state_->listener.port;
}

std::string AnswerDroppingProxy::origin() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::size_t AnswerDroppingProxy::mutations() const {
  std::lock_guard lock(state_->mutex);
  return state_->mutations;
}

bool AnswerDroppingProxy::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void AnswerDroppingProxy::stop() {
  if (state_) state_->listener.stop();
}

}  // namespace veltrax::test
