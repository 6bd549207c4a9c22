/*
 * Words the client's error records and wraps each one in a util::Error that carries both the
 * record and its message. The message is worked out once, when the error is made, so later changes
 * to a copied record do not alter it.
 */
#include "client/errors.h"

namespace brev::client {

std::string UnreachableError::Error() const {
  // Err wins over LastStatus, which is 0 when the exchange itself failed.
  if (Err) return util::Sprintf("server unreachable: %v", *Err);
  if (LastStatus == 429) {
    return "rate limited by the server (HTTP 429) \xe2\x80\x94 its Retry-After did not fit the retry budget";
  }
  return util::Sprintf("server unavailable (HTTP %d)", LastStatus);
}

std::string APIError::Error() const {
  if (Problem.Detail && !Problem.Detail->empty()) return *Problem.Detail;
  return Problem.Title;
}

std::string UnexpectedStatusError::Describe(std::string_view what) const {
  // A 403 or 404 message names the origin; other statuses name the number instead.
  if (NotTheAPI()) return util::Sprintf("the server at %s did not answer as the brevane API \xe2\x80\x94 check %s", Origin, what);
  return util::Sprintf(
      "unexpected server response: status %d with no problem+json body \xe2\x80\x94 check %s and any proxy in front of it",
      StatusCode, what);
}

util::Error MakeError(UnreachableError e) {
  // Built in its own statement before e is moved from; the cause below is copied out first for the
  // same reason.
  std::string msg = e.Error();
  if (e.Err) {
    util::Error cause = *e.Err;
    return util::Error::Typed(std::move(e), std::move(msg), std::move(cause));
  }
  return util::Error::Typed(std::move(e), std::move(msg));
}

util::Error MakeError(APIError e) {
  std::string msg = e.Error();
  return util::Error::Typed(std::move(e), std::move(msg));
}

util::Error MakeError(UnexpectedStatusError e) {
  std::string msg = e.Error();
  return util::Error::Typed(std::move(e), std::move(msg));
}

util::Error MakeError(MalformedResponseError e) {
  std::string msg = e.Error();
  return util::Error::Typed(std::move(e), std::move(msg));
}

}  // namespace brev::client
