// brev claim complete: waits for the human's staged key, proves it came from the holder of the claim URL,
// opens the Tenant key and sends the whole hand-over in one request. Nothing is wrapped or sent unless
// every check holds; the flow lock is not held while polling, only for the short steps that touch the
// claim state and from the final re-read of claim.json to the end.
#include <nlohmann/json.hpp>

#include "api/accountrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/agent/ownerkey.h"
#include "cli/enroll/claim.h"
#include "cli/enroll/flowlock.h"
#include "cli/vault/agentidentity.h"
#include "client/records.h"
#include "e2ee/claim.h"
#include "e2ee/encoding.h"
#include "e2ee/grantattest.h"
#include "e2ee/keyset.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Completion runs in two phases around one human action. claimComplete loads the local claim state
// and lets awaitHuman poll the service until a key is staged, then takes the flow lock, confirms
// the claim state is unchanged and enters handOver. There attachOwnerKey supplies the Tenant key,
// buildClaimHandover checks and assembles the request, and the local claim and owner state are
// forgotten once the service accepts it. Helpers that return int give an exit code, where 0 means
// go on; buildClaimHandover prints nothing and returns its refusals as errors for handOver to
// report.
constexpr auto kClaimPoll = std::chrono::seconds(3);
constexpr std::string_view kNeverRetry = "never retry automatically: tell your human";
// Used where the service's material contradicts what this Agent holds: another Tenant or Agent
// key, or a wrap that the opened Tenant key does not open. A wrap made for a different Tenant key
// version gets the plainer kNeverRetry.
constexpr std::string_view kTampered =
    "never retry automatically: tell your human — the Tenant's key plane may have been tampered with";

std::string b64(std::span<const std::uint8_t> b) { return util::Base64Encode(b); }

// A 404 while polling: the ticket is gone; the claim state goes only while it still holds our ticket.
int ticketGone(const output& out, const tokenstore::Store& store, std::string_view ticketID) {
  // The check and the removal below must be one step: without the lock, another run could store a
  // new ticket between them and lose its secret.
  flowLock lock = lockFlow(out, store, "claim_busy", "this completion");
  if (!lock) return lock.error();
  // Loaded afresh, not taken from the caller's copy. If this run polled ticket A and the state now
  // holds B, the ids differ and B's secret stays; a failed load also removes nothing.
  if (auto now = store.LoadClaim(); now && now->TicketID == ticketID) store.ForgetClaim();
  lock->release();
  return out.diagnose("claim_ticket_gone", "the Claim ticket is spent, revoked, replaced or past its hour",
                      "brev claim start");
}

// Turns a failed status poll into an exit code. A 404 goes to ticketGone, a refusal of the
// principal's kind leads to a check of whether this Agent still owns its Tenant, and anything else
// is reported as a plain status failure.
int statusFailed(const output& out, client::Client& c, const tokenstore::Store& store, const agentIdentity& who,
                 std::string_view ticketID, const util::Error& err) {
  if (isNotFound(err)) return ticketGone(out, store, ticketID);
  if (apiCode(err) == "wrong_principal_kind") {
    // Polling runs unlocked, so the lock is taken here just for the ownership check, which is
    // given the store, and released before anything is reported.
    flowLock lock = lockFlow(out, store, "claim_busy", "this completion");
    if (!lock) return lock.error();
    const bool lost = ownershipLost(c, store, who.agentID);
    lock->release();
    // When ownership was not lost, the refusal has some other cause and falls through to the
    // general report with the original error.
    if (lost) return reportOwnershipLost(out);
  }
  return claimFailure(out, "status", err);
}

// Unlike ticketGone, this leaves the local claim state alone: the service has a live ticket, but
// its id is not the one being waited for.
int ticketReplaced(const output& out) {
  return out.diagnose("claim_ticket_replaced", "the live Claim ticket is not the one this config dir holds the secret for",
                      "another run replaced it; brev claim start mints a ticket this machine can complete");
}

