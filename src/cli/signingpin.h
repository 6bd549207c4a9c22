// The vault signing key this machine trusts (the signing pin): which key the service names as active, the
// pin that checks values for a Tenant, and the walk that moves the pin forward along signing links, each
// link verified under the key trusted before it. The pin never moves to an older version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/records.h"
#include "cli/agentwriter.h"
#include "cli/app.h"
#include "tokenstore/store.h"
#include "util/error.h"

namespace brev::cli {

// The vault signing key the service names as active.
struct servedSigningKey {
  std::int64_t version = 0;   // the Tenant Key version it belongs to (> 0)
  util::Bytes publicKey;      // 32-byte Ed25519 key
  std::string fingerprint;    // as people read it
};

// The one active entry of the list, or none when no entry is active. Two active entries, or an active one
// that is not a 32-byte key under a positive version, are errors.
util::Result<std::optional<servedSigningKey>> activeSigningKey(const std::vector<api::TenantSigningKey>& keys);

// The pin that checks values for this Tenant; none (no error) when no pin is held. An unreadable pin, or
// one of another Account, is an error that says nothing is handed over while it is.
util::Result<std::optional<tokenstore::SigningPin>> signingPinFor(const tokenstore::Store& store,
                                                                  std::string_view tenantID);

// Whether the command may ask a question on the terminal: stdin is there and is a terminal, and
// BREVANE_NO_INPUT is empty.
bool canPrompt(const App& app);

// Shows the served key's fingerprint on stderr and asks; yes only for "y" or "yes".
bool confirmSigningKey(App& app, const servedSigningKey& key);

// The message for a Tenant or Agent id pin that cannot be read ("tenant" or "agent").
util::Error pinError(std::string_view kind, const util::Error& err);

// The vault signing keys the service serves.
using signingKeysFunc = std::function<util::Result<std::vector<api::TenantSigningKey>>(const api::Context&)>;

// The highest Tenant Key version that signed any value of the retrieval (totp entries aside); 0 when none.
std::int64_t highestSigner(const api::Retrieval& retrieval);

// The pin reached from the pinned key by verifying every link up to the target version; the error says
// where the chain breaks.
util::Result<tokenstore::SigningPin> walkSigningLinks(std::string_view tenantID, std::int64_t pinnedVersion,
                                                      std::span<const std::uint8_t> pinnedKey,
                                                      const std::vector<api::TenantSigningKey>& served,
                                                      std::int64_t target);

// Moves the writer's pin forward to the target version along verified links, on disk (a compare-and-set
// under the signing-key lock) and in the writer. A broken chain is no error: it is kept in the identity's
// chainBroken, and the values are refused when opened. A pin that moved meanwhile is an error wrapping
// ErrSigningPinMoved; the service's error comes back unchanged.
util::Status followSigningLinksTo(App& app, agentWriter& writer, std::int64_t target, const signingKeysFunc& keys);
// The same up to the highest version that signed the retrieval's values.
util::Status followSigningLinks(App& app, agentWriter& writer, const api::Retrieval& retrieval,
                                const signingKeysFunc& keys);

}  // namespace brev::cli
