// libcurl as the program loads it: on first use, through a table of the functions its callers need, so
// that runs that never go on the network do not pay for loading it (and its TLS and resolver libraries).
// Shared by the service transport and the release downloads.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/lazylib.h"
#include "util/error.h"

namespace brev::client {

struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  CURLcode initialised = CURLE_FAILED_INIT;  // curl_global_init's result; nothing works unless CURLE_OK
};

inline void bindCurl(platform::SymbolResolver& r, Curl& c) {
  r(c.global_init, "curl_global_init");
  r(c.easy_init, "curl_easy_init");
  r(c.easy_cleanup, "curl_easy_cleanup");
  r(c.easy_setopt, "curl_easy_setopt");
  r(c.easy_perform, "curl_easy_perform");
  r(c.easy_getinfo, "curl_easy_getinfo");
  r(c.easy_strerror, "curl_easy_strerror");
  r(c.slist_append, "curl_slist_append");
  r(c.slist_free_all, "curl_slist_free_all");
}

// The library (libcurlName), loaded and initialised by the first call (curl_global_init is not
// thread-safe, so it runs inside the one-time loading); its error names the library when it is missing.
util::Result<const Curl*> Libcurl();

// The redirects an exchange follows: none for the service, whose answers are taken as they come.
inline constexpr long kNoRedirects = 0;

// The fixed rules of every exchange, the service's and the release downloads': http and https only, no
// .netrc, no signals, TLS 1.2 or later with the peer and its name checked. Redirects are followed only when
// maxRedirects is above 0, then up to that many and over http and https only.
void setConnectionRules(const Curl& lib, CURL* c, long maxRedirects);

// The trust store and proxies of one exchange: the CA bundle of CURL_CA_BUNDLE or SSL_CERT_FILE, the CA
// directory of SSL_CERT_DIR, the proxy of HTTPS_PROXY (https) or HTTP_PROXY (http), in upper or lower
// case, with NO_PROXY's exceptions; a loopback host is never proxied. env looks the variables up.
void applyTrustAndProxy(const Curl& lib, CURL* c, std::string_view scheme, std::string_view host,
                        const std::function<std::string(std::string_view)>& env);

}  // namespace brev::client
