// The client of the service's HTTP API, written by hand: one method per operation, each building its request
// (method, path with its parameters, query, body), letting the request editors change it, and handing it
// to the sender. Nothing here authenticates, retries or reads answers: the service client is the sender
// and reads what comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/recordsfwd.h"
#include "util/error.h"

namespace brev::api {

// ---- Query parameter records: members in the order they are written into the query ----

struct GetAgentCredentialParams {
  // A plain string, not an optional, so the record has no way to say "no name": a default-built
  // record holds an empty Name, and that is a value like any other. Set it before the call. It
  // stands first because declaration order is also the order of the query.
  std::string Name;
  // Unset and empty are different states here: std::nullopt means no login was given, while an
  // engaged "" is a login of zero length. Leave the member alone when there is none, rather than
  // assigning an empty string to it.
  std::optional<std::string> Login;
};

// Both members are optional, so a default-built record carries no values at all, unlike
// GetAgentCredentialParams, whose Name is always present. With Limit = 50 and Cursor = "abc" the
// limit is written before the cursor; swapping the two declarations would swap them in the query
// as well.
struct GetAgentGrantsParams {
  // Signed and 64 bits wide, with no range imposed by the record: 0 and negative numbers can be
  // stored and are distinct from unset. A caller that wants no limit should leave it empty, not
  // store 0.
  std::optional<std::int64_t> Limit;
  // Held as an opaque string: nothing in this interface parses it or ties it to the Limit it is
  // sent with.
  std::optional<std::string> Cursor;
};

// Host and Group are independent, so the type allows four combinations: neither, either one alone,
// or both. No rule here makes one require or exclude the other; code that depends on such a rule
// has to check it before the call.
struct GetDiscoveryParams {
  // Written ahead of Group when both are set. Like the other optional strings, an engaged empty
  // value is not the same as an unset one.
  std::optional<std::string> Host;
  // Has the same type as Host, so a positional initializer with the two swapped still compiles:
  // {"a", "b"} means Host "a" and Group "b".
  std::optional<std::string> Group;
};

// Declaration order matters twice: it fixes the query order, and it gives meaning to positional
// initializers. GetTargetsParams{50, std::nullopt, true} sets Limit to 50, leaves Cursor unset,
// sets Deleted to true and leaves Name and Group unset. Moving a member therefore changes requests
// and can silently change the meaning of such initializers; a new member is least disruptive at
// the end.
struct GetTargetsParams {
  // Same type and place as in GetAgentGrantsParams, but the two records are unrelated types, so a
  // helper that fills the limit and cursor for one does not accept the other without being a
  // template.
  std::optional<std::int64_t> Limit;
  // Second in the query, after Limit. It can be set without a Limit, since the members do not
  // depend on each other.
  std::optional<std::string> Cursor;
  // Three states, not two: unset, false and true. Testing the optional itself, as in if
  // (p.Deleted), asks whether a value was given and is true even for an engaged false; read the
  // flag with *p.Deleted after that test. Collapsing this to a plain bool would lose the
  // difference between "not asked" and "asked for false".
  std::optional<bool> Deleted;
  // Optional here, whereas the Name of GetAgentCredentialParams is mandatory, so code shared
  // between the two has to handle the unset case for this one.
  std::optional<std::string> Name;
  // Last in the declaration, hence last in the query. Name and Group share a type and sit side by
  // side, so take care with their order in positional initializers.
  std::optional<std::string> Group;
};

// `approval_id` of the deletes and of the coverage read.
struct ApprovalIdParams {
  // The five aliases below all name this one type: four deletes (auth method, identity, secret,
  // target) and the coverage read. A member added here appears in the parameters of all five
  // operations, and the compiler accepts a record made for one of them in a call to another. If
  // one operation ever needs a parameter of its own, replace its alias with a separate struct
  // instead of extending this one.
  std::optional<std::string> ApprovalId;
};
using DeleteAuthMethodsAmParams = ApprovalIdParams;
using GetAuthMethodsAmCoverageParams = ApprovalIdParams;
using DeleteIdentitiesIdnParams = ApprovalIdParams;
using DeleteSecretsSecParams = ApprovalIdParams;
using DeleteTargetsTgtParams = ApprovalIdParams;

// `staged_version` of the promotion and the discard of a staged version; always written.
struct StagedVersionParams {
  // Not optional, so there is no "leave it out" state: a default-built record sends version 0.
  // Callers have to fill in the version they mean. Because the discard and the promotion share
  // this type, the compiler cannot tell their records apart; only the method called decides
  // whether the version is dropped or promoted.
  std::int64_t StagedVersion = 0;
};
using DeleteSecretsSecStagedVersionParams = StagedVersionParams;
using PostSecretsSecStagedVersionPromoteParams = StagedVersionParams;

// ---- The client ----

using Editors = std::vector<RequestEditorFn>;

// A path parameter that cannot name what it should: empty, "." or ".." (which would reach another
// endpoint once the path is resolved), or an id of a named kind that is not in its canonical form.
extern const util::Sentinel ErrInvalidPathParameter;

// Declared ahead of its definition because ClientOption names Client& in its signature, and a
// reference to an incomplete type is enough for that. An option gets the client by mutable
// reference and can refuse by returning an error. Since NewClient adds the trailing slash after
// the options have run, an option may replace Server with a URL that lacks one.
struct Client;
using ClientOption = std::function<util::Status(Client&)>;

// Holds the configuration shared by all operations: the base URL, the sender and the standing
// editors. An operation builds a request, passes the result to send, and leaves the fields as they
// are, being const. The fields are public, so a Client can also be filled in by hand, but then the
// steps of NewClient do not happen. Copies share the same sender, since only the pointer is
// copied. Changing a field while another thread is inside an operation is a data race; finish the
// setup first.
struct Client {
  // The slash is established by NewClient, so code that assigns this field afterwards must keep
  // it. It matters wherever a relative path is resolved against the base: by the usual URL rules
  // everything after the last slash is replaced, so "targets" against a base path of "/v1" gives
  // "/targets", while against "/v1/" it gives "/v1/targets".
  std::string Server;  // the API base URL, ending in "/"
  // The sender of every request: not owned, it must outlive the client; without one every call fails.
  HttpRequestDoer* Doer = nullptr;
  // Position in the vector is the order of running. Going before the per-call editors means a
  // per-call editor sees what these have set and can override it for one request; reversing the
  // order would let the client-wide settings win. If one of these fails, the later ones and all
  // the per-call editors are skipped. An empty vector is fine. An editor must not add to or remove
  // from this vector while it runs, as that can invalidate the iteration over it.
  std::vector<RequestEditorFn> RequestEditors;  // applied to every request before the per-call ones

