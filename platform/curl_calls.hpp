// libcurl's entry points, loaded when first asked for. Linked in, libcurl
// and the libraries it brings (TLS, Kerberos, LDAP, ...) cost every command
// several megabytes and milliseconds at start-up, though only a command
// that parses a URL or reaches an HTTP source uses them.
#pragma once

#include <curl/curl.h>

namespace veltrax::platform {

struct CurlCalls {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads the library on the first call. Throws std::runtime_error naming the
// library when it cannot be loaded or lacks an entry point.
const CurlCalls& curl_calls();

}  // namespace veltrax::platform
