/*
 * Takes URLs apart, puts them together and resolves references. ParseURL cuts the text in a fixed
 * order (fragment, scheme, query, authority, path) and decodes only the fragment and the path.
 * Since decoding can lose the difference between "/" and "%2F", the written path is kept in
 * rawPath when escaping the decoded one would not reproduce it. EscapedPath picks between the two,
 * and both String and ResolveReference build on it. One table, unreservedOrAllowed, decides for
 * escape which bytes each part may hold as they are.
 */
#include "util/url.h"

#include <algorithm>
#include <cctype>

#include "util/encoding.h"
#include "util/format.h"

namespace brev::util {

namespace {

// The part of the URL a text belongs to, which sets the bytes left unescaped. Query alone also
// trades spaces for "+".
enum class Mode { Path, PathSegment, Query, Fragment, Host, UserPassword };

bool unreservedOrAllowed(unsigned char c, Mode mode) {
  if (std::isalnum(c)) return true;
  // Brackets and colons stay as they are so that "[::1]:80" survives escaping.
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return true;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return true;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // A "?" in a path would start the query, so it alone of this group is escaped.
        case Mode::Path: return c != '?';
        // Here "/" must be escaped as well, or one segment would read as two.
        case Mode::PathSegment: return c != '/' && c != ';' && c != ',' && c != '?';
        case Mode::UserPassword: return c != '@' && c != '/' && c != '?' && c != ':';
        // "&", "=" and "+" separate pairs or stand for a space in a query, so inside a key or
        // value they must be escaped.
        case Mode::Query: return false;
        case Mode::Fragment: return false;
        default: return false;
      }
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return true;
      default: break;
    }
  }
  return false;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Goes byte by byte, so a multi-byte character becomes several escapes: é gives %C3%A9. The
  // unsigned type keeps c >> 4 within the hex table. "%" is never left as it is, which lets
  // unescape restore the text exactly.
  for (unsigned char c : s) {
    if (unreservedOrAllowed(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist, so "%4" at the end of the text fails; the message quotes at most
      // three bytes from the "%".
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        return Fail(Sprintf("invalid URL escape %q", s.substr(i, std::min<std::size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2])));
      // Together with the loop's own step this passes the whole escape, so the output is never
      // decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && mode == Mode::Query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Digits only, with no range check. An empty port passes, so "host:" is accepted.
bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    // What follows the last bracket must be nothing or ":" and a port; the colons inside the
    // brackets belong to the address.
    std::string_view colonPort = host.substr(close + 1);
    if (!colonPort.empty() && (colonPort.front() != ':' || !validPort(colonPort.substr(1)))) {
      return Fail(Sprintf("invalid port %q after host", colonPort));
    }
    return std::string(host);
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validPort(colonPort.substr(1))) return Fail(Sprintf("invalid port %q after host", colonPort));
  }
  // The host is stored without decoding, so "%" is refused along with the delimiters of other
  // parts.
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '%' || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#') {
      return Fail(Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
    }
  }
  return std::string(host);
}

// Whether a written path can be used again as it stands. It admits bytes that escape would encode,
// such as "!" and "'", and leaves it to unescape to check the digits after "%".
bool validEncoded(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%': case '/':
        continue;
      default:
        if (!unreservedOrAllowed(c, Mode::Path)) return false;
    }
  }
  return true;
}

// Keeps a stack of segments: "/a/b/../c" pushes a and b, drops b and pushes c, giving "/a/c". A
// ".." with nothing left to drop is ignored, so the result never climbs above the root. Empty
// segments are kept, so "/a//b" is unchanged.
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t i = 0;
  bool absolute = path.front() == '/';
  if (absolute) i = 1;
  // i may equal the size, which yields the empty last segment that preserves the final slash of
  // "/a/".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) res.push_back('/');
    res.append(out[k]);
  }
  // A path ending in a dot segment names a directory: "/a/b/.." becomes "/a/", not "/a".
  if (trailing && (res.empty() || res.back() != '/')) res.push_back('/');
  if (absolute && (res.size() < 2 || res[1] != '/')) {
    // keep a single leading slash
  }
  return res;
}

}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::Query); }
std::optional<std::string> QueryUnescape(std::string_view s) {
  auto r = unescape(s, Mode::Query);
  if (!r) return std::nullopt;
  return *r;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // out is empty only before the first pair, since even an empty key and value add "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    // "[::1]:80" gives "::1" and "80"; "[::1]" has no port and gives nullopt. The port text is not
    // checked for digits in either form.
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2)));
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Without brackets, an address such as "::1" does not show where a port would begin.
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  return std::make_pair(std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1)));
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  // The colon is cut off only when a valid port, possibly empty, follows it.
  if (colon != std::string_view::npos && validPort(h.substr(colon + 1))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon lies inside the brackets and starts no port.
  if (!h.empty() && h.front() == '[' && h.rfind(']') > colon) return "";
  std::string_view p = h.substr(colon + 1);
  if (!validPort(p)) return "";
  return std::string(p);
}

