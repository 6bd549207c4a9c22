// The four ways a service call fails, told apart by type (util::Error::As<T>()):
//   UnreachableError        nobody answered usefully (transport failure, 5xx, 429)
//   APIError                the service refused and said why (a problem body with a code)
//   UnexpectedStatusError   something that is not the service answered
//   MalformedResponseError  a success answer that does not hold what was promised
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/problem.h"
#include "util/error.h"
#include "util/format.h"

namespace brev::client {

struct UnreachableError {
  std::optional<util::Error> Err;  // the transport's error, or the error met reading the body
  int LastStatus = 0;              // the status of the last answer (5xx or 429) when Err is absent
  util::Duration RetryAfter{};     // that answer's Retry-After; 0 when absent

  std::string Error() const;
};

struct APIError {
  int StatusCode = 0;           // never 5xx or 429
  api::Problem Problem;         // the problem body, decoded whole; its Code is never empty
  util::Duration RetryAfter{};  // the answer's Retry-After; 0 when absent

  // The problem's detail when present and not empty, else its title.
  std::string Error() const;
  const std::string& Code() const { return Problem.Code; }
};

struct UnexpectedStatusError {
  int StatusCode = 0;
  std::string Origin;  // scheme://host[:port] of the request

  // 403 and 404: some other server answered in the service's place.
  bool NotTheAPI() const { return StatusCode == 403 || StatusCode == 404; }
  // The message, naming what the user should check.
  std::string Describe(std::string_view what) const;
  std::string Error() const { return Describe("BREVANE_SERVER"); }
};

struct MalformedResponseError {
  std::string Detail;

  std::string Error() const { return "malformed server response: " + Detail; }
};

// Each kind as an error value: As<kind>() finds the record, and an UnreachableError keeps its cause
// reachable for Is (a cancellation stays a cancellation).
util::Error MakeError(UnreachableError e);
util::Error MakeError(APIError e);
util::Error MakeError(UnexpectedStatusError e);
util::Error MakeError(MalformedResponseError e);

}  // namespace brev::client
