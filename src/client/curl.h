// One HTTP exchange over libcurl: the request goes out as it is, the answer comes back whole. No redirect
// is followed, no .netrc is read, TLS is checked against the system's CA store (or the bundle named by
// CURL_CA_BUNDLE, SSL_CERT_FILE and SSL_CERT_DIR), and proxies come from the environment. libcurl is
// loaded on the first exchange, not at start; without it every exchange fails with a transport error
// that says so.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "util/error.h"

namespace brev::client {

// How many answer bytes are read at most: one more than the largest body any caller accepts, so that a
// caller can tell a body that was cut from one that fits.
inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxBodyRead = kMaxBody + 1;

// The request's context ended before the answer came.
inline constexpr util::Sentinel ErrCanceled{"context canceled"};
inline constexpr util::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

struct CurlTransport final : api::HttpRequestDoer {
  // Environment lookup for the CA and proxy variables; empty means the process environment.
  std::function<std::string(std::string_view)> Getenv;

  // Sends the request once. The request's context bounds the whole exchange (connecting, sending and
  // reading the answer) and can cancel it. An error means no answer came; an answer of any status,
  // 3xx included, is returned as it came, its body cut after kMaxBodyRead bytes.
  util::Result<api::Response> Do(api::Request& req) override;
};

// Reads one header line of an answer, as libcurl hands it over (CR LF included), into header: a status
// line starts the fields afresh (an interim answer came before), a line starting with white space
// continues the last field (joined by one space), a line without a colon or a name before it is skipped.
// Names and values are trimmed.
void addHeaderLine(api::Headers& header, std::string_view line);

// The shared library of libcurl, loaded by the first exchange; tests point it elsewhere to see a machine
// without it. Read once.
extern const char* libcurlName;

}  // namespace brev::client
