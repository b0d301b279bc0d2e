/*
 * Wraps libcurl's URL parser in a value type and loads libcurl itself on first use. Url::parse and
 * Url::resolve hand text to a libcurl handle, and Url::load then copies the parts out of that
 * handle, normalises them and may still refuse the URL. The handle and the copied fields describe
 * the same URL, so a change to one must reach the other. Each libcurl function is reached through
 * curl_calls(), whose table is filled once by looking the names up in the shared library.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/ascii.hpp"
#include "platform/curl_calls.hpp"

namespace veltrax::platform {
namespace {

// One part of a handle as text; none when libcurl holds no such part.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_calls().url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  // libcurl allocated the string, so it goes back through libcurl's own free once the copy is
  // made.
  curl_calls().free(value);
  return text;
}

// Whether `text` begins with a scheme and its colon; without one it can only
// be relative, which needs a base.
bool url_text_has_scheme(std::string_view text) {
  // A scheme starts with a letter, so `/a`, `//host/a` and `1x:` are turned away here.
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return false;
  }
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character that no scheme may hold settles it: in `a/b:c` the slash comes before
    // the colon, so that colon belongs to a path.
    if (!scheme_char) return false;
  }
  return false;
}

// libcurl's description, starting lower-case as our messages do.
std::string url_fault_text(CURLUcode code) {
  std::string text = curl_calls().url_strerror(code);
  if (!text.empty()) text[0] = ascii_lower(text[0]);
  return text;
}

std::string url_parse_fault(std::string_view text, CURLUcode code) {
  // Both conditions are needed: a text that does begin with a scheme keeps libcurl's own wording
  // for a bad one.
  if (code == CURLUE_BAD_SCHEME && !url_text_has_scheme(text)) return "relative URL without a base";
  // Running out of memory says nothing about the URL, so it is thrown rather than returned as a
  // fault of the text.
  if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  return url_fault_text(code);
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  CURLU* handle = curl_calls().url();
  if (handle == nullptr) throw std::bad_alloc();
  // The Url owns the handle before the first early return, so each refusal below frees it through
  // the destructor.
  Url url(handle);
  // libcurl reads a C string: a NUL inside the text would cut it short.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("URL holds a NUL byte");
  // A string_view need not end in a NUL, which the C call relies on.
  const std::string owned(text);
  // The flag lets schemes through that libcurl has no transfer support for; load() does not limit
  // the scheme either.
  const CURLUcode code =
      curl_calls().url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_parse_fault(text, code));
  if (auto loaded = url.load(text); !loaded) return std::unexpected(std::move(loaded.error()));
  return url;
}

std::expected<Url, std::string> Url::resolve(std::string_view reference) const {
  CURLU* handle = curl_calls().url_dup(handle_);
  if (handle == nullptr) throw std::bad_alloc();
  Url url(handle);
  if (reference.find('\0') != std::string_view::npos) {
    return std::unexpected("URL holds a NUL byte");
  }
  const std::string owned(reference);
  const CURLUcode code =
      curl_calls().url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_fault_text(code));
  // load() gets the reference, not the base, because a bare `#` can only be seen in the text that
  // was just set.
  if (auto loaded = url.load(reference); !loaded) return std::unexpected(std::move(loaded.error()));
  return url;
}

// The order matters: the host is checked and written back to the handle before the whole text is
// read out of it. On a refusal the fields are only partly filled, and both callers then drop the
// object.
std::expected<void, std::string> Url::load(std::string_view source_text) {
  scheme_ = url_part(handle_, CURLUPART_SCHEME).value_or("");
  for (char& c : scheme_) c = ascii_lower(c);
  auto username = url_part(handle_, CURLUPART_USER);
  auto password = url_part(handle_, CURLUPART_PASSWORD);
  // `https://@host/` carries an empty user name, and so a user part.
  has_userinfo_ = username.has_value() || password.has_value();
  username_ = std::move(username).value_or("");
  password_ = std::move(password).value_or("");

  host_ = url_part(handle_, CURLUPART_HOST).value_or("");
  // The cast matters where char is signed: a byte such as 0xC3 would compare as negative and slip
  // past the test.
  if (std::ranges::any_of(host_, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(
        "non-ASCII host name; write the host in its ASCII form (the xn-- form for an "
        "international name)");
  }
  // libcurl decodes a percent-encoded host (`%7F`) without refusing every
  // control byte it gives.
  if (std::ranges::any_of(host_, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return std::unexpected("bad hostname");
  }
  std::string lower = host_;
  for (char& c : lower) c = ascii_lower(c);
  if (lower != host_) {
    // The connection goes to the handle, so the handle holds the name the
    // checks saw.
    host_ = std::move(lower);
    if (curl_calls().url_set(handle_, CURLUPART_HOST, host_.c_str(), 0) != CURLUE_OK) {
      return std::unexpected("bad hostname");
    }
  }

  port_.reset();
  if (auto port = url_part(handle_, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    std::uint16_t number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    // from_chars reports 65536 as out of range for 16 bits, and the end test catches trailing
    // characters, which from_chars alone would ignore.
    if (error != std::errc() || end != port->data() + port->size()) {
      return std::unexpected("port number was not a decimal number between 0 and 65535");
    }
    port_ = number;
  }

  path_ = url_part(handle_, CURLUPART_PATH).value_or("");
  query_ = url_part(handle_, CURLUPART_QUERY);
  fragment_ = url_part(handle_, CURLUPART_FRAGMENT);
  // libcurl drops a bare `#`; the standard keeps it as an empty fragment.
  if (!fragment_ && source_text.find('#') != std::string_view::npos) fragment_ = std::string();

  // Read last, so the text shows the lower-case host that was set on the handle above.
  text_ = url_part(handle_, CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
  // An empty fragment is missing from libcurl's text, so its `#` is put back to keep text_ and
  // fragment_ in step.
  if (fragment_ && fragment_->empty()) text_ += '#';
  return {};
}

// Each Url owns a handle of its own, so a copy duplicates it; sharing one would free it twice.
Url::Url(const Url& other)
    : handle_(curl_calls().url_dup(other.handle_)),
      text_(other.text_),
      scheme_(other.scheme_),
      has_userinfo_(other.has_userinfo_),
      username_(other.username_),
      password_(other.password_),
      host_(other.host_),
      port_(other.port_),
      path_(other.path_),
      query_(other.query_),
      fragment_(other.fragment_) {
  if (handle_ == nullptr) throw std::bad_alloc();
}

// The source is left with a null handle, which its destructor skips.
Url::Url(Url&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      text_(std::move(other.text_)),
      scheme_(std::move(other.scheme_)),
      has_userinfo_(other.has_userinfo_),
      username_(std::move(other.username_)),
      password_(std::move(other.password_)),
      host_(std::move(other.host_)),
      port_(other.port_),
      path_(std::move(other.path_)),
      query_(std::move(other.query_)),
      fragment_(std::move(other.fragment_)) {}

Url& Url::operator=(const Url& other) {
  // The copy is finished before anything here changes, so a failed duplication leaves this URL as
  // it was.
  if (this != &other) *this = Url(other);
  return *this;
}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    // The old handle is freed before the new one is taken over; the self-assignment test above
    // keeps a URL from freeing the handle it is about to keep.
    if (handle_ != nullptr) curl_calls().url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    text_ = std::move(other.text_);
    scheme_ = std::move(other.scheme_);
    has_userinfo_ = other.has_userinfo_;
    username_ = std::move(other.username_);
    password_ = std::move(other.password_);
    host_ = std::move(other.host_);
    port_ = other.port_;
    path_ = std::move(other.path_);
    query_ = std::move(other.query_);
    fragment_ = std::move(other.fragment_);
  }
  return *this;
}

Url::~Url() {
  if (handle_ != nullptr) curl_calls().url_cleanup(handle_);
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  // For other schemes libcurl is asked for the port it knows as the default; when it knows none,
  // the answer is none.
  const auto port = url_part(handle_, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::uint16_t number = 0;
  if (!port ||
      std::from_chars(port->data(), port->data() + port->size(), number).ec != std::errc()) {
    return std::nullopt;
  }
  return number;
}

std::string Url::origin() const {
  // Appended piece by piece: a chain of `+` drew a false overflow warning
  // from the optimiser.
  std::string text;
  text.append(scheme_).append("://").append(host_);
  if (port_) text.append(":").append(std::to_string(*port_));
  return text;
}

bool Url::is_loopback_ip_literal() const {
  // The brackets tell IPv6 from IPv4: `[::1]` has 5 characters, and the 3 between the brackets go
  // to inet_pton.
  if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') {
    const std::string inner = host_.substr(1, host_.size() - 2);
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
           std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
  }
  in_addr address{};
  // inet_pton takes only four dotted decimal numbers, so a name such as `localhost` fails here.
  if (inet_pton(AF_INET, host_.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.effective_port() == b.effective_port();
}

namespace {

void append_form_urlencoded(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xC3 becomes `%C3`.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
}

}  // namespace

std::string form_urlencoded(std::span<const QueryPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its `=`, so `out` is empty only before the first one. The pair `a
    // b`, `1&2` gives `a+b=1%262`.
    if (!out.empty()) out += '&';
    append_form_urlencoded(out, name);
    out += '=';
    append_form_urlencoded(out, value);
  }
  return out;
}

// ---- Loading libcurl ----------------------------------------------------------

namespace curl_loading {

// libcurl's ABI has kept this name since 2006.
constexpr const char* kCurlLibrary = "libcurl.so.4";

[[noreturn]] void curl_load_failed(const std::string& what) {
  throw std::runtime_error("cannot load the HTTP library " + std::string(kCurlLibrary) + ": " +
                           what + "; install libcurl 4");
}

CurlCalls load_curl_calls() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
  // libcurl's names from serving libraries loaded afterwards.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    curl_load_failed(reason != nullptr ? reason : "not found");
  }
  // Kept loaded for the rest of the process: its handles outlive any scope.
  const auto find = [&]<class Function>(Function& slot, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) curl_load_failed(std::string("it has no ") + name);
    slot = reinterpret_cast<Function>(symbol);
  };
  CurlCalls calls{};
  // Slot and name must be paired by hand: the cast accepts any function type, so a wrong pair
  // would compile and fail only when called. One missing symbol refuses the whole library.
  find(calls.global_init, "curl_global_init");
  find(calls.easy_init, "curl_easy_init");
  find(calls.easy_cleanup, "curl_easy_cleanup");
  find(calls.easy_reset, "curl_easy_reset");
  find(calls.easy_setopt, "curl_easy_setopt");
  find(calls.easy_getinfo, "curl_easy_getinfo");
  find(calls.easy_perform, "curl_easy_perform");
  find(calls.easy_strerror, "curl_easy_strerror");
  find(calls.slist_append, "curl_slist_append");
  find(calls.slist_free_all, "curl_slist_free_all");
  find(calls.free, "curl_free");
  find(calls.url, "curl_url");
  find(calls.url_dup, "curl_url_dup");
  find(calls.url_cleanup, "curl_url_cleanup");
  find(calls.url_set, "curl_url_set");
  find(calls.url_get, "curl_url_get");
  find(calls.url_strerror, "curl_url_strerror");
  return calls;
}

}  // namespace curl_loading

const CurlCalls& curl_calls() {
  // The language runs this initialiser once even with several threads calling; if it throws, the
  // next call tries again.
  static const CurlCalls calls = curl_loading::load_curl_calls();
  return calls;
}

}  // namespace veltrax::platform
