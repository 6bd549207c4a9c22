// Enrolment, reads, Asks and grouping: each operation is one API request and one decoder.
#include "api/accountrecords.h"
#include "api/agentrecords.h"
#include "api/retrievalrecords.h"
#include "api/sharedrecords.h"
#include "client/client.h"
#include "client/records.h"
#include "util/encoding.h"

namespace brev::client {

namespace {

// Covers what an agent asks of the service: connecting, fetching secrets and one-time codes,
// filing and reading Asks, discovery, and sorting Credentials into groups. The helpers nonEmpty
// and positive turn an empty string, or a number of zero or less, into an unset field, which is
// how callers leave an option out. A retrieval or a code may be answered with a pending approval
// instead of a value; the caller then sees Pending filled, and can name an approval through
// ApprovalID in a later call. No progress is kept in the client between calls.
const std::vector<std::string> kDefaultRetrievalTypes{"password", "totp", "api-key", "ssh-key"};
// Wider than the default list by "pgp-key" and "passphrase". TotpCodeWith sends it every time,
// whatever SecretTypes the caller set.
const std::vector<std::string> kTotpTypes{"password", "totp", "api-key", "ssh-key", "pgp-key", "passphrase"};

std::optional<std::string> nonEmpty(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }
// positive(30) gives 30, while 0 and -5 both give an unset field.
std::optional<std::int64_t> positive(std::int64_t n) { return n > 0 ? std::optional(n) : std::nullopt; }

// An Ask as read: refused when its id holds a character that does not print.
template <class Ask>
util::Result<Ask> askWithPrintableID(util::Result<Ask> ask) {
  // An earlier failure is passed on unchanged, and the id is read only once there is an Ask to
  // read it from.
  if (!ask) return ask;
  if (auto st = printableOnly("the Ask id", ask->Id); !st) return util::Fail(st.error());
  return ask;
}

}  // namespace

util::Result<DeviceFlowStart> Client::StartConnectFlow(const api::Context& ctx, const api::Fingerprint& fingerprint,
                                                       const std::string& suggestedName, const std::string& publicKey,
                                                       const std::optional<std::vector<std::uint8_t>>& agentKeyProof) {
  api::PostAgentEnrollmentDeviceJSONRequestBody body;
  body.Fingerprint = fingerprint;
  body.PublicKey = publicKey;
  body.SuggestedName = nonEmpty(suggestedName);
  // The proof is raw bytes, which JSON text cannot hold, hence Base64. No proof leaves the field
  // unset, but a proof of zero bytes is still sent, as an empty string.
  if (agentKeyProof) body.AgentKeyProof = util::Base64Encode(std::span<const std::uint8_t>(*agentKeyProof));
  auto start = decodeAs<DeviceFlowStart>(gen_.PostAgentEnrollmentDevice(ctx, body), origin_);
  if (!start) return start;
  // The link and the code are what a device flow shows to a person, so a character that does not
  // print, such as an escape, fails the whole start rather than reaching the screen.
  if (auto st = printableOnly("the connect link", start->VerificationUriComplete); !st) return util::Fail(st.error());
  if (auto st = printableOnly("the connect code", start->UserCode); !st) return util::Fail(st.error());
  return start;
}

// Makes a single poll. Repeating it, and waiting between tries, is left to the caller.
util::Result<api::EnrollmentSuccess> Client::PollDeviceFlow(const api::Context& ctx, std::string_view deviceCode,
                                                            const std::string& publicKey) {
  api::PostAgentEnrollmentDevicePollJSONRequestBody body;
  body.DeviceCode = deviceCode;
  body.PublicKey = publicKey;
  return decodeAs<api::EnrollmentSuccess>(gen_.PostAgentEnrollmentDevicePoll(ctx, body), origin_);
}

// On success either Pending or Retrieval is filled, not both, so callers look at Pending before
// they use the secrets.
util::Result<Retrieved> Client::RetrieveWith(const api::Context& ctx, const RetrieveOptions& o) {
  api::PostRetrievalsJSONRequestBody body;
  body.Target = o.Target;
  body.Identity = nonEmpty(o.Identity);
  body.Method = nonEmpty(o.Method);
  body.ApprovalId = nonEmpty(o.ApprovalID);
  body.Field = nonEmpty(o.Field);
  body.MinValidity = positive(o.MinValidity);
  if (o.Staged) body.Staged = true;
  body.RunGroupId = nonEmpty(o.RunGroupID);
  // Only an unset SecretTypes brings in the default list; a list that is set but empty is sent as
  // it is.
  body.SecretTypes = o.SecretTypes ? *o.SecretTypes : kDefaultRetrievalTypes;
  body.Note = nonEmpty(o.Note);
  body.Wait = positive(o.Wait);
  Retrieved out;
  api::Retrieval r;
  // The result has two layers: an error, or an optional that holds the pending approval. When that
  // optional is empty, the answer was a finished retrieval and has been decoded into r.
  auto pending = decodeOrPending<api::RetrievalApprovalPending>(gen_.PostRetrievals(ctx, body), origin_, r);
  if (!pending) return util::Fail(pending.error());
  if (*pending) {
    // The first star opens the Result and the second the optional inside it.
    out.Pending = std::move(**pending);
  } else {
    out.Retrieval = std::move(r);
  }
  return out;
}

// Works like RetrieveWith but reads fewer options: Method, Field, Staged, RunGroupID and
// SecretTypes have no effect here. On success either Pending or Code is filled.
util::Result<TotpCodeAnswer> Client::TotpCodeWith(const api::Context& ctx, const RetrieveOptions& o) {
  api::PostTotpCodesJSONRequestBody body;
  body.Target = o.Target;
  body.Identity = nonEmpty(o.Identity);
  body.ApprovalId = nonEmpty(o.ApprovalID);
  body.MinValidity = positive(o.MinValidity);
  body.SecretTypes = kTotpTypes;
  body.Note = nonEmpty(o.Note);
  body.Wait = positive(o.Wait);
  TotpCodeAnswer out;
  TotpCodeResult r;
  auto pending = decodeOrPending<api::RetrievalApprovalPending>(gen_.PostTotpCodes(ctx, body), origin_, r);
  if (!pending) return util::Fail(pending.error());
  if (*pending) {
    out.Pending = std::move(**pending);
  } else {
    out.Code = std::move(r);
  }
  return out;
}

util::Result<api::RetrievalApproval> Client::RetrievalApproval(const api::Context& ctx, const std::string& approvalID) {
  return askWithPrintableID(decodeAs<api::RetrievalApproval>(gen_.GetRetrievalApprovalsRap(ctx, approvalID), origin_));
}

util::Result<client::AgentSelf> Client::AgentSelf(const api::Context& ctx) {
  // Inside this method the bare name AgentSelf means the method, so the record type is written
  // with its namespace.
  return decodeAs<client::AgentSelf>(gen_.GetAgentSelf(ctx), origin_);
}

util::Result<std::vector<api::TenantSigningKey>> Client::SigningKeys(const api::Context& ctx) {
  auto list = decodeAs<SigningKeyList>(gen_.GetVaultSigningKeys(ctx), origin_);
  if (!list) return util::Fail(list.error());
  // The list is a member of a local result, which a plain return would copy; the move avoids that.
  return std::move(list->SigningKeys);
}

std::function<util::Result<std::vector<api::TenantSigningKey>>(const api::Context&)> Client::SigningKeysFunc() {
  // The function holds this client's address, so the client must outlive it and stay in place.
  // Every call of it makes a new request, as no keys are cached here.
  return [this](const api::Context& ctx) { return SigningKeys(ctx); };
}

// Reads one page per call. An empty cursor is left unset and so asks for the start of the list;
// going through further pages is the caller's loop.
util::Result<api::AgentGrantPage> Client::AgentGrants(const api::Context& ctx, const std::string& cursor) {
  api::GetAgentGrantsParams params;
  params.Cursor = nonEmpty(cursor);
  return decodeAs<api::AgentGrantPage>(gen_.GetAgentGrants(ctx, &params), origin_);
}

util::Result<client::Discovery> Client::Discover(const api::Context& ctx, const std::string& host) {
  api::GetDiscoveryParams params;
  params.Host = host;
  return decodeAs<client::Discovery>(gen_.GetDiscovery(ctx, &params), origin_);
}

// Uses the same request as Discover, with the group set and the host left unset.
util::Result<client::Discovery> Client::DiscoverGroup(const api::Context& ctx, const std::string& group) {
  api::GetDiscoveryParams params;
  params.Group = group;
  return decodeAs<client::Discovery>(gen_.GetDiscovery(ctx, &params), origin_);
}

util::Result<FiledGrantRequest> Client::FileGrantRequestWith(const api::Context& ctx, const std::string& target,
                                                             const std::string& identity, const std::string& note,
                                                             const std::string& access, std::int64_t wait,
                                                             bool askIfMissing) {
  api::PostGrantRequestsJSONRequestBody body;
  body.Target = target;
  body.Note = note;
  body.Identity = nonEmpty(identity);
  // Only the exact word "write" is sent. Any other value, "read" or a misspelling included, leaves
  // Access unset without an error.
  if (access == "write") body.Access = "write";
  body.Wait = positive(wait);
  if (askIfMissing) body.AskIfMissing = true;
  auto out = gen_.PostGrantRequests(ctx, body);
  // Status 201 is what tells a newly filed request from one answered with another success status.
  // It is read from the raw answer because the decoded record is built without it.
  bool created = out && out->status == 201;
  auto req = askWithPrintableID(decodeAs<api::GrantRequest>(out, origin_));
  if (!req) return util::Fail(req.error());
  return FiledGrantRequest{std::move(*req), created};
}

util::Result<api::GrantRequest> Client::GrantRequest(const api::Context& ctx, const std::string& grantRequestID) {
  return askWithPrintableID(decodeAs<api::GrantRequest>(gen_.GetGrantRequestsGreq(ctx, grantRequestID), origin_));
}

util::Result<client::Organizing> Client::Organizing(const api::Context& ctx) {
  return decodeAs<client::Organizing>(gen_.GetAgentOrganizing(ctx), origin_);
}

util::Result<api::CredentialGroup> Client::CreateGroup(const api::Context& ctx, const std::string& name) {
  api::PostAgentOrganizingGroupsJSONRequestBody body;
  body.Name = name;
  return decodeAs<api::CredentialGroup>(gen_.PostAgentOrganizingGroups(ctx, body), origin_);
}

util::Result<api::CredentialGroup> Client::RenameGroup(const api::Context& ctx, const std::string& groupID,
                                                       const std::string& name) {
  api::PatchAgentOrganizingGroupsGrpJSONRequestBody body;
  body.Name = name;
  return decodeAs<api::CredentialGroup>(gen_.PatchAgentOrganizingGroupsGrp(ctx, groupID, body), origin_);
}

util::Status Client::DeleteGroup(const api::Context& ctx, const std::string& groupID) {
  return decodeEmpty(gen_.DeleteAgentOrganizingGroupsGrp(ctx, groupID), origin_);
}

// The group id is passed on as given and not through nonEmpty, so an empty string is not taken for
// no group; a caller who means none has to pass nullopt.
util::Result<api::OrganizingCredential> Client::MoveToGroup(const api::Context& ctx, const std::string& targetID,
                                                            const std::optional<std::string>& groupID) {
  api::PutAgentOrganizingTargetsTgtGroupJSONRequestBody body;
  body.GroupId = groupID;
  return decodeAs<api::OrganizingCredential>(gen_.PutAgentOrganizingTargetsTgtGroup(ctx, targetID, body), origin_);
}

}  // namespace brev::client
