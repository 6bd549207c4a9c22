// Test helpers of the Ask loop's suites: one retrieval dispensed through the loop, and the exit code it left.
#pragma once

#include <optional>

#include "api/retrievalrecords.h"
#include "cli/agent/approval.h"
#include "client/records.h"

namespace brev::cli::testing {

// The exit code a dispense leaves: the one the command ended with, or 0 when the call's result stands.
inline int exitCodeOf(const dispensed& d) { return d ? 0 : d.error(); }

struct Driven {
  dispensed d;
  std::optional<api::Retrieval> result;
};

inline Driven drive(approvalLoop& loop) {
  Driven r;
  r.d = dispense(loop, retrieveCall(loop, client::RetrieveOptions{}, r.result));
  return r;
}

}  // namespace brev::cli::testing
