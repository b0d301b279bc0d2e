/*
 * Speaks a line protocol with clock clients over loopback TCP, in one of two ways. The constructor
 * opens the listening socket; a test then either accepts a connection and trades lines on it
 * itself, or leaves the socket to a background thread that polls it along with its clients. That
 * thread keeps the timeline as a local and shares only the list of sleeps, under a mutex.
 */
#include "tests/support/fake_clock_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace veltrax::test {

namespace {

using Nanos = unsigned __int128;

// The standard to_string has no overload for this 128-bit type, so digits are peeled off the low
// end and put in front: 120 grows as "0", "20", "120". Zero needs its own answer because the loop
// would leave the text empty.
std::string clock_nanos_text(Nanos value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Stops at the first character that is not a digit, so "12x" is 12, and empty text, as from a
// sleep line without a length, is 0.
Nanos clock_nanos_of(std::string_view text) {
  Nanos value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return value;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// A send may take only part of the text, so the loop resumes where it stopped. MSG_NOSIGNAL turns
// a vanished peer into a false result instead of a SIGPIPE that would end the test process.
bool clock_write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeClockServer::FakeClockServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

FakeClockServer::~FakeClockServer() {
  if (answering_.joinable()) {
    // The thread polls without a timeout, so this byte is what wakes it to stop. It must be joined
    // before the descriptors it polls are closed.
    const char stop = 's';
    (void)::write(stop_fds_[1], &stop, 1);
    answering_.join();
    ::close(stop_fds_[0]);
    ::close(stop_fds_[1]);
  }
  close();
  ::close(listen_fd_);
}

std::string FakeClockServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string FakeClockServer::variable(std::uint64_t client) const {
  return address() + "/" + std::to_string(client);
}

void FakeClockServer::accept() {
  fd_ = ::accept(listen_fd_, nullptr, nullptr);
}

std::string FakeClockServer::read_line() {
  while (buffer_.find('\n') == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
    char chunk[256];
    const auto n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes after the line feed stay in the buffer for the next call.
  const auto newline = buffer_.find('\n');
  std::string line = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  return line;
}

bool FakeClockServer::send(std::string_view text) {
  return clock_write_all(fd_, text);
}

void FakeClockServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FakeClockServer::start_answering() {
  if (answering_.joinable()) return;
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  answering_ = std::thread([this] { answer_connections(); });
}

std::vector<api::Duration> FakeClockServer::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeClockServer::answer_connections() {
  // Per connection: what it sent that is not a whole line yet.
  std::map<int, std::string> clients;
  Nanos now = 0;
  for (;;) {
    // Rebuilt each round: the stop pipe at 0, the listener at 1, clients from 2. A client accepted
    // below is first polled in the next round, and erasing one leaves this list intact.
    std::vector<pollfd> watched{{stop_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) watched.push_back({fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.emplace(fd, std::string());
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      char chunk[512];
      const auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto newline = pending.find('\n'); newline != std::string::npos;
           newline = pending.find('\n')) {
        std::istringstream line(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        std::string verb, request, nanos;
        line >> verb >> request >> nanos;
        if (verb == "attach") {
          clock_write_all(fd, "attached\n");
        } else if (verb == "now") {
          clock_write_all(fd, "now " + request + " " + clock_nanos_text(now) + "\n");
        } else if (verb == "sleep") {
          const Nanos slept = clock_nanos_of(nanos);
          now += slept;
          {
            // Recorded before the wake goes out, so a woken client's sleep is already listed.
            // 1500000000 ns is stored as 1 s and 500000000 ns.
            std::lock_guard lock(mutex_);
            sleeps_.push_back({static_cast<std::uint64_t>(slept / 1'000'000'000),
                               static_cast<std::uint32_t>(slept % 1'000'000'000)});
          }
          clock_write_all(fd, "wake " + request + "\n");
        }
      }
    }
  }
  for (const auto& [fd, pending] : clients) ::close(fd);
}

}  // namespace veltrax::test
