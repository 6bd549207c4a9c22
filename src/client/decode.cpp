/*
 * Sorts an answer into success or a typed error. A failed exchange becomes an UnreachableError at
 * once; a non-2xx status goes to refusal, which looks at the status first and at the body and its
 * media type only after that. The media type parser is strict because its result decides whether a
 * 403 or 404 body counts as a problem.
 */
#include "client/decode.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "api/problem.h"
#include "client/client.h"
#include "util/utf8.h"

namespace brev::client {

namespace {

// The slash is among the refused characters, so "text/html/x" fails in mediaType: what follows its
// first slash is no token.
bool tokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(c); }); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased; nullopt when the value does not parse (a bad type
// or a malformed parameter).
std::optional<std::string> mediaType(std::string_view v) {
  std::size_t semi = v.find(';');
  std::string_view type = trim(v.substr(0, semi));
  std::size_t slash = type.find('/');
  // A type without a slash passes as one token; with a slash, both sides must be tokens, so
  // "text/" fails.
  if (slash == std::string_view::npos ? !token(type) : !(token(type.substr(0, slash)) && token(type.substr(slash + 1)))) {
    return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // A parameter named twice (names compare without regard to case) must carry the same value each time.
  std::map<std::string, std::string> params;
  // Each round takes one name=value pair. A single trailing semicolon is accepted because nothing
  // is left to read, but "a/b;;" leaves ";" without an equals sign and fails.
  while (!trim(rest).empty()) {
    rest = trim(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !token(trim(rest.substr(0, eq)))) return std::nullopt;
    std::string name(trim(rest.substr(0, eq)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value;
    rest = trim(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t end = rest.find(';');
      value = std::string(trim(rest.substr(0, end)));
      if (!token(value)) return std::nullopt;
      // The semicolon stays in rest, so the separator check below serves plain and quoted values
      // alike.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // emplace keeps the first value: "charset=a; Charset=a" passes, "charset=a; charset=A" does
    // not, as values compare exactly.
    if (auto [it, fresh] = params.emplace(name, value); !fresh && it->second != value) return std::nullopt;
    rest = trim(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// The view points into resp.body, so resp must outlive it.
std::string_view limitedBody(const api::Response& resp) {
  return std::string_view(resp.body).substr(0, std::min(resp.body.size(), kMaxBody));
}

bool problemMediaType(const api::Response& resp) {
  if (resp.status != 403 && resp.status != 404) return true;
  auto mt = mediaType(resp.header.Get("Content-Type"));
  return mt && *mt == "application/problem+json";
}

util::Error refusal(const api::Response& resp, std::string_view body, std::string_view origin) {
  // Tested before the body is decoded, so a 503 carrying a valid problem is still an
  // UnreachableError and an APIError never holds 5xx or 429.
  if (resp.status >= 500 || resp.status == 429) {
    return MakeError(UnreachableError{std::nullopt, resp.status, retryAfter(resp)});
  }
  auto p = util::DecodeJSON<api::Problem>(body);
  if (p && !p->Code.empty() && problemMediaType(resp)) {
    return MakeError(APIError{resp.status, std::move(*p), retryAfter(resp)});
  }
  return MakeError(UnexpectedStatusError{resp.status, std::string(origin)});
}

util::Status printableOnly(std::string_view what, std::string_view text) {
  if (!util::HoldsUnprintable(text)) return {};
  return util::Fail(MakeError(MalformedResponseError{std::string(what) + " holds a character that does not print"}));
}

util::Status decodeEmpty(const Outcome& out, std::string_view origin) {
  if (!out) return util::Fail(MakeError(UnreachableError{out.error(), 0, {}}));
  if (out->status < 200 || out->status > 299) return util::Fail(refusal(*out, limitedBody(*out), origin));
  return {};
}

}  // namespace brev::client
