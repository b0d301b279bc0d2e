/*
 * Sends HTTP requests through libcurl and hands back either the answer or an error worded for the
 * user. HttpClient::send checks the headers and the scheme, then loops over hops: run_exchange
 * makes one hop, and the redirect policy decides whether a redirect is returned, refused or
 * followed. Within a hop, callbacks fill an ExchangeSink and raise its flags when a limit is
 * passed; those flags are read before libcurl's own result code. The hops share one deadline, and
 * a client's exchanges share a mutex-guarded pool of easy handles. HttpClient::create starts
 * libcurl before it builds a client.
 */
#include "platform/http.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/curl_calls.hpp"

namespace veltrax::platform {

// State behind one client: the certificate paths, set in create before any request runs and read
// without the lock, and the idle handles, which the mutex guards. A handle on loan to a
// PooledHandle is not in `idle`.
struct HttpClient::Shared {
  ~Shared() {
    for (CURL* handle : idle) curl_calls().easy_cleanup(handle);
  }

  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // Easy handles between requests; each keeps its live connections, so a
  // later request to the same origin reuses one.
  std::mutex mutex;
  std::vector<CURL*> idle;
};

namespace {

bool is_http_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A redirect status with a target to follow; 300 and 304 name none.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry who the caller is; they never go to another origin.
bool is_credential_header(std::string_view name) {
  return equals_ignoring_ascii_case(name, "authorization") ||
         equals_ignoring_ascii_case(name, "cookie") ||
         equals_ignoring_ascii_case(name, "proxy-authorization");
}

std::optional<std::string> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// "10 s", "1.5 s", "250 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count < 1000) return fmt::format("{} ms", count);
  if (count % 1000 == 0) return fmt::format("{} s", count / 1000);
  return fmt::format("{:g} s", static_cast<double>(count) / 1000.0);
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

using Clock = std::chrono::steady_clock;

// What one exchange collects from libcurl's callbacks.
struct ExchangeSink {
  std::vector<HttpHeader> headers;
  std::string body;
  std::size_t max_body = kMaxHttpBody;
  // Set when the body would have passed `max_body`.
  bool too_large = false;

  std::size_t max_headers = kMaxHttpHeaders;
  // Runs on over interim responses: a new status line clears `headers` but not this count, so one
  // exchange has a single allowance.
  std::size_t header_bytes = 0;
  // The status of the response whose headers are arriving.
  int status = 0;
  // The blank line ending a final (not 1xx) response's headers arrived.
  bool headers_complete = false;
  // Set when the headers would have passed `max_headers`.
  bool headers_too_large = false;
  // The wait for the headers runs from the last byte of the request sent,
  // so that a long upload does not count against it.
  Clock::time_point headers_wait_from = Clock::now();
  curl_off_t uploaded = 0;
  std::chrono::milliseconds headers_limit{0};
  // Set when the headers were not complete within `headers_limit`.
  bool headers_late = false;
};

// Appends a chunk whole or not at all. The body never passes `max_body`, so the subtraction in the
// first test cannot wrap, and a chunk that lands exactly on the limit is still taken.
size_t collect_http_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<ExchangeSink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink.max_body - sink.body.size()) {
    // Anything but the count handed in ends the transfer at once.
    sink.too_large = true;
    return 0;
  }
  // Grown by doubling up to the limit and no further, so a body near the
  // limit never costs twice the limit.
  if (sink.body.size() + bytes > sink.body.capacity()) {
    // With 1000 bytes held at capacity 1000, 100 more arriving and a limit of 1500, doubling asks
    // for 2000 and the limit cuts that to 1500.
    sink.body.reserve(
        std::min(std::max(sink.body.capacity() * 2, sink.body.size() + bytes), sink.max_body));
  }
  sink.body.append(data, bytes);
  return bytes;
}