// Polls the ticket every 3 seconds until the human's key is staged or the wait is over.
step<client::ClaimStatus> awaitHuman(App& app, const output& out, client::Client& c, const tokenstore::Store& store,
                                     const agentIdentity& who, std::string_view ticketID, util::Duration wait) {
  // Fixed once, so slow requests do not extend the wait. With a wait of 7 seconds and instant
  // answers, polls fall at 0, 3, 6 and 9 seconds, and the one at 9 ends it; a wait of 0 still
  // polls once.
  const util::Time deadline = app.now().Add(wait);
  for (;;) {
    auto st = c.ClaimTicketStatus(api::Context{});
    if (!st) return std::unexpected(statusFailed(out, c, store, who, ticketID, st.error()));
    // Compared before the status is looked at, so a key staged for another ticket is not returned
    // to the caller.
    if (st->TicketId != ticketID) return std::unexpected(ticketReplaced(out));
    // Both conditions are needed: checkStagingMode and claimComplete dereference Human without
    // testing it, relying on this return.
    if (st->Status == "credentialed" && st->Human) return std::move(*st);
    // The deadline is tested after the poll, so a key that was staged during the last sleep is
    // still accepted.
    if (!app.now().Before(deadline)) {
      return std::unexpected(out.diagnoseWithFields(
          "claim_not_ready",
          "The handover of this account is waiting for you: open the link you were given and finish it there.",
          {{"detail", "the Claim ticket is " + st->Status}},
          "give your human the claim URL (brev claim start prints it); then run the same command with --wait <seconds>"));
    }
    app.Sleep(kClaimPoll);
  }
}

// The staging modes this client knows; 0 lets the completion go on.
int checkStagingMode(const output& out, const client::ClaimStatus& st) {
  // An absent mode is read as an empty one, and both are handled like new_human.
  const std::string mode = st.StagingMode.value_or("");
  if (mode.empty() || mode == "new_human") return 0;
  if (mode == "existing_human") {
    // An existing Human needs an epoch of at least 1; a missing epoch or 0 is refused.
    // startRequest later copies the same value into the request.
    const auto& epoch = st.Human->ExpectedCredentialEpoch;
    if (epoch && *epoch >= 1) return 0;
    return out.diagnose("claim_binding_invalid", "the existing-Human binding has no credential epoch",
                        "your human must prove the mailbox and bind again");
  }
  // Refusing an unknown mode here happens before the flow lock is taken and before any key is
  // opened or wrapped.
  return out.diagnose("claim_staging_mode_unsupported", "this Claim uses a staging mode this CLI does not understand",
                      "update brev before completing it");
}

// Under the flow lock: the claim state must still hold the ticket this run checked the binding against.
int rereadClaim(const output& out, const tokenstore::Store& store, std::string_view ticketID) {
  auto now = store.LoadClaim();
  // A read failure is reported as itself. A missing claim is not: it falls into the next test and
  // counts as removed during the wait.
  if (!now && !now.error().Is(tokenstore::ErrNoClaim)) return out.fail(now.error());
  // A matching id is what lets claimComplete go on with the ClaimState, and the secret in it, that
  // it loaded before the wait.
  if (!now || now->TicketID != ticketID) {
    return out.diagnose("claim_ticket_replaced",
                        "the Claim ticket this config dir held the secret for was removed or replaced while this run "
                        "waited (a claim revoke, a recover complete or another claim start)",
                        "brev claim start mints a ticket this machine can complete");
  }
  return 0;
}

int claimed(const output& out, const client::ClaimDone& done) {
  if (out.json) {
    // In JSON, grants is the number of Grants and not a list, and claimed_at becomes an empty
    // string if the time cannot be formatted.
    return out.emitJSON(nlohmann::json{{"status", done.Status},
                                       {"tenant_id", done.TenantId},
                                       {"claimed_at", util::FormatRFC3339Nano(done.ClaimedAt).value_or("")},
                                       {"key_version", done.KeyVersion},
                                       {"grants", done.Grants.size()}});
  }
  return out.emit(util::Sprintf(
      "claimed: the Tenant belongs to your human now. This Agent holds %d Write Grant(s), one per Target, and is an "
      "ordinary Agent.\ntell your human to re-key the Tenant (Settings): this Agent opened the Tenant key and was "
      "given the Backup Code.\n",
      done.Grants.size()));
}