  // Runs RequestEditors, then the per-call editors, in order; the first error ends the run.
  util::Status applyEditors(const Context& ctx, Request& req, const Editors& editors) const;

  // The operations. Each builds its request, attaches ctx, applies the editors and returns the sender's
  // answer unchanged (any status); a build or editor error is returned and nothing is sent.

  // GET /agent/credential
  util::Result<Response> GetAgentCredential(const Context& ctx, const GetAgentCredentialParams* params,
                                            const Editors& editors = {}) const;
  // POST /agent/enrollment/device
  util::Result<Response> PostAgentEnrollmentDevice(const Context& ctx,
                                                   const PostAgentEnrollmentDeviceJSONRequestBody& body,
                                                   const Editors& editors = {}) const;
  // POST /agent/enrollment/device/poll
  util::Result<Response> PostAgentEnrollmentDevicePoll(const Context& ctx,
                                                       const PostAgentEnrollmentDevicePollJSONRequestBody& body,
                                                       const Editors& editors = {}) const;
  // GET /agent/grants
  util::Result<Response> GetAgentGrants(const Context& ctx, const GetAgentGrantsParams* params,
                                        const Editors& editors = {}) const;
  // GET /agent/organizing
  util::Result<Response> GetAgentOrganizing(const Context& ctx, const Editors& editors = {}) const;
  // POST /agent/organizing/groups
  util::Result<Response> PostAgentOrganizingGroups(const Context& ctx,
                                                   const PostAgentOrganizingGroupsJSONRequestBody& body,
                                                   const Editors& editors = {}) const;
  // DELETE /agent/organizing/groups/{grp}
  util::Result<Response> DeleteAgentOrganizingGroupsGrp(const Context& ctx, std::string_view grp,
                                                        const Editors& editors = {}) const;
  // PATCH /agent/organizing/groups/{grp}
  util::Result<Response> PatchAgentOrganizingGroupsGrp(const Context& ctx, std::string_view grp,
                                                       const PatchAgentOrganizingGroupsGrpJSONRequestBody& body,
                                                       const Editors& editors = {}) const;
  // PUT /agent/organizing/targets/{tgt}/group
  util::Result<Response> PutAgentOrganizingTargetsTgtGroup(const Context& ctx, std::string_view tgt,
                                                           const PutAgentOrganizingTargetsTgtGroupJSONRequestBody& body,
                                                           const Editors& editors = {}) const;
  // GET /agent/self
  util::Result<Response> GetAgentSelf(const Context& ctx, const Editors& editors = {}) const;
  // DELETE /auth-methods/{am}
  util::Result<Response> DeleteAuthMethodsAm(const Context& ctx, std::string_view am,
                                             const DeleteAuthMethodsAmParams* params,
                                             const Editors& editors = {}) const;
  // PATCH /auth-methods/{am}
  util::Result<Response> PatchAuthMethodsAmWithBody(const Context& ctx, std::string_view am,
                                                    std::string_view contentType, util::SecretString body,
                                                    const Editors& editors = {}) const;
  // GET /auth-methods/{am}/coverage
  util::Result<Response> GetAuthMethodsAmCoverage(const Context& ctx, std::string_view am,
                                                  const GetAuthMethodsAmCoverageParams* params,
                                                  const Editors& editors = {}) const;
  // POST /auth-methods/{am}/key-pair
  util::Result<Response> PostAuthMethodsAmKeyPairWithBody(const Context& ctx, std::string_view am,
                                                          std::string_view contentType, util::SecretString body,
                                                          const Editors& editors = {}) const;
  // POST /auth-methods/{am}/key-pair/staged-version
  util::Result<Response> PostAuthMethodsAmKeyPairStagedVersionWithBody(const Context& ctx, std::string_view am,
                                                                       std::string_view contentType, util::SecretString body,
                                                                       const Editors& editors = {}) const;
  // POST /auth-methods/{am}/secrets
  util::Result<Response> PostAuthMethodsAmSecrets(const Context& ctx, std::string_view am,
                                                  const PostAuthMethodsAmSecretsJSONRequestBody& body,
                                                  const Editors& editors = {}) const;
  // DELETE /claim-ticket
  util::Result<Response> DeleteClaimTicket(const Context& ctx, const Editors& editors = {}) const;
  // GET /claim-ticket
  util::Result<Response> GetClaimTicket(const Context& ctx, const Editors& editors = {}) const;
  // POST /claim-ticket
  util::Result<Response> PostClaimTicket(const Context& ctx, const Editors& editors = {}) const;
  // POST /claim-ticket/complete
  util::Result<Response> PostClaimTicketComplete(const Context& ctx, const PostClaimTicketCompleteJSONRequestBody& body,
                                                 const Editors& editors = {}) const;
  // GET /claim-ticket/material
  util::Result<Response> GetClaimTicketMaterial(const Context& ctx, const Editors& editors = {}) const;
  // GET /discovery
  util::Result<Response> GetDiscovery(const Context& ctx, const GetDiscoveryParams* params,
                                      const Editors& editors = {}) const;
  // POST /grant-requests
  util::Result<Response> PostGrantRequests(const Context& ctx, const PostGrantRequestsJSONRequestBody& body,
                                           const Editors& editors = {}) const;
  // GET /grant-requests/{greq}
  util::Result<Response> GetGrantRequestsGreq(const Context& ctx, std::string_view greq,
                                              const Editors& editors = {}) const;
  // DELETE /identities/{idn}
  util::Result<Response> DeleteIdentitiesIdn(const Context& ctx, std::string_view idn,
                                             const DeleteIdentitiesIdnParams* params,
                                             const Editors& editors = {}) const;
  // PATCH /identities/{idn}
  util::Result<Response> PatchIdentitiesIdnWithBody(const Context& ctx, std::string_view idn,
                                                    std::string_view contentType, util::SecretString body,
                                                    const Editors& editors = {}) const;
  // POST /identities/{idn}/auth-methods
  util::Result<Response> PostIdentitiesIdnAuthMethodsWithBody(const Context& ctx, std::string_view idn,
                                                              std::string_view contentType, util::SecretString body,
                                                              const Editors& editors = {}) const;
  // POST /recoveries
  util::Result<Response> PostRecoveries(const Context& ctx, const PostRecoveriesJSONRequestBody& body,
                                        const Editors& editors = {}) const;
  // POST /recoveries/complete
  util::Result<Response> PostRecoveriesComplete(const Context& ctx, const PostRecoveriesCompleteJSONRequestBody& body,
                                                const Editors& editors = {}) const;
  // POST /recoveries/request
  util::Result<Response> PostRecoveriesRequest(const Context& ctx, const PostRecoveriesRequestJSONRequestBody& body,
                                               const Editors& editors = {}) const;
  // POST /recoveries/status
  util::Result<Response> PostRecoveriesStatus(const Context& ctx, const PostRecoveriesStatusJSONRequestBody& body,
                                              const Editors& editors = {}) const;
  // POST /recoveries/verify
  util::Result<Response> PostRecoveriesVerify(const Context& ctx, const PostRecoveriesVerifyJSONRequestBody& body,
                                              const Editors& editors = {}) const;
  // DELETE /recovery
  util::Result<Response> DeleteRecovery(const Context& ctx, const Editors& editors = {}) const;
  // GET /recovery
  util::Result<Response> GetRecovery(const Context& ctx, const Editors& editors = {}) const;
  // POST /registrations
  util::Result<Response> PostRegistrations(const Context& ctx, const PostRegistrationsJSONRequestBody& body,
                                           const Editors& editors = {}) const;
  // POST /registrations/redeem
  util::Result<Response> PostRegistrationsRedeem(const Context& ctx, const PostRegistrationsRedeemJSONRequestBody& body,
                                                 const Editors& editors = {}) const;
  // POST /registrations/resend
  util::Result<Response> PostRegistrationsResend(const Context& ctx, const PostRegistrationsResendJSONRequestBody& body,
                                                 const Editors& editors = {}) const;
  // POST /registrations/sponsored
  util::Result<Response> PostRegistrationsSponsored(const Context& ctx,
                                                    const PostRegistrationsSponsoredJSONRequestBody& body,
                                                    const Editors& editors = {}) const;
  // POST /registrations/sponsored/collect
  util::Result<Response> PostRegistrationsSponsoredCollect(const Context& ctx,
                                                           const PostRegistrationsSponsoredCollectJSONRequestBody& body,
                                                           const Editors& editors = {}) const;
  // POST /registrations/verify
  util::Result<Response> PostRegistrationsVerify(const Context& ctx, const PostRegistrationsVerifyJSONRequestBody& body,
                                                 const Editors& editors = {}) const;
  // GET /retrieval-approvals/{rap}
  util::Result<Response> GetRetrievalApprovalsRap(const Context& ctx, std::string_view rap,
                                                  const Editors& editors = {}) const;
  // POST /retrievals
  util::Result<Response> PostRetrievals(const Context& ctx, const PostRetrievalsJSONRequestBody& body,
                                        const Editors& editors = {}) const;
  // DELETE /secrets/{sec}
  util::Result<Response> DeleteSecretsSec(const Context& ctx, std::string_view sec,
                                          const DeleteSecretsSecParams* params, const Editors& editors = {}) const;
  // PATCH /secrets/{sec}
  util::Result<Response> PatchSecretsSec(const Context& ctx, std::string_view sec,
                                         const PatchSecretsSecJSONRequestBody& body, const Editors& editors = {}) const;
  // POST /secrets/{sec}/reveal
  util::Result<Response> PostSecretsSecReveal(const Context& ctx, std::string_view sec,
                                              const Editors& editors = {}) const;
  // DELETE /secrets/{sec}/staged-version
  util::Result<Response> DeleteSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                                       const DeleteSecretsSecStagedVersionParams* params,
                                                       const Editors& editors = {}) const;
  // POST /secrets/{sec}/staged-version
  util::Result<Response> PostSecretsSecStagedVersionWithBody(const Context& ctx, std::string_view sec,
                                                             std::string_view contentType, util::SecretString body,
                                                             const Editors& editors = {}) const;
  // POST /secrets/{sec}/staged-version
  util::Result<Response> PostSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                                     const StageSecretRequest& body, const Editors& editors = {}) const;
  // POST /secrets/{sec}/staged-version/promote
  util::Result<Response> PostSecretsSecStagedVersionPromote(const Context& ctx, std::string_view sec,
                                                            const PostSecretsSecStagedVersionPromoteParams* params,
                                                            const Editors& editors = {}) const;
  // POST /secrets/{sec}/totp-code
  util::Result<Response> PostSecretsSecTotpCode(const Context& ctx, std::string_view sec,
                                                const PostSecretsSecTotpCodeJSONRequestBody& body,
                                                const Editors& editors = {}) const;
  // POST /secrets/{sec}/versions/{version}/reveal
  util::Result<Response> PostSecretsSecVersionsVersionReveal(const Context& ctx, std::string_view sec,
                                                             std::int64_t version, const Editors& editors = {}) const;
  // GET /secrets/{sec}/write-context
  util::Result<Response> GetSecretsSecWriteContext(const Context& ctx, std::string_view sec,
                                                   const Editors& editors = {}) const;
  // GET /targets
  util::Result<Response> GetTargets(const Context& ctx, const GetTargetsParams* params,
                                    const Editors& editors = {}) const;
  // POST /targets
  util::Result<Response> PostTargetsWithBody(const Context& ctx, std::string_view contentType, util::SecretString body,
                                             const Editors& editors = {}) const;
  // DELETE /targets/{tgt}
  util::Result<Response> DeleteTargetsTgt(const Context& ctx, std::string_view tgt,
                                          const DeleteTargetsTgtParams* params, const Editors& editors = {}) const;
  // POST /targets/{tgt}/identities
  util::Result<Response> PostTargetsTgtIdentitiesWithBody(const Context& ctx, std::string_view tgt,
                                                          std::string_view contentType, util::SecretString body,
                                                          const Editors& editors = {}) const;
  // POST /totp-codes
  util::Result<Response> PostTotpCodes(const Context& ctx, const PostTotpCodesJSONRequestBody& body,
                                       const Editors& editors = {}) const;
  // GET /vault/keys
  util::Result<Response> GetVaultKeys(const Context& ctx, const Editors& editors = {}) const;
  // GET /vault/signing-keys
  util::Result<Response> GetVaultSigningKeys(const Context& ctx, const Editors& editors = {}) const;
  // POST /write-approvals
  util::Result<Response> PostWriteApprovalsWithBody(const Context& ctx, std::string_view contentType, util::SecretString body,
                                                    const Editors& editors = {}) const;
  // GET /write-approvals/{wap}
  util::Result<Response> GetWriteApprovalsWap(const Context& ctx, std::string_view wap,
                                              const Editors& editors = {}) const;
  // POST /write-coverage
  util::Result<Response> PostWriteCoverageWithBody(const Context& ctx, std::string_view contentType, util::SecretString body,
                                                   const Editors& editors = {}) const;

 private:
  // The common tail of the operations. It takes the builder's result whole, error included, so an
  // operation can pass on what its New...Request function returned without testing it first; a
  // failed build comes back out as the error of the response. The result is taken by value because
  // the request is changed on the way: ctx is attached and the editors edit it before it goes to
  // Doer. Keep that order, so that the sender gets the request only after the last editor has
  // succeeded. A null Doer ends in an error, not in a call.
  util::Result<Response> send(const Context& ctx, util::Result<Request> built, const Editors& editors) const;
};

