// The owner Tenant key of an Agent that registered its own Tenant. The config dir carries the owner mark (the
// file "owner", whose trimmed content is the pinned Agent id); such an Agent reads and writes with the
// Tenant private key instead of asking anybody.
//
// The service is never trusted with the key: the key plane it serves is held against this machine's pins
// check by check, and a key that does not hold up ends the command (reason integrity) before anything is
// signed or revealed. The opened key lives only in memory, in the command's agentIdentity, and is zeroed
// by the command that attached it on every way out.
#pragma once

#include <functional>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/vault/agentidentity.h"
#include "client/client.h"
#include "client/records.h"
#include "util/error.h"

namespace brev::cli {

// The service refused the key plane with "wrong_principal_kind": this Agent is not (or no longer) the
// owner of its Tenant. Callers carry on as an ordinary Agent, silently.
inline constexpr util::Sentinel errNotOwner{"not the owner"};

// Whether the config dir marks the given Agent as its Tenant's owner. No request is made; a store that
// cannot be opened, or a mark that cannot be read, answers false.
bool ownerMarked(const App& app, std::string_view agentID);

// The owner mark without the network, for the one-time-code road: when the store opens, the Agent pin
// reads, the mark names it and the Tenant pin reads, fills only the identity's Tenant and Agent ids and
// answers true; otherwise leaves the identity empty and answers false.
bool totpOwnerMark(const App& app, agentIdentity& who);

// Holds a served key plane against the identity's pins and opens the owner wrap into `key`. The first check
// that fails comes back as "the Tenant key the server serves does not hold up (<reason>) — nothing was
// signed". A failure after the wrap opened leaves `key` with its private key all zeros.
util::Status checkOwnerKeyPlane(const client::VaultKeys& plane, const agentIdentity& who, ownerTenantKey& key);

// One GET /vault/keys, then checkOwnerKeyPlane. errNotOwner for "wrong_principal_kind"; any other failure of
// the call comes back unchanged.
util::Result<ownerTenantKey> openOwnerTenantKey(client::Client& c, const agentIdentity& who);

// What a command does with a Tenant key that does not hold up: reports it and returns the exit code.
using ownerKeyFailure = std::function<int(const output& out, const util::Error& err)>;

// For an owner-marked Agent, opens the Tenant key into the identity's `owner`. 0 means go on, with or
// without a key: no mark, or errNotOwner, leaves `owner` absent without a word. A store that cannot be
// opened, a refusal or an unreachable service end through fail; any other failure goes to the handler.
int attachOwner(App& app, const output& out, client::Client& c, agentIdentity& who, const ownerKeyFailure& onFailure);

// attachOwner for writers that seal: a key that does not hold up ends with code write_proof_invalid.
int attachOwnerKey(App& app, const output& out, client::Client& c, agentIdentity& who);

// attachOwner for get and run: a key that does not hold up ends with code decrypt_failed, stage "unwrap",
// and the message saying that nothing was revealed.
int attachOwnerReadKey(App& app, const output& out, client::Client& c, agentIdentity& who);

// Whether the service confirms that this Agent still owns the pinned Tenant, without opening the key
// (deletes, the owner's one-time code). No mark: not the owner, without a request. "wrong_principal_kind":
// not the owner, silently. A key plane naming another Tenant ends with write_proof_invalid (exit 1).
step<bool> ownsTenantNow(App& app, const output& out, client::Client& c, std::string_view tenantID,
                         std::string_view agentID);

}  // namespace brev::cli
