// The service client of one command run. Every operation of the service's API passes through its Do: it
// sets the User-Agent and the bearer token, sends each attempt with its own time-out, repeats the requests
// that are safe to repeat, keeps the whole exchange inside a time budget, adopts successor tokens and
// reports a pending recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/http.h"
#include "api/recordsfwd.h"
#include "client/decode.h"
#include "client/recordsfwd.h"
#include "util/error.h"
#include "util/format.h"
#include "util/timeutil.h"

namespace brev::client {

struct Options {
  std::string BaseURL;          // the API base URL, kept unchanged
  util::SecretString Token;     // sent as bearer; empty sends no Authorization header
  std::int64_t Generation = 0;  // generation of Token; 0 means none
  bool SuppressRotation = false;  // ask the service not to rotate the token, and ignore any successor
  // Called after a successor token was adopted, outside any lock. Both tokens are secrets: the views are
  // valid for the call only, and nothing may keep them in a plain string.
  std::function<void(std::string_view oldToken, std::string_view newToken, std::int64_t generation)> OnSuccessor;
  bool Retry = false;  // allow retries at all
  // When present, used instead of a timer for the pause between attempts.
  std::function<void(util::Duration)> Sleep;
  // Receives each retry line, formatted and without a line break; absent drops the line.
  std::function<void(const std::string&)> Logf;
  util::Duration PerRequestTimeout{};  // time-out of one attempt; zero or less means 10 seconds
  // Called at most once with the pending-recovery notice.
  std::function<void(const std::string&)> OnPendingRecovery;

  // Seams of this build. Transport sends single attempts (default: libcurl, reading the environment
  // through Getenv, or the process environment when Getenv is absent). Now is the monotonic clock of the
  // deadline (default: steady_clock). Wall is the clock against which HTTP dates are read (default: the
  // system clock).
  std::shared_ptr<api::HttpRequestDoer> Transport;
  std::function<std::string(std::string_view)> Getenv;
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<util::Time()> Wall;
};

inline constexpr util::Duration kDefaultPerRequestTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kMinBudget = std::chrono::seconds(20);

struct Client final : api::HttpRequestDoer {
  // Makes a client; the base URL's trailing "/" characters are removed before it is parsed. A base URL
  // that is not an absolute http(s) URL, or that carries user information, is refused (the message shows
  // it without the user information).
  static util::Result<std::unique_ptr<Client>> New(Options opts);

  // Runs the exchange with the budget max(20 s, 2 × (per-request time-out + server hold)). An error
  // means no usable answer; any answer that came is returned whole.
  util::Result<api::Response> Do(api::Request& req) override;

  // Lets the service delay its answer by d (added to every later attempt's time-out and to the budget);
  // zero or less changes nothing.
  void AllowServerHold(util::Duration d);

  // The current token.
  util::SecretString Token() const;

  // The per-attempt steps: set or clear the bearer header; read a successor token and the
  // pending-recovery notice from an answer.
  void authorize(api::Request& req) const;
  void observe(const api::Response& resp);

  // Whether the transport may repeat this request.
  bool retried(const api::Request& req) const;

  // scheme://host[:port] of the base URL: where every request of this client goes.
  const std::string& origin() const { return origin_; }
  const std::string& basePath() const { return basePath_; }
  const Options& options() const { return opts_; }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Enrolment, reads, Asks and grouping ----
  // Every operation takes the caller's context first (its cancellation and deadline govern the call) and
  // fails with one of the four error kinds of client/errors.h.

  util::Result<DeviceFlowStart> StartConnectFlow(const api::Context& ctx, const api::Fingerprint& fingerprint,
                                                 const std::string& suggestedName, const std::string& publicKey,
                                                 const std::optional<std::vector<std::uint8_t>>& agentKeyProof);
  util::Result<api::EnrollmentSuccess> PollDeviceFlow(const api::Context& ctx, std::string_view deviceCode,
                                                      const std::string& publicKey);
  util::Result<Retrieved> RetrieveWith(const api::Context& ctx, const RetrieveOptions& o);
  util::Result<TotpCodeAnswer> TotpCodeWith(const api::Context& ctx, const RetrieveOptions& o);
  util::Result<api::RetrievalApproval> RetrievalApproval(const api::Context& ctx, const std::string& approvalID);
  util::Result<client::AgentSelf> AgentSelf(const api::Context& ctx);
  util::Result<std::vector<api::TenantSigningKey>> SigningKeys(const api::Context& ctx);
  // SigningKeys bound to this client, for the walk of signing links.
  std::function<util::Result<std::vector<api::TenantSigningKey>>(const api::Context&)> SigningKeysFunc();
  util::Result<api::AgentGrantPage> AgentGrants(const api::Context& ctx, const std::string& cursor);
  util::Result<client::Discovery> Discover(const api::Context& ctx, const std::string& host);
  util::Result<client::Discovery> DiscoverGroup(const api::Context& ctx, const std::string& group);
  util::Result<FiledGrantRequest> FileGrantRequestWith(const api::Context& ctx, const std::string& target,
                                                       const std::string& identity, const std::string& note,
                                                       const std::string& access, std::int64_t wait,
                                                       bool askIfMissing);
  util::Result<api::GrantRequest> GrantRequest(const api::Context& ctx, const std::string& grantRequestID);
  util::Result<client::Organizing> Organizing(const api::Context& ctx);
  util::Result<api::CredentialGroup> CreateGroup(const api::Context& ctx, const std::string& name);
  util::Result<api::CredentialGroup> RenameGroup(const api::Context& ctx, const std::string& groupID,
                                                 const std::string& name);
  util::Status DeleteGroup(const api::Context& ctx, const std::string& groupID);
  // Without a group id the Credential leaves its group.
  util::Result<api::OrganizingCredential> MoveToGroup(const api::Context& ctx, const std::string& targetID,
                                                      const std::optional<std::string>& groupID);