// From the opened Tenant key to the sent hand-over, all under the flow lock.
int handOver(App& app, const output& out, client::Client& c, const tokenstore::Store& store, agentIdentity& who,
             const tokenstore::ClaimState& claim, const client::ClaimHuman& human) {
  // Fills who.owner with the opened Tenant key. A zero return does not promise that it is set,
  // which is why the next test is separate; the code after it dereferences who.owner freely.
  if (int code = attachOwnerKey(app, out, c, who)) return code;
  if (!who.owner) {
    return out.diagnose("not_owner",
                        "the server says this Agent is not its Tenant's owner (any more): a Claim may have completed "
                        "already",
                        "brev list lists what this Agent holds now; brev status shows the rest");
  }
  // The material is passed as a call to make, not as a value, so that buildClaimHandover can check
  // the human's key before asking the service for it.
  auto body = buildClaimHandover(who, human, [&c] { return c.ClaimTicketMaterial(api::Context{}); }, claim);
  if (!body) {
    // A claimRefusal carries its own code, message and hint. Other errors, from the fetch as well
    // as from the key operations, are reported under the material stage.
    if (const auto* r = body.error().As<claimRefusal>()) return out.diagnose(r->code, r->msg, r->hint);
    return claimFailure(out, "material", body.error());
  }
  auto done = c.CompleteClaim(api::Context{}, *body);
  // On failure both local states are kept, so the claim secret is still there for another run.
  if (!done) return claimFailure(out, "complete", done.error());
  store.ForgetClaim();
  store.ForgetOwner();
  return claimed(out, *done);
}

// The human's staged key material, decoded; nullopt when any of it is not standard base64.
struct humanKeys {
  // publicKey is what the Tenant key gets wrapped to, binding is the proof over it, and
  // tenantPublicKey is the Tenant key the human saw, to be compared with the opened one.
  util::Bytes publicKey, binding, tenantPublicKey;
};
std::optional<humanKeys> decodeHuman(const client::ClaimHuman& human) {
  auto pub = util::Base64Decode(human.PublicKey);
  auto binding = util::Base64Decode(human.KeyBinding);
  auto tenantPub = util::Base64Decode(human.TenantPublicKey);
  if (!pub || !binding || !tenantPub) return std::nullopt;
  return humanKeys{std::move(*pub), std::move(*binding), std::move(*tenantPub)};
}

// The human's key must name the opened Tenant key and carry the binding of the claim URL's holder.
util::Status checkHumanKey(const agentIdentity& who, const client::ClaimHuman& human, const humanKeys& keys,
                           const tokenstore::ClaimState& claim) {
  const ownerTenantKey& tk = *who.owner;
  // Version and key bytes must both match: the right version number with different bytes is
  // refused too. This comes before the binding check, which is built from this Agent's own copy of
  // the Tenant key.
  if (human.TenantKeyVersion != tk.version || keys.tenantPublicKey != tk.publicKey) {
    return util::Fail(refuseClaim({"claim_binding_invalid",
                                   "the Tenant key the human attested is not the one this Agent holds; nothing was wrapped",
                                   "never retry automatically: brev claim revoke and tell your human — the server may be "
                                   "serving a substituted key"}));
  }
  // The Tenant, ticket and Tenant key come from this machine; the human's id and public key come
  // from the service's answer. A binding made for another ticket or Tenant therefore does not
  // match these fields.
  e2ee::ClaimBindingFields fields{who.tenantID, human.Id, claim.TicketID, static_cast<std::uint32_t>(tk.version),
                                  keys.publicKey, tk.publicKey};
  // The check is keyed with the claim secret stored here, so it ties the public key to someone who
  // had that secret, which the service's answer alone cannot show.
  if (!e2ee::VerifyClaimKeyBinding(claim.Secret, keys.binding, fields)) {
    return util::Fail(refuseClaim({"claim_binding_invalid",
                                   "the human's public key does not carry the binding of the claim URL's holder, so it "
                                   "did not come from the person you handed the URL to; nothing was wrapped",
                                   "never retry automatically: brev claim revoke and tell your human — the server (or "
                                   "someone holding the ticket) may have substituted a key"}));
  }
  return {};
}

