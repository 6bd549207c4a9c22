/*
 * Turns typed calls into HTTP requests for the service's API and hands them to a sender that the
 * caller supplies. A Client operation passes Server to its builder, the builder picks a row of the
 * endpoint table, and build() checks the path parameters, resolves the path under the server URL
 * and adds query and body. send() then attaches the context, runs the request editors and calls
 * the sender; a failure in any earlier step returns before the sender is reached. Record bodies
 * are first encoded to JSON and then take the same route as bodies given as bytes. NewClient makes
 * the server URL end in a slash, which the path resolution depends on, so code that calls a
 * builder directly has to pass such a URL itself.
 */
#include "api/client.h"

#include <initializer_list>
#include <utility>

#include "api/records.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/url.h"

namespace brev::api {

// Attached to both errors of checkPathValue, so a caller can tell a refused id from a URL that
// does not parse or a record that does not encode.
const util::Sentinel ErrInvalidPathParameter{"invalid path parameter"};

namespace {

// A row of the endpoint table. The views point at string literals, which live as long as the
// program, so a row or a reference to it can be passed around freely.
struct Endpoint {
  // The lookup key, which has to be unique: endpoint() returns the first match, so a second row
  // with the same name would never be used.
  std::string_view name;
  std::string_view method;
  std::string_view path;  // {name} marks a path parameter
};

// Every endpoint of the API, named after its operation.
constexpr Endpoint kEndpoints[] = {
    {"GetAgentCredential", "GET", "/agent/credential"},
    {"PostAgentEnrollmentDevice", "POST", "/agent/enrollment/device"},
    {"PostAgentEnrollmentDevicePoll", "POST", "/agent/enrollment/device/poll"},
    {"GetAgentGrants", "GET", "/agent/grants"},
    {"GetAgentOrganizing", "GET", "/agent/organizing"},
    {"PostAgentOrganizingGroups", "POST", "/agent/organizing/groups"},
    {"DeleteAgentOrganizingGroupsGrp", "DELETE", "/agent/organizing/groups/{grp}"},
    {"PatchAgentOrganizingGroupsGrp", "PATCH", "/agent/organizing/groups/{grp}"},
    {"PutAgentOrganizingTargetsTgtGroup", "PUT", "/agent/organizing/targets/{tgt}/group"},
    {"GetAgentSelf", "GET", "/agent/self"},
    {"DeleteAuthMethodsAm", "DELETE", "/auth-methods/{am}"},
    {"PatchAuthMethodsAm", "PATCH", "/auth-methods/{am}"},
    {"GetAuthMethodsAmCoverage", "GET", "/auth-methods/{am}/coverage"},
    {"PostAuthMethodsAmKeyPair", "POST", "/auth-methods/{am}/key-pair"},
    {"PostAuthMethodsAmKeyPairStagedVersion", "POST", "/auth-methods/{am}/key-pair/staged-version"},
    {"PostAuthMethodsAmSecrets", "POST", "/auth-methods/{am}/secrets"},
    {"DeleteClaimTicket", "DELETE", "/claim-ticket"},
    {"GetClaimTicket", "GET", "/claim-ticket"},
    {"PostClaimTicket", "POST", "/claim-ticket"},
    {"PostClaimTicketComplete", "POST", "/claim-ticket/complete"},
    {"GetClaimTicketMaterial", "GET", "/claim-ticket/material"},
    {"GetDiscovery", "GET", "/discovery"},
    {"PostGrantRequests", "POST", "/grant-requests"},
    {"GetGrantRequestsGreq", "GET", "/grant-requests/{greq}"},
    {"DeleteIdentitiesIdn", "DELETE", "/identities/{idn}"},
    {"PatchIdentitiesIdn", "PATCH", "/identities/{idn}"},
    {"PostIdentitiesIdnAuthMethods", "POST", "/identities/{idn}/auth-methods"},
    {"PostRecoveries", "POST", "/recoveries"},
    {"PostRecoveriesComplete", "POST", "/recoveries/complete"},
    {"PostRecoveriesRequest", "POST", "/recoveries/request"},
    {"PostRecoveriesStatus", "POST", "/recoveries/status"},
    {"PostRecoveriesVerify", "POST", "/recoveries/verify"},
    {"DeleteRecovery", "DELETE", "/recovery"},
    {"GetRecovery", "GET", "/recovery"},
    {"PostRegistrations", "POST", "/registrations"},
    {"PostRegistrationsRedeem", "POST", "/registrations/redeem"},
    {"PostRegistrationsResend", "POST", "/registrations/resend"},
    {"PostRegistrationsSponsored", "POST", "/registrations/sponsored"},
    {"PostRegistrationsSponsoredCollect", "POST", "/registrations/sponsored/collect"},
    {"PostRegistrationsVerify", "POST", "/registrations/verify"},
    {"GetRetrievalApprovalsRap", "GET", "/retrieval-approvals/{rap}"},
    {"PostRetrievals", "POST", "/retrievals"},
    {"DeleteSecretsSec", "DELETE", "/secrets/{sec}"},
    {"PatchSecretsSec", "PATCH", "/secrets/{sec}"},
    {"PostSecretsSecReveal", "POST", "/secrets/{sec}/reveal"},
    {"DeleteSecretsSecStagedVersion", "DELETE", "/secrets/{sec}/staged-version"},
    {"PostSecretsSecStagedVersion", "POST", "/secrets/{sec}/staged-version"},
    {"PostSecretsSecStagedVersionPromote", "POST", "/secrets/{sec}/staged-version/promote"},
    {"PostSecretsSecTotpCode", "POST", "/secrets/{sec}/totp-code"},
    {"PostSecretsSecVersionsVersionReveal", "POST", "/secrets/{sec}/versions/{version}/reveal"},
    {"GetSecretsSecWriteContext", "GET", "/secrets/{sec}/write-context"},
    {"GetTargets", "GET", "/targets"},
    {"PostTargets", "POST", "/targets"},
    {"DeleteTargetsTgt", "DELETE", "/targets/{tgt}"},
    {"PostTargetsTgtIdentities", "POST", "/targets/{tgt}/identities"},
    {"PostTotpCodes", "POST", "/totp-codes"},
    {"GetVaultKeys", "GET", "/vault/keys"},
    {"GetVaultSigningKeys", "GET", "/vault/signing-keys"},
    {"PostWriteApprovals", "POST", "/write-approvals"},
    {"GetWriteApprovalsWap", "GET", "/write-approvals/{wap}"},
    {"PostWriteCoverage", "POST", "/write-coverage"}};

// Looks the name up while compiling, so the linear search costs nothing at run time. The reference
// it returns points into the static table and never dangles.
consteval const Endpoint& endpoint(std::string_view name) {
  for (const auto& e : kEndpoints) {
    if (e.name == name) return e;
  }
  // Reached only when no row matches. A throw is not allowed in a constant expression, so a
  // mistyped operation name stops the compilation instead of failing when the request is made.
  throw "unknown endpoint";
}

// Path parameters that are canonical ids of a named kind; the others are ids as the service issued them
// and the Secret version number.
constexpr std::string_view kCanonicalKinds[] = {"grp", "tgt", "am", "idn", "sec", "wap"};

// The content type that the record-taking builders pass on. Being a literal, it outlives the Body
// that views it.
constexpr std::string_view kJSON = "application/json";

using Query = std::vector<std::pair<std::string, std::string>>;

// A request body on its way into build(). contentType is a view, so the caller's text must stay
// alive until build() has set the header from it; bytes is owned and moved along, which avoids
// further copies of what may be secret.
struct Body {
  std::string_view contentType;
  util::SecretString bytes;
};

// Appends to a list of pairs, so the order of the calls is the order in the URL, and adding a name
// twice would give two entries. The value is stored as it is; the encoding is left to build(), and
// escaping it here would escape it twice.
void add(Query& q, std::string_view name, const std::string& v) { q.emplace_back(name, v); }
// Writes the number in decimal, so 50 becomes "50" and 0 becomes "0". A zero is sent, not dropped;
// leaving a parameter out takes an empty optional.
void add(Query& q, std::string_view name, std::int64_t v) { q.emplace_back(name, std::to_string(v)); }
// Spells the flag as a word, not as 1 or 0. A string literal given as the value would also land
// here, because a pointer converts to bool before it converts to std::string, so text must be
// passed as a std::string.
void add(Query& q, std::string_view name, bool v) { q.emplace_back(name, v ? "true" : "false"); }
// Has to stay below the three plain overloads: the call in its body is bound to those declared
// before it, since argument lookup for standard and built-in types does not search this namespace.
template <class T>
void add(Query& q, std::string_view name, const std::optional<T>& v) {
  // An empty optional adds nothing at all, while an optional holding an empty string still adds
  // the name with an empty value. An optional number holding 20 under "limit" gives the single
  // pair limit and 20.
  if (v) add(q, name, *v);
}

// Tells no parameters from empty ones: a null pointer gives no Query, and build() then leaves the
// URL's query alone; a record with nothing set gives an empty Query, which build() still encodes.
// The overload is chosen by the parameter type, so a new parameter record needs one here or must
// convert to one of these.
std::optional<Query> queryOf(const GetAgentCredentialParams* p) {
  if (p == nullptr) return std::nullopt;
  Query q;
  add(q, "name", p->Name);
  add(q, "login", p->Login);
  return q;
}

// The two paging parameters. A cursor is passed on as it was given, without being looked into
// here.
std::optional<Query> queryOf(const GetAgentGrantsParams* p) {
  if (p == nullptr) return std::nullopt;
  Query q;
  add(q, "limit", p->Limit);
  add(q, "cursor", p->Cursor);
  return q;
}

// Host and group are independent of each other here: neither is checked against the other, so a
// rule on combining them has to be kept elsewhere.
std::optional<Query> queryOf(const GetDiscoveryParams* p) {
  if (p == nullptr) return std::nullopt;
  Query q;
  add(q, "host", p->Host);
  add(q, "group", p->Group);
  return q;
}

// Adds the paging pair first and the filters after it. Since build() keeps this order, moving a
// line changes the text of the URL, though not which parameters it holds.
std::optional<Query> queryOf(const GetTargetsParams* p) {
  if (p == nullptr) return std::nullopt;
  Query q;
  add(q, "limit", p->Limit);
  add(q, "cursor", p->Cursor);
  add(q, "deleted", p->Deleted);
  add(q, "name", p->Name);
  add(q, "group", p->Group);
  return q;
}

// Takes any parameter type that is, or converts to, ApprovalIdParams. The delete, coverage and
// promote builders use parameter names with no overload spelled out here, so they rely on this one
// or the next.
std::optional<Query> queryOf(const ApprovalIdParams* p) {
  if (p == nullptr) return std::nullopt;
  Query q;
  add(q, "approval_id", p->ApprovalId);
  return q;
}

// The wire name is the snake-case "staged_version", not the member's name; the two are tied
// together only by this line.
std::optional<Query> queryOf(const StagedVersionParams* p) {
  if (p == nullptr) return std::nullopt;
  Query q;
  add(q, "staged_version", p->StagedVersion);
  return q;
}

// Decides whether a value may stand as one segment of the path, before build() escapes it. On
// refusal the error names both the parameter and the value.
util::Status checkPathValue(std::string_view param, std::string_view value) {
  // These three would change the shape of the path. An empty value leaves two slashes in a row,
  // and the dots are not touched by escaping and vanish in the resolution: with ".." as sec,
  // "./secrets/../reveal" becomes "reveal", a different endpoint.
  if (value.empty() || value == "." || value == "..") {
    return util::Fail(util::Error::WithText(ErrInvalidPathParameter,
                                            util::Sprintf("path parameter %s: %q is not a valid id", param, value)));
  }
  // The parameter's name in the path doubles as the id kind, so renaming {sec} in the table would
  // silently switch this check off. Names that are not in the list, such as greq, rap and version,
  // pass with the first check alone.
  for (auto kind : kCanonicalKinds) {
    // The name is compared first, so the id is tested against its own kind and not against the
    // other kinds in the list.
    if (param == kind && !util::CanonicalID(value, kind)) {
      return util::Fail(
          util::Error::WithText(ErrInvalidPathParameter,
                                util::Sprintf("path parameter %s: %q is not a canonical %s id", param, value, kind)));
    }
  }
  // An empty status means success.
  return {};
}

// Builds the request of an endpoint: path parameters styled as single segments (and checked), the path
// resolved against the server URL, the query in the given order, the body with its content type.
util::Result<Request> build(std::string_view server, const Endpoint& ep, std::initializer_list<std::string_view> params,
                            std::optional<Query> query, std::optional<Body> body) {
  // Collects the path from the template, with the placeholders filled in and still starting with a
  // slash.
  std::string path;
  // Values are taken by position, not by name, and the end of the list is not tested. A builder
  // must therefore pass exactly one value for each placeholder, in the order they stand in the
  // path.
  auto next = params.begin();
  for (std::size_t i = 0; i < ep.path.size(); ++i) {
    if (ep.path[i] != '{') {
      path.push_back(ep.path[i]);
      continue;
    }
    // For "/secrets/{sec}/reveal" the brace is at i = 9 and close is 13, so the name is the 13 - 9
    // - 1 = 3 characters from index 10, "sec". A table row must close every brace it opens, or
    // this arithmetic has no end to work with.
    std::size_t close = ep.path.find('}', i);
    std::string_view name = ep.path.substr(i + 1, close - i - 1);
    // Checks the raw value, before escaping, so that the error shows what the caller passed and
    // the canonical form is not judged on escaped text.
    if (auto st = checkPathValue(name, *next); !st) return util::Fail(st.error());
    // Escaping keeps the value inside its segment: a slash in it becomes %2F instead of starting a
    // new one. The step to the next value happens here, after the check above has read the same
    // one.
    path += util::PathEscape(*next++);
    // Lands on the closing brace; the loop's own increment then steps past it to the text that
    // follows.
    i = close;
  }
  // The server URL is parsed for each request, so a malformed one shows up as the error of the
  // first call and not when the client is made.
  auto base = util::ParseURL(server);
  if (!base) return util::Fail(base.error());
  // The leading dot makes the path relative. Under a base path of /api/v1/, "./targets" resolves
  // to /api/v1/targets, while "/targets" would replace the whole path and lose the prefix. A base
  // without its final slash would lose its last segment and give /api/targets.
  auto ref = util::ParseURL("." + path);
  if (!ref) return util::Fail(ref.error());
  Request req;
  req.method = std::string(ep.method);
  // Scheme, host and port come from the server URL, the path from the two combined. The reference
  // holds no query, so one on the server URL is not carried over, as is usual when a relative path
  // is resolved.
  req.url = base->ResolveReference(*ref);
  // Set after the resolution, which assigns the whole URL and would overwrite an earlier query.
  // Names and values are encoded here, once.
  if (query) req.url.rawQuery = util::EncodeQuery(*query);
  // The header and the bytes go together: a request built without a body, such as the POST that
  // opens a claim ticket, gets no Content-Type either.
  if (body) {
    req.header.Set("Content-Type", body->contentType);
    // Moves the bytes out of the optional, so the request becomes their owner; body must not be
    // read after this.
    req.body = std::move(body->bytes);
  }
  return req;
}

// Shared by the builders that take a record: it encodes the record and passes the bytes to the
// callback, which calls the matching builder for raw bytes. The callback runs at most once and
// before this returns, which is why the callers may capture their arguments by reference.
template <class B, class F>
util::Result<Request> withJSON(const B& record, F&& withBody) {
  // Encoded into secret storage, since records such as the token and proof bodies carry secrets in
  // their members.
  auto json = util::EncodeSecretJSON(record);
  // A record that does not encode ends here with the encoder's error: the callback is not run and
  // no request exists.
  if (!json) return util::Fail(json.error());
  // The bytes are given away, not lent. The callback takes its parameter by value and moves it on
  // into the Body.
  return withBody(std::move(*json));
}

// The sender of a client made without one.
struct NoSender final : HttpRequestDoer {
  // Leaves the request untouched and holds no state, so one instance can serve all clients.
  util::Result<Response> Do(Request& /*req*/) override {
    return util::Fail(std::string("no HTTP client was given to the API client"));
  }
};

}  // namespace

// Applies the options in the order given, so a later one overrides an earlier one that sets the
// same member. The first option that fails ends the construction with its error, and the
// half-configured client is dropped.
util::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {
  Client c;
  // Set before the options run, so an option sees the given server and may replace it.
  c.Server = std::move(server);
  for (const auto& option : options) {
    if (auto st = option(c); !st) return util::Fail(st.error());
  }
  // Comes after the options so that a server set by one of them is covered too. A path of /api/v1
  // becomes /api/v1/ and one that already ends in a slash is left alone. The test for empty must
  // stand first, as back() on an empty string is undefined.
  if (c.Server.empty() || c.Server.back() != '/') c.Server.push_back('/');
  return c;
}

// Stores the pointer without taking ownership: the sender has to outlive the client and all copies
// of it. Passing null is the same as giving no sender, and send() then answers with an error.
ClientOption WithHTTPClient(HttpRequestDoer* doer) {
  return [doer](Client& c) -> util::Status {
    c.Doer = doer;
    return {};
  };
}

// Runs the client's own editors first and those of the call after them, so a single call can
// override what the client sets for all. It stops at the first failure; the request may be partly
// edited by then, but send() drops it.
util::Status Client::applyEditors(const Context& ctx, Request& req, const Editors& editors) const {
  // Walks pointers to the two lists, so neither list nor its callables are copied for each
  // request.
  for (const auto* list : {&RequestEditors, &editors}) {
    for (const auto& edit : *list) {
      if (auto st = edit(ctx, req); !st) return st;
    }
  }
  return {};
}

// The common end of the operations below. It takes the builder's result whole, error included, so
// an operation can pass it on without a check of its own.
util::Result<Response> Client::send(const Context& ctx, util::Result<Request> built, const Editors& editors) const {
  // A build error comes back unchanged, before any editor has run.
  if (!built) return util::Fail(built.error());
  // Moves the request out of the result, secret body included, so that the editors can change it
  // in place.
  Request req = std::move(*built);
  // Must come before the editors and the sender, because both may read the context from the
  // request.
  req.ctx = ctx;
  if (auto st = applyEditors(ctx, req, editors); !st) return util::Fail(st.error());
  // Made once and shared by all clients that lack a sender. It cannot be const, since Do is not a
  // const method.
  static NoSender none;
  // The sender's result is returned as it is. No status code is looked at here, so an answer with
  // an HTTP error status is for the caller to recognize.
  return (Doer != nullptr ? Doer : &none)->Do(req);
}

// ---- Builders ----

util::Result<Request> NewGetAgentCredentialRequest(std::string_view server, const GetAgentCredentialParams* params) {
  // The pattern of the builders: endpoint() yields the method and path while compiling, the braces
  // list the path values (none here), then come query and body. Nothing is sent; the request is
  // only built.
  return build(server, endpoint("GetAgentCredential"), {}, queryOf(params), std::nullopt);
}

// Takes bytes the caller has already encoded and passes them on without parsing them, so their
// form and the content type are the caller's to match.
util::Result<Request> NewPostAgentEnrollmentDeviceRequestWithBody(std::string_view server, std::string_view contentType,
                                                                  util::SecretString body) {
  return build(server, endpoint("PostAgentEnrollmentDevice"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// The record form of the builder above. It adds the encoding and the JSON content type and leaves
// the rest to that builder, so a change to the endpoint is made in one place.
util::Result<Request> NewPostAgentEnrollmentDeviceRequest(std::string_view server,
                                                          const PostAgentEnrollmentDeviceJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostAgentEnrollmentDeviceRequestWithBody(server, kJSON, std::move(json));
  });
}

// Posts to the device path with /poll added; it is a separate row of the table and not a variant
// of the device request.
util::Result<Request> NewPostAgentEnrollmentDevicePollRequestWithBody(std::string_view server,
                                                                      std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostAgentEnrollmentDevicePoll"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostAgentEnrollmentDevicePollRequest(
    std::string_view server, const PostAgentEnrollmentDevicePollJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostAgentEnrollmentDevicePollRequestWithBody(server, kJSON, std::move(json));
  });
}

