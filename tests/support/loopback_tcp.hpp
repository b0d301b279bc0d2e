// Raw TCP on loopback, for what the HTTP fakes cannot stage.
//
// `RawHttpServer` answers each connection with bytes the test writes itself:
// a header of any size, headers trickled a few bytes at a time, a
// connection closed with no answer at all. Each accepted connection runs the
// test's handler on a thread of its own and is closed when the handler
// returns.
//
// `AnswerDroppingProxy` stands between a client and a fake service: every
// connection it accepts goes on to one connection of its own to the
// service, byte for byte, except that the `nth` request that posts a
// GraphQL mutation (counted from 1 over all connections) reaches the
// service, and once the service's answer begins both connections are
// closed without one byte of it: what a proxy or load balancer that loses
// an answer does.
//
// Both serve only on 127.0.0.1; waits end at once when they stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::test {

class RawConnection {
 public:
  // The next request, head and body (by its Content-Length), or none once
  // the client closed the connection or the server stops.
  std::optional<std::string> read_request();
  // Sends all of `bytes`; false once the peer is gone or the server stops.
  bool write(std::string_view bytes);
  // Waits `pause`, or less when the server stops; false once stopping.
  bool pause(std::chrono::milliseconds pause);

  struct State;
  RawConnection(int fd, State& server) : fd_(fd), server_(server) {}

 private:
  int fd_;
  State& server_;
  std::string buffered_;
};

class RawHttpServer {
 public:
  using Handler = std::function<void(RawConnection&)>;

  static std::unique_ptr<RawHttpServer> start(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:PORT", and that origin followed by `target`.
  std::string origin() const;
  std::string url(std::string_view target) const;
  // The connections accepted and the requests read so far.
  std::size_t connections() const;
  std::size_t requests() const;

  // Ends every wait and joins every thread; called by the destructor.
  void stop();

 private:
  RawHttpServer() = default;
  std::shared_ptr<RawConnection::State> state_;
};

class AnswerDroppingProxy {
 public:
  // A proxy to the service on 127.0.0.1 `upstream_port` that drops the
  // answer of the `nth` mutation; 0 drops none.
  static std::unique_ptr<AnswerDroppingProxy> start(int upstream_port, std::size_t nth);
  ~AnswerDroppingProxy();
  AnswerDroppingProxy(const AnswerDroppingProxy&) = delete;
  AnswerDroppingProxy& operator=(const AnswerDroppingProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // The mutations that passed through so far, the dropped one included.
  std::size_t mutations() const;
  // Whether the `nth` mutation's answer was dropped.
  bool dropped() const;

  void stop();

  struct State;

 private:
  AnswerDroppingProxy() = default;
  std::shared_ptr<State> state_;
};

// Whether an HTTP request (head and body) posts a GraphQL document that is
// a mutation.
bool posts_graphql_mutation(std::string_view request);

}  // namespace veltrax::test
