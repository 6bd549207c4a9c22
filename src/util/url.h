// URLs as the program reads and builds them: parsing into parts, host and port, escaping of path segments
// and query values, and resolution of a reference against a base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace brev::util {

struct URL {
  std::string scheme;     // lower-cased
  std::string opaque;     // for "scheme:opaque" forms such as mailto:x
  bool hasUser = false;   // user information was present ("user[:password]@")
  std::string user;       // the user information as written (never print it)
  std::string host;       // host, with ":port" when given; IPv6 addresses keep their brackets
  std::string path;       // unescaped
  std::string rawPath;    // the escaped path as written, when it differs from the default escaping
  bool forceQuery = false;
  std::string rawQuery;   // without "?"
  std::string fragment;   // unescaped

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port without ":", empty when none.
  std::string Port() const;
  // The escaped path (rawPath when valid, else the path escaped).
  std::string EscapedPath() const;
  std::string String() const;
  // The URL without its user information.
  URL WithoutUser() const {
    URL u = *this;
    u.hasUser = false;
    u.user.clear();
    return u;
  }
  // The reference resolved against this URL as base (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute or relative URL; errors name what was wrong.
Result<URL> ParseURL(std::string_view raw);

// Escapes text for one path segment ("/" escaped too).
std::string PathEscape(std::string_view s);
// Escapes text for a query key or value (spaces become "+").
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// Builds "k=v&k2=v2" in the given order, each part query-escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

// Splits "host:port" ("[v6]:port"); nullopt when there is no port or the form is wrong.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace brev::util