// With null parameters the URL carries neither limit nor cursor, so the size and start of the page
// are left to the service.
util::Result<Request> NewGetAgentGrantsRequest(std::string_view server, const GetAgentGrantsParams* params) {
  return build(server, endpoint("GetAgentGrants"), {}, queryOf(params), std::nullopt);
}

util::Result<Request> NewGetAgentOrganizingRequest(std::string_view server) {
  // Both the query and the body are absent, which is all a plain read of a fixed path needs.
  return build(server, endpoint("GetAgentOrganizing"), {}, std::nullopt, std::nullopt);
}

util::Result<Request> NewPostAgentOrganizingGroupsRequestWithBody(std::string_view server, std::string_view contentType,
                                                                  util::SecretString body) {
  return build(server, endpoint("PostAgentOrganizingGroups"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostAgentOrganizingGroupsRequest(std::string_view server,
                                                          const PostAgentOrganizingGroupsJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostAgentOrganizingGroupsRequestWithBody(server, kJSON, std::move(json));
  });
}

// grp is one of the canonical kinds, so an id of another kind, say that of a Credential, is
// refused before a request exists.
util::Result<Request> NewDeleteAgentOrganizingGroupsGrpRequest(std::string_view server, std::string_view grp) {
  return build(server, endpoint("DeleteAgentOrganizingGroupsGrp"), {grp}, std::nullopt, std::nullopt);
}

// Uses the same path as the delete builder above; the two differ in the method of their table
// rows.
util::Result<Request> NewPatchAgentOrganizingGroupsGrpRequestWithBody(std::string_view server, std::string_view grp,
                                                                      std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PatchAgentOrganizingGroupsGrp"), {grp}, std::nullopt,
               Body{contentType, std::move(body)});
}