// The material must name this Tenant and this Agent's key, and hold nothing locked to a lost key.
util::Status checkMaterial(const agentIdentity& who, std::span<const std::uint8_t> agentPublic,
                           const client::ClaimMaterial& m) {
  auto granteeKey = util::Base64Decode(m.Grantee.PublicKey);
  // A decoding failure is tested before the dereference. Key version 1 and the kind principal are
  // the same values that writeGrant and rewrap put into their bindings, so other values here would
  // not fit what they produce.
  if (m.TenantId != who.tenantID || !granteeKey || !std::ranges::equal(*granteeKey, agentPublic) ||
      m.Grantee.KeyId != who.agentID || m.Grantee.Kind != "principal" || m.Grantee.KeyVersion != 1) {
    return util::Fail(refuseClaim({"claim_material_invalid",
                                   "the covered material names another Tenant or another key for this Agent than the "
                                   "ones pinned here; nothing was sent",
                                   std::string(kTampered)}));
  }
  // A single locked value stops the whole hand-over; the count goes into the message so the human
  // knows how many need a new value.
  if (m.Locked != 0) {
    return util::Fail(refuseClaim(
        {"claim_locked_secrets",
         util::Sprintf("This account cannot be handed over yet: %d saved values are locked to a vault key that was "
                       "lost. Each needs a new value first.",
                       m.Locked),
         "a Claim cannot hand over what no key opens; older versions locked to a lost key (a recovery without the "
         "Backup Code) are left behind, so this is a Secret of the current key: tell your human"}));
  }
  return {};
}

// What every Grant and wrap of the hand-over is made with.
struct handoverKeys {
  // Both references point into the caller's agentIdentity, tk into its owner member, so this
  // struct must not outlive it or be kept across a change of owner. The two public keys are owned
  // copies.
  const agentIdentity& who;
  const ownerTenantKey& tk;
  util::Bytes agentPublic;
  util::Bytes signingPublic;
  // The attestation, seed wrap, write scope and key pin take this 32-bit form, while the wrap
  // bindings take tk.version unchanged.
  std::uint32_t version() const { return static_cast<std::uint32_t>(tk.version); }
};

// Makes the write Grant for one Target: an attestation issued with the Tenant key, the signing
// seed that came with it wrapped for signingPublic, and a sealed scope. Any failure returns before
// a partial Grant exists.
util::Result<api::PostClaimTicketCompleteJSONBodyGrant> writeGrant(const handoverKeys& k, const std::string& targetID) {
  // Drawn once and used twice: the id inside the attestation and the one in the request member
  // have to be the same.
  std::string grantID = newGrantID();
  e2ee::GrantAttestation g{k.who.tenantID, k.version(), k.tk.publicKey, grantID, k.who.agentID, 1, k.agentPublic,
                           targetID,       "",          "write",         0,       {}};
  auto issued = e2ee::IssueGrantAttestation(k.tk.privateKey, g);
  if (!issued) return util::Fail(issued.error());
  // The wrap takes the attestation as input along with the seed, so it has to follow the issuing
  // step.
  auto seedWrap = e2ee::WrapAgentSigningSeed(issued->seed, k.signingPublic, issued->attestation, k.who.tenantID,
                                             k.version());
  if (!seedWrap) return util::Fail(seedWrap.error());
  auto scope = e2ee::SealWriteScope(k.tk.privateKey, k.who.tenantID, k.version(), k.who.agentID, targetID, "");
  if (!scope) return util::Fail(scope.error());
  return api::PostClaimTicketCompleteJSONBodyGrant{issued->attestation, grantID, b64(*scope), b64(*seedWrap), targetID};
}

