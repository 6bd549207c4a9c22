/*
 * Translates errors of the service client and the token store into the RecognizedFailure variants
 * the output reads. Each recognizer tests for one error type or sentinel and returns nothing when
 * it does not match, so a caller can walk the list from failureRecognizers and stop at the first
 * match.
 */
#include "cli/core/failkinds.h"

#include "client/errors.h"
#include "tokenstore/store.h"

namespace brev::cli {

namespace {

Refusal refusalOf(const client::APIError& e) {
  const api::Problem& p = e.Problem;
  Refusal r;
  r.code = p.Code;
  r.title = p.Title;
  r.detail = p.Detail;
  r.hint = p.Hint;
  r.requestID = p.RequestId;
  r.limit = p.Limit;
  // An absent list stays nullopt, distinct from a list that is present but empty; a choice without
  // fields gets an empty field list.
  if (p.Choices) {
    std::vector<RefusalChoice> choices;
    for (const api::ProblemChoice& c : *p.Choices) choices.push_back({c.Identity, c.Fields.value_or(std::vector<std::string>{})});
    r.choices = std::move(choices);
  }
  return r;
}

std::optional<RecognizedFailure> apiError(const util::Error& e) {
  if (const auto* a = e.As<client::APIError>()) return refusalOf(*a);
  return std::nullopt;
}

std::optional<RecognizedFailure> unexpectedStatus(const util::Error& e) {
  if (const auto* s = e.As<client::UnexpectedStatusError>()) {
    return StatusFailure{s->StatusCode, s->Describe("BREVANE_SERVER")};
  }
  return std::nullopt;
}

std::optional<RecognizedFailure> unreachable(const util::Error& e) {
  if (const auto* u = e.As<client::UnreachableError>()) return UnreachableFailure{u->LastStatus, u->Error()};
  return std::nullopt;
}

std::optional<RecognizedFailure> signingPinMoved(const util::Error& e) {
  if (e.Is(tokenstore::ErrSigningPinMoved)) return KnownFailure{LocalFailure::SigningPinMoved, e.Message()};
  return std::nullopt;
}

std::optional<RecognizedFailure> keychainUnreachable(const util::Error& e) {
  if (e.Is(tokenstore::ErrKeychainUnreachable)) return KnownFailure{LocalFailure::KeychainUnreachable, e.Message()};
  return std::nullopt;
}

}  // namespace

// The vector is a function-local static, so the returned span stays valid after the call. A new
// recognizer takes effect only once it is added to this list, at the place where it should be
// tried.
std::span<const FailureRecognizer> failureRecognizers() {
  static const std::vector<FailureRecognizer> rows = {apiError, unexpectedStatus, unreachable, signingPinMoved,
                                                      keychainUnreachable};
  return rows;
}

}  // namespace brev::cli
