// Turning the transport's outcome into a result or one of the four error kinds. Every typed operation ends
// in exactly one of decode, decodeOrPending and decodeEmpty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/http.h"
#include "client/curl.h"
#include "client/errors.h"
#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::client {

using Outcome = util::Result<api::Response>;

// The part of the body that the decoders read: at most kMaxBody bytes.
std::string_view limitedBody(const api::Response& resp);

// Whether a refusal's media type lets its body count as a problem: always, except for 403 and 404, which
// must come as application/problem+json (parameters allowed).
bool problemMediaType(const api::Response& resp);

// The error for a non-2xx answer: UnreachableError for 5xx and 429, APIError for a problem body with a
// code, UnexpectedStatusError otherwise.
util::Error refusal(const api::Response& resp, std::string_view body, std::string_view origin);

// Decodes a 2xx answer into result (leniently); anything else becomes an error of the four kinds.
template <class T>
util::Status decode(const Outcome& out, std::string_view origin, T& result) {
  if (!out) return util::Fail(MakeError(UnreachableError{out.error(), 0, {}}));
  std::string_view body = limitedBody(*out);
  if (out->status < 200 || out->status > 299) return util::Fail(refusal(*out, body, origin));
  auto v = util::DecodeJSON<T>(body);
  if (!v) return util::Fail(MakeError(MalformedResponseError{v.error().Message()}));
  result = std::move(*v);
  return {};
}

// decode into a new T.
template <class T>
util::Result<T> decodeAs(const Outcome& out, std::string_view origin) {
  T v{};
  if (auto st = decode(out, origin, v); !st) return util::Fail(st.error());
  return v;
}

inline constexpr util::Sentinel ErrPendingWithoutApproval{"malformed server response: 202 without an approval_id"};

// An id, link or code the service sent to be shown as it stands (what names it: "the Ask id"): a
// MalformedResponseError when it holds a character that does not print, so that it is never shown,
// followed or sent back.
util::Status printableOnly(std::string_view what, std::string_view text);

// For the operations whose 202 answer means an Ask was filed: a 202 yields the pending record (which must
// name its approval) and leaves result untouched; any other answer is decoded into result.
template <class Pending, class T>
util::Result<std::optional<Pending>> decodeOrPending(const Outcome& out, std::string_view origin, T& result) {
  if (!out || out->status != 202) {
    if (auto st = decode(out, origin, result); !st) return util::Fail(st.error());
    return std::optional<Pending>();
  }
  Pending p{};
  if (auto st = decode(out, origin, p); !st) return util::Fail(st.error());
  bool named;
  if constexpr (std::is_same_v<decltype(p.ApprovalId), std::string>) {
    named = !p.ApprovalId.empty();
  } else {
    named = p.ApprovalId && !p.ApprovalId->empty();
  }
  if (!named) return util::Fail(ErrPendingWithoutApproval);
  if constexpr (std::is_same_v<decltype(p.ApprovalId), std::string>) {
    if (auto st = printableOnly("the Ask id", p.ApprovalId); !st) return util::Fail(st.error());
  } else {
    if (auto st = printableOnly("the Ask id", *p.ApprovalId); !st) return util::Fail(st.error());
  }
  return std::optional<Pending>(std::move(p));
}

// For the operations without a result: any 2xx is success, its body ignored.
util::Status decodeEmpty(const Outcome& out, std::string_view origin);

}  // namespace brev::client