// Makes a client for the server URL: applies the options in order (the first error ends the call), then
// makes Server end in "/".
util::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options = {});
// An option that makes doer the sender.
ClientOption WithHTTPClient(HttpRequestDoer* doer);

// ---- Request builders ----
// New...Request builds an operation's request against the server URL; a JSON body record is written as
// compact JSON and sent as "application/json". New...RequestWithBody takes the content type and the body.
// Path parameters are single escaped segments; query parameters are written in their record's order.

// GET /agent/credential
util::Result<Request> NewGetAgentCredentialRequest(std::string_view server, const GetAgentCredentialParams* params);
// POST /agent/enrollment/device
util::Result<Request> NewPostAgentEnrollmentDeviceRequestWithBody(std::string_view server, std::string_view contentType,
                                                                  util::SecretString body);
// Client offers this operation only in the typed form. A caller that needs another content type
// has to use the WithBody builder above and give the request to a sender itself; neither
// RequestEditors nor a context is applied on that route, since builders take no editors and no
// ctx.
util::Result<Request> NewPostAgentEnrollmentDeviceRequest(std::string_view server,
                                                          const PostAgentEnrollmentDeviceJSONRequestBody& body);
// POST /agent/enrollment/device/poll
util::Result<Request> NewPostAgentEnrollmentDevicePollRequestWithBody(std::string_view server,
                                                                      std::string_view contentType, util::SecretString body);