// One covered version's data key, opened under the Tenant key and wrapped again to this Agent.
util::Result<api::AddressedWrap> rewrap(const handoverKeys& k, const client::ClaimMaterialItem& item) {
  auto wrapped = util::Base64Decode(item.DekWrap);
  // The version is compared before any opening is tried: an item wrapped to Tenant key version 2
  // is refused when this Agent opened version 3.
  if (!wrapped || item.TenantKeyVersion != k.tk.version) {
    return util::Fail(refuseClaim(
        {"claim_material_invalid",
         util::Sprintf("a covered version of %s is wrapped to Tenant key version %d, not the %d this Agent opened; "
                       "nothing was sent",
                       item.SecretId, item.TenantKeyVersion, k.tk.version),
         std::string(kNeverRetry)}));
  }
  const std::string& tenant = k.who.tenantID;
  // This binding and the one below name the same Secret and version and differ in the recipient:
  // here the Tenant key at tk.version, there this Agent at key version 1.
  e2ee::DekWrapBinding from{tenant, item.SecretId, item.Version, std::string(e2ee::kRecipientTenantKey), tenant,
                            k.tk.version};
  auto dek = e2ee::Unwrap(k.tk.privateKey, from.Bytes(), *wrapped);
  if (!dek) {
    return util::Fail(refuseClaim(
        {"claim_material_invalid",
         util::Sprintf("the Tenant-key wrap of %s v%d does not open under this Agent's Tenant key; nothing was sent",
                       item.SecretId, item.Version),
         std::string(kTampered)}));
  }
  e2ee::DekWrapBinding to{tenant, item.SecretId, item.Version, std::string(e2ee::kRecipientPrincipal), k.who.agentID, 1};
  // The data key itself stays in this function; the request receives just the new wrap.
  auto blob = e2ee::Wrap(k.agentPublic, to.Bytes(), *dek);
  if (!blob) return util::Fail(blob.error());
  // The recipient and item named here repeat the binding above, so the two must be changed
  // together.
  return api::AddressedWrap{b64(*blob), k.who.agentID, 1, std::string(e2ee::kRecipientPrincipal), item.SecretId,
                            item.Version};
}

// The request's fixed members: the Tenant key for the human and the pin of this Agent's key.
util::Result<api::PostClaimTicketCompleteJSONRequestBody> startRequest(const handoverKeys& k,
                                                                      const client::ClaimHuman& human,
                                                                      std::span<const std::uint8_t> humanPublic,
                                                                      const tokenstore::ClaimState& claim) {
  e2ee::TenantKeyWrapBinding info{k.who.tenantID, k.tk.version, std::string(e2ee::kRecipientPrincipal), human.Id, 1};
  // What gets wrapped is the Tenant private key itself, so humanPublic must already have passed
  // checkHumanKey; buildClaimHandover keeps that order.
  auto ownerWrap = e2ee::Wrap(humanPublic, info.Bytes(), k.tk.privateKey);
  if (!ownerWrap) return util::Fail(ownerWrap.error());
  auto pin = e2ee::SealAgentKeyPin(k.tk.privateKey, k.who.tenantID, k.version(), k.who.agentID, k.agentPublic);
  if (!pin) return util::Fail(pin.error());
  api::PostClaimTicketCompleteJSONRequestBody body;
  body.TicketId = claim.TicketID;
  // The key text is sent back exactly as it was staged, not encoded again from the decoded bytes.
  body.HumanPublicKey = human.PublicKey;
  body.OwnerWrap = b64(*ownerWrap);
  body.AgentKeyPin = b64(*pin);
  body.ExpectedCredentialEpoch = human.ExpectedCredentialEpoch;
  // Both lists are created even when empty: the loop in buildClaimHandover appends through them
  // without a test, and an account with no Targets still sends the two members.
  body.Grants.emplace();
  body.Wraps.emplace();
  return body;
}

}  // namespace

