#include "cli/enroll/flowlock.h"

#include <string>

#include "client/errors.h"

namespace brev::cli {

flowLock lockFlow(const output& out, const tokenstore::Store& store, std::string_view code, std::string_view what) {
  auto lock = store.LockFlow();
  if (lock) return heldFlow{std::move(*lock)};
  if (lock.error().Is(tokenstore::ErrFlowBusy)) {
    return ended(out.diagnose(code,
                              "another brev run on this config dir is working on a recovery or a Claim, so " +
                                  std::string(what) + " waits for it",
                              "let it finish (a run holds the lock only for one short step, never while it sleeps "
                              "or polls), then run this again"));
  }
  return ended(out.fail(lock.error()));
}

bool isNotFound(const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  return api != nullptr && api->StatusCode == 404 && api->Code() != "not_available";
}

std::string_view apiCode(const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  return api == nullptr ? std::string_view() : std::string_view(api->Code());
}

}  // namespace brev::cli
