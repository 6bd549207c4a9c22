// Claim tickets, recovery, registration and the owner's own reads and writes of the vault.
#include <nlohmann/json.hpp>

#include "api/accountrecords.h"
#include "api/retrievalrecords.h"
#include "api/vaultrecords.h"
#include "client/client.h"
#include "client/records.h"
#include "util/json.h"
#include "util/jsonread.h"

namespace brev::client {

// Turns claim, recovery, registration and owner operations into calls on gen_, and hands each
// answer with origin_ to a decoder that gives the typed record, a plain status or the error. Short
// request bodies are filled in here; longer ones arrive ready from the caller. The steps of a flow
// are joined only by values the caller carries, such as the recovery token or the pending id,
// because nothing is stored in the client between calls. The owner's creates and updates near the
// end differ: they write their JSON text themselves and send it through graphJSON.
util::Result<ClaimMinted> Client::MintClaimTicket(const api::Context& ctx) {
  return decodeAs<ClaimMinted>(gen_.PostClaimTicket(ctx), origin_);
}

util::Result<client::ClaimStatus> Client::ClaimTicketStatus(const api::Context& ctx) {
  return decodeAs<client::ClaimStatus>(gen_.GetClaimTicket(ctx), origin_);
}

util::Status Client::RevokeClaimTicket(const api::Context& ctx) {
  // The answer has no record to return, so decodeEmpty reduces it to success or an error.
  return decodeEmpty(gen_.DeleteClaimTicket(ctx), origin_);
}

util::Result<client::ClaimMaterial> Client::ClaimTicketMaterial(const api::Context& ctx) {
  return decodeAs<client::ClaimMaterial>(gen_.GetClaimTicketMaterial(ctx), origin_);
}

util::Result<ClaimDone> Client::CompleteClaim(const api::Context& ctx,
                                              const api::PostClaimTicketCompleteJSONRequestBody& body) {
  return decodeAs<ClaimDone>(gen_.PostClaimTicketComplete(ctx, body), origin_);
}

// The language travels in the body and is assigned even when it is empty, unlike in
// RedeemRegistration, which uses a header and leaves it out.
util::Result<RecoveryCodeSent> Client::RequestRecoveryCode(const api::Context& ctx, const std::string& tenantID,
                                                           const std::string& language) {
  api::PostRecoveriesJSONRequestBody body;
  body.TenantId = tenantID;
  body.Language = language;
  return decodeAs<RecoveryCodeSent>(gen_.PostRecoveries(ctx, body), origin_);
}

// The tenant id has to be given again beside the code, since nothing is kept from
// RequestRecoveryCode.
util::Result<RecoveryVerified> Client::VerifyRecovery(const api::Context& ctx, const std::string& tenantID,
                                                      std::string_view code) {
  api::PostRecoveriesVerifyJSONRequestBody body;
  body.TenantId = tenantID;
  body.Code = code;
  return decodeAs<RecoveryVerified>(gen_.PostRecoveriesVerify(ctx, body), origin_);
}

util::Result<RecoveryFiled> Client::FileRecovery(const api::Context& ctx,
                                                 const api::PostRecoveriesRequestJSONRequestBody& body) {
  return decodeAs<RecoveryFiled>(gen_.PostRecoveriesRequest(ctx, body), origin_);
}

util::Result<client::RecoveryStatus> Client::RecoveryStatus(const api::Context& ctx, std::string_view recoveryToken) {
  api::PostRecoveriesStatusJSONRequestBody body;
  body.RecoveryToken = recoveryToken;
  // The record type needs its namespace: inside this member function the bare name RecoveryStatus
  // finds the method, not the type.
  return decodeAs<client::RecoveryStatus>(gen_.PostRecoveriesStatus(ctx, body), origin_);
}

// Takes the same kind of token as RecoveryStatus and adds the public key. Only that public half
// passes through here, so the caller has to hold on to the private key that belongs to it.
util::Result<RecoveryCompleted> Client::CompleteRecovery(const api::Context& ctx, std::string_view recoveryToken,
                                                         const std::string& publicKey) {
  api::PostRecoveriesCompleteJSONRequestBody body;
  body.RecoveryToken = recoveryToken;
  body.PublicKey = publicKey;
  return decodeAs<RecoveryCompleted>(gen_.PostRecoveriesComplete(ctx, body), origin_);
}

util::Result<client::RecoveryPending> Client::PendingRecovery(const api::Context& ctx) {
  return decodeAs<client::RecoveryPending>(gen_.GetRecovery(ctx), origin_);
}

util::Status Client::CancelRecovery(const api::Context& ctx) { return decodeEmpty(gen_.DeleteRecovery(ctx), origin_); }

util::Result<api::PendingRegistration> Client::RedeemRegistration(const api::Context& ctx,
                                                                  std::string_view inviteToken,
                                                                  const std::string& mailbox,
                                                                  const std::string& language) {
  api::PostRegistrationsRedeemJSONRequestBody body;
  body.InviteToken = inviteToken;
  body.Mailbox = mailbox;
  // With an empty language this list stays empty and the request goes out without an
  // Accept-Language header set here.
  api::Editors editors;
  if (!language.empty()) {
    // The language is captured by value, so the editor owns its copy and does not depend on how
    // long the caller's string lives. The empty status it returns means success; an editor reports
    // a failure through the same return value.
    editors.push_back([language](const api::Context&, api::Request& req) -> util::Status {
      req.header.Set("Accept-Language", language);
      return {};
    });
  }
  return decodeAs<api::PendingRegistration>(gen_.PostRegistrationsRedeem(ctx, body, editors), origin_);
}

util::Result<RegistrationVerified> Client::VerifyRegistration(const api::Context& ctx, const std::string& pendingID,
                                                              std::string_view code) {
  api::PostRegistrationsVerifyJSONRequestBody body;
  body.PendingId = pendingID;
  body.Code = code;
  return decodeAs<RegistrationVerified>(gen_.PostRegistrationsVerify(ctx, body), origin_);
}

util::Result<RegistrationCode> Client::ResendRegistration(const api::Context& ctx, const std::string& pendingID) {
  api::PostRegistrationsResendJSONRequestBody body;
  body.PendingId = pendingID;
  return decodeAs<RegistrationCode>(gen_.PostRegistrationsResend(ctx, body), origin_);
}

util::Result<RegistrationSuccess> Client::Register(const api::Context& ctx,
                                                   const api::PostRegistrationsJSONRequestBody& body) {
  return decodeAs<RegistrationSuccess>(gen_.PostRegistrations(ctx, body), origin_);
}

util::Result<SponsoredMint> Client::MintSponsoredRegistration(const api::Context& ctx,
                                                              const api::PostRegistrationsSponsoredJSONRequestBody& body) {
  return decodeAs<SponsoredMint>(gen_.PostRegistrationsSponsored(ctx, body), origin_);
}

// One call has two good outcomes, told apart by the HTTP status: 202 fills Waiting, and another
// answer that decodes as a RegistrationSuccess fills Success. Just one of the two is set on
// return, so a caller tests which it got and asks again later while it is Waiting.
util::Result<SponsoredCollected> Client::CollectSponsoredRegistration(const api::Context& ctx,
                                                                      std::string_view pickupToken) {
  api::PostRegistrationsSponsoredCollectJSONRequestBody body;
  body.PickupToken = pickupToken;
  auto out = gen_.PostRegistrationsSponsoredCollect(ctx, body);
  SponsoredCollected got;
  // The test of out comes first because a failed call has no status to read.
  if (out && out->status == 202) {
    auto waiting = decodeAs<SponsoredWaiting>(out, origin_);
    if (!waiting) return util::Fail(waiting.error());
    got.Waiting = std::move(*waiting);
    return got;
  }
  // A call that failed also lands here, having skipped the 202 branch, and this decode is what
  // reports it.
  auto success = decodeAs<RegistrationSuccess>(out, origin_);
  if (!success) return util::Fail(success.error());
  got.Success = std::move(*success);
  return got;
}

util::Result<client::VaultKeys> Client::VaultKeys(const api::Context& ctx) {
  return decodeAs<client::VaultKeys>(gen_.GetVaultKeys(ctx), origin_);
}

// There are three outcomes to tell apart: an error when the lookup fails, an empty optional when
// no Target is listed under the name, and otherwise the first Target of the page. Not finding one
// is therefore not an error.
util::Result<std::optional<api::Target>> Client::OwnerTargetByName(const api::Context& ctx, const std::string& name) {
  api::GetTargetsParams params;
  params.Name = name;
  auto page = decodeAs<api::TargetPage>(gen_.GetTargets(ctx, &params), origin_);
  if (!page) return util::Fail(page.error());
  // Items may be missing altogether or be an empty list; both count as not found, and front()
  // below needs at least one item.
  if (!page->Items || page->Items->empty()) return std::optional<api::Target>();
  return std::optional<api::Target>(std::move(page->Items->front()));
}

util::Result<RevealedSecret> Client::RevealSecret(const api::Context& ctx, const std::string& secretID,
                                                  std::int64_t version) {
  // Version 0 stands for no particular version and uses the call that has none in its path.
  // Version 3, for example, goes to the second call with 3 as an argument.
  if (version == 0) return decodeAs<RevealedSecret>(gen_.PostSecretsSecReveal(ctx, secretID), origin_);
  return decodeAs<RevealedSecret>(gen_.PostSecretsSecVersionsVersionReveal(ctx, secretID, version), origin_);
}

util::Result<api::OwnerTotpCode> Client::OwnerTotpCode(const api::Context& ctx, const std::string& secretID,
                                                       std::int64_t version, std::int64_t minValidity) {
  api::PostSecretsSecTotpCodeJSONRequestBody body;
  // Zero or less leaves the field unset. With version 0 and minValidity 20, the body carries only
  // MinValidity 20.
  if (version > 0) body.Version = version;
  if (minValidity > 0) body.MinValidity = minValidity;
  return decodeAs<api::OwnerTotpCode>(gen_.PostSecretsSecTotpCode(ctx, secretID, body), origin_);
}

util::Result<api::Target> Client::CreateOwnerTarget(const api::Context& ctx, const std::string& name,
                                                    const std::vector<std::string>& patterns) {
  // Starting from array() matters when there are no patterns: a default json value would be
  // written as null, while this gives an empty list.
  nlohmann::json matchers = nlohmann::json::array();
  // The inner braces are one key and value and the outer ones the object around them, so patterns
  // "x" and "y" become [{"pattern":"x"},{"pattern":"y"}].
  for (const auto& p : patterns) matchers.push_back({{"pattern", p}});
  nlohmann::json body = {{"matchers", matchers}, {"name", name}};
  // The lambda holds ctx by reference, so graphJSON has to run it before this method returns. The
  // body is moved on, which means it can be sent only once.
  return graphJSON<api::Target>(util::SecretString(util::JSONCompact(body)), [&](std::string_view ct, util::SecretString b) {
    return gen_.PostTargetsWithBody(ctx, ct, std::move(b));
  });
}

// Sends the new name alone. UpdateGraphIdentity also sends the name it expects to replace; this
// owner's rename has no such condition.
util::Result<api::Identity> Client::OwnerRenameIdentity(const api::Context& ctx, const std::string& identityID,
                                                        const std::string& name) {
  nlohmann::json body = {{"name", name}};
  return graphJSON<api::Identity>(util::SecretString(util::JSONCompact(body)), [&](std::string_view ct, util::SecretString b) {
    return gen_.PatchIdentitiesIdnWithBody(ctx, identityID, ct, std::move(b));
  });
}

// envName is JSON text and not a bare name: "TOKEN" must come with its quotes, and TOKEN without
// them fails the check. Empty text is the way to ask for null.
util::Result<api::AuthMethod> Client::OwnerUpdateMethod(const api::Context& ctx, const std::string& authMethodID,
                                                        const std::string& envName) {
  // The raw value is checked and written compactly with the usual escaping; nothing is a null.
  util::Result<util::SecretString> body = [&]() -> util::Result<util::SecretString> {
    if (envName.empty()) return util::SecretString(R"({"env_name":null})");
    // Checked before parsing because this gives an error that says what is wrong, while the parse
    // below, with exceptions off, yields only a discarded value.
    if (auto st = util::ValidJSON(envName); !st) return util::Fail(util::Errorf("writing env_name: %w", st.error()));
    // ordered_json keeps the keys of an object in the order given; the plain json type would sort
    // them.
    auto v = nlohmann::ordered_json::parse(envName, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return util::Fail(std::string("writing env_name: not valid UTF-8"));
    return util::SecretString(R"({"env_name":)" + util::JSONCompact(v) + "}");
  }();
  // The body may hold an error instead of text at this point. It is passed on as a Result, so both
  // cases go through graphJSON and no early return is needed.
  return graphJSON<api::AuthMethod>(std::move(body), [&](std::string_view ct, util::SecretString b) {
    return gen_.PatchAuthMethodsAmWithBody(ctx, authMethodID, ct, std::move(b));
  });
}

}  // namespace brev::client
