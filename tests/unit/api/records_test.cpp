/*
 * Turns JSON texts into API records and records back into JSON, comparing exact strings, so member
 * order, spacing and number form count as much as the values. Two tests push tables of texts
 * through reread, one expecting a text and the other an error message; each row carries its own
 * function, so one loop serves many record types. The remaining tests read decoded members
 * directly, or fill request bodies by hand and compare what EncodeJSON writes. The tests share no
 * state beyond that helper, so they can run in any order.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brev::api {
namespace {

using util::DecodeJSON;
using util::EncodeJSON;

// Reads a text as T and writes it again.
template <class T>
util::Result<std::string> reread(std::string_view text) {
  // The text has to pass through the members of T, so the result shows just what T can hold. In
  // the second Problem case new_member has no place in the record and is therefore missing from
  // the output.
  auto v = DecodeJSON<T>(text);
  // A Result of T cannot be returned as a Result of string, so the error is taken out and wrapped
  // again. It must stay unaltered, because MalformedMembersAreRefused compares the whole message.
  if (!v) return util::Fail(v.error());
  return EncodeJSON(*v);
}

// One row of the round trip table. The rows are brace-initialised by position, and in and out have
// the same type, so swapping them would still compile.
struct RoundTrip {
  // Used as a label in failure messages and not to pick the type; two rows may carry the same
  // name, as the Problem and Retrieval rows do.
  std::string_view record;
  // Holds one instantiation of reread. Type erasure lets records of unrelated types stand in the
  // same array.
  std::function<util::Result<std::string>(std::string_view)> run;
  std::string in;
  std::string out;  // empty: the same as in
};

// Example answers of each family, read and written back: presence rules, null against absent, raw members
// byte for byte, times with their offsets, unknown members dropped.
TEST(Records, ExampleAnswersReadAndWriteBack) {
  // Rows with an empty out are texts already in the written form. The others show a change: detail
  // given as null disappears while the missing title and type come back as empty strings; a
  // missing group_id or matchers is written as null; env_names given as totp, password returns as
  // password, totp. A longitude of 0.000001 must stay in plain decimal form, and a null inside
  // staged stays null instead of being dropped.
  const RoundTrip cases[] = {
      // refusals
      {"Problem", reread<Problem>,
       R"({"among":"field","approval_settings":{"missing_ask_limit":3,"push_detail":"full","quiet_hours":)"
       R"({"timezone":"Europe/Berlin","windows":[{"days":["mon","tue"],"from":"22:00","to":"07:00"}]},)"
       R"("quiet_hours_override":{"kind":"pause","set_at":"2024-05-01T10:00:00+02:00","set_by":"p",)"
       R"("until":"2024-05-02T10:00:00.5Z"},"quiet_now":false,"version":7},)"
       R"("approval_window":{"agent":{"display_name":"a","id":"agt_1"},"dispenses":0,"ends_at":"2024-05-01T10:00:00Z",)"
       R"("id":"w","opened_at":"2024-05-01T09:00:00Z","opened_by":"p","opened_from":"app","state":"open","width":"one"},)"
       R"("choices":[{"fields":["password","totp"],"identity":"me"},{"method":"api-key"}],"code":"ambiguous_selection",)"
       R"("detail":"","limit":0,"missing_types":[],"request_id":"r1","reserved_env_name":{"configured":"PATH",)"
       R"("derived":false,"name":"PATH"},"staged_at":"2024-05-01T10:00:00.123456789-07:00","status":409,"title":"T",)"
       R"("type":"about:blank"})",
       ""},
      {"Problem", reread<Problem>, R"({"code":"x","detail":null,"new_member":{"a":[1]},"status":400})",
       R"({"code":"x","status":400,"title":"","type":""})"},
      {"Wrap", reread<Wrap>, R"({"blob":"","recipient_key_id":"","recipient_key_version":0,"recipient_kind":""})", ""},
      {"AgentOrigin", reread<AgentOrigin>,
       R"({"ip":"192.0.2.1","latitude":52.52,"locatable":true,"longitude":-13.4049})", ""},
      // Agent and enrolment
      {"EnrollmentSuccess", reread<EnrollmentSuccess>,
       R"({"agent":{"allowed_countries":["DE"],"display_name":"laptop","effective_countries":[{"country":"DE",)"
       R"("source":"account"}],"excluded_countries":[{"country":"FR","dormant":true}],"fingerprint":{"cli_version":)"
       R"("1.2.3","hostname":"h","os":"windows"},"id":"agt_abc","key_attestation":"AQID","key_version":1,)"
       R"("observed_origins":[{"asn":"AS1","first_seen_at":"2024-01-01T00:00:00+01:00","ip":"198.51.100.7",)"
       R"("latitude":1.5,"longitude":0.000001}],"read_only":false,"signing_pin_version":2,"status":"frozen",)"
       R"("trust":"trusted","trusted_until":"2030-01-01T00:00:00Z"},"agent_token":"tok","signing_key_version":2,)"
       R"("tenant":{"display_name":"T"}})",
       ""},
      {"OrganizingCredential", reread<OrganizingCredential>, R"({"id":"tgt_1","name":"n"})",
       R"({"group_id":null,"id":"tgt_1","matchers":null,"name":"n"})"},
      {"CredentialGroup", reread<CredentialGroup>, R"({"id":"grp_1","name":"Work","targets":12})", ""},
      // retrievals and Asks
      {"Retrieval", reread<Retrieval>,
       "{\"auth_method\":{\"id\":\"am_1\",\"type\":\"password+totp\"},\"grant_id\":null,\"identity\":{\"id\":"
       "\"idn_1\",\"name\":\"me\"},\"secret_meta\":{\"password\":{\"env_name\":\"PW\",\"secret_id\":\"sec_1\","
       "\"version\":3},\"totp\":{\"secret_id\":\"sec_2\",\"version\":1}},\"secrets\":{\"password\":{ \"signature\" :"
       " \"c2ln\",\n \"ciphertext\":\"Y3Q=\" },\"totp\":{\"code\":\"123456\",\"expires_in\":12}},\"target\":"
       "{\"id\":\"tgt_1\",\"name\":\"mail\"}}",
       // a sealed value keeps its bytes but is written compact inside the record
       R"({"auth_method":{"id":"am_1","type":"password+totp"},"grant_id":null,"identity":{"id":"idn_1","name":"me"},)"
       R"("secret_meta":{"password":{"env_name":"PW","secret_id":"sec_1","version":3},"totp":{"secret_id":"sec_2",)"
       R"("version":1}},"secrets":{"password":{"signature":"c2ln","ciphertext":"Y3Q="},"totp":{"code":"123456",)"
       R"("expires_in":12}},"target":{"id":"tgt_1","name":"mail"}})"},
      {"Retrieval", reread<Retrieval>, R"({"secrets":{},"staged":{"password":null},"secret_meta":{}})",
       R"({"auth_method":{"id":"","type":""},"grant_id":null,"identity":{"id":"","name":""},"secret_meta":{},)"
       R"("secrets":{},"staged":{"password":null},"target":{"id":"","name":""}})"},
      {"RetrievalApprovalPending", reread<RetrievalApprovalPending>,
       R"({"approval_id":"rap_x","expires_at":"2024-05-01T10:15:00Z","state":"pending"})", ""},
      {"RetrievalApproval", reread<RetrievalApproval>,
       R"({"agent":{"display_name":"a","id":"agt_1","status":"locked"},"agent_origin":{"country":"DE","ip":"::1"},)"
       R"("expires_at":"2024-05-01T10:15:00+05:30","id":"rap_1","kind":"retrieval","pattern":{"approvals_7d":4,)"
       R"("denials_7d":0,"last_decided_at":null},"secrets":[{"id":"sec_1","type":"password"}],"state":"timed_out",)"
       R"("target":{"id":"tgt_1","name":"mail"}})",
       ""},
      {"GrantRequest", reread<GrantRequest>,
       R"({"access":"write","added":{"target":"mail"},"agent":{"display_name":"a","id":"agt_1","key_pinned":true},)"
       R"("agent_id":"agt_1","created_at":"2024-05-01T10:00:00Z","deny_reason":"agent_locked","id":"greq_1",)"
       R"("missing":true,"note":"why","status":"denied","target":"mail"})",
       ""},
      {"AgentGrantPage", reread<AgentGrantPage>,
       R"({"items":[{"effective_access":"use","id":"grant_1","status":"active","target":"mail"}],"next_cursor":null})",
       ""},
      {"DiscoveryMatch", reread<DiscoveryMatch>,
       R"({"granted":false,"identities":[{"auth_methods":[{"secret_types":["ssh-key","passphrase"],"type":"ssh-key"}],)"
       R"("name":"git"}],"target":{"name":"github"}})",
       ""},
      {"OwnerTotpCode", reread<OwnerTotpCode>, R"({"code":"000111","expires_in":29,"secret_id":"sec_1","version":2})",
       ""},
      // the vault graph
      {"TargetPage", reread<TargetPage>,
       R"({"items":[{"created_at":"2024-05-01T10:00:00Z","group":{"id":"grp_1","name":"Work"},"id":"tgt_1",)"
       R"("identities":[{"always_ask":false,"auth_methods":[{"created_by":"agt_1","created_by_status":"locked",)"
       R"("env_names":{"totp":"T","password":"P"},"id":"am_1","secrets":[{"approval_required":true,)"
       R"("created_at":"2024-05-01T10:00:00.1Z","id":"sec_1","staged_at":"2024-05-02T00:00:00-01:00",)"
       R"("staged_by":"agt_1","staged_version":4,"totp_params":{"algorithm":"SHA1","digits":6,"period":30},)"
       R"("type":"totp","version":3}],"type":"password+totp"}],"id":"idn_1","name":"me"}],"matchers":[{"id":"m1",)"
       R"("pattern":"*.example.com"}],"name":"mail"}],"next_cursor":"c2"})",
       R"({"items":[{"created_at":"2024-05-01T10:00:00Z","group":{"id":"grp_1","name":"Work"},"id":"tgt_1",)"
       R"("identities":[{"always_ask":false,"auth_methods":[{"created_by":"agt_1","created_by_status":"locked",)"
       R"("env_names":{"password":"P","totp":"T"},"id":"am_1","secrets":[{"approval_required":true,)"
       R"("created_at":"2024-05-01T10:00:00.1Z","id":"sec_1","staged_at":"2024-05-02T00:00:00-01:00",)"
       R"("staged_by":"agt_1","staged_version":4,"totp_params":{"algorithm":"SHA1","digits":6,"period":30},)"
       R"("type":"totp","version":3}],"type":"password+totp"}],"id":"idn_1","name":"me"}],"matchers":[{"id":"m1",)"
       R"("pattern":"*.example.com"}],"name":"mail"}],"next_cursor":"c2"})"},
      {"KeyPairResult", reread<KeyPairResult>,
       R"({"key":{"approval_required":false,"created_at":"2024-05-01T10:00:00Z","id":"sec_k","type":"ssh-key",)"
       R"("version":1},"passphrase":{"approval_required":false,"created_at":"2024-05-01T10:00:00Z","id":"sec_p",)"
       R"("type":"passphrase","version":1}})",
       ""},
      {"VaultDeletion", reread<VaultDeletion>,
       R"({"deleted_at":"2024-05-01T10:00:00Z","id":"sec_1","restorable_until":"2024-05-31T10:00:00Z"})", ""},
      {"Recipient", reread<Recipient>,
       R"({"key_attestation":"AAE=","key_id":"agt_1","key_version":1,"kind":"principal","public_key":"cGs="})", ""},
      // claim, registration, recovery and keys
      {"PendingRegistration", reread<PendingRegistration>,
       R"({"code_expires_at":"2024-05-01T10:10:00Z","expires_at":"2024-05-01T11:00:00Z","pending_id":"p"})", ""},
      {"TenantKeyVersion", reread<TenantKeyVersion>,
       R"({"active":true,"backup_code_format":"crockford-b32-v1","backup_hkdf_salt":"s","backup_wrap":"w",)"
       R"("created_at":"2024-05-01T10:00:00Z","key_version":2,"locked":false,"public_key":"pk"})",
       ""},
      {"PrincipalKeyVersion", reread<PrincipalKeyVersion>,
       R"({"created_at":"2024-05-01T10:00:00Z","kdf_params":{"format":"argon2id"},"key_version":1,)"
       R"("principal_id":"usr_1","public_key":"pk","status":"active"})",
       ""},
      {"TenantSigningKey", reread<TenantSigningKey>,
       R"({"active":true,"key_version":3,"signing_link":"bGluaw==","signing_public_key":"spk","tenant_public_key":"tpk"})",
       ""},
  };
  // The rows are independent, but a row that cannot be read ends the test, so the rows after it
  // are not tried in that run.
  for (const auto& c : cases) {
    auto got = c.run(c.in);
    // Has to be an ASSERT, since the next line dereferences got. The streamed error is evaluated
    // just when the check fails, so a successful result is never asked for its error.
    ASSERT_TRUE(got) << c.record << ": " << got.error().Message();
    // An empty out selects in as the expected text. A record could therefore not be expected to
    // give an empty string here, which no JSON object does anyway. A mismatch is recorded and the
    // loop goes on.
    EXPECT_EQ(*got, c.out.empty() ? c.in : c.out) << c.record;
  }
}

// Checks the members themselves, not their written form, because a missing value and an empty or
// zero one lead callers to different branches.
TEST(Records, AnswersKeepAbsentApartFromEmpty) {
  // For an optional text, null counts the same as a missing member: Detail holds nothing.
  auto p = DecodeJSON<Problem>(R"({"code":"x","detail":null})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Detail);
  // Compared with an optional that holds an empty string, so an unset Detail would fail here;
  // comparing lengths or a default value would not tell the two apart.
  EXPECT_EQ(DecodeJSON<Problem>(R"({"code":"x","detail":""})")->Detail, std::optional<std::string>(""));

  // An empty object for secrets gives a map that is present and has no entries, while staged,
  // which is not in the text, gives no map. Written back, the first is {} and the second is left
  // out.
  auto r = DecodeJSON<Retrieval>(R"({"secrets":{}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Staged);
  // Guards the dereference in the next line.
  ASSERT_TRUE(r->Secrets);
  EXPECT_TRUE(r->Secrets->empty());

  // The number of revoked grants may be unknown, which is not the same as none revoked.
  auto d = DecodeJSON<VaultDeletion>(R"({"id":"x"})");
  EXPECT_FALSE(d->GrantsRevoked);
  // An optional holding 0 equals 0, an unset one does not, so this fails if zero is treated as
  // missing.
  EXPECT_EQ(DecodeJSON<VaultDeletion>(R"({"grants_revoked":0})")->GrantsRevoked, 0);

  // A null cursor must read as no cursor, not as an empty text; the list is read through Elements,
  // which has nothing to yield for [].
  auto page = DecodeJSON<AgentGrantPage>(R"({"items":[],"next_cursor":null})");
  EXPECT_FALSE(page->NextCursor);
  EXPECT_TRUE(Elements(page->Items).empty());

  // Status is kept as the text that was sent, so frozen is not folded into the locked constant.
  // Trust is missing from the text and stays unset instead of getting a default.
  auto a = DecodeJSON<Agent>(R"({"status":"frozen"})");
  EXPECT_EQ(a->Status, "frozen");
  EXPECT_NE(a->Status, AgentStatusLocked);
  EXPECT_FALSE(a->Trust);

  // The pattern object itself is present, with its counts, even though the time inside it is null.
  // The RetrievalApproval row of the first test shows the same null being written again, not left
  // out.
  auto ra = DecodeJSON<RetrievalApproval>(R"({"pattern":{"approvals_7d":1,"denials_7d":2,"last_decided_at":null}})");
  ASSERT_TRUE(ra->Pattern);
  EXPECT_FALSE(ra->Pattern->LastDecidedAt);

  // A totp type alone does not bring default parameters into being; code using TotpParams has to
  // handle the unset case.
  auto s = DecodeJSON<Secret>(R"({"type":"totp"})");
  EXPECT_FALSE(s->TotpParams);
}

// A sealed value is carried as bytes and not as a parsed tree, so moving one from staged to live
// must not reorder its members or touch its spacing.
TEST(Records, RawFieldValuesKeepTheirBytesFromStagedToLive) {
  // The spaces, the line break and b standing before a are deliberate: parsing and writing the
  // value again would change at least one of them.
  auto r = DecodeJSON<Retrieval>("{\"staged\":{\"password\":{ \"b\": 1 ,\n\"a\" :[ ]}}}");
  ASSERT_TRUE(r);
  // The reference points into the map owned by r, so r has to outlive it. A missing key makes at
  // throw, which fails the test.
  const Retrieval_Staged_AdditionalProperties& staged = r->Staged->at("password");
  // The kept bytes run from the opening brace of the value to its closing one, without the text
  // around it.
  EXPECT_EQ(staged.bytes, "{ \"b\": 1 ,\n\"a\" :[ ]}");
  Retrieval_Secrets_AdditionalProperties live;
  // MarshalJSON hands over the bytes as they are. The compact form seen in the first test arises
  // when EncodeJSON writes the record around the value, not here.
  ASSERT_TRUE(live.UnmarshalJSON(*staged.MarshalJSON()));
  EXPECT_EQ(live.bytes, staged.bytes);
  // A value that was never filled is written as null, so the record around it is still valid JSON.
  EXPECT_EQ(*Retrieval_Secrets_AdditionalProperties{}.MarshalJSON(), "null");
}

// Request bodies as the program fills them.
TEST(Records, BodiesWriteThePresenceRules) {
  // A group id of 36 characters, the prefix and 32 times the letter a, used for the row that moves
  // a target into a group.
  std::string grp = "grp_" + std::string(32, 'a');
  // Filled by position, in the order of the members in the JSON below. Eight of the nine are
  // texts, so changing the order of the fields would compile and put values under the wrong names.
  TenantKeyBirthSet tk{"crockford-b32-v1", "salt", "bw", "br", 1, "oa", "ow", "pk", "spk"};
  // The expected form of tk, shared by the registration row and the fresh key recovery row, which
  // nest the same record.
  const std::string tkJSON =
      R"({"backup_code_format":"crockford-b32-v1","backup_hkdf_salt":"salt","backup_wrap":"bw","birth_record":"br",)"
      R"("key_version":1,"owner_attestation":"oa","owner_wrap":"ow","public_key":"pk","signing_public_key":"spk"})";

  // Just the target is set, so no other member may show up in the body.
  PostRetrievalsJSONRequestBody onlyTarget;
  onlyTarget.Target = "mail";
  // The copy sets three optional members to false and 0. They must be written, because the rule is
  // whether a value is set, not whether it differs from zero.
  PostRetrievalsJSONRequestBody zeros = onlyTarget;
  zeros.Staged = false;
  zeros.MinValidity = 0;
  zeros.Wait = 0;

  // The fingerprint is not filled, yet its member is always written, as {}, while the unset name
  // and proof are left out.
  PostAgentEnrollmentDeviceJSONRequestBody enrol;
  enrol.PublicKey = "pk";

  // Left as constructed to show the defaults: empty texts, version 0 and null for the list of
  // wraps, with the optional empty flag missing.
  KeyPairVersion kpv;

  PostAuthMethodsAmSecretsJSONRequestBody totp;
  totp.Type = "totp";
  totp.Value = "JBSWY3DP";

  PatchSecretsSecJSONRequestBody patch;
  patch.ApprovalRequired = true;

  // The two lists differ when unset: grants is written as null, wraps is left out.
  PostClaimTicketCompleteJSONRequestBody claimNone;
  PostClaimTicketCompleteJSONRequestBody claimEmpty;
  // emplace creates a list without elements, which is written as []. This is how a caller says
  // none, as opposed to not given.
  claimEmpty.Grants.emplace();
  claimEmpty.Wraps.emplace();
  PostClaimTicketCompleteJSONRequestBody claimOne;
  // The bytes ff 00 10 split into the six-bit values 63, 48, 0 and 16, giving /wAQ. The slash
  // shows the standard base64 alphabet and that it is not escaped in the JSON.
  claimOne.Grants =
      std::vector<PostClaimTicketCompleteJSONBodyGrant>{{{0xff, 0x00, 0x10}, "grant_1", "ss", "sw", "tgt_1"}};

  // Also filled by position; the three nullopt values are the display name, the fingerprint and
  // the language, which must be missing from the output.
  PostRegistrationsJSONRequestBody reg{false, std::nullopt, std::nullopt, std::nullopt, "proof", "pk", tk};

  // This form names an existing key version and carries no new key; the one after it carries
  // tenant_key and no version. Both use the same body type, so the unset half must not be written.
  PostRecoveriesRequestJSONRequestBody withCode;
  withCode.OwnerAttestation = "oa";
  withCode.OwnerWrap = "ow";
  withCode.Proof = "p";
  withCode.PublicKey = "pk";
  withCode.TenantKeyVersion = 3;
  PostRecoveriesRequestJSONRequestBody fresh;
  fresh.CodeCustodyAttestation = false;
  fresh.Proof = "p";
  fresh.PublicKey = "pk";
  fresh.TenantKey = tk;

  // Sets the expiry and nothing else; approval_required must stay out of the body, or the change
  // would state a flag the caller did not choose.
  PatchSecretsSecJSONRequestBody expiry;
  expiry.ExpiresAt = *util::ParseRFC3339("2024-06-01T10:00:00Z");

  // The bodies are encoded while the array is built, so the loop below just inspects finished
  // results.
  struct Case {
    std::string_view what;
    util::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"move out of group", EncodeJSON(PutAgentOrganizingTargetsTgtGroupJSONRequestBody{}), R"({"group_id":null})"},
      {"move into group", EncodeJSON(PutAgentOrganizingTargetsTgtGroupJSONRequestBody{grp}),
       R"({"group_id":")" + grp + R"("})"},
      {"enrolment without name or proof", EncodeJSON(enrol), R"({"fingerprint":{},"public_key":"pk"})"},
      {"retrieval with only target", EncodeJSON(onlyTarget), R"({"target":"mail"})"},
      {"retrieval with zero values", EncodeJSON(zeros),
       R"({"min_validity":0,"staged":false,"target":"mail","wait":0})"},
      {"key pair version", EncodeJSON(kpv),
       R"({"ciphertext":"","secret_id":"","signature":"","version":0,"wraps":null})"},
      {"new totp field", EncodeJSON(totp), R"({"type":"totp","value":"JBSWY3DP"})"},
      {"flag change", EncodeJSON(patch), R"({"approval_required":true})"},
      {"expiry change", EncodeJSON(expiry), R"({"expires_at":"2024-06-01T10:00:00Z"})"},
      {"claim without lists", EncodeJSON(claimNone),
       R"({"grants":null,"human_public_key":"","owner_wrap":"","ticket_id":""})"},
      {"claim with empty lists", EncodeJSON(claimEmpty),
       R"({"grants":[],"human_public_key":"","owner_wrap":"","ticket_id":"","wraps":[]})"},
      {"claim grant attestation", EncodeJSON(claimOne),
       R"({"grants":[{"attestation":"/wAQ","grant_id":"grant_1","scope_seal":"ss","signing_seed_wrap":"sw",)"
       R"("target_id":"tgt_1"}],"human_public_key":"","owner_wrap":"","ticket_id":""})"},
      {"registration minimal", EncodeJSON(reg),
       R"({"code_custody_attestation":false,"proof":"proof","public_key":"pk","tenant_key":)" + tkJSON + "}"},
      {"recovery with the Backup Code", EncodeJSON(withCode),
       R"({"owner_attestation":"oa","owner_wrap":"ow","proof":"p","public_key":"pk","tenant_key_version":3})"},
      {"recovery with a fresh key", EncodeJSON(fresh),
       R"({"code_custody_attestation":false,"proof":"p","public_key":"pk","tenant_key":)" + tkJSON + "}"},
  };
  for (const auto& c : cases) {
    // An encoding error is reported with its row before the result is dereferenced.
    ASSERT_TRUE(c.got) << c.what << ": " << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

// Pins the full error text, which names the record, the path of members and the expected type.
// List positions are not part of the path: a fault deep in a TargetPage reads
// items.identities.auth_methods.secrets.version.
TEST(Records, MalformedMembersAreRefused) {
  struct Case {
    std::string_view record;
    std::function<util::Result<std::string>(std::string_view)> run;
    std::string_view in;
    // Compared as a whole. A bad time has a message without the record and member, and text after
    // the object is reported by its first character, the t of trailing.
    std::string_view error;
  } cases[] = {
      {"Problem", reread<Problem>, R"({"code":"x","status":"409"})",
       "json: cannot unmarshal string into field Problem.status of type int64"},
      {"Problem", reread<Problem>, R"({"code":"x","choices":[{"fields":"password"}]})",
       "json: cannot unmarshal string into field Problem.choices.fields of type []string"},
      {"Agent", reread<Agent>, R"({"key_attestation":"not base64!"})",
       "json: illegal base64 data in field Agent.key_attestation"},
      {"AgentOrigin", reread<AgentOrigin>, R"({"ip":"x","latitude":"north"})",
       "json: cannot unmarshal string into field AgentOrigin.latitude of type float32"},
      {"RetrievalApprovalPending", reread<RetrievalApprovalPending>, R"({"approval_id":"a","expires_at":"soon"})",
       R"(parsing time "soon": not an RFC 3339 date and time)"},
      {"Retrieval", reread<Retrieval>, R"({"secrets":[]})",
       "json: cannot unmarshal array into field Retrieval.secrets of type map[string]RawJSON"},
      {"TargetPage", reread<TargetPage>,
       R"({"items":[{"identities":[{"auth_methods":[{"secrets":[{"version":1.5}]}]}]}]})",
       "json: cannot unmarshal number 1.5 into field TargetPage.items.identities.auth_methods.secrets.version of type "
       "int64"},
      {"GrantRequest", reread<GrantRequest>, R"({"id":"g"} trailing)", "invalid character 't' after top-level value"},
      {"EnrollmentSuccess", reread<EnrollmentSuccess>, "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = c.run(c.in);
    // The input is printed too, as several rows share the record name Problem. A text that is
    // wrongly accepted ends the test, because there is no error to read below.
    ASSERT_FALSE(got) << c.record << " " << c.in;
    EXPECT_EQ(got.error().Message(), c.error) << c.record;
  }
}

}  // namespace
}  // namespace brev::api
