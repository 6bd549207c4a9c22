// The failure kinds of other packages (the service client's errors, the token store's fixed errors), in
// the shape the failure output reads them. Each package keeps its own error types; the recognizers in
// failkinds.cpp translate them, so those packages never depend on the command frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace brev::cli {

// One choice of an ambiguous selection.
struct RefusalChoice {
  std::optional<std::string> identity{};
  std::vector<std::string> fields{};
};

// A refusal by the service: the members of its problem body that the output reads.
struct Refusal {
  std::string code{};
  std::string title{};
  std::optional<std::string> detail{};
  std::optional<std::string> hint{};
  std::optional<std::string> requestID{};
  std::optional<std::int64_t> limit{};
  std::optional<std::vector<RefusalChoice>> choices{};

  // The refusal's error text: the detail when present and not empty, else the title.
  std::string text() const { return detail && !detail->empty() ? *detail : title; }
};

// A non-2xx answer that is not the service's: its status and its description naming BREVANE_SERVER.
struct StatusFailure {
  int status = 0;
  std::string described{};
};

// No usable answer after the retries: the last status seen (0 for none) and the error's text.
struct UnreachableFailure {
  int lastStatus = 0;
  std::string text{};
};

// The fixed local errors with an output of their own.
enum class LocalFailure { SigningPinMoved, KeychainUnreachable };

struct KnownFailure {
  LocalFailure kind;
  std::string text{};  // the error's text
};

using RecognizedFailure = std::variant<Refusal, StatusFailure, UnreachableFailure, KnownFailure>;

// Looks at an error (its whole chain of causes) and says what kind it is, or nothing.
using FailureRecognizer = std::optional<RecognizedFailure> (*)(const util::Error&);

// The recognizers in the order `fail` tries them: the service's refusal, an answer that is not the
// service's, an unreachable service, the signing pin moved, the OS keychain unreachable.
std::span<const FailureRecognizer> failureRecognizers();

}  // namespace brev::cli
