// The Claim: an owner Agent hands its agent-owned Tenant to its human. `claim start` mints a ticket and
// shows the claim URL, whose fragment carries a secret the service never sees; the human's browser binds
// the key the human stages to that secret; `claim complete` checks the binding before it wraps anything and
// sends the whole hand-over in one request. Every verb runs only on the owner machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/accountrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/vault/agentidentity.h"
#include "client/client.h"
#include "client/records.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::cli {

// A refusal of the hand-over: what did not hold up, with the code whose reason word ends the command. As
// an error value its text is msg.
struct claimRefusal {
  std::string code;
  std::string msg;
  std::string hint;
};
util::Error refuseClaim(claimRefusal r);

// The claim URL: the origin without a trailing "/", "/claim/", the ticket, "#" and the 32-byte secret in
// unpadded base64url. It holds the secret, so it lives in wiping memory.
util::SecretString claimLink(std::string_view origin, std::string_view ticket, std::span<const std::uint8_t> secret);

// Reports a failed claim call at a step ("mint", "status", "revoke", "material", "complete").
int claimFailure(const output& out, std::string_view step, const util::Error& err);

// Whether a Claim completed while its answer was lost: the owner mark names this Agent, the key plane says
// it is not the owner, and whoami still names this Agent in the pinned Tenant. Then the owner mark and the
// claim state are removed. Anything else changes nothing. The caller holds the flow lock.
bool ownershipLost(client::Client& c, const tokenstore::Store& store, std::string_view agentID);
int reportOwnershipLost(const output& out);

// The last verb: waits (polling every 3 seconds, up to `wait`) for the human's staged key, checks it, opens
// the Tenant key and sends the hand-over.
int claimComplete(App& app, const output& out, client::Client& c, const tokenstore::Store& store,
                  util::Duration wait);

// A fresh Write Grant id: "grant_" and the canonical 32 characters of 20 random bytes.
std::string newGrantID();

using claimMaterialFetcher = std::function<util::Result<client::ClaimMaterial>()>;

// The hand-over request for the human's staged key, after every check holds in order: the key material
// reads, names the opened Tenant key and carries the claim URL holder's binding; only then is the material
// fetched, checked against this Agent and the opened key, and every Grant and wrap made. Refusals come back
// as claimRefusal errors; any other failure unchanged. Delegated seeds and data keys are wiped as soon as
// they are wrapped.
util::Result<api::PostClaimTicketCompleteJSONRequestBody> buildClaimHandover(const agentIdentity& who,
                                                                             const client::ClaimHuman& human,
                                                                             const claimMaterialFetcher& fetch,
                                                                             const tokenstore::ClaimState& claim);

}  // namespace brev::cli