// The record is encoded before the id is checked, because the check sits in build(). If both are
// bad, the caller sees the encoding error.
util::Result<Request> NewPatchAgentOrganizingGroupsGrpRequest(
    std::string_view server, std::string_view grp, const PatchAgentOrganizingGroupsGrpJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPatchAgentOrganizingGroupsGrpRequestWithBody(server, grp, kJSON, std::move(json));
  });
}

// The placeholder sits in the middle of this path: after the id is filled in, build() goes on
// copying "/group" behind it.
util::Result<Request> NewPutAgentOrganizingTargetsTgtGroupRequestWithBody(std::string_view server, std::string_view tgt,
                                                                          std::string_view contentType,
                                                                          util::SecretString body) {
  return build(server, endpoint("PutAgentOrganizingTargetsTgtGroup"), {tgt}, std::nullopt,
               Body{contentType, std::move(body)});
}

// An absent GroupId is a valid request and takes the Credential out of its Group, so it must not
// be refused here as a missing value.
util::Result<Request> NewPutAgentOrganizingTargetsTgtGroupRequest(
    std::string_view server, std::string_view tgt, const PutAgentOrganizingTargetsTgtGroupJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPutAgentOrganizingTargetsTgtGroupRequestWithBody(server, tgt, kJSON, std::move(json));
  });
}

util::Result<Request> NewGetAgentSelfRequest(std::string_view server) {
  return build(server, endpoint("GetAgentSelf"), {}, std::nullopt, std::nullopt);
}

// A delete whose extra input travels in the query, as no body is given. With null parameters the
// URL ends at the id.
util::Result<Request> NewDeleteAuthMethodsAmRequest(std::string_view server, std::string_view am,
                                                    const DeleteAuthMethodsAmParams* params) {
  return build(server, endpoint("DeleteAuthMethodsAm"), {am}, queryOf(params), std::nullopt);
}

