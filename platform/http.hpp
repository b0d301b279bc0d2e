// The HTTP client: one request at a time per call, over libcurl.
//
// A request goes to a parsed `Url` (the handle a check approved, never text
// read again), with the caller's headers in the caller's order and nothing
// else but `Host` and `Content-Length`: libcurl's own `Accept`, `Expect`
// and form content type are removed, and no User-Agent is sent. Headers are
// checked before anything leaves. Redirects are never followed by libcurl:
// the client's own loop asks the request's `RedirectPolicy` about each
// 3xx with a Location, and whatever a policy allows, `Authorization`,
// `Cookie` and `Proxy-Authorization` are dropped from a hop whose origin
// differs from the first request's. Every request runs under time limits
// (connect, stall, the answer's headers, and the whole exchange), and an
// answer's body and headers are held to sizes no honest answer reaches.
// TLS always verifies the peer and its host name; `SSL_CERT_FILE` and
// `SSL_CERT_DIR`, when set, name the trusted certificates. libcurl's
// reading of the proxy variables stays, but loopback addresses and
// `localhost` always go direct.
//
// Failures are `HttpError`s in plain words (refused connection, TLS, a time
// limit or a size limit by name, a refused redirect); they never hold a
// header value, and they say whether the request may have reached the
// server. A request that is not idempotent (a POST, unless its caller says
// it only reads) goes on a connection of its own: libcurl sends a request
// again on a fresh connection when a reused one dies before any answer
// byte, and a write the server applied before the connection died would
// then be applied twice.
// An `HttpClient` is cheap to copy (copies share their connections) and
// serves several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"
#include "platform/wiped_text.hpp"

namespace veltrax::platform {

enum class HttpMethod { get, post, put };

// "GET", "POST" or "PUT".
std::string_view http_method_word(HttpMethod method);

// One header. The value is wiped when it is released, since it may be a
// credential.
struct HttpHeader {
  std::string name;
  WipedText value;
};

struct HttpError {
  std::string message;
  // The request may have reached the server, so a write may have been
  // applied: false only when it failed before anything was sent (no
  // connection, no TLS, a refused redirect answered instead).
  bool may_have_arrived = false;
};

// "invalid HTTP header name" unless `name` is an RFC 9110 token of 1 to
// 65535 bytes.
std::expected<void, HttpError> check_header_name(std::string_view name);
// "failed to parse header value" when `value` holds a control byte other
// than tab (0 to 8, 10 to 31, 127); bytes from 128 up are allowed.
std::expected<void, HttpError> check_header_value(std::string_view value);

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view http_reason_phrase(int status);
// The status with its phrase: "429 Too Many Requests", "599 <unknown status code>".
std::string http_status_text(int status);

// The most bytes of one answer's body: 32 MiB. The largest honest answers
// (a GraphQL page of a hundred long issues, an image attachment) are a few
// megabytes; a server that keeps sending is cut off here, long before it
// can exhaust the machine's memory.
inline constexpr std::size_t kMaxHttpBody = std::size_t{32} << 20;

// The most bytes of one answer's headers: 64 KiB. The services' own are a
// few kilobytes.
inline constexpr std::size_t kMaxHttpHeaders = std::size_t{64} << 10;

// "32 MiB", "1.5 KiB", "100 bytes".
std::string byte_size_text(std::size_t bytes);

struct HttpLimits {
  // Until the connection (TLS included) is up.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The exchange fails when fewer than 1 byte a second moved for this long.
  std::chrono::seconds stall{30};
  // The answer's headers must be complete this long after the request's
  // last byte went out: header bytes do not count as moving for the stall
  // limit, so a server trickling its headers would otherwise be called
  // stalled.
  std::chrono::milliseconds headers{std::chrono::seconds(30)};
  // The whole exchange, redirects included: a server trickling one byte a
  // second never trips the stall limit, so every request has one.
  std::chrono::milliseconds whole{std::chrono::seconds(60)};
  // The most bytes of an answer's body; one more ends the transfer.
  std::size_t max_body = kMaxHttpBody;
  // The most bytes of an answer's headers, all lines together.
  std::size_t max_headers = kMaxHttpHeaders;
};

// What a policy decides about one redirect.
enum class RedirectDecision {
  answer,  // the 3xx response is the answer
  follow,  // the request goes again, to the target
};

struct RedirectStep {
  int status = 0;
  // The Location, read against the URL that answered.
  const Url& target;
  // Every URL requested so far, the first request's first.
  std::span<const Url> visited;
};

// A decision, or the text of the `HttpError` that refuses the redirect.
using RedirectPolicy =
    std::function<std::expected<RedirectDecision, std::string>(const RedirectStep&)>;

namespace redirects {
// Every 3xx is answered as it is.
RedirectPolicy none();
// 307 and 308 within the first request's origin are followed, with method,
// body and headers sent again, at most 10 hops; any other redirect is an
// error naming the target's origin.
RedirectPolicy same_origin_resend();
}  // namespace redirects

struct HttpRequest {
  HttpRequest(HttpMethod method, Url url)
      : method(method), url(std::move(url)), idempotent(method != HttpMethod::post) {}

  HttpMethod method;
  Url url;
  // Sending it twice does no more than sending it once: GET and PUT are,
  // a POST only when its caller says so (a GraphQL query). One that is not
  // is never sent again by the library.
  bool idempotent;
  std::vector<HttpHeader> headers;
  // Sent with POST and PUT.
  std::string body;
  HttpLimits limits;
  RedirectPolicy redirect_policy = redirects::none();
};

struct HttpResponse {
  int status = 0;
  // As received, in order; repeated names kept.
  std::vector<HttpHeader> headers;
  std::string body;

  // The first value of the header named `name`, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // A client, or the reason the library could not be set up.
  static std::expected<HttpClient, HttpError> create();

  // Sends `request`, following redirects as its policy decides, and answers
  // the last response whatever its status, or the failure.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltrax::platform
