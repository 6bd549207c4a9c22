/*
 * Decides whether this Agent acts as its Tenant's owner and, if so, opens the Tenant key for it.
 * The local owner mark comes first and costs no request; the service's key plane is fetched only
 * for a marked Agent. attachOwner then has the plane checked and opened, and stores the key in the
 * caller's identity, while its two wrappers differ just in how they report a key that fails.
 * ownsTenantNow stops at comparing the Tenant id and opens nothing.
 */
#include "cli/agent/ownerkey.h"

#include <algorithm>

#include "api/accountrecords.h"
#include "client/errors.h"
#include "client/records.h"
#include "e2ee/keyset.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"
#include "util/format.h"

namespace brev::cli {

namespace {

constexpr std::string_view kKeyPlaneHint =
    "never retry automatically; run brev status and tell the person you work for — the Tenant's key plane may "
    "have been tampered with";
constexpr std::string_view kReadKeyPlaneHint =
    "never retry: run brev status and tell the person you work for — the Tenant's key plane may have been "
    "tampered with";

// A plain error, neither an APIError nor an UnreachableError, which is how attachOwner knows to
// hand it to the failure handler. attachOwnerReadKey searches for the words "nothing was signed",
// so a change to them has to be made there too.
util::Error keyPlaneFault(std::string_view reason) {
  return util::Error(util::Sprintf("the Tenant key the server serves does not hold up (%s) — nothing was signed", reason));
}

// False for errors that are not an answer of the service, such as a lost connection.
bool isRefusal(const util::Error& err, std::string_view code) {
  const auto* api = err.As<client::APIError>();
  return api != nullptr && api->Code() == code;
}

// The one active version of the plane; a reason when there is none or more than one.
std::expected<const api::TenantKeyVersion*, std::string_view> activeVersion(const client::VaultKeys& plane) {
  // The scan goes on after the first hit to notice a second one: versions 1 inactive, 2 active and
  // 3 active give "two active versions". The result points into the plane, which has to outlive
  // it.
  const api::TenantKeyVersion* active = nullptr;
  for (const auto& v : plane.TenantKeys) {
    if (!v.Active) continue;
    if (active != nullptr) return std::unexpected("two active versions");
    active = &v;
  }
  if (active == nullptr) return std::unexpected("no active version");
  return active;
}

struct keyMaterial {
  util::Bytes ownerWrap, attestation, publicKey;
};

// Reads OwnerWrap and OwnerAttestation without testing them; checkOwnerKeyPlane makes sure
// beforehand that both are present.
std::optional<keyMaterial> decodeMaterial(const api::TenantKeyVersion& v) {
  auto wrap = util::Base64Decode(*v.OwnerWrap);
  auto attestation = util::Base64Decode(*v.OwnerAttestation);
  auto pub = util::Base64Decode(v.PublicKey);
  if (!wrap || !attestation || !pub) return std::nullopt;
  return keyMaterial{std::move(*wrap), std::move(*attestation), std::move(*pub)};
}

// The checks that need the opened key: its public key, the Owner attestation, its signing key.
util::Status checkOpenedKey(const keyMaterial& m, const agentIdentity& who, ownerTenantKey& key) {
  // Derives the public key from the opened private key, so the served one is compared and never
  // simply adopted. The attestation fields below need key.publicKey, which is why it is set before
  // that check.
  auto derived = e2ee::PublicKeyFor(key.privateKey);
  if (!derived || *derived != m.publicKey) return util::Fail(keyPlaneFault("the opened key is not the served public key's"));
  key.publicKey = std::move(*derived);
  e2ee::OwnerAttestationFields fields{who.tenantID, key.version, key.publicKey, who.agentID, 1};
  if (!e2ee::VerifyOwnerAttestation(who.privateKey, m.attestation, fields)) {
    return util::Fail(keyPlaneFault("the Owner attestation is not this Agent's"));
  }
  auto signing = e2ee::SigningPublicKey(key.privateKey);
  // Relies on checkOwnerKeyPlane having refused an identity without a signing pin.
  if (!signing || *signing != who.signingPin->PublicKey) return util::Fail(keyPlaneFault("its signing key is not the pinned one"));
  return {};
}

}  // namespace

bool ownerMarked(const App& app, std::string_view agentID) {
  auto store = app.tokenStore();
  return store && store->OwnsTenant(agentID);
}

bool totpOwnerMark(const App& app, agentIdentity& who) {
  // Emptied first, and filled only after both pins have been read, so a false answer never leaves
  // old or half-filled ids behind.
  who = agentIdentity{};
  auto store = app.tokenStore();
  if (!store) return false;
  auto agent = store->PinnedAgent();
  if (!agent || !store->OwnsTenant(*agent)) return false;
  auto tenant = store->PinnedTenant();
  if (!tenant) return false;
  who.tenantID = std::move(*tenant);
  who.agentID = std::move(*agent);
  return true;
}

// The comparisons with the pins come first, then decoding and unwrapping, and last the checks that
// need the opened key.
util::Status checkOwnerKeyPlane(const client::VaultKeys& plane, const agentIdentity& who, ownerTenantKey& key) {
  if (plane.TenantId != who.tenantID) return util::Fail(keyPlaneFault("another Tenant's key plane"));
  if (!who.signingPin) return util::Fail(keyPlaneFault("no signing key is pinned"));
  auto active = activeVersion(plane);
  if (!active) return util::Fail(keyPlaneFault(active.error()));
  const api::TenantKeyVersion& v = **active;
  if (!v.OwnerWrap || !v.OwnerAttestation) {
    return util::Fail(keyPlaneFault("the active version carries no owner wrap or Owner attestation"));
  }
  // An active version 3 against a pin of version 2 is refused, even if its wrap would open.
  if (v.KeyVersion != who.signingPin->KeyVersion) {
    return util::Fail(keyPlaneFault(
        util::Sprintf("version %d is active, the pin is version %d", v.KeyVersion, who.signingPin->KeyVersion)));
  }
  auto material = decodeMaterial(v);
  if (!material) return util::Fail(keyPlaneFault("unreadable key material"));
  // Built from the pinned Tenant and Agent ids, with a version already found equal to the pin.
  e2ee::TenantKeyWrapBinding binding{who.tenantID, v.KeyVersion, "principal", who.agentID, 1};
  auto opened = e2ee::Unwrap(who.privateKey, binding.Bytes(), material->ownerWrap);
  if (!opened) return util::Fail(keyPlaneFault("the owner wrap does not open under this Agent's key"));
  key.version = v.KeyVersion;
  key.privateKey = std::move(*opened);
  // Drops any public key left from earlier use; checkOpenedKey sets it from the opened key.
  key.publicKey.clear();
  if (auto st = checkOpenedKey(*material, who, key); !st) {
    // The private key is already in the caller's object at this point, so it is wiped before the
    // failure is returned.
    key.clear();
    return st;
  }
  return {};
}

util::Result<ownerTenantKey> openOwnerTenantKey(client::Client& c, const agentIdentity& who) {
  auto plane = c.VaultKeys(api::Context{});
  if (!plane) {
    // Turned into its own sentinel so that attachOwner can tell a stale mark from a real failure.
    if (isRefusal(plane.error(), "wrong_principal_kind")) return util::Fail(errNotOwner);
    return util::Fail(plane.error());
  }
  ownerTenantKey key;
  if (auto st = checkOwnerKeyPlane(*plane, who, key); !st) return util::Fail(st.error());
  return key;
}

int attachOwner(App& app, const output& out, client::Client& c, agentIdentity& who, const ownerKeyFailure& onFailure) {
  auto store = app.tokenStore();
  if (!store) return out.fail(store.error());
  // An unmarked Agent leaves here without a request.
  if (!store->OwnsTenant(who.agentID)) return 0;
  auto key = openOwnerTenantKey(c, who);
  if (!key) {
    const util::Error& err = key.error();
    if (err.Is(errNotOwner)) return 0;  // a stale mark: carry on as an ordinary Agent
    // Failures of the call itself end the normal way; what remains is a key plane that did not
    // hold up, which the handler words for its command.
    if (err.As<client::APIError>() != nullptr || err.As<client::UnreachableError>() != nullptr) return out.fail(err);
    return onFailure(out, err);
  }
  // Reached only after every check has passed, so a present owner key is one that matched the
  // pins.
  who.owner = std::move(*key);
  return 0;
}

int attachOwnerKey(App& app, const output& out, client::Client& c, agentIdentity& who) {
  return attachOwner(app, out, c, who, [](const output& o, const util::Error& err) {
    return o.diagnose("write_proof_invalid", err.Message(), kKeyPlaneHint);
  });
}

int attachOwnerReadKey(App& app, const output& out, client::Client& c, agentIdentity& who) {
  return attachOwner(app, out, c, who, [](const output& o, const util::Error& err) {
    std::string message = err.Message();
    constexpr std::string_view signed_ = "nothing was signed";
    // Rewords the shared message for a read: "(no active version) — nothing was signed" becomes
    // "(no active version) — nothing was revealed". If the phrase is not found, the message stays
    // as it is.
    if (auto at = message.find(signed_); at != std::string::npos) message.replace(at, signed_.size(), "nothing was revealed");
    return o.diagnoseWithFields("decrypt_failed", message, {{"stage", "unwrap"}}, kReadKeyPlaneHint);
  });
}

step<bool> ownsTenantNow(App& app, const output& out, client::Client& c, std::string_view tenantID,
                         std::string_view agentID) {
  auto store = app.tokenStore();
  if (!store) return ended(out.fail(store.error()));
  if (!store->OwnsTenant(agentID)) return false;
  auto plane = c.VaultKeys(api::Context{});
  if (!plane) {
    // The mark is stale, so the caller carries on as for an ordinary Agent; any other failure ends
    // the command, because ownership is then unknown.
    if (isRefusal(plane.error(), "wrong_principal_kind")) return false;
    return ended(out.fail(plane.error()));
  }
  // Another Tenant's plane ends the command instead of answering false, which would let the caller
  // go on as an ordinary Agent.
  if (plane->TenantId == tenantID) return true;
  return ended(out.diagnose("write_proof_invalid",
                            "the server's key plane names another Tenant than the one pinned here; nothing was "
                            "changed",
                            kKeyPlaneHint));
}

}  // namespace brev::cli