// The content type is a parameter even though this builder has no record form here: the caller
// encodes the change and names its format.
util::Result<Request> NewPatchAuthMethodsAmRequestWithBody(std::string_view server, std::string_view am,
                                                           std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PatchAuthMethodsAm"), {am}, std::nullopt, Body{contentType, std::move(body)});
}

// The id goes into the path and the parameters into the query, and they are treated differently:
// the id is checked for its form, the query values are only encoded.
util::Result<Request> NewGetAuthMethodsAmCoverageRequest(std::string_view server, std::string_view am,
                                                         const GetAuthMethodsAmCoverageParams* params) {
  return build(server, endpoint("GetAuthMethodsAmCoverage"), {am}, queryOf(params), std::nullopt);
}

// Creating a key pair and staging a new version of it are separate endpoints; the next builder
// adds "/staged-version" to this path.
util::Result<Request> NewPostAuthMethodsAmKeyPairRequestWithBody(std::string_view server, std::string_view am,
                                                                 std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostAuthMethodsAmKeyPair"), {am}, std::nullopt, Body{contentType, std::move(body)});
}

// Shares its {am} check with the other auth method builders, since the check goes by the
// placeholder's name and not by the endpoint.
util::Result<Request> NewPostAuthMethodsAmKeyPairStagedVersionRequestWithBody(std::string_view server,
                                                                              std::string_view am,
                                                                              std::string_view contentType,
                                                                              util::SecretString body) {
  return build(server, endpoint("PostAuthMethodsAmKeyPairStagedVersion"), {am}, std::nullopt,
               Body{contentType, std::move(body)});
}

// The byte form below which the record form sits; both end in the same table row, so they differ
// only in who does the encoding.
util::Result<Request> NewPostAuthMethodsAmSecretsRequestWithBody(std::string_view server, std::string_view am,
                                                                 std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostAuthMethodsAmSecrets"), {am}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostAuthMethodsAmSecretsRequest(std::string_view server, std::string_view am,
                                                         const PostAuthMethodsAmSecretsJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostAuthMethodsAmSecretsRequestWithBody(server, am, kJSON, std::move(json));
  });
}

// The first of three builders for the single path /claim-ticket. There is no id in it, so nothing
// in the arguments says which ticket is meant.
util::Result<Request> NewDeleteClaimTicketRequest(std::string_view server) {
  return build(server, endpoint("DeleteClaimTicket"), {}, std::nullopt, std::nullopt);
}

util::Result<Request> NewGetClaimTicketRequest(std::string_view server) {
  return build(server, endpoint("GetClaimTicket"), {}, std::nullopt, std::nullopt);
}

// A POST without a body: it has no bytes and no Content-Type. If the endpoint is ever to take
// input, a Body must be passed in place of the last argument.
util::Result<Request> NewPostClaimTicketRequest(std::string_view server) {
  return build(server, endpoint("PostClaimTicket"), {}, std::nullopt, std::nullopt);
}

