// Loopback HTTP(S) services for tests: stand-ins for remote APIs that record
// every request and answer from a script.
//
// A `FakeService` listens on 127.0.0.1 (or another loopback address a test
// names, such as 127.0.0.2 for a host that is not `localhost` or
// 127.0.0.1), on a port the system picks, and
// serves on its own threads from `start` until `stop` (or destruction). Two
// instances stand for two origins. Each request is recorded as it arrives
// (method, target, headers with repeated names kept, body), then answered by
// the first scripted entry that takes it: an entry is a method and a path
// (the target without its query), optionally a matcher over the body, and
// either a queue of answers (each used once, in order) or a handler that
// answers every request. A request no entry takes is answered 500 and fails
// the running test when the service stops.
//
// An answer may wait before it starts, send its body one byte at a time
// with a pause between bytes (a server that trickles), or repeat its body
// without end; each ends at once when the service stops, so no test waits
// one out.
//
// The HTTPS variant serves a certificate for 127.0.0.1, 127.0.0.2, [::1] and
// localhost signed
// by a throw-away certificate authority (`FakeCertificates`) that the test
// makes; the authority's certificate is written to a file a client can be
// told to trust.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrax::test {

struct FakeRequest {
  std::string method;
  // The path with its query, as the request line gave it.
  std::string target;
  // The target without its query.
  std::string path;
  // In name order (ignoring case); a repeated name keeps its values in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name`, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
  // When set, the body goes one byte at a time, with this pause after each.
  std::chrono::milliseconds byte_pause{0};
  // When set, the body is sent again and again, chunked, until the client
  // goes away or the service stops (a server that never ends its answer).
  bool endless = false;
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;
using FakeBodyMatcher = std::function<bool(std::string_view body)>;

// A certificate authority made for one test, and a server certificate it
// signed for 127.0.0.1, 127.0.0.2, [::1] and localhost.
class FakeCertificates {
 public:
  FakeCertificates();
  ~FakeCertificates();
  FakeCertificates(const FakeCertificates&) = delete;
  FakeCertificates& operator=(const FakeCertificates&) = delete;

  // The authority's certificate in PEM, written to a file of this process
  // that is removed with this value.
  const std::filesystem::path& authority_file() const { return authority_file_; }

  struct Keys;
  const Keys& keys() const { return *keys_; }

 private:
  std::unique_ptr<Keys> keys_;
  std::filesystem::path authority_file_;
};

class FakeService {
 public:
  // A plain HTTP service on the loopback `address`, already accepting
  // connections (an address outside 127.0.0.0/8 throws).
  static std::unique_ptr<FakeService> start(std::string address = "127.0.0.1");
  // An HTTPS service serving the server certificate of `certificates`,
  // which must outlive it.
  static std::unique_ptr<FakeService> start_https(const FakeCertificates& certificates,
                                                  std::string address = "127.0.0.1");

  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://ADDRESS:PORT" (or https).
  std::string origin() const;
  // The origin followed by `target`, which starts with "/".
  std::string url(std::string_view target) const;

  // Queues `answer` for requests of `method` to `path`.
  void answer(std::string method, std::string path, FakeAnswer answer);
  // Queues `answer` for such requests whose body `matcher` accepts.
  void answer_matching(std::string method, std::string path, FakeBodyMatcher matcher,
                       FakeAnswer answer);
  // Answers every request of `method` to `path` with `handler`.
  void handle(std::string method, std::string path, FakeHandler handler);

  // Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;

  // Ends every wait, stops serving and joins the service's threads; a
  // request no entry took fails the running test here. Called by the
  // destructor when not called before.
  void stop();

  struct State;

 private:
  FakeService() = default;
  static std::unique_ptr<FakeService> launch(std::unique_ptr<FakeService> service, bool https);

  std::shared_ptr<State> state_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  bool https_ = false;
};

}  // namespace veltrax::test
