// The pieces the Claim verbs and the recovery verbs share: the flow lock of a config dir, which serialises
// every step of both flows that reads or changes their state (held only for one short step, never while a
// run sleeps or polls), and the one rule by which an answer means "there is no such ticket or request".
#pragma once

#include <string_view>

#include "cli/core/output.h"
#include "filelock/filelock.h"
#include "tokenstore/store.h"
#include "util/error.h"

namespace brev::cli {

struct flowLock {
  filelock::Release release;  // unlocks; every way out of the holder releases it
  int code = 0;               // the exit code when not ok
  bool ok = false;
};

// Takes the flow lock, waiting up to 10 seconds. Busy: the failure `code` ("recovery_busy" or
// "claim_busy", both reason busy, exit 3) naming `what` ("this start", "this completion", ...) as the step
// that waits; any other error ends through fail. The failure was reported whenever ok is false.
flowLock lockFlow(const output& out, const tokenstore::Store& store, std::string_view code, std::string_view what);

// Whether the error is the service's 404 for a missing ticket or request: an APIError with status 404 whose
// problem code is not "not_available" (a feature the service does not offer is not a missing record).
bool isNotFound(const util::Error& err);

// The service's problem code of an APIError (unwrapped), else empty.
std::string_view apiCode(const util::Error& err);

}  // namespace brev::cli
