// The output contract of one command run: data on stdout, and every failure ended the same way: a code,
// its reason word, the exit code of that word, and the failure written on stderr as a short human error
// block or, with --json, as one JSON line.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/ended.h"
#include "cli/core/failkinds.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/strings.h"

namespace brev::cli {

struct decryptFailure;

using Fields = std::map<std::string, std::string>;

// What a multi-step command already did when it fails.
struct partialResult {
  std::string note{};  // shown as "note: <note>" in the human block
  Fields fields{};     // added to the JSON error object
  // What to report instead when the outcome is uncertain (see outcomeUncertain).
  const partialResult* uncertain = nullptr;
};

// Which part of a Credential a failure is about.
struct methodCoords {
  std::string target{};      // the Credential's name
  std::string identity{};    // the login
  std::string authMethod{};  // the field type
  // target, then identity and authMethod when not empty, joined by " · ".
  std::string String() const;
};

// One failure as a command ends with it, built at the call of output::end (its texts need only live as
// long as that call).
struct failureReport {
  std::string_view reason{};   // the reason word, whose exit code the command returns
  std::string_view code{};     // the failure's code: "error" in the JSON line
  std::string_view message{};  // the "error:" line
  std::string_view hint{};     // the "hint:" line; none when empty
  // Further members of the JSON line (empty ones left out); "detail" and "request_id" also get their own
  // lines in the human block.
  Fields fields{};
};

// The result and failure writer of one command run. Each command builds it as a literal; the partial
// result and the coordinates belong to the caller and must outlive it.
struct output {
  App* app = nullptr;
  bool json = false;
  const partialResult* partial = nullptr;
  const methodCoords* method = nullptr;

  // The one sink of every failure: records the reason, writes the error block or the JSON line on stderr
  // and returns the reason's exit code.
  int end(const failureReport& failure) const;
  // A failure the client found itself, with extra fields (detail, request_id or the command's own keys).
  int diagnoseWithFields(std::string_view code, std::string_view message, const Fields& fields,
                         std::string_view hint) const;
  int diagnoseWithId(std::string_view code, std::string_view message, std::string_view requestID,
                     std::string_view hint) const;
  int diagnose(std::string_view code, std::string_view message, std::string_view hint) const;
  // Usage failures (exit 2); by convention the message begins with the command's name and a colon.
  int usageError(std::string_view message) const;
  int usageErrorHint(std::string_view message, std::string_view hint) const;
  // Ends an error: the service client's kinds and the token store's fixed errors get their own code and
  // reason, anything else ends as code "error", reason unexpected.
  int fail(const util::Error& err) const;
  // fail with a given list of recognizers (fail uses failureRecognizers()).
  int failWith(const util::Error& err, std::span<const FailureRecognizer> recognizers) const;
  // A refusal by the service.
  int failAPI(const Refusal& refusal) const;
  // The fixed Read-only failure (exit 5).
  int readOnly(std::string_view requestID) const;
  // A handed-over value that was refused (exit 1).
  int decryptFailed(const decryptFailure& f) const;
  // A copy that reports the partial's uncertain form, when there is one.
  output outcomeUncertain() const;
  // A write whose acknowledgement cannot be trusted (lost, refused as a server fault, or not what was
  // sent): the outcome is unknown, so nothing may be repeated by itself. Reports the partial's uncertain
  // form when there is one; reason outcome_unknown, exit 1. `what` names the write ("write", "delete", ...).
  int ackUncertain(std::string_view what) const;

  // The success output of --json: one compact JSON text and a newline on stdout. 0, or 1 when it could
  // not be written.
  int emitJSON(const nlohmann::json& value) const;
  int emitJSON(const nlohmann::ordered_json& value) const;
  // Writes data on stdout and flushes it; 0, or the failure of the write reported (exit 1).
  int emit(std::string_view data) const;
  // Writes data on stdout and flushes it, for a handler that reports the failure itself (dataFailed).
  util::Status writeData(std::string_view data) const;
  // Ends a failed write of data on stdout: code "error", reason unexpected.
  int dataFailed(const util::Error& err) const;
};

// The fixed sentence that replaces the service's text for some codes.
std::optional<std::string> humanSentence(const Refusal& refusal);
// For an ambiguous selection: "; pick one of:" and one suggested option per line; else empty.
std::string ambiguousChoices(const Refusal& refusal);
// "the server said " and the text quoted.
std::string serverSaid(std::string_view text);
// Text that stays inside one error block: continuation lines indented, control characters escaped.
std::string lineSafe(std::string_view text);

struct heldFailure {
  std::string message{};
  std::string hint{};
};
// Reads back the failure that another run of the program wrote on stderr.
heldFailure heldDiagnostic(std::string_view captured);

// The word as it can stand in a suggested command line (single-quoted when it must be).
inline std::string shellWord(std::string_view word) { return util::ShellWord(word); }

}  // namespace brev::cli
