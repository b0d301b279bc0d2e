// Absolute URLs, parsed once by libcurl's URL parser and read the way the
// WHATWG URL standard reads them.
//
// libcurl's parser is the one the HTTP client connects with, so a URL that a
// check approved is the very handle a request goes to: nothing is parsed a
// second time from text. libcurl already reads IPv4 hosts in every number
// form (`127.1`, `0x7f.0.0.1` and `2130706433` are 127.0.0.1) and writes
// IPv6 hosts compressed (`[::1]`); on top of it this layer lower-cases the
// scheme and an ASCII host, reads a scheme's default port as no port, keeps
// an empty fragment (a bare `#`) as present, and refuses a host that is not
// ASCII rather than mapping it. Where libcurl is stricter than the standard
// (backslashes, `127.0.0.1.` read as a name) a URL is only refused more.
// Schemes other than http and https parse (`ftp://x/`); the checks that use
// a URL decide what they accept.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// libcurl's URL handle, kept out of this header.
struct Curl_URL;

namespace veltrax::platform {

class Url {
 public:
  // The URL `text` stands for, or a description of its fault ("relative URL
  // without a base", "bad hostname", ...). The description never quotes the
  // text, which may hold a password.
  static std::expected<Url, std::string> parse(std::string_view text);

  // `reference` (a Location header: absolute, or relative to this URL) read
  // against this URL.
  std::expected<Url, std::string> resolve(std::string_view reference) const;

  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  ~Url();

  // The whole URL, normalised: `https://example.com/a?b#`.
  const std::string& text() const { return text_; }
  // Lower case: "https".
  const std::string& scheme() const { return scheme_; }
  // Whether the URL carries a user part before its host (`user@`, `:pw@`,
  // even a bare `@`).
  bool has_userinfo() const { return has_userinfo_; }
  // Empty when the URL carries none.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Lower case; an IPv6 literal in brackets (`[::1]`); empty when none.
  const std::string& host() const { return host_; }
  // None when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port a connection uses: the given one, else the scheme's default
  // (none for a scheme without one).
  std::optional<std::uint16_t> effective_port() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  // Present and empty for a URL ending in a bare `#`.
  const std::optional<std::string>& fragment() const { return fragment_; }

  // `scheme://host[:port]`, the port written only when it is not the
  // default; never the user name or password.
  std::string origin() const;

  // Whether the host is an IP literal of a loopback address: IPv4 in
  // 127.0.0.0/8, or IPv6 ::1. A name (`localhost`, `127.0.0.1.`) and an
  // IPv4-mapped IPv6 address (`[::ffff:127.0.0.1]`) never count.
  bool is_loopback_ip_literal() const;

  // libcurl's handle, for the HTTP client; it stays owned by this URL.
  Curl_URL* curl_handle() const { return handle_; }

 private:
  explicit Url(Curl_URL* handle) : handle_(handle) {}
  // Reads the parts out of `handle_` and normalises them, given the text the
  // URL was read from (libcurl drops a bare `#`, so the text tells).
  std::expected<void, std::string> load(std::string_view source_text);

  Curl_URL* handle_ = nullptr;
  std::string text_;
  std::string scheme_;
  bool has_userinfo_ = false;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Same scheme, host and port (a default port counting as that port).
bool same_origin(const Url& a, const Url& b);

using QueryPair = std::pair<std::string_view, std::string_view>;

// The pairs as an `application/x-www-form-urlencoded` query (the URL
// Standard's serializer): `name=value` joined by `&`, a space written `+`,
// every byte but ASCII letters, digits, `*`, `-`, `.` and `_` percent-encoded
// in upper-case hex.
std::string form_urlencoded(std::span<const QueryPair> pairs);

}  // namespace veltrax::platform
