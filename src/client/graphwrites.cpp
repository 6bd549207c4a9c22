/*
 * Creates, changes, resolves and deletes vault records through the client's generated operations.
 * Writes with a body encode it first, either from a whole record or member by member in a
 * namedBody, and pass it through sendJSON, which sends nothing if encoding failed. Reads and
 * deletes have no body: they put their arguments in the path and query and hand the outcome
 * straight to decodeAs. An approval id therefore travels in the body for creates and updates, and
 * in the query for deletes.
 */
#include "client/graphwrites.h"

#include "api/vaultrecords.h"
#include "client/decode.h"

namespace brev::client {

using util::JSONNullable;
using util::JSONOmitEmpty;
using util::JSONOpt;
using util::JSONReq;

namespace {

// A body built as an object of named members: written with its members in name order.
struct namedBody {
  // The map holds finished JSON text per name, so what is stored must already be valid JSON. Its
  // ordering gives a fixed layout whatever the order of the calls: UpdateGraphIdentity sets
  // approval_id, expected_name and name, and they are written in that order.
  std::map<std::string, util::RawJSON> members;

  template <class T>
  util::Status set(const std::string& name, const T& value) {
    // Encoded before the map is touched, so a failure adds no member and leaves an earlier value
    // of the same name in place.
    auto json = util::EncodeSecretJSON(value);
    if (!json) return util::Fail(json.error());
    members[name].bytes = std::move(*json);
    return {};
  }
  void setRaw(const std::string& name, const util::RawJSON& value) {
    // Empty text would leave nothing after the colon, so it is written as an explicit null and the
    // member is still sent. Text that is not empty is copied as it stands, unchecked.
    members[name].bytes = value.bytes.empty() ? "null" : value.bytes;
  }
  void setApproval(std::string_view approvalID) {
    // An empty id leaves the member out altogether, rather than sending an empty string.
    if (!approvalID.empty()) members["approval_id"].bytes = *util::EncodeJSON(std::string(approvalID));
  }
  util::Result<util::SecretString> json() const { return util::EncodeSecretJSON(members); }
};

// Sends a JSON body through the named operation as "application/json" and decodes the answer. A body that
// could not be written is returned as it is and nothing is sent.
template <class T, class Send>
util::Result<T> sendJSON(Client& c, util::Result<util::SecretString> body, Send&& send) {
  // The body arrives as a Result so that callers can pass an encoder's return value directly. The
  // lambda holds send by reference, and the callers' lambdas hold their arguments the same way, so
  // none of them may be kept beyond this call.
  return c.graphJSON<T>(std::move(body),
                        [&](std::string_view ct, util::SecretString b) { return send(c.ops(), ct, std::move(b)); });
}

// Builds the query of a delete. With an empty id, ApprovalId is not assigned and keeps its
// default.
template <class Params>
Params approvalQuery(std::string_view approvalID) {
  Params p;
  if (!approvalID.empty()) p.ApprovalId = std::string(approvalID);
  return p;
}

}  // namespace

// The record is flat on the wire but nested here, so the same text is decoded twice: once for the
// WriterCoverage members and once for auth_method_id alone. Both fields are assigned only after
// both passes succeed, so a failure leaves the object as it was.
util::Status GraphCoverage::UnmarshalJSON(std::string_view data) {
  struct fieldID {
    std::string AuthMethodID;
    static const util::JSONRecordDesc& JSONFields() {
      static const util::JSONRecordDesc d{"GraphCoverage", {JSONReq<&fieldID::AuthMethodID>("auth_method_id")}};
      return d;
    }
  };
  auto cov = util::DecodeJSON<WriterCoverage>(data);
  if (!cov) return util::Fail(cov.error());
  auto id = util::DecodeJSON<fieldID>(data);
  if (!id) return util::Fail(id.error());
  Coverage = std::move(*cov);
  AuthMethodID = std::move(id->AuthMethodID);
  return {};
}

util::Result<std::string> GraphCoverage::MarshalJSON() const {
  auto json = util::EncodeJSON(Coverage);
  if (!json) return json;
  auto id = util::EncodeJSON(AuthMethodID);
  if (!id) return id;
  // Reopens the finished object by dropping its closing brace, then appends the extra member:
  // {"a":1} becomes {"a":1,"auth_method_id":"x"}. This relies on Coverage encoding to an object
  // with at least one member and no trailing white space, since a comma is put in unconditionally.
  json->pop_back();
  return *json + R"(,"auth_method_id":)" + *id + "}";
}

// The descriptor is built on the first call and shared by reference from then on. The quoted names
// are the wire format: a C++ field may be renamed freely, but changing a string changes what is
// sent or read.
const util::JSONRecordDesc& GraphSecret::JSONFields() {
  static const util::JSONRecordDesc d{
      "GraphSecret",
      {JSONReq<&GraphSecret::SecretID>("secret_id"), JSONReq<&GraphSecret::Type>("type"),
       JSONReq<&GraphSecret::Version>("version"), JSONOpt<&GraphSecret::Value>("value"),
       JSONOpt<&GraphSecret::Ciphertext>("ciphertext"), JSONOpt<&GraphSecret::Wraps>("wraps"),
       JSONOpt<&GraphSecret::Signature>("signature"), JSONOmitEmpty<&GraphSecret::ExpiresAt>("expires_at"),
       JSONOpt<&GraphSecret::ApprovalRequired>("approval_required"), JSONOpt<&GraphSecret::Empty>("empty")}};
  return d;
}

// This record is used in two places: CreateGraphMethod sends it as the whole body, and
// CreateGraphIdentity nests it under auth_method. Its own approval_id matters for the first, which
// takes no separate approval argument.
const util::JSONRecordDesc& GraphMethod::JSONFields() {
  static const util::JSONRecordDesc d{
      "GraphMethod",
      {JSONReq<&GraphMethod::AuthMethodID>("auth_method_id"), JSONReq<&GraphMethod::Type>("type"),
       JSONOmitEmpty<&GraphMethod::EnvName>("env_name"), JSONNullable<&GraphMethod::Secrets>("secrets"),
       JSONOmitEmpty<&GraphMethod::ApprovalID>("approval_id")}};
  return d;
}

const util::JSONRecordDesc& NewMatcher::JSONFields() {
  static const util::JSONRecordDesc d{"NewMatcher", {JSONReq<&NewMatcher::Pattern>("pattern")}};
  return d;
}

const util::JSONRecordDesc& NewCredentialLogin::JSONFields() {
  static const util::JSONRecordDesc d{
      "NewCredentialLogin",
      {JSONReq<&NewCredentialLogin::IdentityID>("identity_id"), JSONReq<&NewCredentialLogin::Name>("name"),
       JSONReq<&NewCredentialLogin::AuthMethod>("auth_method")}};
  return d;
}

// Sent whole by CreateTarget, so target, first login and approval id travel in one request. The
// login is nested under identity through NewCredentialLogin's own descriptor.
const util::JSONRecordDesc& NewCredential::JSONFields() {
  static const util::JSONRecordDesc d{
      "NewCredential",
      {JSONReq<&NewCredential::TargetID>("target_id"), JSONReq<&NewCredential::Name>("name"),
       JSONReq<&NewCredential::Matchers>("matchers"), JSONOmitEmpty<&NewCredential::Group>("group"),
       JSONReq<&NewCredential::Identity>("identity"), JSONOmitEmpty<&NewCredential::ApprovalID>("approval_id")}};
  return d;
}

const util::JSONRecordDesc& CredentialTarget::JSONFields() {
  static const util::JSONRecordDesc d{
      "CredentialTarget",
      {JSONReq<&CredentialTarget::ID>("id"), JSONReq<&CredentialTarget::Name>("name"),
       JSONReq<&CredentialTarget::Matchers>("matchers")}};
  return d;
}

const util::JSONRecordDesc& CredentialSecret::JSONFields() {
  static const util::JSONRecordDesc d{
      "CredentialSecret",
      {JSONReq<&CredentialSecret::ID>("id"), JSONReq<&CredentialSecret::Type>("type"),
       JSONReq<&CredentialSecret::Version>("version"), JSONReq<&CredentialSecret::ApprovalRequired>("approval_required")}};
  return d;
}

// env_name uses a different kind of entry here than in GraphMethod, so the two descriptors are not
// interchangeable even where their members share names.
const util::JSONRecordDesc& CredentialMethod::JSONFields() {
  static const util::JSONRecordDesc d{
      "CredentialMethod",
      {JSONReq<&CredentialMethod::ID>("id"), JSONReq<&CredentialMethod::Type>("type"),
       JSONNullable<&CredentialMethod::EnvName>("env_name"), JSONReq<&CredentialMethod::Secrets>("secrets")}};
  return d;
}

const util::JSONRecordDesc& CredentialLogin::JSONFields() {
  static const util::JSONRecordDesc d{
      "CredentialLogin",
      {JSONReq<&CredentialLogin::ID>("id"), JSONReq<&CredentialLogin::Name>("name"),
       JSONReq<&CredentialLogin::AlwaysAsk>("always_ask"), JSONReq<&CredentialLogin::AuthMethods>("auth_methods")}};
  return d;
}

// The field names differ from the wire in one place: Logins is read from the member called
// identities.
const util::JSONRecordDesc& Credential::JSONFields() {
  static const util::JSONRecordDesc d{
      "Credential",
      {JSONReq<&Credential::Target>("target"), JSONReq<&Credential::TargetWide>("target_wide"),
       JSONReq<&Credential::Logins>("identities")}};
  return d;
}

util::Result<GraphCoverage> GraphWriterCoverage(Client& c, const api::Context& ctx, const WriteProposal& proposal,
                                                std::string_view approvalID) {
  // The proposal is turned into its intent before anything is sent, so one that cannot be written
  // fails here without a request.
  auto intent = MarshalWriteIntent(Proposal(proposal));
  if (!intent) return util::Fail(intent.error());
  namedBody body;
  body.setApproval(approvalID);
  // The intent is already JSON text, so it is stored directly; passing it through set would encode
  // it a second time.
  body.members["intent"].bytes = std::move(*intent);
  auto cov = sendJSON<GraphCoverage>(c, body.json(), [&](const api::Client& ops, std::string_view ct, util::SecretString b) {
    return ops.PostWriteCoverageWithBody(ctx, ct, std::move(b));
  });
  if (!cov) return cov;
  // An answer that decodes is still not returned until checkCoverage accepts it. Only the nested
  // Coverage is checked, not AuthMethodID.
  if (auto st = checkCoverage(cov->Coverage); !st) return util::Fail(st.error());
  return cov;
}

util::Result<api::Identity> CreateGraphIdentity(Client& c, const api::Context& ctx, std::string_view targetID,
                                                std::string_view identityID, std::string_view name,
                                                const GraphMethod& method, std::string_view approvalID) {
  namedBody body;
  body.setApproval(approvalID);
  // An encoding error in the method ends the call here, before any request is made.
  if (auto st = body.set("auth_method", method); !st) return util::Fail(st.error());
  (void)body.set("identity_id", std::string(identityID));
  (void)body.set("name", std::string(name));
  // targetID goes in the path only, while identityID is part of the body.
  return sendJSON<api::Identity>(c, body.json(), [&](const api::Client& ops, std::string_view ct, util::SecretString b) {
    return ops.PostTargetsTgtIdentitiesWithBody(ctx, targetID, ct, std::move(b));
  });
}

// The method is the entire body, so an approval id has to be set in method.ApprovalID beforehand.
util::Result<api::AuthMethod> CreateGraphMethod(Client& c, const api::Context& ctx, std::string_view identityID,
                                                const GraphMethod& method) {
  return sendJSON<api::AuthMethod>(c, util::EncodeSecretJSON(method),
                                   [&](const api::Client& ops, std::string_view ct, util::SecretString b) {
                                     return ops.PostIdentitiesIdnAuthMethodsWithBody(ctx, identityID, ct, std::move(b));
                                   });
}

// The identity is named in the path; the body carries only the expected name, the new name and the
// approval id when there is one.
util::Result<api::Identity> UpdateGraphIdentity(Client& c, const api::Context& ctx, std::string_view approvalID,
                                                const IdentityUpdate& intent) {
  namedBody body;
  body.setApproval(approvalID);
  (void)body.set("expected_name", intent.ExpectedName);
  (void)body.set("name", intent.Name);
  return sendJSON<api::Identity>(c, body.json(), [&](const api::Client& ops, std::string_view ct, util::SecretString b) {
    return ops.PatchIdentitiesIdnWithBody(ctx, intent.IdentityID, ct, std::move(b));
  });
}

util::Result<api::AuthMethod> UpdateGraphMethod(Client& c, const api::Context& ctx, std::string_view approvalID,
                                                const MethodUpdate& intent) {
  namedBody body;
  body.setApproval(approvalID);
  // Both values are raw JSON so that a null can be told from a string. With EnvName empty and
  // ExpectedEnvName holding "A" in quotes, the body is {"env_name":null,"expected_env_name":"A"}.
  body.setRaw("env_name", intent.EnvName);
  body.setRaw("expected_env_name", intent.ExpectedEnvName);
  return sendJSON<api::AuthMethod>(c, body.json(), [&](const api::Client& ops, std::string_view ct, util::SecretString b) {
    return ops.PatchAuthMethodsAmWithBody(ctx, intent.AuthMethodID, ct, std::move(b));
  });
}

util::Result<api::Target> CreateTarget(Client& c, const api::Context& ctx, const NewCredential& credential) {
  return sendJSON<api::Target>(c, util::EncodeSecretJSON(credential),
                               [&](const api::Client& ops, std::string_view ct, util::SecretString b) {
                                 return ops.PostTargetsWithBody(ctx, ct, std::move(b));
                               });
}

util::Result<Credential> ResolveCredential(Client& c, const api::Context& ctx, std::string_view name,
                                           std::string_view login) {
  api::GetAgentCredentialParams params;
  params.Name = std::string(name);
  // An empty login leaves the parameter unassigned, whereas name is passed on even when empty.
  if (!login.empty()) params.Login = std::string(login);
  return decodeAs<Credential>(c.ops().GetAgentCredential(ctx, &params), c.origin());
}

// The four deletes differ only in operation and parameter type. They keep the same argument order
// and result type because VaultDeletes binds them through one lambda.
util::Result<api::VaultDeletion> DeleteSecret(Client& c, const api::Context& ctx, std::string_view secretID,
                                              std::string_view approvalID) {
  auto q = approvalQuery<api::DeleteSecretsSecParams>(approvalID);
  return decodeAs<api::VaultDeletion>(c.ops().DeleteSecretsSec(ctx, secretID, &q), c.origin());
}

util::Result<api::VaultDeletion> DeleteAuthMethod(Client& c, const api::Context& ctx, std::string_view fieldID,
                                                  std::string_view approvalID) {
  auto q = approvalQuery<api::DeleteAuthMethodsAmParams>(approvalID);
  return decodeAs<api::VaultDeletion>(c.ops().DeleteAuthMethodsAm(ctx, fieldID, &q), c.origin());
}

util::Result<api::VaultDeletion> DeleteIdentity(Client& c, const api::Context& ctx, std::string_view identityID,
                                                std::string_view approvalID) {
  auto q = approvalQuery<api::DeleteIdentitiesIdnParams>(approvalID);
  return decodeAs<api::VaultDeletion>(c.ops().DeleteIdentitiesIdn(ctx, identityID, &q), c.origin());
}

util::Result<api::VaultDeletion> DeleteTarget(Client& c, const api::Context& ctx, std::string_view targetID,
                                              std::string_view approvalID) {
  auto q = approvalQuery<api::DeleteTargetsTgtParams>(approvalID);
  return decodeAs<api::VaultDeletion>(c.ops().DeleteTargetsTgt(ctx, targetID, &q), c.origin());
}

// Maps a record kind to its delete, so a caller can choose by a string. std::less<> allows lookup
// by string_view without building a std::string, and an unlisted kind is simply not found.
std::map<std::string, VaultDelete, std::less<>> VaultDeletes(Client& c) {
  auto bind = [&c](auto op) -> VaultDelete {
    // c is held by reference, so the client must outlive the map and any function copied out of
    // it; op is a function pointer and is copied.
    return [&c, op](const api::Context& ctx, std::string_view id, std::string_view approvalID) {
      return op(c, ctx, id, approvalID);
    };
  };
  return {{"secret", bind(DeleteSecret)},
          {"auth-method", bind(DeleteAuthMethod)},
          {"identity", bind(DeleteIdentity)},
          {"target", bind(DeleteTarget)}};
}

}  // namespace brev::client