// One call makes one request for one poll. Repeating it, and waiting between rounds, is up to the
// caller; the body is taken by const reference, so the same record can serve each round unchanged.
util::Result<Request> NewPostAgentEnrollmentDevicePollRequest(std::string_view server,
                                                              const PostAgentEnrollmentDevicePollJSONRequestBody& body);
// GET /agent/grants
util::Result<Request> NewGetAgentGrantsRequest(std::string_view server, const GetAgentGrantsParams* params);
// GET /agent/organizing
util::Result<Request> NewGetAgentOrganizingRequest(std::string_view server);
// POST /agent/organizing/groups
util::Result<Request> NewPostAgentOrganizingGroupsRequestWithBody(std::string_view server, std::string_view contentType,
                                                                  util::SecretString body);
// Posts to the collection path, so there is no grp argument as there is in the PATCH and DELETE
// builders below, and no path parameter to be rejected.
util::Result<Request> NewPostAgentOrganizingGroupsRequest(std::string_view server,
                                                          const PostAgentOrganizingGroupsJSONRequestBody& body);
// DELETE /agent/organizing/groups/{grp}
util::Result<Request> NewDeleteAgentOrganizingGroupsGrpRequest(std::string_view server, std::string_view grp);
// PATCH /agent/organizing/groups/{grp}
util::Result<Request> NewPatchAgentOrganizingGroupsGrpRequestWithBody(std::string_view server, std::string_view grp,
                                                                      std::string_view contentType, util::SecretString body);