  // ---- Account flows: claim tickets, recovery, registration, owner reads and writes ----

  util::Result<ClaimMinted> MintClaimTicket(const api::Context& ctx);
  util::Result<client::ClaimStatus> ClaimTicketStatus(const api::Context& ctx);
  util::Status RevokeClaimTicket(const api::Context& ctx);
  util::Result<client::ClaimMaterial> ClaimTicketMaterial(const api::Context& ctx);
  util::Result<ClaimDone> CompleteClaim(const api::Context& ctx, const api::PostClaimTicketCompleteJSONRequestBody& body);

  util::Result<RecoveryCodeSent> RequestRecoveryCode(const api::Context& ctx, const std::string& tenantID,
                                                     const std::string& language);
  util::Result<RecoveryVerified> VerifyRecovery(const api::Context& ctx, const std::string& tenantID,
                                                std::string_view code);
  util::Result<RecoveryFiled> FileRecovery(const api::Context& ctx, const api::PostRecoveriesRequestJSONRequestBody& body);
  // The recovery token travels in the body, never in the URL.
  util::Result<client::RecoveryStatus> RecoveryStatus(const api::Context& ctx, std::string_view recoveryToken);
  util::Result<RecoveryCompleted> CompleteRecovery(const api::Context& ctx, std::string_view recoveryToken,
                                                   const std::string& publicKey);
  util::Result<client::RecoveryPending> PendingRecovery(const api::Context& ctx);
  util::Status CancelRecovery(const api::Context& ctx);

  // A non-empty language is sent as the whole Accept-Language header.
  util::Result<api::PendingRegistration> RedeemRegistration(const api::Context& ctx, std::string_view inviteToken,
                                                            const std::string& mailbox, const std::string& language);
  util::Result<RegistrationVerified> VerifyRegistration(const api::Context& ctx, const std::string& pendingID,
                                                        std::string_view code);
  util::Result<RegistrationCode> ResendRegistration(const api::Context& ctx, const std::string& pendingID);
  util::Result<RegistrationSuccess> Register(const api::Context& ctx, const api::PostRegistrationsJSONRequestBody& body);
  util::Result<SponsoredMint> MintSponsoredRegistration(const api::Context& ctx,
                                                        const api::PostRegistrationsSponsoredJSONRequestBody& body);
  util::Result<SponsoredCollected> CollectSponsoredRegistration(const api::Context& ctx, std::string_view pickupToken);
  util::Result<client::VaultKeys> VaultKeys(const api::Context& ctx);

  // The first Credential of that name, or none.
  util::Result<std::optional<api::Target>> OwnerTargetByName(const api::Context& ctx, const std::string& name);
  // Version 0 reveals the current version.
  util::Result<RevealedSecret> RevealSecret(const api::Context& ctx, const std::string& secretID, std::int64_t version);
  util::Result<api::OwnerTotpCode> OwnerTotpCode(const api::Context& ctx, const std::string& secretID,
                                                 std::int64_t version, std::int64_t minValidity);
  util::Result<api::Target> CreateOwnerTarget(const api::Context& ctx, const std::string& name,
                                              const std::vector<std::string>& patterns);
  util::Result<api::Identity> OwnerRenameIdentity(const api::Context& ctx, const std::string& identityID,
                                                  const std::string& name);
  // envName is a raw JSON value: a JSON string, or null (or nothing) to clear the name.
  util::Result<api::AuthMethod> OwnerUpdateMethod(const api::Context& ctx, const std::string& authMethodID,
                                                  const std::string& envName);

  // The API operations, sent through this client.
  const api::Client& ops() const { return gen_; }

  // Writes nothing itself: sends body (already JSON) through the WithBody operation that send names, as
  // "application/json", and decodes the answer. A body that could not be written is returned as it is and
  // nothing is sent.
  template <class T, class Send>
  util::Result<T> graphJSON(util::Result<util::SecretString> body, Send&& send) {
    if (!body) return util::Fail(body.error());
    return decodeAs<T>(send(std::string_view("application/json"), std::move(*body)), origin_);
  }

 private:
  Client() = default;
  util::Result<api::Response> send(api::Request& req, int retries, util::Duration perAttempt,
                                   std::chrono::steady_clock::time_point deadline);
  void captureSuccessor(const api::Response& resp);
  void reportPendingRecovery(const api::Response& resp);
  std::chrono::steady_clock::time_point now() const;
  util::Status pause(util::Duration wait, const api::Context& ctx);

  mutable std::mutex mu_;  // guards opts_.Token and generation_
  Options opts_;
  std::int64_t generation_ = 0;
  util::Duration serverHold_{};
  std::once_flag pendingOnce_;
  std::string basePath_;
  std::string origin_;
  std::string trimmedBase_;
  api::Client gen_;  // the API operations, with this client as their sender
};

// The wait before retry n (counted from 0): 500 ms × 2^n, half of it fixed and half random.
util::Duration backoff(int n);

// The answer's Retry-After as a wait from `now`: seconds, or an HTTP date; 0 when absent, unreadable,
// negative or past.
util::Duration retryAfter(const api::Response& resp, const util::Time& now);
util::Duration retryAfter(const api::Response& resp);

// An HTTP date in any of the three forms HTTP allows (IMF fixdate, RFC 850, asctime).
std::optional<util::Time> ParseHTTPDate(std::string_view s);

}  // namespace brev::client