// 20 random bytes are 160 bits, which base32 turns into 32 characters without a remainder, giving
// an id of 38 characters with the prefix.
std::string newGrantID() { return "grant_" + e2ee::idBase32(util::RandomBytes(20)); }

// Checks everything and assembles the complete request without sending or printing. who.owner must
// be set by the caller. Either the whole body is returned or an error; a failure at the last item
// discards all the Grants and wraps made before it.
util::Result<api::PostClaimTicketCompleteJSONRequestBody> buildClaimHandover(const agentIdentity& who,
                                                                             const client::ClaimHuman& human,
                                                                             const claimMaterialFetcher& fetch,
                                                                             const tokenstore::ClaimState& claim) {
  auto keys = decodeHuman(human);
  if (!keys) {
    return util::Fail(refuseClaim({"claim_binding_invalid",
                                   "the human's staged key material is not well-formed; nothing was wrapped",
                                   "brev claim revoke, then start again"}));
  }
  // Comes before the fetch, so a refused human key ends the run without the material being
  // requested.
  if (auto held = checkHumanKey(who, human, *keys, claim); !held) return util::Fail(held.error());
  auto material = fetch();
  if (!material) return util::Fail(material.error());
  // Derived from the Agent's own private key, so checkMaterial compares the service's statement
  // with a value the service did not supply.
  auto agentPublic = e2ee::PublicKeyFor(who.privateKey);
  if (!agentPublic) return util::Fail(agentPublic.error());
  if (auto held = checkMaterial(who, *agentPublic, *material); !held) return util::Fail(held.error());
  auto signingPublic = e2ee::SigningPublicKey(who.owner->privateKey);
  if (!signingPublic) return util::Fail(signingPublic.error());
  // Both public keys are moved in here and must be read through k from now on.
  handoverKeys k{who, *who.owner, std::move(*agentPublic), std::move(*signingPublic)};
  auto body = startRequest(k, human, keys->publicKey, claim);
  if (!body) return body;
  // Each Target gets one Grant, even with no items, and each item gets one wrap: two Targets with
  // 3 and 1 items give 2 Grants and 4 wraps.
  for (const client::ClaimMaterialTarget& target : material->Targets) {
    auto grant = writeGrant(k, target.Id);
    if (!grant) return util::Fail(grant.error());
    body->Grants->push_back(std::move(*grant));
    for (const client::ClaimMaterialItem& item : target.Items) {
      auto wrap = rewrap(k, item);
      if (!wrap) return util::Fail(wrap.error());
      body->Wraps->push_back(std::move(*wrap));
    }
  }
  return body;
}

int claimComplete(App& app, const output& out, client::Client& c, const tokenstore::Store& store,
                  util::Duration wait) {
  auto claim = store.LoadClaim();
  if (!claim) {
    // Having no claim is an expected state with its own advice; a claim that exists but cannot be
    // read is reported as the underlying error.
    if (claim.error().Is(tokenstore::ErrNoClaim)) {
      return out.diagnose("no_claim_state",
                          "no Claim ticket was minted from this config dir, so there is no claim secret to check your "
                          "human's key against",
                          "brev claim start");
    }
    return out.fail(claim.error());
  }
  // Loaded before polling, because statusFailed needs the Agent's id to find out whether ownership
  // was lost.
  auto who = agentIdentityFor(app, out);
  if (!who) return who.error();
  auto st = awaitHuman(app, out, c, store, *who, claim->TicketID, wait);
  if (!st) return st.error();
  if (int code = checkStagingMode(out, *st)) return code;
  // Held by this local until the function returns, so the re-read, the request and the removal of
  // the local state form one locked stretch.
  flowLock lock = lockFlow(out, store, "claim_busy", "this completion");
  if (!lock) return lock.error();
  if (int code = rereadClaim(out, store, claim->TicketID)) return code;
  return handOver(app, out, c, store, *who, *claim, *st->Human);
}

}  // namespace brev::cli