// The body holds the wraps and grants of the claim, so it is moved through as a SecretString and
// not copied into an ordinary string.
util::Result<Request> NewPostClaimTicketCompleteRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body) {
  return build(server, endpoint("PostClaimTicketComplete"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// Encodes whatever the record holds. Whether its wraps and grants fit together is not examined on
// the way.
util::Result<Request> NewPostClaimTicketCompleteRequest(std::string_view server,
                                                        const PostClaimTicketCompleteJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostClaimTicketCompleteRequestWithBody(server, kJSON, std::move(json));
  });
}

// A path below /claim-ticket with its own row, so reading the material is a request apart from
// reading the ticket.
util::Result<Request> NewGetClaimTicketMaterialRequest(std::string_view server) {
  return build(server, endpoint("GetClaimTicketMaterial"), {}, std::nullopt, std::nullopt);
}

// Host and group arrive as query values, so characters such as & or = in them are encoded and
// cannot split off another parameter.
util::Result<Request> NewGetDiscoveryRequest(std::string_view server, const GetDiscoveryParams* params) {
  return build(server, endpoint("GetDiscovery"), {}, queryOf(params), std::nullopt);
}

util::Result<Request> NewPostGrantRequestsRequestWithBody(std::string_view server, std::string_view contentType,
                                                          util::SecretString body) {
  return build(server, endpoint("PostGrantRequests"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// The callback captures server and reads it while withJSON is still running, so the view only has
// to be valid for the duration of this call.
util::Result<Request> NewPostGrantRequestsRequest(std::string_view server,
                                                  const PostGrantRequestsJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPostGrantRequestsRequestWithBody(server, kJSON, std::move(json)); });
}

// greq is not among the canonical kinds. An id of any form is accepted as the service issued it,
// apart from an empty one and the two dot names.
util::Result<Request> NewGetGrantRequestsGreqRequest(std::string_view server, std::string_view greq) {
  return build(server, endpoint("GetGrantRequestsGreq"), {greq}, std::nullopt, std::nullopt);
}

// Checks idn as a canonical id first; a refused id means that the parameters never reach a URL.
util::Result<Request> NewDeleteIdentitiesIdnRequest(std::string_view server, std::string_view idn,
                                                    const DeleteIdentitiesIdnParams* params) {
  return build(server, endpoint("DeleteIdentitiesIdn"), {idn}, queryOf(params), std::nullopt);
}

util::Result<Request> NewPatchIdentitiesIdnRequestWithBody(std::string_view server, std::string_view idn,
                                                           std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PatchIdentitiesIdn"), {idn}, std::nullopt, Body{contentType, std::move(body)});
}

// Creates under an existing Identity, so the parent's id is in the path and the new auth method is
// described by the body.
util::Result<Request> NewPostIdentitiesIdnAuthMethodsRequestWithBody(std::string_view server, std::string_view idn,
                                                                     std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostIdentitiesIdnAuthMethods"), {idn}, std::nullopt,
               Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRecoveriesRequestWithBody(std::string_view server, std::string_view contentType,
                                                       util::SecretString body) {
  return build(server, endpoint("PostRecoveries"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// Posts to /recoveries. The similarly named builder with a doubled "Request" below is for
// /recoveries/request and takes another record.
util::Result<Request> NewPostRecoveriesRequest(std::string_view server, const PostRecoveriesJSONRequestBody& body) {
  return withJSON(body,
                  [&](util::SecretString json) { return NewPostRecoveriesRequestWithBody(server, kJSON, std::move(json)); });
}

// A fixed path: the recovery being completed is told by the token inside the body, and there is no
// id in the URL.
util::Result<Request> NewPostRecoveriesCompleteRequestWithBody(std::string_view server, std::string_view contentType,
                                                               util::SecretString body) {
  return build(server, endpoint("PostRecoveriesComplete"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRecoveriesCompleteRequest(std::string_view server,
                                                       const PostRecoveriesCompleteJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPostRecoveriesCompleteRequestWithBody(server, kJSON, std::move(json)); });
}

// The name ends in the operation PostRecoveriesRequest plus the usual suffix, hence the repeated
// word. Dropping one of them would give the name of the builder for /recoveries.
util::Result<Request> NewPostRecoveriesRequestRequestWithBody(std::string_view server, std::string_view contentType,
                                                              util::SecretString body) {
  return build(server, endpoint("PostRecoveriesRequest"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// The record has two forms, with and without the Backup Code. Neither is enforced here: the
// members are encoded as they are set, so the caller must fill in one form or the other.
util::Result<Request> NewPostRecoveriesRequestRequest(std::string_view server,
                                                      const PostRecoveriesRequestJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPostRecoveriesRequestRequestWithBody(server, kJSON, std::move(json)); });
}

// A status query sent as a POST, which keeps the recovery token in the body and out of the URL.
util::Result<Request> NewPostRecoveriesStatusRequestWithBody(std::string_view server, std::string_view contentType,
                                                             util::SecretString body) {
  return build(server, endpoint("PostRecoveriesStatus"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRecoveriesStatusRequest(std::string_view server,
                                                     const PostRecoveriesStatusJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPostRecoveriesStatusRequestWithBody(server, kJSON, std::move(json)); });
}

// The verification code travels in the body for the same reason as the token above, inside a
// SecretString up to the sender.
util::Result<Request> NewPostRecoveriesVerifyRequestWithBody(std::string_view server, std::string_view contentType,
                                                             util::SecretString body) {
  return build(server, endpoint("PostRecoveriesVerify"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRecoveriesVerifyRequest(std::string_view server,
                                                     const PostRecoveriesVerifyJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPostRecoveriesVerifyRequestWithBody(server, kJSON, std::move(json)); });
}

// The path is the singular /recovery, not /recoveries. These two builders have neither id nor
// body, unlike the recovery steps above.
util::Result<Request> NewDeleteRecoveryRequest(std::string_view server) {
  return build(server, endpoint("DeleteRecovery"), {}, std::nullopt, std::nullopt);
}

util::Result<Request> NewGetRecoveryRequest(std::string_view server) {
  return build(server, endpoint("GetRecovery"), {}, std::nullopt, std::nullopt);
}

util::Result<Request> NewPostRegistrationsRequestWithBody(std::string_view server, std::string_view contentType,
                                                          util::SecretString body) {
  return build(server, endpoint("PostRegistrations"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// TenantKey is nested in the record, so one call to the encoder yields the registration and its
// key material as a single body.
util::Result<Request> NewPostRegistrationsRequest(std::string_view server,
                                                  const PostRegistrationsJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPostRegistrationsRequestWithBody(server, kJSON, std::move(json)); });
}

// The invite token is part of the body and so does not appear in the URL.
util::Result<Request> NewPostRegistrationsRedeemRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body) {
  return build(server, endpoint("PostRegistrationsRedeem"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRegistrationsRedeemRequest(std::string_view server,
                                                        const PostRegistrationsRedeemJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostRegistrationsRedeemRequestWithBody(server, kJSON, std::move(json));
  });
}

util::Result<Request> NewPostRegistrationsResendRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body) {
  return build(server, endpoint("PostRegistrationsResend"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// Carries the pending id alone. It goes into the body and not the path, so checkPathValue never
// sees it.
util::Result<Request> NewPostRegistrationsResendRequest(std::string_view server,
                                                        const PostRegistrationsResendJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostRegistrationsResendRequestWithBody(server, kJSON, std::move(json));
  });
}

// The sponsored registration has its own path and record; passing the bytes of the ordinary one
// here would not be noticed before the service reads them.
util::Result<Request> NewPostRegistrationsSponsoredRequestWithBody(std::string_view server,
                                                                   std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostRegistrationsSponsored"), {}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRegistrationsSponsoredRequest(std::string_view server,
                                                           const PostRegistrationsSponsoredJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostRegistrationsSponsoredRequestWithBody(server, kJSON, std::move(json));
  });
}

// Collecting takes a pickup token in its body, so it is a POST although it asks for a result.
util::Result<Request> NewPostRegistrationsSponsoredCollectRequestWithBody(std::string_view server,
                                                                          std::string_view contentType,
                                                                          util::SecretString body) {
  return build(server, endpoint("PostRegistrationsSponsoredCollect"), {}, std::nullopt,
               Body{contentType, std::move(body)});
}

util::Result<Request> NewPostRegistrationsSponsoredCollectRequest(
    std::string_view server, const PostRegistrationsSponsoredCollectJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostRegistrationsSponsoredCollectRequestWithBody(server, kJSON, std::move(json));
  });
}

util::Result<Request> NewPostRegistrationsVerifyRequestWithBody(std::string_view server, std::string_view contentType,
                                                                util::SecretString body) {
  return build(server, endpoint("PostRegistrationsVerify"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// Verification pairs the code with the pending id in one body, so the two cannot be sent apart.
util::Result<Request> NewPostRegistrationsVerifyRequest(std::string_view server,
                                                        const PostRegistrationsVerifyJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostRegistrationsVerifyRequestWithBody(server, kJSON, std::move(json));
  });
}

// rap is accepted in the form it was issued, like greq: there is no canonical check, but escaping
// still keeps it to one segment.
util::Result<Request> NewGetRetrievalApprovalsRapRequest(std::string_view server, std::string_view rap) {
  return build(server, endpoint("GetRetrievalApprovalsRap"), {rap}, std::nullopt, std::nullopt);
}

util::Result<Request> NewPostRetrievalsRequestWithBody(std::string_view server, std::string_view contentType,
                                                       util::SecretString body) {
  return build(server, endpoint("PostRetrievals"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// The retrieval is described by the body alone; the path is fixed and nothing is added to the
// query.
util::Result<Request> NewPostRetrievalsRequest(std::string_view server, const PostRetrievalsJSONRequestBody& body) {
  return withJSON(body,
                  [&](util::SecretString json) { return NewPostRetrievalsRequestWithBody(server, kJSON, std::move(json)); });
}

// The shortest of the Secret paths: the id is its last segment, so an empty id would address the
// collection if checkPathValue let it through.
util::Result<Request> NewDeleteSecretsSecRequest(std::string_view server, std::string_view sec,
                                                 const DeleteSecretsSecParams* params) {
  return build(server, endpoint("DeleteSecretsSec"), {sec}, queryOf(params), std::nullopt);
}

util::Result<Request> NewPatchSecretsSecRequestWithBody(std::string_view server, std::string_view sec,
                                                        std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PatchSecretsSec"), {sec}, std::nullopt, Body{contentType, std::move(body)});
}

// Encodes the change first and then joins the byte form, which supplies the PATCH method through
// the table.
util::Result<Request> NewPatchSecretsSecRequest(std::string_view server, std::string_view sec,
                                                const PatchSecretsSecJSONRequestBody& body) {
  return withJSON(
      body, [&](util::SecretString json) { return NewPatchSecretsSecRequestWithBody(server, sec, kJSON, std::move(json)); });
}

// A POST with no body. The id in the path is the whole request, and no version is named; the
// builder for a given version is further down.
util::Result<Request> NewPostSecretsSecRevealRequest(std::string_view server, std::string_view sec) {
  return build(server, endpoint("PostSecretsSecReveal"), {sec}, std::nullopt, std::nullopt);
}

// Removes what the builder below stages. The path is the same for both, and the method from the
// table decides which of the two happens.
util::Result<Request> NewDeleteSecretsSecStagedVersionRequest(std::string_view server, std::string_view sec,
                                                              const DeleteSecretsSecStagedVersionParams* params) {
  return build(server, endpoint("DeleteSecretsSecStagedVersion"), {sec}, queryOf(params), std::nullopt);
}

util::Result<Request> NewPostSecretsSecStagedVersionRequestWithBody(std::string_view server, std::string_view sec,
                                                                    std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostSecretsSecStagedVersion"), {sec}, std::nullopt,
               Body{contentType, std::move(body)});
}

// Takes a StageSecretRequest, a record whose name does not follow the endpoint's, so the link
// between the two is made only by this signature.
util::Result<Request> NewPostSecretsSecStagedVersionRequest(std::string_view server, std::string_view sec,
                                                            const StageSecretRequest& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostSecretsSecStagedVersionRequestWithBody(server, sec, kJSON, std::move(json));
  });
}

// A POST that changes state but takes its input from the query: there is no body, and therefore no
// Content-Type.
util::Result<Request> NewPostSecretsSecStagedVersionPromoteRequest(
    std::string_view server, std::string_view sec, const PostSecretsSecStagedVersionPromoteParams* params) {
  return build(server, endpoint("PostSecretsSecStagedVersionPromote"), {sec}, queryOf(params), std::nullopt);
}

// The code for a single Secret named in the path. The builder for /totp-codes below takes no id
// and leaves it all to the body.
util::Result<Request> NewPostSecretsSecTotpCodeRequestWithBody(std::string_view server, std::string_view sec,
                                                               std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostSecretsSecTotpCode"), {sec}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostSecretsSecTotpCodeRequest(std::string_view server, std::string_view sec,
                                                       const PostSecretsSecTotpCodeJSONRequestBody& body) {
  return withJSON(body, [&](util::SecretString json) {
    return NewPostSecretsSecTotpCodeRequestWithBody(server, sec, kJSON, std::move(json));
  });
}

// The one builder with two path values: sec fills {sec} and the number fills {version}, so version
// 3 ends the path in "/versions/3/reveal".
util::Result<Request> NewPostSecretsSecVersionsVersionRevealRequest(std::string_view server, std::string_view sec,
                                                                    std::int64_t version) {
  // The text of the number is a temporary that the list only views. It lives until the end of this
  // full expression, which covers the call to build(); storing the list in a variable first would
  // leave the view dangling.
  return build(server, endpoint("PostSecretsSecVersionsVersionReveal"), {sec, std::to_string(version)}, std::nullopt,
               std::nullopt);
}

// Reads what belongs to one Secret through a path of its own; the sec check applies as in the
// other Secret builders.
util::Result<Request> NewGetSecretsSecWriteContextRequest(std::string_view server, std::string_view sec) {
  return build(server, endpoint("GetSecretsSecWriteContext"), {sec}, std::nullopt, std::nullopt);
}

// The listing with the most filters. Those left unset are not sent, so no default is made up on
// this side.
util::Result<Request> NewGetTargetsRequest(std::string_view server, const GetTargetsParams* params) {
  return build(server, endpoint("GetTargets"), {}, queryOf(params), std::nullopt);
}

util::Result<Request> NewPostTargetsRequestWithBody(std::string_view server, std::string_view contentType,
                                                    util::SecretString body) {
  return build(server, endpoint("PostTargets"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// tgt is checked against its kind here in the same way as in the organizing builder, although the
// two paths start differently.
util::Result<Request> NewDeleteTargetsTgtRequest(std::string_view server, std::string_view tgt,
                                                 const DeleteTargetsTgtParams* params) {
  return build(server, endpoint("DeleteTargetsTgt"), {tgt}, queryOf(params), std::nullopt);
}

// The new Identity belongs to the Credential in the path, so a bad tgt fails before the body is
// attached, and its bytes are released with the call.
util::Result<Request> NewPostTargetsTgtIdentitiesRequestWithBody(std::string_view server, std::string_view tgt,
                                                                 std::string_view contentType, util::SecretString body) {
  return build(server, endpoint("PostTargetsTgtIdentities"), {tgt}, std::nullopt, Body{contentType, std::move(body)});
}

util::Result<Request> NewPostTotpCodesRequestWithBody(std::string_view server, std::string_view contentType,
                                                      util::SecretString body) {
  return build(server, endpoint("PostTotpCodes"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// Joins the byte form with the JSON content type; the moved string must not be used again after
// that call.
util::Result<Request> NewPostTotpCodesRequest(std::string_view server, const PostTotpCodesJSONRequestBody& body) {
  return withJSON(body,
                  [&](util::SecretString json) { return NewPostTotpCodesRequestWithBody(server, kJSON, std::move(json)); });
}

util::Result<Request> NewGetVaultKeysRequest(std::string_view server) {
  return build(server, endpoint("GetVaultKeys"), {}, std::nullopt, std::nullopt);
}

// Signing keys have a row apart from /vault/keys, so a caller that needs both makes two requests.
util::Result<Request> NewGetVaultSigningKeysRequest(std::string_view server) {
  return build(server, endpoint("GetVaultSigningKeys"), {}, std::nullopt, std::nullopt);
}

util::Result<Request> NewPostWriteApprovalsRequestWithBody(std::string_view server, std::string_view contentType,
                                                           util::SecretString body) {
  return build(server, endpoint("PostWriteApprovals"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// wap is a canonical kind while rap of the retrieval approvals is not, so the two lookups accept
// different sets of ids.
util::Result<Request> NewGetWriteApprovalsWapRequest(std::string_view server, std::string_view wap) {
  return build(server, endpoint("GetWriteApprovalsWap"), {wap}, std::nullopt, std::nullopt);
}

// The body is attached as given: no record type is involved, so a malformed body is not caught
// here.
util::Result<Request> NewPostWriteCoverageRequestWithBody(std::string_view server, std::string_view contentType,
                                                          util::SecretString body) {
  return build(server, endpoint("PostWriteCoverage"), {}, std::nullopt, Body{contentType, std::move(body)});
}

// ---- Operations ----

util::Result<Response> Client::GetAgentCredential(const Context& ctx, const GetAgentCredentialParams* params,
                                                  const Editors& editors) const {
  // The pattern of the operations: build with the client's Server, then send. The builder's error
  // is not handled here because send() returns it before running an editor.
  return send(ctx, NewGetAgentCredentialRequest(Server, params), editors);
}

util::Result<Response> Client::PostAgentEnrollmentDevice(const Context& ctx,
                                                         const PostAgentEnrollmentDeviceJSONRequestBody& body,
                                                         const Editors& editors) const {
  // The record is only read, through a const reference, so the caller can use it again for another
  // attempt.
  return send(ctx, NewPostAgentEnrollmentDeviceRequest(Server, body), editors);
}

util::Result<Response> Client::PostAgentEnrollmentDevicePoll(const Context& ctx,
                                                             const PostAgentEnrollmentDevicePollJSONRequestBody& body,
                                                             const Editors& editors) const {
  // Makes one attempt and returns. Waiting between polls and deciding when to stop are up to the
  // caller.
  return send(ctx, NewPostAgentEnrollmentDevicePollRequest(Server, body), editors);
}

util::Result<Response> Client::GetAgentGrants(const Context& ctx, const GetAgentGrantsParams* params,
                                              const Editors& editors) const {
  // Fetches one page. To read on, the caller passes the next cursor in a new call.
  return send(ctx, NewGetAgentGrantsRequest(Server, params), editors);
}

util::Result<Response> Client::GetAgentOrganizing(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetAgentOrganizingRequest(Server), editors);
}

util::Result<Response> Client::PostAgentOrganizingGroups(const Context& ctx,
                                                         const PostAgentOrganizingGroupsJSONRequestBody& body,
                                                         const Editors& editors) const {
  return send(ctx, NewPostAgentOrganizingGroupsRequest(Server, body), editors);
}

util::Result<Response> Client::DeleteAgentOrganizingGroupsGrp(const Context& ctx, std::string_view grp,
                                                              const Editors& editors) const {
  // An invalid grp comes back as ErrInvalidPathParameter without the sender being called.
  return send(ctx, NewDeleteAgentOrganizingGroupsGrpRequest(Server, grp), editors);
}

util::Result<Response> Client::PatchAgentOrganizingGroupsGrp(const Context& ctx, std::string_view grp,
                                                             const PatchAgentOrganizingGroupsGrpJSONRequestBody& body,
                                                             const Editors& editors) const {
  // Server is the client's stored URL with its final slash, which is what lets the relative path
  // keep the server's prefix.
  return send(ctx, NewPatchAgentOrganizingGroupsGrpRequest(Server, grp, body), editors);
}

util::Result<Response> Client::PutAgentOrganizingTargetsTgtGroup(
    const Context& ctx, std::string_view tgt, const PutAgentOrganizingTargetsTgtGroupJSONRequestBody& body,
    const Editors& editors) const {
  // Both the move into a Group and the removal from one go through this call; GroupId in the body
  // makes the difference.
  return send(ctx, NewPutAgentOrganizingTargetsTgtGroupRequest(Server, tgt, body), editors);
}

util::Result<Response> Client::GetAgentSelf(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetAgentSelfRequest(Server), editors);
}

util::Result<Response> Client::DeleteAuthMethodsAm(const Context& ctx, std::string_view am,
                                                   const DeleteAuthMethodsAmParams* params,
                                                   const Editors& editors) const {
  // params may be null, which sends the delete without a query.
  return send(ctx, NewDeleteAuthMethodsAmRequest(Server, am, params), editors);
}

util::Result<Response> Client::PatchAuthMethodsAmWithBody(const Context& ctx, std::string_view am,
                                                          std::string_view contentType, util::SecretString body,
                                                          const Editors& editors) const {
  // The byte forms take the body by value and move it on, so a caller that may need to repeat the
  // request has to keep or rebuild its own copy.
  return send(ctx, NewPatchAuthMethodsAmRequestWithBody(Server, am, contentType, std::move(body)), editors);
}

util::Result<Response> Client::GetAuthMethodsAmCoverage(const Context& ctx, std::string_view am,
                                                        const GetAuthMethodsAmCoverageParams* params,
                                                        const Editors& editors) const {
  // The parameters are read while the URL is built, so the record behind the pointer need not
  // outlive this call.
  return send(ctx, NewGetAuthMethodsAmCoverageRequest(Server, am, params), editors);
}

util::Result<Response> Client::PostAuthMethodsAmKeyPairWithBody(const Context& ctx, std::string_view am,
                                                                std::string_view contentType, util::SecretString body,
                                                                const Editors& editors) const {
  // The content type is copied into the request's header before send() starts, so the view is no
  // longer needed by then.
  return send(ctx, NewPostAuthMethodsAmKeyPairRequestWithBody(Server, am, contentType, std::move(body)), editors);
}

util::Result<Response> Client::PostAuthMethodsAmKeyPairStagedVersionWithBody(const Context& ctx, std::string_view am,
                                                                             std::string_view contentType,
                                                                             util::SecretString body,
                                                                             const Editors& editors) const {
  // The builder's result is a temporary that moves straight into send(), so the secret bytes
  // change hands without being duplicated.
  return send(ctx, NewPostAuthMethodsAmKeyPairStagedVersionRequestWithBody(Server, am, contentType, std::move(body)),
              editors);
}

util::Result<Response> Client::PostAuthMethodsAmSecrets(const Context& ctx, std::string_view am,
                                                        const PostAuthMethodsAmSecretsJSONRequestBody& body,
                                                        const Editors& editors) const {
  // Encoding happens before the editors run, so an editor sees the finished JSON bytes and not the
  // record.
  return send(ctx, NewPostAuthMethodsAmSecretsRequest(Server, am, body), editors);
}

util::Result<Response> Client::DeleteClaimTicket(const Context& ctx, const Editors& editors) const {
  // Names no ticket. What sets one caller apart from another would have to be added by an editor
  // or the sender.
  return send(ctx, NewDeleteClaimTicketRequest(Server), editors);
}

util::Result<Response> Client::GetClaimTicket(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetClaimTicketRequest(Server), editors);
}

util::Result<Response> Client::PostClaimTicket(const Context& ctx, const Editors& editors) const {
  // Sent without a body; repeating it is a fresh POST, as nothing here remembers an earlier one.
  return send(ctx, NewPostClaimTicketRequest(Server), editors);
}

util::Result<Response> Client::PostClaimTicketComplete(const Context& ctx,
                                                       const PostClaimTicketCompleteJSONRequestBody& body,
                                                       const Editors& editors) const {
  // A record that fails to encode is reported through the same result as a transport failure, so
  // the caller needs one check for both.
  return send(ctx, NewPostClaimTicketCompleteRequest(Server, body), editors);
}

util::Result<Response> Client::GetClaimTicketMaterial(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetClaimTicketMaterialRequest(Server), editors);
}

util::Result<Response> Client::GetDiscovery(const Context& ctx, const GetDiscoveryParams* params,
                                            const Editors& editors) const {
  // Null parameters ask for discovery with neither host nor group, which is not turned down on
  // this side.
  return send(ctx, NewGetDiscoveryRequest(Server, params), editors);
}

util::Result<Response> Client::PostGrantRequests(const Context& ctx, const PostGrantRequestsJSONRequestBody& body,
                                                 const Editors& editors) const {
  return send(ctx, NewPostGrantRequestsRequest(Server, body), editors);
}

util::Result<Response> Client::GetGrantRequestsGreq(const Context& ctx, std::string_view greq,
                                                    const Editors& editors) const {
  // Reads the state once. A caller waiting for a decision has to call again.
  return send(ctx, NewGetGrantRequestsGreqRequest(Server, greq), editors);
}

util::Result<Response> Client::DeleteIdentitiesIdn(const Context& ctx, std::string_view idn,
                                                   const DeleteIdentitiesIdnParams* params,
                                                   const Editors& editors) const {
  return send(ctx, NewDeleteIdentitiesIdnRequest(Server, idn, params), editors);
}

util::Result<Response> Client::PatchIdentitiesIdnWithBody(const Context& ctx, std::string_view idn,
                                                          std::string_view contentType, util::SecretString body,
                                                          const Editors& editors) const {
  // Passes idn on unchecked, as the check is made once, in build(), for byte and record forms
  // alike.
  return send(ctx, NewPatchIdentitiesIdnRequestWithBody(Server, idn, contentType, std::move(body)), editors);
}

util::Result<Response> Client::PostIdentitiesIdnAuthMethodsWithBody(const Context& ctx, std::string_view idn,
                                                                    std::string_view contentType, util::SecretString body,
                                                                    const Editors& editors) const {
  return send(ctx, NewPostIdentitiesIdnAuthMethodsRequestWithBody(Server, idn, contentType, std::move(body)), editors);
}

util::Result<Response> Client::PostRecoveries(const Context& ctx, const PostRecoveriesJSONRequestBody& body,
                                              const Editors& editors) const {
  // Starts at /recoveries; the other recovery operations that post go to paths below it and take
  // different records.
  return send(ctx, NewPostRecoveriesRequest(Server, body), editors);
}

util::Result<Response> Client::PostRecoveriesComplete(const Context& ctx,
                                                      const PostRecoveriesCompleteJSONRequestBody& body,
                                                      const Editors& editors) const {
  return send(ctx, NewPostRecoveriesCompleteRequest(Server, body), editors);
}

util::Result<Response> Client::PostRecoveriesRequest(const Context& ctx,
                                                     const PostRecoveriesRequestJSONRequestBody& body,
                                                     const Editors& editors) const {
  // Calls the builder with the doubled "Request". The shorter name belongs to the operation above
  // that posts to /recoveries and takes another record type, so a mix-up would not normally
  // compile.
  return send(ctx, NewPostRecoveriesRequestRequest(Server, body), editors);
}

util::Result<Response> Client::PostRecoveriesStatus(const Context& ctx, const PostRecoveriesStatusJSONRequestBody& body,
                                                    const Editors& editors) const {
  // The token is handed over with each call; the client keeps none of it between calls.
  return send(ctx, NewPostRecoveriesStatusRequest(Server, body), editors);
}

util::Result<Response> Client::PostRecoveriesVerify(const Context& ctx, const PostRecoveriesVerifyJSONRequestBody& body,
                                                    const Editors& editors) const {
  return send(ctx, NewPostRecoveriesVerifyRequest(Server, body), editors);
}

util::Result<Response> Client::DeleteRecovery(const Context& ctx, const Editors& editors) const {
  // Uses the singular path and sends no token of its own, unlike the status and completion calls.
  return send(ctx, NewDeleteRecoveryRequest(Server), editors);
}

util::Result<Response> Client::GetRecovery(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetRecoveryRequest(Server), editors);
}

util::Result<Response> Client::PostRegistrations(const Context& ctx, const PostRegistrationsJSONRequestBody& body,
                                                 const Editors& editors) const {
  // The registration goes out as one request, so the Tenant Key and the proof arrive together or
  // not at all.
  return send(ctx, NewPostRegistrationsRequest(Server, body), editors);
}

util::Result<Response> Client::PostRegistrationsRedeem(const Context& ctx,
                                                       const PostRegistrationsRedeemJSONRequestBody& body,
                                                       const Editors& editors) const {
  return send(ctx, NewPostRegistrationsRedeemRequest(Server, body), editors);
}

util::Result<Response> Client::PostRegistrationsResend(const Context& ctx,
                                                       const PostRegistrationsResendJSONRequestBody& body,
                                                       const Editors& editors) const {
  // Takes the pending id from the caller again, since the client holds no registration state.
  return send(ctx, NewPostRegistrationsResendRequest(Server, body), editors);
}

util::Result<Response> Client::PostRegistrationsSponsored(const Context& ctx,
                                                          const PostRegistrationsSponsoredJSONRequestBody& body,
                                                          const Editors& editors) const {
  return send(ctx, NewPostRegistrationsSponsoredRequest(Server, body), editors);
}

util::Result<Response> Client::PostRegistrationsSponsoredCollect(
    const Context& ctx, const PostRegistrationsSponsoredCollectJSONRequestBody& body, const Editors& editors) const {
  // The result is the raw response. Reading a record out of it is left to the caller, as for the
  // other operations.
  return send(ctx, NewPostRegistrationsSponsoredCollectRequest(Server, body), editors);
}

util::Result<Response> Client::PostRegistrationsVerify(const Context& ctx,
                                                       const PostRegistrationsVerifyJSONRequestBody& body,
                                                       const Editors& editors) const {
  return send(ctx, NewPostRegistrationsVerifyRequest(Server, body), editors);
}

util::Result<Response> Client::GetRetrievalApprovalsRap(const Context& ctx, std::string_view rap,
                                                        const Editors& editors) const {
  // Differs from GetWriteApprovalsWap in that an id of unusual form is sent on and left to the
  // service to judge.
  return send(ctx, NewGetRetrievalApprovalsRapRequest(Server, rap), editors);
}

util::Result<Response> Client::PostRetrievals(const Context& ctx, const PostRetrievalsJSONRequestBody& body,
                                              const Editors& editors) const {
  // The response may hold retrieved material; it is passed back without being read or stored here.
  return send(ctx, NewPostRetrievalsRequest(Server, body), editors);
}

util::Result<Response> Client::DeleteSecretsSec(const Context& ctx, std::string_view sec,
                                                const DeleteSecretsSecParams* params, const Editors& editors) const {
  // Takes the whole Secret as its object. A staged version alone is dropped by
  // DeleteSecretsSecStagedVersion.
  return send(ctx, NewDeleteSecretsSecRequest(Server, sec, params), editors);
}

util::Result<Response> Client::PatchSecretsSec(const Context& ctx, std::string_view sec,
                                               const PatchSecretsSecJSONRequestBody& body,
                                               const Editors& editors) const {
  return send(ctx, NewPatchSecretsSecRequest(Server, sec, body), editors);
}

util::Result<Response> Client::PostSecretsSecReveal(const Context& ctx, std::string_view sec,
                                                    const Editors& editors) const {
  // Names no version in the request. PostSecretsSecVersionsVersionReveal is the call for one that
  // is known by number.
  return send(ctx, NewPostSecretsSecRevealRequest(Server, sec), editors);
}

util::Result<Response> Client::DeleteSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                                             const DeleteSecretsSecStagedVersionParams* params,
                                                             const Editors& editors) const {
  return send(ctx, NewDeleteSecretsSecStagedVersionRequest(Server, sec, params), editors);
}

util::Result<Response> Client::PostSecretsSecStagedVersionWithBody(const Context& ctx, std::string_view sec,
                                                                   std::string_view contentType, util::SecretString body,
                                                                   const Editors& editors) const {
  // The byte form is public here beside the record form below, for a caller that has its JSON
  // ready; both use the same endpoint and editors.
  return send(ctx, NewPostSecretsSecStagedVersionRequestWithBody(Server, sec, contentType, std::move(body)), editors);
}

util::Result<Response> Client::PostSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                                           const StageSecretRequest& body,
                                                           const Editors& editors) const {
  return send(ctx, NewPostSecretsSecStagedVersionRequest(Server, sec, body), editors);
}

util::Result<Response> Client::PostSecretsSecStagedVersionPromote(
    const Context& ctx, std::string_view sec, const PostSecretsSecStagedVersionPromoteParams* params,
    const Editors& editors) const {
  // Promotion is a request of its own, so a failure here leaves the earlier staging call done and
  // not undone by this client.
  return send(ctx, NewPostSecretsSecStagedVersionPromoteRequest(Server, sec, params), editors);
}

util::Result<Response> Client::PostSecretsSecTotpCode(const Context& ctx, std::string_view sec,
                                                      const PostSecretsSecTotpCodeJSONRequestBody& body,
                                                      const Editors& editors) const {
  return send(ctx, NewPostSecretsSecTotpCodeRequest(Server, sec, body), editors);
}

util::Result<Response> Client::PostSecretsSecVersionsVersionReveal(const Context& ctx, std::string_view sec,
                                                                   std::int64_t version, const Editors& editors) const {
  // The number is passed as an integer and turned into text by the builder, so no free text can
  // get into that segment.
  return send(ctx, NewPostSecretsSecVersionsVersionRevealRequest(Server, sec, version), editors);
}

util::Result<Response> Client::GetSecretsSecWriteContext(const Context& ctx, std::string_view sec,
                                                         const Editors& editors) const {
  // Takes the id in its canonical form, as the calls that write to the Secret do, so one checked
  // id serves for both steps.
  return send(ctx, NewGetSecretsSecWriteContextRequest(Server, sec), editors);
}

util::Result<Response> Client::GetTargets(const Context& ctx, const GetTargetsParams* params,
                                          const Editors& editors) const {
  // Editors of this call run after the client's, so a header set for this one listing wins over
  // the general one.
  return send(ctx, NewGetTargetsRequest(Server, params), editors);
}

util::Result<Response> Client::PostTargetsWithBody(const Context& ctx, std::string_view contentType, util::SecretString body,
                                                   const Editors& editors) const {
  // The fixed path leaves nothing to check on the way, so a failure before sending comes from the
  // server URL or an editor.
  return send(ctx, NewPostTargetsRequestWithBody(Server, contentType, std::move(body)), editors);
}

util::Result<Response> Client::DeleteTargetsTgt(const Context& ctx, std::string_view tgt,
                                                const DeleteTargetsTgtParams* params, const Editors& editors) const {
  return send(ctx, NewDeleteTargetsTgtRequest(Server, tgt, params), editors);
}

util::Result<Response> Client::PostTargetsTgtIdentitiesWithBody(const Context& ctx, std::string_view tgt,
                                                                std::string_view contentType, util::SecretString body,
                                                                const Editors& editors) const {
  return send(ctx, NewPostTargetsTgtIdentitiesRequestWithBody(Server, tgt, contentType, std::move(body)), editors);
}

util::Result<Response> Client::PostTotpCodes(const Context& ctx, const PostTotpCodesJSONRequestBody& body,
                                             const Editors& editors) const {
  // Takes a different record from PostSecretsSecTotpCode, which names its Secret in the path.
  return send(ctx, NewPostTotpCodesRequest(Server, body), editors);
}

util::Result<Response> Client::GetVaultKeys(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetVaultKeysRequest(Server), editors);
}

util::Result<Response> Client::GetVaultSigningKeys(const Context& ctx, const Editors& editors) const {
  // Each call asks the service again, since no keys are cached in the client.
  return send(ctx, NewGetVaultSigningKeysRequest(Server), editors);
}

util::Result<Response> Client::PostWriteApprovalsWithBody(const Context& ctx, std::string_view contentType,
                                                          util::SecretString body, const Editors& editors) const {
  // The response is where the approval's id has to come from; the client does not extract it for
  // the later lookup.
  return send(ctx, NewPostWriteApprovalsRequestWithBody(Server, contentType, std::move(body)), editors);
}

util::Result<Response> Client::GetWriteApprovalsWap(const Context& ctx, std::string_view wap,
                                                    const Editors& editors) const {
  // Refuses an id that is not a canonical wap id, so an id from a retrieval approval is caught
  // before it is sent.
  return send(ctx, NewGetWriteApprovalsWapRequest(Server, wap), editors);
}

util::Result<Response> Client::PostWriteCoverageWithBody(const Context& ctx, std::string_view contentType,
                                                         util::SecretString body, const Editors& editors) const {
  // Ends in the same send() as the rest, so the client's editors apply to this call without being
  // named here.
  return send(ctx, NewPostWriteCoverageRequestWithBody(Server, contentType, std::move(body)), editors);
}

}  // namespace brev::api