// The grp check protects the path: with ".." the path "/agent/organizing/groups/.." would resolve
// to "/agent/organizing/", a different endpoint. Such a value gives an error in place of a
// request, so test the result before using it.
util::Result<Request> NewPatchAgentOrganizingGroupsGrpRequest(std::string_view server, std::string_view grp,
                                                              const PatchAgentOrganizingGroupsGrpJSONRequestBody& body);
// PUT /agent/organizing/targets/{tgt}/group
util::Result<Request> NewPutAgentOrganizingTargetsTgtGroupRequestWithBody(std::string_view server, std::string_view tgt,
                                                                          std::string_view contentType,
                                                                          util::SecretString body);
// The parameter sits in the middle of the path here, so a bad value would shift what follows:
// "/agent/organizing/targets/../group" resolves to "/agent/organizing/group". The argument is the
// target, not the group; both are easily confused at a call site because a string_view accepts
// either.
util::Result<Request> NewPutAgentOrganizingTargetsTgtGroupRequest(
    std::string_view server, std::string_view tgt, const PutAgentOrganizingTargetsTgtGroupJSONRequestBody& body);
// GET /agent/self
util::Result<Request> NewGetAgentSelfRequest(std::string_view server);
// DELETE /auth-methods/{am}
util::Result<Request> NewDeleteAuthMethodsAmRequest(std::string_view server, std::string_view am,
                                                    const DeleteAuthMethodsAmParams* params);