std::string URL::EscapedPath() const {
  // rawPath counts only while it still decodes to path, so code that changes path alone gets the
  // new path escaped and the stale rawPath is ignored.
  if (!rawPath.empty() && validEncoded(rawPath)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  // escape would turn this into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += user;
        out.push_back('@');
      }
      out += escape(host, Mode::Host);
    }
    std::string p = EscapedPath();
    // Without the slash, a relative path would run into the host name.
    if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
    out += p;
  }
  // forceQuery keeps a bare "?" that had nothing after it.
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += escape(fragment, Mode::Fragment);
  }
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  // Paths are merged and their dot segments removed in escaped form, so that an escaped "/" or "." inside
  // a segment stays part of that segment.
  URL u = ref;
  auto setPath = [&u](const std::string& escaped) {
    auto p = unescape(escaped, Mode::Path);
    u.path = p ? *p : escaped;
    // "/a%2Fb" decodes to "/a/b", which would be escaped differently, so the escaped form is kept;
    // for "/a%20b" the default escaping matches and rawPath stays empty.
    u.rawPath = escape(u.path, Mode::Path) == escaped ? std::string() : escaped;
  };
  if (ref.scheme.empty()) u.scheme = scheme;
  // A reference with its own scheme, host or user takes at most the scheme from the base.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    setPath(removeDotSegments(ref.EscapedPath()));
    return u;
  }
  // ParseURL sets opaque only together with a scheme, so this serves URLs put together by hand.
  if (!ref.opaque.empty()) {
    u.hasUser = false;
    u.user.clear();
    u.host.clear();
    u.path.clear();
    u.rawPath.clear();
    return u;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    u.rawQuery = rawQuery;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.hasUser = hasUser;
  u.user = user;
  std::string basePath = EscapedPath();
  std::string refPath = ref.EscapedPath();
  std::string merged;
  if (refPath.empty()) {
    merged = basePath;
  } else if (refPath.front() == '/') {
    merged = refPath;
  } else {
    // The reference replaces what follows the base's last slash: "c" against "/a/b" gives "/a/c".
    // With an empty base path the result still gets its leading slash, "/c".
    auto slash = basePath.rfind('/');
    merged = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
    if (merged.empty() || merged.front() != '/') merged.insert(merged.begin(), '/');
  }
  setPath(removeDotSegments(merged));
  return u;
}

Result<URL> ParseURL(std::string_view raw) {
  // Covers the whole text before it is split, since the query, the user information and the opaque
  // part are stored as written without a check of their own.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(std::string("net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because a "?", ":" or "/" inside it must not be taken for a delimiter.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), Mode::Fragment);
    if (!frag) return Fail(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.path.assign(1, '*');
    return u;
  }
  // Scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter. In "1a:b" the scan ends here without one, and the colon
      // check further down rejects the text.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(std::string("missing protocol scheme"));
      // Any valid name before the first colon counts, so "localhost:8080" has the scheme
      // "localhost" and the opaque part "8080".
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    if (u.rawQuery.empty()) u.forceQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // Such a segment would read as a scheme when the URL is written out; "./a:b" passes because
    // its slash comes first.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(std::string("first path segment in URL cannot contain colon"));
    }
  }
  // With a scheme, "///a" means an empty host and the path "/a"; without one, the text is left
  // whole as a path.
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the user information, so "a@b@h" gives the user "a@b" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto h = parseHost(authority);
    if (!h) return Fail(h.error());
    u.host = *h;
    rest = after;
  }
  auto p = unescape(rest, Mode::Path);
  if (!p) return Fail(p.error());
  u.path = *p;
  if (escape(u.path, Mode::Path) != rest) u.rawPath = std::string(rest);
  return u;
}

}  // namespace brev::util