// libcurl calls this with one complete line at a time, line ending included, so status lines and
// line endings count towards `max_headers` as well.
size_t collect_http_header(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<ExchangeSink*>(user);
  const std::string_view line(data, size * count);
  if (line.size() > sink.max_headers - sink.header_bytes) {
    // Anything but the count handed in ends the transfer at once.
    sink.headers_too_large = true;
    return 0;
  }
  sink.header_bytes += line.size();
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): only its headers count.
    sink.headers.clear();
    const auto space = line.find(' ');
    sink.status = 0;
    // Reads the digits after the first space: "HTTP/1.1 200 OK" gives 2, 20, 200. Without a space
    // the loop starts at the end and the status stays 0.
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      sink.status = sink.status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    if (sink.status < 100 || sink.status > 199) sink.headers_complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value such as a URL keeps its own. A line without a colon is
    // passed over, and repeated names stay separate entries.
    sink.headers.push_back({std::string(trim_http_space(line.substr(0, colon))),
                            trim_http_space(line.substr(colon + 1))});
  }
  return size * count;
}

// Ends the transfer when the headers are not complete within their limit;
// libcurl calls it about once a second even when nothing moves.
int watch_http_headers(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& sink = *static_cast<ExchangeSink*>(user);
  const auto now = Clock::now();
  // Any movement of the upload restarts the wait, so a long upload is not ended here while it
  // keeps progressing within the limit.
  if (uploaded != sink.uploaded) {
    sink.uploaded = uploaded;
    sink.headers_wait_from = now;
  }
  // Once the headers are in, this check ends nothing more; a slow body is left to the stall and
  // whole-exchange limits.
  if (sink.headers_complete || now - sink.headers_wait_from < sink.headers_limit) return 0;
  sink.headers_late = true;
  return 1;
}

// A header list whose lines are wiped before they are freed.
struct WipedHeaderList {
  ~WipedHeaderList() {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      // The lines can hold credentials, and a plain memset just before a free may be optimised
      // away, which OPENSSL_cleanse is made to prevent.
      OPENSSL_cleanse(node->data, std::strlen(node->data));
    }
    curl_calls().slist_free_all(list);
  }
  // libcurl copies the line into a new node. On failure it returns null and leaves the old list
  // intact, so `list` is replaced only after the check and the destructor still frees what was
  // there.
  void add(const std::string& line) {
    curl_slist* grown = curl_calls().slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
  curl_slist* list = nullptr;
};