// PATCH /auth-methods/{am}
util::Result<Request> NewPatchAuthMethodsAmRequestWithBody(std::string_view server, std::string_view am,
                                                           std::string_view contentType, util::SecretString body);
// GET /auth-methods/{am}/coverage
util::Result<Request> NewGetAuthMethodsAmCoverageRequest(std::string_view server, std::string_view am,
                                                         const GetAuthMethodsAmCoverageParams* params);
// POST /auth-methods/{am}/key-pair
util::Result<Request> NewPostAuthMethodsAmKeyPairRequestWithBody(std::string_view server, std::string_view am,
                                                                 std::string_view contentType, util::SecretString body);
// POST /auth-methods/{am}/key-pair/staged-version
util::Result<Request> NewPostAuthMethodsAmKeyPairStagedVersionRequestWithBody(std::string_view server,
                                                                              std::string_view am,
                                                                              std::string_view contentType,
                                                                              util::SecretString body);
// POST /auth-methods/{am}/secrets
util::Result<Request> NewPostAuthMethodsAmSecretsRequestWithBody(std::string_view server, std::string_view am,
                                                                 std::string_view contentType, util::SecretString body);
// Shows why ".." has to be refused and not merely escaped, dots being ordinary characters in a URL
// segment: "/auth-methods/../secrets" would resolve to "/secrets", which is the root of another
// family of operations. A slash, by contrast, is handled by escaping: "a/b" becomes the single
// segment "a%2Fb".
util::Result<Request> NewPostAuthMethodsAmSecretsRequest(std::string_view server, std::string_view am,
                                                         const PostAuthMethodsAmSecretsJSONRequestBody& body);
// DELETE /claim-ticket
util::Result<Request> NewDeleteClaimTicketRequest(std::string_view server);
// GET /claim-ticket
util::Result<Request> NewGetClaimTicketRequest(std::string_view server);
// POST /claim-ticket
util::Result<Request> NewPostClaimTicketRequest(std::string_view server);
// POST /claim-ticket/complete
util::Result<Request> NewPostClaimTicketCompleteRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body);
// The other claim-ticket builders take the server alone; this is the one with a body. No ticket id
// appears in the arguments, so nothing but the body and what the editors add can tell one ticket
// from another.
util::Result<Request> NewPostClaimTicketCompleteRequest(std::string_view server,
                                                        const PostClaimTicketCompleteJSONRequestBody& body);
// GET /claim-ticket/material
util::Result<Request> NewGetClaimTicketMaterialRequest(std::string_view server);
// GET /discovery
util::Result<Request> NewGetDiscoveryRequest(std::string_view server, const GetDiscoveryParams* params);
// POST /grant-requests
util::Result<Request> NewPostGrantRequestsRequestWithBody(std::string_view server, std::string_view contentType,
                                                          util::SecretString body);
// Creation goes to the collection path, while NewGetGrantRequestsGreqRequest reads a single item
// by its id. The id for that later read has to come from the answer to this request, which the
// caller parses, as the client returns the response untouched.
util::Result<Request> NewPostGrantRequestsRequest(std::string_view server,
                                                  const PostGrantRequestsJSONRequestBody& body);
// GET /grant-requests/{greq}
util::Result<Request> NewGetGrantRequestsGreqRequest(std::string_view server, std::string_view greq);
// DELETE /identities/{idn}
util::Result<Request> NewDeleteIdentitiesIdnRequest(std::string_view server, std::string_view idn,
                                                    const DeleteIdentitiesIdnParams* params);
// PATCH /identities/{idn}
util::Result<Request> NewPatchIdentitiesIdnRequestWithBody(std::string_view server, std::string_view idn,
                                                           std::string_view contentType, util::SecretString body);
// POST /identities/{idn}/auth-methods
util::Result<Request> NewPostIdentitiesIdnAuthMethodsRequestWithBody(std::string_view server, std::string_view idn,
                                                                     std::string_view contentType, util::SecretString body);
// POST /recoveries
util::Result<Request> NewPostRecoveriesRequestWithBody(std::string_view server, std::string_view contentType,
                                                       util::SecretString body);
// Mind the names: this builds POST /recoveries. The trailing "Request" is the suffix that all
// builders carry, not the path "/recoveries/request". The client method called
// PostRecoveriesRequest goes with NewPostRecoveriesRequestRequest further down, not with this
// function, although the names differ only by "New".
util::Result<Request> NewPostRecoveriesRequest(std::string_view server, const PostRecoveriesJSONRequestBody& body);
// POST /recoveries/complete
util::Result<Request> NewPostRecoveriesCompleteRequestWithBody(std::string_view server, std::string_view contentType,
                                                               util::SecretString body);
// Takes the server as a view, which is read during the call and need not be null-terminated.
// Passing Client::Server gives the slash-ended form; a string from elsewhere has not been through
// NewClient, so the caller has to supply that form itself.
util::Result<Request> NewPostRecoveriesCompleteRequest(std::string_view server,
                                                       const PostRecoveriesCompleteJSONRequestBody& body);
