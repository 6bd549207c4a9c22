/*
 * Takes the lock that keeps two runs on one config dir apart, and sorts service errors for the
 * callers that must tell a missing record from other failures.
 */
#include "cli/enroll/flowlock.h"

#include <string>

#include "client/errors.h"

namespace brev::cli {

flowLock lockFlow(const output& out, const tokenstore::Store& store, std::string_view code, std::string_view what) {
  auto lock = store.LockFlow();
  // The caller must keep the result in a variable for the whole step, since the lock goes with it.
  if (lock) return {std::move(*lock), 0, true};
  if (lock.error().Is(tokenstore::ErrFlowBusy)) {
    return {{},
            out.diagnose(code,
                         "another brev run on this config dir is working on a recovery or a Claim, so " +
                             std::string(what) + " waits for it",
                         "let it finish (a run holds the lock only for one short step, never while it sleeps or "
                         "polls), then run this again"),
            false};
  }
  return {{}, out.fail(lock.error()), false};
}

bool isNotFound(const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  // An error that is no APIError gives false, so an unreachable server never passes for a missing
  // record.
  return api != nullptr && api->StatusCode == 404 && api->Code() != "not_available";
}

std::string_view apiCode(const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  return api == nullptr ? std::string_view() : std::string_view(api->Code());
}

}  // namespace brev::cli