// An easy handle on loan from the client's pool.
class PooledHandle {
 public:
  // Takes the handle returned last, or makes a new one when none is idle, so the pool grows only
  // with the number of requests running at once. A throw here skips the destructor, so a null
  // handle never enters the pool.
  explicit PooledHandle(HttpClient::Shared& shared) : shared_(shared) {
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.idle.empty()) {
        handle_ = shared_.idle.back();
        shared_.idle.pop_back();
      }
    }
    if (handle_ == nullptr) handle_ = curl_calls().easy_init();
    if (handle_ == nullptr) throw std::bad_alloc();
    curl_calls().easy_reset(handle_);
  }
  ~PooledHandle() {
    // Nothing of this request stays set on the handle; its connections do.
    curl_calls().easy_reset(handle_);
    // The reset has to come before this, since another thread may take the handle as soon as it is
    // in `idle`.
    std::lock_guard lock(shared_.mutex);
    shared_.idle.push_back(handle_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  HttpClient::Shared& shared_;
  CURL* handle_ = nullptr;
};

// What one hop needs. The request and URL are borrowed: `url` refers into the `visited` list of
// HttpClient::send, which must not grow while the hop runs.
struct ExchangeInput {
  const HttpRequest& request;
  const Url& url;
  bool drop_credentials = false;
  // Left of the whole-exchange limit.
  std::chrono::milliseconds remaining{0};
};

bool caller_sets(const HttpRequest& request, std::string_view name) {
  return std::ranges::any_of(request.headers, [&](const HttpHeader& header) {
    return equals_ignoring_ascii_case(header.name, name);
  });
}

HttpError headers_too_large_failure(const ExchangeInput& input) {
  return {fmt::format("the headers of the answer from {} ran past {}, the most this program "
                      "reads of one answer's headers; the transfer was ended",
                      input.url.origin(), byte_size_text(input.request.limits.max_headers)),
          true};
}

// `limit` names the limit that ended the wait: the header time limit, or
// the stall limit when libcurl's stall check came first.
HttpError headers_late_failure(const ExchangeInput& input, std::chrono::milliseconds wait,
                               std::string_view limit) {
  return {fmt::format("the answer from {} did not complete its headers within {} ({}); the "
                      "transfer was ended",
                      input.url.origin(), duration_text(wait), limit),
          true};
}

// Words a libcurl failure that none of the sink's flags explains. The second member of HttpError
// is set to true where the request may already have gone out, and keeps its default where the
// failure came before sending.
HttpError failure_of_exchange(CURLcode code, const char* error_buffer, CURL* handle,
                              const ExchangeInput& input, const ExchangeSink& sink) {
  const std::string origin = input.url.origin();
  const std::string detail =
      *error_buffer != '\0' ? std::string(error_buffer) : curl_calls().easy_strerror(code);
  const HttpLimits& limits = input.request.limits;
  // Nothing of the request left before the connection and TLS were up.
  const auto before_sending = [](std::string message) { return HttpError{std::move(message)}; };
  const auto after_sending = [](std::string message) {
    return HttpError{std::move(message), true};
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl reports the stall, connect and whole limits with the same code, so the message
      // text is what tells a stall apart.
      if (std::string_view(error_buffer).starts_with("Operation too slow")) {
        // Header bytes do not count as moving: a trickle of them is late
        // headers, not a stall.
        if (!sink.headers_complete && sink.header_bytes > 0) {
          return headers_late_failure(input, limits.stall, "the stall limit");
        }
        return after_sending(
            fmt::format("the exchange with {} stalled: less than 1 byte a second for {} (the "
                        "stall limit)",
                        origin, duration_text(limits.stall)));
      }
      curl_off_t connected = 0;
      curl_calls().easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
      // Compares the time this hop had, not the configured whole limit. With 3 s left and a
      // connect limit of 10 s, the whole limit runs out first and is the one to name, though no
      // connection was made.
      const bool whole_first = input.remaining <= limits.connect;
      if (connected == 0 && !whole_first) {
        return before_sending(
            fmt::format("could not connect to {} within the connect time limit of {}", origin,
                        duration_text(limits.connect)));
      }
      return HttpError{
          fmt::format("the exchange with {} ran past its whole-exchange time limit of {}", origin,
                      duration_text(limits.whole)),
          connected != 0};
    }
    case CURLE_COULDNT_CONNECT:
      return before_sending(fmt::format("could not connect to {}: {}", origin, detail));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return before_sending(fmt::format("could not resolve the host of {}: {}", origin, detail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return before_sending(fmt::format("TLS failure with {}: {}", origin, detail));
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses one header line past its own bound (100 KiB) this way.
      if (!sink.headers_complete) return headers_too_large_failure(input);
      return after_sending(fmt::format("the request to {} failed: {}", origin, detail));
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return after_sending(fmt::format("the exchange with {} broke off: {}", origin, detail));
    default:
      return after_sending(fmt::format("the request to {} failed: {}", origin, detail));
  }
}

// Runs one hop on a pooled handle. An answer of whatever status, 404 or 500 included, is returned
// as a response; only a failed transfer or a passed limit is an error. libcurl gets plain pointers
// to the target, header list, sink and error buffer, so they must live until easy_perform returns.
std::expected<HttpResponse, HttpError> run_exchange(HttpClient::Shared& shared,
                                                    const ExchangeInput& input) {
  const HttpRequest& request = input.request;
  const CurlCalls& curl = curl_calls();
  PooledHandle pooled(shared);
  CURL* handle = pooled.get();

  // The connection goes to a copy of the checked handle, so that one URL can
  // be sent from several threads at once.
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> target(
      curl.url_dup(input.url.curl_handle()), curl.url_cleanup);
  if (target == nullptr) throw std::bad_alloc();

  WipedHeaderList headers;
  for (const HttpHeader& header : request.headers) {
    if (input.drop_credentials && is_credential_header(header.name)) continue;
    // libcurl sends "Name;" as a header with an empty value ("Name:" removes it).
    std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value.str();
    headers.add(line);
    wipe_string(line);
  }
  // libcurl would add these by itself, for instance a form Content-Type on a POST. A bare "Name:"
  // line suppresses its default, so they go out only when the caller sets them.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!caller_sets(request, own)) headers.add(std::string(own) + ":");
  }

  ExchangeSink sink;
  sink.max_body = request.limits.max_body;
  sink.max_headers = request.limits.max_headers;
  sink.headers_limit = request.limits.headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl.easy_setopt(handle, CURLOPT_CURLU, target.get());
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  // Without this, libcurl may use signals for its timeouts, which does not suit requests running
  // on several threads.
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Redirects come back as answers, so that send can apply the policy, drop credentials and check
  // the scheme at each hop.
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (shared.ca_file) curl.easy_setopt(handle, CURLOPT_CAINFO, shared.ca_file->c_str());
  if (shared.ca_dir) curl.easy_setopt(handle, CURLOPT_CAPATH, shared.ca_dir->c_str());
  if (input.url.is_loopback_ip_literal() || input.url.host() == "localhost") {
    // Loopback services never depend on a proxy.
    curl.easy_setopt(handle, CURLOPT_PROXY, "");
  }
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.limits.connect.count()));
  curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall.count()));
  // libcurl takes 0 as no limit at all, so the value is kept at 1 ms or more.
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, input.remaining.count())));
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collect_http_header);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &sink);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_http_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &watch_http_headers);
  curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
  // Progress reporting is off by default, and the header watch would then not be called.
  curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // libcurl resends a request whose reused connection died before any
  // answer byte; on a connection of its own, a request goes out once.
  if (!request.idempotent) curl.easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  switch (request.method) {
    case HttpMethod::get:
      curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::post:
    case HttpMethod::put:
      curl.easy_setopt(handle, CURLOPT_POST, 1L);
      // The size is given because the body may hold zero bytes, where libcurl would otherwise take
      // it to end. libcurl does not copy the POSTFIELDS data, so the request's body must stay in
      // place during the transfer.
      curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      // A PUT takes libcurl's POST path with just the method word replaced, so its body is sent
      // from memory the same way.
      if (request.method == HttpMethod::put) curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }

  const CURLcode code = curl.easy_perform(handle);
  // A callback that stops the transfer leaves only a general write or abort code, so the flags are
  // asked first for the real cause.
  if (sink.too_large) {
    return std::unexpected(HttpError{
        fmt::format("the answer from {} ran past {}, the most this program reads of one answer; "
                    "the transfer was ended",
                    input.url.origin(), byte_size_text(request.limits.max_body)),
        true});
  }
  if (sink.headers_too_large) return std::unexpected(headers_too_large_failure(input));
  if (sink.headers_late) {
    return std::unexpected(
        headers_late_failure(input, request.limits.headers, "the header time limit"));
  }
  if (code != CURLE_OK)
    return std::unexpected(failure_of_exchange(code, error_buffer, handle, input, sink));
  long status = 0;
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(sink.headers);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace

std::string byte_size_text(std::size_t bytes) {
  constexpr std::pair<std::size_t, std::string_view> units[] = {
      {std::size_t{1} << 30, "GiB"}, {std::size_t{1} << 20, "MiB"}, {std::size_t{1} << 10, "KiB"}};
  // Largest unit first, so the first that fits is used: 1536 is below GiB and MiB and gives "1.5
  // KiB"; 1023 fits none and is written in bytes.
  for (const auto& [unit, name] : units) {
    if (bytes < unit) continue;
    if (bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
    return fmt::format("{:g} {}", static_cast<double>(bytes) / static_cast<double>(unit), name);
  }
  return fmt::format("{} bytes", bytes);
}

std::string_view http_method_word(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
  }
  return "GET";
}

// Accepts a nonempty name of token characters, which shuts out the spaces, colons and line breaks
// that would change how the header line is read.
std::expected<void, HttpError> check_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535 || !std::ranges::all_of(name, [](char c) {
        return is_http_token_byte(static_cast<unsigned char>(c));
      })) {
    return std::unexpected(HttpError{"invalid HTTP header name"});
  }
  return {};
}

// Tab is the one control character let through; bytes from 128 up pass too. Refusing CR and LF
// keeps a value on its own line, and refusing zero bytes matters because the line later reaches
// libcurl as a C string.
std::expected<void, HttpError> check_header_value(std::string_view value) {
  const bool refused = std::ranges::any_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
  if (refused) return std::unexpected(HttpError{"failed to parse header value"});
  return {};
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Codes without a phrase here get this placeholder, so http_status_text gives "418 <unknown
      // status code>" for 418.
      return "<unknown status code>";
  }
}

std::string http_status_text(int status) {
  return fmt::format("{} {}", status, http_reason_phrase(status));
}

// Returns the first match when a name is repeated. The view points into this response and must not
// outlive its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return header.value.view();
  }
  return std::nullopt;
}