// POST /recoveries/request
util::Result<Request> NewPostRecoveriesRequestRequestWithBody(std::string_view server, std::string_view contentType,
                                                              util::SecretString body);
// The doubled word is intended: the first "Request" belongs to the path "/recoveries/request" and
// the second is the builder suffix. Shortening the name to one "Request" would collide with the
// builder for POST /recoveries and, the body types aside, suggest the wrong endpoint.
util::Result<Request> NewPostRecoveriesRequestRequest(std::string_view server,
                                                      const PostRecoveriesRequestJSONRequestBody& body);
// POST /recoveries/status
util::Result<Request> NewPostRecoveriesStatusRequestWithBody(std::string_view server, std::string_view contentType,
                                                             util::SecretString body);
// A status read that is nevertheless a POST: its input travels in the body and not in the path or
// the query, so it does not appear in the URL. Turning it into a GET with parameters would change
// that.
util::Result<Request> NewPostRecoveriesStatusRequest(std::string_view server,
                                                     const PostRecoveriesStatusJSONRequestBody& body);
// POST /recoveries/verify
util::Result<Request> NewPostRecoveriesVerifyRequestWithBody(std::string_view server, std::string_view contentType,
                                                             util::SecretString body);
// Registrations have a verify step too, with its own path and body record. Check the family as
// well as the verb when copying a call, since the two builders have the same shape.
util::Result<Request> NewPostRecoveriesVerifyRequest(std::string_view server,
                                                     const PostRecoveriesVerifyJSONRequestBody& body);
// DELETE /recovery
util::Result<Request> NewDeleteRecoveryRequest(std::string_view server);
// GET /recovery
util::Result<Request> NewGetRecoveryRequest(std::string_view server);
// POST /registrations
util::Result<Request> NewPostRegistrationsRequestWithBody(std::string_view server, std::string_view contentType,
                                                          util::SecretString body);
// The body is a const reference, so this header needs only a declaration of the record type; code
// that creates a body needs its full definition. The same holds for the other typed builders.
util::Result<Request> NewPostRegistrationsRequest(std::string_view server,
                                                  const PostRegistrationsJSONRequestBody& body);
// POST /registrations/redeem
util::Result<Request> NewPostRegistrationsRedeemRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body);
// Returns a Request and not a Response: the errors it can report are those of building. A refusal
// by the server shows up later, as a status in the response of the client method, which is not
// turned into an error there.
util::Result<Request> NewPostRegistrationsRedeemRequest(std::string_view server,
                                                        const PostRegistrationsRedeemJSONRequestBody& body);
// POST /registrations/resend
util::Result<Request> NewPostRegistrationsResendRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body);
// Building sends nothing, so a result can be dropped without effect on the server. Calling the
// client method twice, on the other hand, sends two requests, as nothing in between recognises a
// duplicate.
util::Result<Request> NewPostRegistrationsResendRequest(std::string_view server,
                                                        const PostRegistrationsResendJSONRequestBody& body);
// POST /registrations/sponsored
util::Result<Request> NewPostRegistrationsSponsoredRequestWithBody(std::string_view server,
                                                                   std::string_view contentType, util::SecretString body);
// Differs from NewPostRegistrationsRequest in path and in the name of its body record, not in how
// it works. The path parameter rules do not apply, because "sponsored" is a fixed segment.
util::Result<Request> NewPostRegistrationsSponsoredRequest(std::string_view server,
                                                           const PostRegistrationsSponsoredJSONRequestBody& body);
// POST /registrations/sponsored/collect
util::Result<Request> NewPostRegistrationsSponsoredCollectRequestWithBody(std::string_view server,
                                                                          std::string_view contentType,
                                                                          util::SecretString body);
// A separate POST from the one that opens the sponsored registration; the two calls share no state
// in the client, so whatever links them has to be kept by the caller and put into this body.
util::Result<Request> NewPostRegistrationsSponsoredCollectRequest(
    std::string_view server, const PostRegistrationsSponsoredCollectJSONRequestBody& body);
// POST /registrations/verify
util::Result<Request> NewPostRegistrationsVerifyRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body);
// The record stays with the caller and is unchanged afterwards, whereas the WithBody form takes a
// SecretString by value, which a caller can move in. Whatever the record holds therefore lives on
// until the caller destroys it.
util::Result<Request> NewPostRegistrationsVerifyRequest(std::string_view server,
                                                        const PostRegistrationsVerifyJSONRequestBody& body);
// GET /retrieval-approvals/{rap}
util::Result<Request> NewGetRetrievalApprovalsRapRequest(std::string_view server, std::string_view rap);
// POST /retrievals
util::Result<Request> NewPostRetrievalsRequestWithBody(std::string_view server, std::string_view contentType,
                                                       util::SecretString body);
// No secret id is taken as an argument, unlike in NewPostSecretsSecRevealRequest, which puts one
// in the path and has no body. What is to be retrieved has to be described by the record.
util::Result<Request> NewPostRetrievalsRequest(std::string_view server, const PostRetrievalsJSONRequestBody& body);
// DELETE /secrets/{sec}
util::Result<Request> NewDeleteSecretsSecRequest(std::string_view server, std::string_view sec,
                                                 const DeleteSecretsSecParams* params);
