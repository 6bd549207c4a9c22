// The vault signing key this machine trusts (the signing pin): which key the service names as active and
// the pin that checks values for a Tenant. The pin never moves to an older version; the walk that moves it
// forward is in signinglinks.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/accountrecords.h"
#include "api/http.h"
#include "cli/core/app.h"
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

}  // namespace brev::cli