namespace redirects {

// Hands the redirect itself to the caller as the answer. send falls back to this when a request
// sets no policy.
RedirectPolicy none() {
  return [](const RedirectStep&) -> std::expected<RedirectDecision, std::string> {
    return RedirectDecision::answer;
  };
}

// Follows only redirects that keep the method and body, which fits send, since it repeats the
// request with both unchanged. Each target is held against the first URL, not the previous one.
RedirectPolicy same_origin_resend() {
  return [](const RedirectStep& step) -> std::expected<RedirectDecision, std::string> {
    const Url& first = step.visited.front();
    if ((step.status != 307 && step.status != 308) || !same_origin(step.target, first)) {
      return std::unexpected(fmt::format(
          "refused a {} redirect to {}: only 307 and 308 redirects within {} are followed",
          http_status_text(step.status), step.target.origin(), first.origin()));
    }
    // `visited` includes the first URL: at the tenth redirect it holds 10 and the redirect is
    // followed, at the eleventh it holds 11 and the redirect is refused.
    if (step.visited.size() > 10) {
      return std::unexpected(
          fmt::format("refused a redirect to {}: more than 10 redirects", step.target.origin()));
    }
    return RedirectDecision::follow;
  };
}

}  // namespace redirects

std::expected<HttpClient, HttpError> HttpClient::create() {
  // The static runs global_init once, even with several threads calling, and keeps the result, so
  // a failed start is reported to each later call too.
  static const CURLcode global = curl_calls().global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return std::unexpected(HttpError{
        fmt::format("the HTTP library could not start: {}", curl_calls().easy_strerror(global))});
  }
  auto shared = std::make_shared<Shared>();
  // libcurl itself ignores these; OpenSSL's own tools honour them.
  shared->ca_file = environment_path("SSL_CERT_FILE");
  shared->ca_dir = environment_path("SSL_CERT_DIR");
  return HttpClient(std::move(shared));
}

// Makes hop after hop until an answer is returned or an error ends the chain. Headers are checked
// once, before anything is sent, and stay the same for later hops apart from dropped credentials.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  for (const HttpHeader& header : request.headers) {
    if (auto checked = check_header_name(header.name); !checked)
      return std::unexpected(checked.error());
    if (auto checked = check_header_value(header.value.view()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  const auto refuse_scheme = [](const Url& url) -> std::optional<HttpError> {
    if (url.scheme() == "http" || url.scheme() == "https") return std::nullopt;
    return HttpError{
        fmt::format("cannot send to {}: only http and https URLs are sent", url.origin())};
  };
  if (auto refused = refuse_scheme(request.url)) return std::unexpected(*refused);

  // Set once for the chain, so each hop gets only what the earlier ones left: with 30 s in all and
  // 12 s spent, the next hop has 18 s.
  const auto deadline = Clock::now() + request.limits.whole;
  std::vector<Url> visited{request.url};
  for (;;) {
    const Url& current = visited.back();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          HttpError{fmt::format("the exchange with {} ran past its whole-exchange time limit of {}",
                                current.origin(), duration_text(request.limits.whole))});
    }
    // Compared with the first URL, not the last hop, so a chain that comes back to the first
    // origin carries the credentials again.
    const ExchangeInput input{request, current, !same_origin(current, visited.front()), left};
    auto response = run_exchange(*shared_, input);
    if (!response || !is_redirect_status(response->status)) return response;
    const auto location = response->header("location");
    if (!location) return response;

    auto target = current.resolve(*location);
    if (!target) {
      return std::unexpected(HttpError{fmt::format("the redirect from {} names no readable URL: {}",
                                                   current.origin(), target.error())});
    }
    const RedirectPolicy& policy =
        request.redirect_policy ? request.redirect_policy : redirects::none();
    auto decision = policy(RedirectStep{response->status, *target, visited});
    if (!decision) return std::unexpected(HttpError{std::move(decision.error())});
    if (*decision == RedirectDecision::answer) return response;
    if (auto refused = refuse_scheme(*target)) return std::unexpected(*refused);
    // This may move the list's storage and leave `current` dangling, so nothing may use it after
    // this point; the next pass binds it anew.
    visited.push_back(std::move(*target));
  }
}

}  // namespace veltrax::platform