// PATCH /secrets/{sec}
util::Result<Request> NewPatchSecretsSecRequestWithBody(std::string_view server, std::string_view sec,
                                                        std::string_view contentType, util::SecretString body);
// Shares its path with NewDeleteSecretsSecRequest; only the method differs. The delete accepts an
// approval id in its query, while this builder has no query record, so anything of that kind would
// have to be part of the body.
util::Result<Request> NewPatchSecretsSecRequest(std::string_view server, std::string_view sec,
                                                const PatchSecretsSecJSONRequestBody& body);
// POST /secrets/{sec}/reveal
util::Result<Request> NewPostSecretsSecRevealRequest(std::string_view server, std::string_view sec);
// DELETE /secrets/{sec}/staged-version
util::Result<Request> NewDeleteSecretsSecStagedVersionRequest(std::string_view server, std::string_view sec,
                                                              const DeleteSecretsSecStagedVersionParams* params);
// POST /secrets/{sec}/staged-version
util::Result<Request> NewPostSecretsSecStagedVersionRequestWithBody(std::string_view server, std::string_view sec,
                                                                    std::string_view contentType, util::SecretString body);
// The one body record among these builders whose name does not follow the ...JSONRequestBody
// pattern. This is also the operation for which Client has both forms, typed and WithBody, so here
// a caller can choose another content type and still have the editors and the context applied. The
// staged version number is not an argument; it is needed for the later promotion or discard,
// through StagedVersionParams.
util::Result<Request> NewPostSecretsSecStagedVersionRequest(std::string_view server, std::string_view sec,
                                                            const StageSecretRequest& body);
// POST /secrets/{sec}/staged-version/promote
util::Result<Request> NewPostSecretsSecStagedVersionPromoteRequest(
    std::string_view server, std::string_view sec, const PostSecretsSecStagedVersionPromoteParams* params);
// POST /secrets/{sec}/totp-code
util::Result<Request> NewPostSecretsSecTotpCodeRequestWithBody(std::string_view server, std::string_view sec,
                                                               std::string_view contentType, util::SecretString body);
// Names the secret in the path, so sec is subject to the path check: "/secrets/../totp-code" would
// resolve to "/totp-code", and an empty id would leave "/secrets//totp-code". Both give an error,
// and nothing is sent.
util::Result<Request> NewPostSecretsSecTotpCodeRequest(std::string_view server, std::string_view sec,
                                                       const PostSecretsSecTotpCodeJSONRequestBody& body);
// POST /secrets/{sec}/versions/{version}/reveal
util::Result<Request> NewPostSecretsSecVersionsVersionRevealRequest(std::string_view server, std::string_view sec,
                                                                    std::int64_t version);
// GET /secrets/{sec}/write-context
util::Result<Request> NewGetSecretsSecWriteContextRequest(std::string_view server, std::string_view sec);
// GET /targets
util::Result<Request> NewGetTargetsRequest(std::string_view server, const GetTargetsParams* params);
// POST /targets
util::Result<Request> NewPostTargetsRequestWithBody(std::string_view server, std::string_view contentType,
                                                    util::SecretString body);
// DELETE /targets/{tgt}
util::Result<Request> NewDeleteTargetsTgtRequest(std::string_view server, std::string_view tgt,
                                                 const DeleteTargetsTgtParams* params);
// POST /targets/{tgt}/identities
util::Result<Request> NewPostTargetsTgtIdentitiesRequestWithBody(std::string_view server, std::string_view tgt,
                                                                 std::string_view contentType, util::SecretString body);
// POST /totp-codes
util::Result<Request> NewPostTotpCodesRequestWithBody(std::string_view server, std::string_view contentType,
                                                      util::SecretString body);
// The counterpart of the per-secret builder, without an id in the path, so no path parameter can
// be refused here. The two paths differ in the plural as well: "/totp-codes" here,
// "/secrets/{sec}/totp-code" there.
util::Result<Request> NewPostTotpCodesRequest(std::string_view server, const PostTotpCodesJSONRequestBody& body);
// GET /vault/keys
util::Result<Request> NewGetVaultKeysRequest(std::string_view server);
// GET /vault/signing-keys
util::Result<Request> NewGetVaultSigningKeysRequest(std::string_view server);
// POST /write-approvals
util::Result<Request> NewPostWriteApprovalsRequestWithBody(std::string_view server, std::string_view contentType,
                                                           util::SecretString body);
// GET /write-approvals/{wap}
util::Result<Request> NewGetWriteApprovalsWapRequest(std::string_view server, std::string_view wap);
// POST /write-coverage
util::Result<Request> NewPostWriteCoverageRequestWithBody(std::string_view server, std::string_view contentType,
                                                          util::SecretString body);

}  // namespace brev::api
