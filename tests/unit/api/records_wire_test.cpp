/*
 * Pins the JSON form of the API records with two runs for each row of one table. The first run
 * reads a text with the optional members filled in and expects the same text back; the second
 * reads an empty object and shows what a record writes when it was given nothing. Both go through
 * rereadWire, which decodes into the record type and encodes again, so a fault in either direction
 * shows up as a difference between strings. compactRaw adjusts the expected text for sealed
 * values, which are read with spacing and written without it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/records.h"

namespace brev::api {
namespace {

// Reads a text as T and writes it again.
template <class T>
util::Result<std::string> rereadWire(std::string_view text) {
  // Going through the typed record is what gives the comparison its force. A member the record
  // does not know is lost here, an integer held as a double would turn -9007199254740993 into
  // -9007199254740992, and a time reduced to UTC would lose its +02:00. Each of these then differs
  // from the text that was read.
  auto v = util::DecodeJSON<T>(text);
  // Decoding failures and encoding failures both leave through the same return type, so the caller
  // needs one check for the two. The error is rewrapped because the success types differ, a record
  // here and a text in the result.
  if (!v) return util::Fail(v.error());
  // EncodeJSON already yields a Result, which is returned as it is; an encoding failure therefore
  // reaches the assertion in the loop instead of being dereferenced here.
  return util::EncodeJSON(*v);
}

// The wire form of every record, twice: with every member present (names, order and types: a text member
// "x", an integer past 2^53 and negative, a 32-bit number, false, a time with its offset and a fraction,
// base64 bytes, raw values with spacing), which must come back byte for byte (raw values compact); and read from {},
// which shows what is always written (required members with their empty values, lists and nullable
// members as null) and what is left out.
struct WireCase {
  // Names the row in failure output and has no influence on which type is decoded. The type is
  // fixed by the rereadWire instantiation beside it, so the two have to be kept in step by hand
  // when a row is copied for a new record.
  std::string_view record;
  // An instantiation of rereadWire for the record of the row. Each instantiation is a different
  // function with the same signature, which is what allows one array and one loop for unrelated
  // types.
  std::function<util::Result<std::string>(std::string_view)> run;
  // Serves as input and as expected output, so its members must stand in the order the encoder
  // uses, which is alphabetical: in Retrieval secret_meta comes before secrets, and secrets before
  // staged. An optional member left out of this text goes unnoticed, since it would be missing on
  // both sides. A new optional member therefore has to be added here, and in the rows of the
  // records that nest it: a change to Secret also touches AuthMethod, Identity, Target, TargetPage
  // and KeyPairResult, the last one twice.
  std::string full;
  // The expected result for the input {}, not an input itself. It has to be spelled out in each
  // row; unlike the out member in the other records test, it has no shorthand meaning when left
  // blank. For a record whose members are optional throughout, such as Fingerprint, it is the text
  // {}. It shares its type with full, so exchanging the two in a row would compile and fail at run
  // time.
  std::string empty;
};

// Raw values are given with spacing and come back compact.
std::string compactRaw(std::string_view text) {
  // Works on a copy because the table is const and the spaced text is still needed as the input of
  // the same row.
  std::string out(text);
  // Replaces one occurrence in each pass and searches again from the start until none is left. The
  // spaced form is 13 characters long, which is the count given to replace, and the compact form
  // is 9, so each hit shortens the text by 4. The compact form does not contain the spaced one, so
  // the loop must end. Retrieval has two such values, one under secrets and one under staged, and
  // comes out 8 characters shorter. If the sample value in the table changes, the search text, the
  // count and the replacement have to change together.
  for (std::size_t at; (at = out.find(R"({ "a" : [1] })")) != std::string::npos;) out.replace(at, 13, R"({"a":[1]})");
  // A text without a sealed value comes back equal to the input. That is why the loop over the
  // table can call this for each row without asking which records hold raw members; at present
  // just the Retrieval row is altered by it.
  return out;
}

// Protects the agreement with the other side of the API: renaming a member, moving it, changing
// its type or turning a required member into an optional one changes at least one of the two texts
// of a row. Required to optional shows in the second text, where the member would vanish; a rename
// shows in the first, where the old name would be read as unknown and dropped.
TEST(RecordWire, EveryRecordWritesItsMembersInOrderByPresence) {
  // The long texts are cut at a fixed width, often inside a word or a number, and the compiler
  // joins neighbouring literals with nothing between them. A piece must therefore not gain a space
  // or lose a character at its ends. Nested records appear in full in the rows that contain them
  // and again in rows of their own, so a fault in a small record such as Wrap shows up in several
  // rows; the row of the small record itself is the easiest one to read first.
  const WireCase cases[] = {
      {"Fingerprint", rereadWire<Fingerprint>,
       R"({"cli_version":"x","hostname":"x","os":"x"})",
       R"({})"},
      {"AgentOrigin", rereadWire<AgentOrigin>,
       R"({"city":"x","country":"x","ip":"x","latitude":52.52,"locatable":false,"longitude":52.52})",
       R"({"ip":""})"},
      {"Wrap", rereadWire<Wrap>,
       R"({"blob":"x","recipient_key_id":"x","recipient_key_version":-9007199254740993,"recipient_kind":"x)"
       R"("})",
       R"({"blob":"","recipient_key_id":"","recipient_key_version":0,"recipient_kind":""})"},
      {"Problem", rereadWire<Problem>,
       R"({"among":"x","approval_settings":{"missing_ask_limit":-9007199254740993,"push_detail":"x","quiet)"
       R"(_hours":{"local_time":false,"timezone":"x","windows":[{"days":["x"],"from":"x","to":"x"}]},"quie)"
       R"(t_hours_override":{"kind":"x","set_at":"2024-05-01T10:00:00.5+02:00","set_by":"x","until":"2024-)"
       R"(05-01T10:00:00.5+02:00"},"quiet_now":false,"resumes_at":"2024-05-01T10:00:00.5+02:00","version":)"
       R"(-9007199254740993},"approval_window":{"agent":{"display_name":"x","id":"x","public_key":"x"},"an)"
       R"(swer":"x","approval_id":"x","auth_method":{"id":"x","identity":"x","target":"x","type":"x"},"bat)"
       R"(ch_id":"x","dispenses":-9007199254740993,"end_cause":"x","end_reason":"x","ended_at":"2024-05-01)"
       R"(T10:00:00.5+02:00","ends_at":"2024-05-01T10:00:00.5+02:00","grant_id":"x","id":"x","last_dispens)"
       R"(ed_at":"2024-05-01T10:00:00.5+02:00","opened_at":"2024-05-01T10:00:00.5+02:00","opened_by":"x",")"
       R"(opened_from":"x","replaced_by":"x","replaced_window_id":"x","state":"x","width":"x"},"choices":[)"
       R"({"fields":["x"],"identity":"x","method":"x"}],"code":"x","current_version":-9007199254740993,"de)"
       R"(tail":"x","hint":"x","limit":-9007199254740993,"locked_to_lost_key":false,"missing_types":["x"],)"
       R"("reason":"x","request_id":"x","reserved_env_name":{"configured":"x","derived":false,"name":"x"},)"
       R"("resource":"x","secret_id":"x","staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","staged)"
       R"(_version":-9007199254740993,"status":-9007199254740993,"title":"x","type":"x"})",
       R"({"code":"","status":0,"title":"","type":""})"},
      {"ApprovalSettings", rereadWire<ApprovalSettings>,
       R"({"missing_ask_limit":-9007199254740993,"push_detail":"x","quiet_hours":{"local_time":false,"time)"
       R"(zone":"x","windows":[{"days":["x"],"from":"x","to":"x"}]},"quiet_hours_override":{"kind":"x","se)"
       R"(t_at":"2024-05-01T10:00:00.5+02:00","set_by":"x","until":"2024-05-01T10:00:00.5+02:00"},"quiet_n)"
       R"(ow":false,"resumes_at":"2024-05-01T10:00:00.5+02:00","version":-9007199254740993})",
       R"({"missing_ask_limit":0,"push_detail":"","quiet_hours":{"timezone":"","windows":null},"quiet_now")"
       R"(:false,"version":0})"},
      {"QuietHours", rereadWire<QuietHours>,
       R"({"local_time":false,"timezone":"x","windows":[{"days":["x"],"from":"x","to":"x"}]})",
       R"({"timezone":"","windows":null})"},
      {"QuietHoursWindow", rereadWire<QuietHoursWindow>,
       R"({"days":["x"],"from":"x","to":"x"})",
       R"({"days":null,"from":"","to":""})"},
      {"QuietHoursOverride", rereadWire<QuietHoursOverride>,
       R"({"kind":"x","set_at":"2024-05-01T10:00:00.5+02:00","set_by":"x","until":"2024-05-01T10:00:00.5+0)"
       R"(2:00"})",
       R"({"kind":"","set_at":"1970-01-01T00:00:00Z","set_by":"","until":"1970-01-01T00:00:00Z"})"},
      {"ApprovalWindow", rereadWire<ApprovalWindow>,
       R"({"agent":{"display_name":"x","id":"x","public_key":"x"},"answer":"x","approval_id":"x","auth_met)"
       R"(hod":{"id":"x","identity":"x","target":"x","type":"x"},"batch_id":"x","dispenses":-9007199254740)"
       R"(993,"end_cause":"x","end_reason":"x","ended_at":"2024-05-01T10:00:00.5+02:00","ends_at":"2024-05)"
       R"(-01T10:00:00.5+02:00","grant_id":"x","id":"x","last_dispensed_at":"2024-05-01T10:00:00.5+02:00",)"
       R"("opened_at":"2024-05-01T10:00:00.5+02:00","opened_by":"x","opened_from":"x","replaced_by":"x","r)"
       R"(eplaced_window_id":"x","state":"x","width":"x"})",
       R"({"agent":{"display_name":"","id":""},"dispenses":0,"ends_at":"1970-01-01T00:00:00Z","id":"","ope)"
       R"(ned_at":"1970-01-01T00:00:00Z","opened_by":"","opened_from":"","state":"","width":""})"},
      {"Agent", rereadWire<Agent>,
       R"({"allowed_countries":["x"],"approval_window_until":"2024-05-01T10:00:00.5+02:00","create_answer")"
       R"(:"x","create_answer_until":"2024-05-01T10:00:00.5+02:00","display_name":"x","effective_countries)"
       R"(":[{"country":"x","source":"x"}],"excluded_countries":[{"country":"x","dormant":false}],"fingerp)"
       R"(rint":{"cli_version":"x","hostname":"x","os":"x"},"id":"x","key_attestation":"AQID","key_pin":"x)"
       R"(","key_version":-9007199254740993,"last_seen_at":"2024-05-01T10:00:00.5+02:00","observed_origins)"
       R"(":[{"asn":"x","city":"x","country":"x","first_seen_at":"2024-05-01T10:00:00.5+02:00","ip":"x","l)"
       R"(ast_seen_at":"2024-05-01T10:00:00.5+02:00","latitude":52.52,"locatable":false,"longitude":52.52})"
       R"(],"organizing_until":"2024-05-01T10:00:00.5+02:00","public_key":"x","read_only":false,"signing_p)"
       R"(in_version":-9007199254740993,"status":"x","status_reason":"x","trust":"x","trusted_until":"2024)"
       R"(-05-01T10:00:00.5+02:00"})",
       R"({"display_name":"","id":"","status":""})"},
      {"EffectiveCountry", rereadWire<EffectiveCountry>,
       R"({"country":"x","source":"x"})",
       R"({"country":"","source":""})"},
      {"ExcludedCountry", rereadWire<ExcludedCountry>,
       R"({"country":"x","dormant":false})",
       R"({"country":"","dormant":false})"},
      {"PostAgentEnrollmentDeviceJSONRequestBody", rereadWire<PostAgentEnrollmentDeviceJSONRequestBody>,
       R"({"agent_key_proof":"x","fingerprint":{"cli_version":"x","hostname":"x","os":"x"},"public_key":"x)"
       R"(","suggested_name":"x"})",
       R"({"fingerprint":{},"public_key":""})"},
      {"PostAgentEnrollmentDevicePollJSONRequestBody", rereadWire<PostAgentEnrollmentDevicePollJSONRequestBody>,
       R"({"device_code":"x","public_key":"x"})",
       R"({"device_code":"","public_key":""})"},
      {"EnrollmentSuccess", rereadWire<EnrollmentSuccess>,
       R"({"agent":{"allowed_countries":["x"],"approval_window_until":"2024-05-01T10:00:00.5+02:00","creat)"
       R"(e_answer":"x","create_answer_until":"2024-05-01T10:00:00.5+02:00","display_name":"x","effective_)"
       R"(countries":[{"country":"x","source":"x"}],"excluded_countries":[{"country":"x","dormant":false}])"
       R"(,"fingerprint":{"cli_version":"x","hostname":"x","os":"x"},"id":"x","key_attestation":"AQID","ke)"
       R"(y_pin":"x","key_version":-9007199254740993,"last_seen_at":"2024-05-01T10:00:00.5+02:00","observe)"
       R"(d_origins":[{"asn":"x","city":"x","country":"x","first_seen_at":"2024-05-01T10:00:00.5+02:00","i)"
       R"(p":"x","last_seen_at":"2024-05-01T10:00:00.5+02:00","latitude":52.52,"locatable":false,"longitud)"
       R"(e":52.52}],"organizing_until":"2024-05-01T10:00:00.5+02:00","public_key":"x","read_only":false,")"
       R"(signing_pin_version":-9007199254740993,"status":"x","status_reason":"x","trust":"x","trusted_unt)"
       R"(il":"2024-05-01T10:00:00.5+02:00"},"agent_token":"x","signing_key_proof":"x","signing_key_versio)"
       R"(n":-9007199254740993,"tenant":{"display_name":"x","id":"x"}})",
       R"({"agent":{"display_name":"","id":"","status":""},"agent_token":"","tenant":{"display_name":""}})"},
      {"CredentialGroup", rereadWire<CredentialGroup>,
       R"({"id":"x","name":"x","targets":-9007199254740993})",
       R"({"id":"","name":"","targets":0})"},
      {"CredentialGroupRef", rereadWire<CredentialGroupRef>,
       R"({"id":"x","name":"x"})",
       R"({"id":"","name":""})"},
      {"OrganizingCredential", rereadWire<OrganizingCredential>,
       R"({"group_id":"x","id":"x","matchers":["x"],"name":"x"})",
       R"({"group_id":null,"id":"","matchers":null,"name":""})"},
      {"PostAgentOrganizingGroupsJSONRequestBody", rereadWire<PostAgentOrganizingGroupsJSONRequestBody>,
       R"({"name":"x"})",
       R"({"name":""})"},
      {"PatchAgentOrganizingGroupsGrpJSONRequestBody", rereadWire<PatchAgentOrganizingGroupsGrpJSONRequestBody>,
       R"({"name":"x"})",
       R"({"name":""})"},
      {"PutAgentOrganizingTargetsTgtGroupJSONRequestBody", rereadWire<PutAgentOrganizingTargetsTgtGroupJSONRequestBody>,
       R"({"group_id":"x"})",
       R"({"group_id":null})"},
      {"PostRetrievalsJSONRequestBody", rereadWire<PostRetrievalsJSONRequestBody>,
       R"({"approval_id":"x","field":"x","identity":"x","method":"x","min_validity":-9007199254740993,"not)"
       R"(e":"x","run_group_id":"x","secret_types":["x"],"staged":false,"target":"x","wait":-9007199254740)"
       R"(993})",
       R"({"target":""})"},
      {"Retrieval", rereadWire<Retrieval>,
       R"({"auth_method":{"id":"x","type":"x"},"grant_id":"x","identity":{"id":"x","name":"x"},"secret_met)"
       R"(a":{"password":{"empty":false,"env_name":"x","expires_at":"2024-05-01T10:00:00.5+02:00","next_ve)"
       R"(rsion":-9007199254740993,"secret_id":"x","staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":")"
       R"(x","staged_version":-9007199254740993,"version":-9007199254740993}},"secrets":{"password":{ "a" )"
       R"(: [1] }},"staged":{"password":{ "a" : [1] }},"staged_meta":{"password":{"empty":false,"env_name")"
       R"(:"x","expires_at":"2024-05-01T10:00:00.5+02:00","next_version":-9007199254740993,"secret_id":"x")"
       R"(,"staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","staged_version":-9007199254740993,"v)"
       R"(ersion":-9007199254740993}},"target":{"id":"x","name":"x"}})",
       R"({"auth_method":{"id":"","type":""},"grant_id":null,"identity":{"id":"","name":""},"secret_meta":)"
       R"(null,"secrets":null,"target":{"id":"","name":""}})"},
      {"RetrievalSecretMeta", rereadWire<RetrievalSecretMeta>,
       R"({"empty":false,"env_name":"x","expires_at":"2024-05-01T10:00:00.5+02:00","next_version":-9007199)"
       R"(254740993,"secret_id":"x","staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","staged_vers)"
       R"(ion":-9007199254740993,"version":-9007199254740993})",
       R"({"secret_id":"","version":0})"},
      {"RetrievalApprovalPending", rereadWire<RetrievalApprovalPending>,
       R"({"approval_id":"x","expires_at":"2024-05-01T10:00:00.5+02:00","state":"x"})",
       R"({"approval_id":"","expires_at":"1970-01-01T00:00:00Z","state":""})"},
      {"RetrievalApproval", rereadWire<RetrievalApproval>,
       R"({"agent":{"display_name":"x","id":"x","public_key":"x","status":"x"},"agent_origin":{"city":"x",)"
       R"("country":"x","ip":"x","latitude":52.52,"locatable":false,"longitude":52.52},"agent_origin_clear)"
       R"(ed_at":"2024-05-01T10:00:00.5+02:00","approval_window":{"agent":{"display_name":"x","id":"x","pu)"
       R"(blic_key":"x"},"answer":"x","approval_id":"x","auth_method":{"id":"x","identity":"x","target":"x)"
       R"(","type":"x"},"batch_id":"x","dispenses":-9007199254740993,"end_cause":"x","end_reason":"x","end)"
       R"(ed_at":"2024-05-01T10:00:00.5+02:00","ends_at":"2024-05-01T10:00:00.5+02:00","grant_id":"x","id")"
       R"(:"x","last_dispensed_at":"2024-05-01T10:00:00.5+02:00","opened_at":"2024-05-01T10:00:00.5+02:00")"
       R"(,"opened_by":"x","opened_from":"x","replaced_by":"x","replaced_window_id":"x","state":"x","width)"
       R"(":"x"},"auth_method":{"id":"x","type":"x"},"consumed_at":"2024-05-01T10:00:00.5+02:00","created_)"
       R"(at":"2024-05-01T10:00:00.5+02:00","decided_at":"2024-05-01T10:00:00.5+02:00","decided_by":"x","e)"
       R"(xpires_at":"2024-05-01T10:00:00.5+02:00","grant_id":"x","id":"x","identity":{"id":"x","name":"x")"
       R"(},"kind":"x","pattern":{"approvals_7d":-9007199254740993,"denials_7d":-9007199254740993,"last_de)"
       R"(cided_at":"2024-05-01T10:00:00.5+02:00"},"reason":"x","run_group_id":"x","secrets":[{"id":"x","t)"
       R"(ype":"x"}],"state":"x","target":{"id":"x","name":"x"}})",
       R"({"expires_at":"1970-01-01T00:00:00Z","id":"","kind":"","state":""})"},
      {"PostGrantRequestsJSONRequestBody", rereadWire<PostGrantRequestsJSONRequestBody>,
       R"({"access":"x","ask_if_missing":false,"identity":"x","note":"x","target":"x","wait":-900719925474)"
       R"(0993})",
       R"({"note":"","target":""})"},
      {"GrantRequest", rereadWire<GrantRequest>,
       R"({"access":"x","added":{"identity":"x","target":"x"},"agent":{"display_name":"x","id":"x","key_pi)"
       R"(nned":false,"public_key":"x","read_only":false,"status":"x"},"agent_id":"x","agent_origin":{"cit)"
       R"(y":"x","country":"x","ip":"x","latitude":52.52,"locatable":false,"longitude":52.52},"agent_origi)"
       R"(n_cleared_at":"2024-05-01T10:00:00.5+02:00","answer":"x","created_at":"2024-05-01T10:00:00.5+02:)"
       R"(00","deadline":"2024-05-01T10:00:00.5+02:00","decided_at":"2024-05-01T10:00:00.5+02:00","decided)"
       R"(_by":"x","deny_reason":"x","grant_access":"x","grant_expires_at":"2024-05-01T10:00:00.5+02:00",")"
       R"(grant_id":"x","id":"x","identity":"x","identity_id":"x","key_delivery":"x","missing":false,"note)"
       R"(":"x","status":"x","target":"x","target_id":"x"})",
       R"({"agent_id":"","created_at":"1970-01-01T00:00:00Z","id":"","status":"","target":""})"},
      {"AgentGrant", rereadWire<AgentGrant>,
       R"({"access":"x","effective_access":"x","expires_at":"2024-05-01T10:00:00.5+02:00","group":"x","id")"
       R"(:"x","identity":"x","status":"x","target":"x"})",
       R"({"id":"","status":"","target":""})"},
      {"AgentGrantPage", rereadWire<AgentGrantPage>,
       R"({"items":[{"access":"x","effective_access":"x","expires_at":"2024-05-01T10:00:00.5+02:00","group)"
       R"(":"x","id":"x","identity":"x","status":"x","target":"x"}],"next_cursor":"x"})",
       R"({"items":null,"next_cursor":null})"},
      {"DiscoveryMatch", rereadWire<DiscoveryMatch>,
       R"({"granted":false,"hint":"x","identities":[{"auth_methods":[{"id":"x","secret_types":["x"],"type")"
       R"(:"x"}],"id":"x","name":"x"}],"target":{"id":"x","name":"x"}})",
       R"({"granted":false,"target":{"name":""}})"},
      {"PostTotpCodesJSONRequestBody", rereadWire<PostTotpCodesJSONRequestBody>,
       R"({"approval_id":"x","identity":"x","min_validity":-9007199254740993,"note":"x","secret_types":["x)"
       R"("],"target":"x","wait":-9007199254740993})",
       R"({"target":""})"},
      {"PostSecretsSecTotpCodeJSONRequestBody", rereadWire<PostSecretsSecTotpCodeJSONRequestBody>,
       R"({"min_validity":-9007199254740993,"version":-9007199254740993})",
       R"({})"},
      {"OwnerTotpCode", rereadWire<OwnerTotpCode>,
       R"({"code":"x","expires_in":-9007199254740993,"secret_id":"x","version":-9007199254740993})",
       R"({"code":"","expires_in":0,"secret_id":"","version":0})"},
      {"Target", rereadWire<Target>,
       R"({"created_at":"2024-05-01T10:00:00.5+02:00","deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_)"
       R"(by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_by_status":"x","group":{"id":)"
       R"("x","name":"x"},"id":"x","identities":[{"always_ask":false,"auth_methods":[{"created_by":"x","cr)"
       R"(eated_by_name":"x","created_by_public_key":"x","created_by_status":"x","deleted_at":"2024-05-01T)"
       R"(10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_by)"
       R"(_status":"x","env_name":"x","env_names":{"password":"x"},"id":"x","restorable_until":"2024-05-01)"
       R"(T10:00:00.5+02:00","secrets":[{"approval_required":false,"created_at":"2024-05-01T10:00:00.5+02:)"
       R"(00","created_by":"x","created_by_name":"x","created_by_public_key":"x","created_by_status":"x",")"
       R"(deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_pub)"
       R"(lic_key":"x","deleted_by_status":"x","expires_at":"2024-05-01T10:00:00.5+02:00","id":"x","next_v)"
       R"(ersion":-9007199254740993,"restorable_until":"2024-05-01T10:00:00.5+02:00","rotated_at":"2024-05)"
       R"(-01T10:00:00.5+02:00","staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","staged_by_name")"
       R"(:"x","staged_by_public_key":"x","staged_by_status":"x","staged_expires_at":"2024-05-01T10:00:00.)"
       R"(5+02:00","staged_version":-9007199254740993,"totp_params":{"algorithm":"x","digits":-90071992547)"
       R"(40993,"period":-9007199254740993},"type":"x","version":-9007199254740993}],"type":"x"}],"created)"
       R"(_by":"x","created_by_name":"x","created_by_public_key":"x","created_by_status":"x","deleted_at":)"
       R"("2024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x")"
       R"(,"deleted_by_status":"x","id":"x","name":"x","restorable_until":"2024-05-01T10:00:00.5+02:00"}],)"
       R"("matchers":[{"id":"x","pattern":"x"}],"name":"x","restorable_until":"2024-05-01T10:00:00.5+02:00)"
       R"("})",
       R"({"created_at":"1970-01-01T00:00:00Z","id":"","identities":null,"matchers":null,"name":""})"},
      {"TargetPage", rereadWire<TargetPage>,
       R"({"items":[{"created_at":"2024-05-01T10:00:00.5+02:00","deleted_at":"2024-05-01T10:00:00.5+02:00")"
       R"(,"deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_by_status":"x","gro)"
       R"(up":{"id":"x","name":"x"},"id":"x","identities":[{"always_ask":false,"auth_methods":[{"created_b)"
       R"(y":"x","created_by_name":"x","created_by_public_key":"x","created_by_status":"x","deleted_at":"2)"
       R"(024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x",")"
       R"(deleted_by_status":"x","env_name":"x","env_names":{"password":"x"},"id":"x","restorable_until":")"
       R"(2024-05-01T10:00:00.5+02:00","secrets":[{"approval_required":false,"created_at":"2024-05-01T10:0)"
       R"(0:00.5+02:00","created_by":"x","created_by_name":"x","created_by_public_key":"x","created_by_sta)"
       R"(tus":"x","deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","dele)"
       R"(ted_by_public_key":"x","deleted_by_status":"x","expires_at":"2024-05-01T10:00:00.5+02:00","id":")"
       R"(x","next_version":-9007199254740993,"restorable_until":"2024-05-01T10:00:00.5+02:00","rotated_at)"
       R"(":"2024-05-01T10:00:00.5+02:00","staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","stage)"
       R"(d_by_name":"x","staged_by_public_key":"x","staged_by_status":"x","staged_expires_at":"2024-05-01)"
       R"(T10:00:00.5+02:00","staged_version":-9007199254740993,"totp_params":{"algorithm":"x","digits":-9)"
       R"(007199254740993,"period":-9007199254740993},"type":"x","version":-9007199254740993}],"type":"x"})"
       R"(],"created_by":"x","created_by_name":"x","created_by_public_key":"x","created_by_status":"x","de)"
       R"(leted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_publi)"
       R"(c_key":"x","deleted_by_status":"x","id":"x","name":"x","restorable_until":"2024-05-01T10:00:00.5)"
       R"(+02:00"}],"matchers":[{"id":"x","pattern":"x"}],"name":"x","restorable_until":"2024-05-01T10:00:)"
       R"(00.5+02:00"}],"next_cursor":"x"})",
       R"({"items":null,"next_cursor":null})"},
      {"Matcher", rereadWire<Matcher>,
       R"({"id":"x","pattern":"x"})",
       R"({"id":"","pattern":""})"},
      {"Identity", rereadWire<Identity>,
       R"({"always_ask":false,"auth_methods":[{"created_by":"x","created_by_name":"x","created_by_public_k)"
       R"(ey":"x","created_by_status":"x","deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","del)"
       R"(eted_by_name":"x","deleted_by_public_key":"x","deleted_by_status":"x","env_name":"x","env_names")"
       R"(:{"password":"x"},"id":"x","restorable_until":"2024-05-01T10:00:00.5+02:00","secrets":[{"approva)"
       R"(l_required":false,"created_at":"2024-05-01T10:00:00.5+02:00","created_by":"x","created_by_name":)"
       R"("x","created_by_public_key":"x","created_by_status":"x","deleted_at":"2024-05-01T10:00:00.5+02:0)"
       R"(0","deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_by_status":"x","e)"
       R"(xpires_at":"2024-05-01T10:00:00.5+02:00","id":"x","next_version":-9007199254740993,"restorable_u)"
       R"(ntil":"2024-05-01T10:00:00.5+02:00","rotated_at":"2024-05-01T10:00:00.5+02:00","staged_at":"2024)"
       R"(-05-01T10:00:00.5+02:00","staged_by":"x","staged_by_name":"x","staged_by_public_key":"x","staged)"
       R"(_by_status":"x","staged_expires_at":"2024-05-01T10:00:00.5+02:00","staged_version":-900719925474)"
       R"(0993,"totp_params":{"algorithm":"x","digits":-9007199254740993,"period":-9007199254740993},"type)"
       R"(":"x","version":-9007199254740993}],"type":"x"}],"created_by":"x","created_by_name":"x","created)"
       R"(_by_public_key":"x","created_by_status":"x","deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_)"
       R"(by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_by_status":"x","id":"x","name)"
       R"(":"x","restorable_until":"2024-05-01T10:00:00.5+02:00"})",
       R"({"auth_methods":null,"id":"","name":""})"},
      {"AuthMethod", rereadWire<AuthMethod>,
       R"({"created_by":"x","created_by_name":"x","created_by_public_key":"x","created_by_status":"x","del)"
       R"(eted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_public)"
       R"(_key":"x","deleted_by_status":"x","env_name":"x","env_names":{"password":"x"},"id":"x","restorab)"
       R"(le_until":"2024-05-01T10:00:00.5+02:00","secrets":[{"approval_required":false,"created_at":"2024)"
       R"(-05-01T10:00:00.5+02:00","created_by":"x","created_by_name":"x","created_by_public_key":"x","cre)"
       R"(ated_by_status":"x","deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","deleted_by_name)"
       R"(":"x","deleted_by_public_key":"x","deleted_by_status":"x","expires_at":"2024-05-01T10:00:00.5+02)"
       R"(:00","id":"x","next_version":-9007199254740993,"restorable_until":"2024-05-01T10:00:00.5+02:00",)"
       R"("rotated_at":"2024-05-01T10:00:00.5+02:00","staged_at":"2024-05-01T10:00:00.5+02:00","staged_by")"
       R"(:"x","staged_by_name":"x","staged_by_public_key":"x","staged_by_status":"x","staged_expires_at":)"
       R"("2024-05-01T10:00:00.5+02:00","staged_version":-9007199254740993,"totp_params":{"algorithm":"x",)"
       R"("digits":-9007199254740993,"period":-9007199254740993},"type":"x","version":-9007199254740993}],)"
       R"("type":"x"})",
       R"({"id":"","secrets":null,"type":""})"},
      {"Secret", rereadWire<Secret>,
       R"({"approval_required":false,"created_at":"2024-05-01T10:00:00.5+02:00","created_by":"x","created_)"
       R"(by_name":"x","created_by_public_key":"x","created_by_status":"x","deleted_at":"2024-05-01T10:00:)"
       R"(00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_by_statu)"
       R"(s":"x","expires_at":"2024-05-01T10:00:00.5+02:00","id":"x","next_version":-9007199254740993,"res)"
       R"(torable_until":"2024-05-01T10:00:00.5+02:00","rotated_at":"2024-05-01T10:00:00.5+02:00","staged_)"
       R"(at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","staged_by_name":"x","staged_by_public_key":"x)"
       R"(","staged_by_status":"x","staged_expires_at":"2024-05-01T10:00:00.5+02:00","staged_version":-900)"
       R"(7199254740993,"totp_params":{"algorithm":"x","digits":-9007199254740993,"period":-90071992547409)"
       R"(93},"type":"x","version":-9007199254740993})",
       R"({"approval_required":false,"created_at":"1970-01-01T00:00:00Z","id":"","type":"","version":0})"},
      {"Recipient", rereadWire<Recipient>,
       R"({"key_attestation":"AQID","key_id":"x","key_pin":"x","key_version":-9007199254740993,"kind":"x",)"
       R"("public_key":"x"})",
       R"({"key_id":"","key_version":0,"kind":"","public_key":""})"},
      {"PostAuthMethodsAmSecretsJSONRequestBody", rereadWire<PostAuthMethodsAmSecretsJSONRequestBody>,
       R"({"approval_id":"x","approval_required":false,"ciphertext":"x","expires_at":"2024-05-01T10:00:00.)"
       R"(5+02:00","secret_id":"x","signature":"x","totp_params":{"algorithm":"x","digits":-90071992547409)"
       R"(93,"period":-9007199254740993},"type":"x","value":"x","wraps":[{"blob":"x","recipient_key_id":"x)"
       R"(","recipient_key_version":-9007199254740993,"recipient_kind":"x"}]})",
       R"({"type":""})"},
      {"StageSecretRequest", rereadWire<StageSecretRequest>,
       R"({"approval_id":"x","ciphertext":"x","expires_at":"2024-05-01T10:00:00.5+02:00","signature":"x",")"
       R"(value":"x","version":-9007199254740993,"wraps":[{"blob":"x","recipient_key_id":"x","recipient_ke)"
       R"(y_version":-9007199254740993,"recipient_kind":"x"}]})",
       R"({"version":0})"},
      {"PatchSecretsSecJSONRequestBody", rereadWire<PatchSecretsSecJSONRequestBody>,
       R"({"approval_required":false,"expires_at":"2024-05-01T10:00:00.5+02:00"})",
       R"({})"},
      {"KeyPairWrite", rereadWire<KeyPairWrite>,
       R"({"approval_id":"x","approval_required":false,"expires_at":"2024-05-01T10:00:00.5+02:00","key":{")"
       R"(ciphertext":"x","empty":false,"secret_id":"x","signature":"x","version":-9007199254740993,"wraps)"
       R"(":[{"blob":"x","recipient_key_id":"x","recipient_key_version":-9007199254740993,"recipient_kind")"
       R"(:"x"}]},"passphrase":{"ciphertext":"x","empty":false,"secret_id":"x","signature":"x","version":-)"
       R"(9007199254740993,"wraps":[{"blob":"x","recipient_key_id":"x","recipient_key_version":-9007199254)"
       R"(740993,"recipient_kind":"x"}]},"passphrase_base":{"ciphertext":"x","empty":false,"secret_id":"x")"
       R"(,"signature":"x","version":-9007199254740993,"wraps":[{"blob":"x","recipient_key_id":"x","recipi)"
       R"(ent_key_version":-9007199254740993,"recipient_kind":"x"}]}})",
       R"({"key":{"ciphertext":"","secret_id":"","signature":"","version":0,"wraps":null},"passphrase":{"c)"
       R"(iphertext":"","secret_id":"","signature":"","version":0,"wraps":null}})"},
      {"KeyPairVersion", rereadWire<KeyPairVersion>,
       R"({"ciphertext":"x","empty":false,"secret_id":"x","signature":"x","version":-9007199254740993,"wra)"
       R"(ps":[{"blob":"x","recipient_key_id":"x","recipient_key_version":-9007199254740993,"recipient_kin)"
       R"(d":"x"}]})",
       R"({"ciphertext":"","secret_id":"","signature":"","version":0,"wraps":null})"},
      {"KeyPairResult", rereadWire<KeyPairResult>,
       R"({"key":{"approval_required":false,"created_at":"2024-05-01T10:00:00.5+02:00","created_by":"x","c)"
       R"(reated_by_name":"x","created_by_public_key":"x","created_by_status":"x","deleted_at":"2024-05-01)"
       R"(T10:00:00.5+02:00","deleted_by":"x","deleted_by_name":"x","deleted_by_public_key":"x","deleted_b)"
       R"(y_status":"x","expires_at":"2024-05-01T10:00:00.5+02:00","id":"x","next_version":-90071992547409)"
       R"(93,"restorable_until":"2024-05-01T10:00:00.5+02:00","rotated_at":"2024-05-01T10:00:00.5+02:00",")"
       R"(staged_at":"2024-05-01T10:00:00.5+02:00","staged_by":"x","staged_by_name":"x","staged_by_public_)"
       R"(key":"x","staged_by_status":"x","staged_expires_at":"2024-05-01T10:00:00.5+02:00","staged_versio)"
       R"(n":-9007199254740993,"totp_params":{"algorithm":"x","digits":-9007199254740993,"period":-9007199)"
       R"(254740993},"type":"x","version":-9007199254740993},"passphrase":{"approval_required":false,"crea)"
       R"(ted_at":"2024-05-01T10:00:00.5+02:00","created_by":"x","created_by_name":"x","created_by_public_)"
       R"(key":"x","created_by_status":"x","deleted_at":"2024-05-01T10:00:00.5+02:00","deleted_by":"x","de)"
       R"(leted_by_name":"x","deleted_by_public_key":"x","deleted_by_status":"x","expires_at":"2024-05-01T)"
       R"(10:00:00.5+02:00","id":"x","next_version":-9007199254740993,"restorable_until":"2024-05-01T10:00)"
       R"(:00.5+02:00","rotated_at":"2024-05-01T10:00:00.5+02:00","staged_at":"2024-05-01T10:00:00.5+02:00)"
       R"(","staged_by":"x","staged_by_name":"x","staged_by_public_key":"x","staged_by_status":"x","staged)"
       R"(_expires_at":"2024-05-01T10:00:00.5+02:00","staged_version":-9007199254740993,"totp_params":{"al)"
       R"(gorithm":"x","digits":-9007199254740993,"period":-9007199254740993},"type":"x","version":-900719)"
       R"(9254740993}})",
       R"({"key":{"approval_required":false,"created_at":"1970-01-01T00:00:00Z","id":"","type":"","version)"
       R"(":0},"passphrase":{"approval_required":false,"created_at":"1970-01-01T00:00:00Z","id":"","type":)"
       R"("","version":0}})"},
      {"VaultDeletion", rereadWire<VaultDeletion>,
       R"({"deleted_at":"2024-05-01T10:00:00.5+02:00","grants_revoked":-9007199254740993,"id":"x","restora)"
       R"(ble_until":"2024-05-01T10:00:00.5+02:00"})",
       R"({"deleted_at":"1970-01-01T00:00:00Z","id":"","restorable_until":"1970-01-01T00:00:00Z"})"},
      {"PostClaimTicketCompleteJSONRequestBody", rereadWire<PostClaimTicketCompleteJSONRequestBody>,
       R"({"agent_key_pin":"x","expected_credential_epoch":-9007199254740993,"grants":[{"attestation":"AQI)"
       R"(D","grant_id":"x","scope_seal":"x","signing_seed_wrap":"x","target_id":"x"}],"human_public_key":)"
       R"("x","owner_wrap":"x","ticket_id":"x","wraps":[{"blob":"x","recipient_key_id":"x","recipient_key_)"
       R"(version":-9007199254740993,"recipient_kind":"x","secret_id":"x","version":-9007199254740993}]})",
       R"({"grants":null,"human_public_key":"","owner_wrap":"","ticket_id":""})"},
      {"AddressedWrap", rereadWire<AddressedWrap>,
       R"({"blob":"x","recipient_key_id":"x","recipient_key_version":-9007199254740993,"recipient_kind":"x)"
       R"(","secret_id":"x","version":-9007199254740993})",
       R"({"blob":"","recipient_key_id":"","recipient_key_version":0,"recipient_kind":"","secret_id":"","v)"
       R"(ersion":0})"},
      {"PostRegistrationsRedeemJSONRequestBody", rereadWire<PostRegistrationsRedeemJSONRequestBody>,
       R"({"invite_token":"x","mailbox":"x"})",
       R"({"invite_token":"","mailbox":""})"},
      {"PendingRegistration", rereadWire<PendingRegistration>,
       R"({"code_expires_at":"2024-05-01T10:00:00.5+02:00","expires_at":"2024-05-01T10:00:00.5+02:00","pen)"
       R"(ding_id":"x"})",
       R"({"code_expires_at":"1970-01-01T00:00:00Z","expires_at":"1970-01-01T00:00:00Z","pending_id":""})"},
      {"PostRegistrationsVerifyJSONRequestBody", rereadWire<PostRegistrationsVerifyJSONRequestBody>,
       R"({"code":"x","pending_id":"x"})",
       R"({"code":"","pending_id":""})"},
      {"PostRegistrationsResendJSONRequestBody", rereadWire<PostRegistrationsResendJSONRequestBody>,
       R"({"pending_id":"x"})",
       R"({"pending_id":""})"},
      {"PostRegistrationsJSONRequestBody", rereadWire<PostRegistrationsJSONRequestBody>,
       R"({"code_custody_attestation":false,"display_name":"x","fingerprint":{"cli_version":"x","hostname")"
       R"(:"x","os":"x"},"language":"x","proof":"x","public_key":"x","tenant_key":{"backup_code_format":"x)"
       R"(","backup_hkdf_salt":"x","backup_wrap":"x","birth_record":"x","key_version":-9007199254740993,"o)"
       R"(wner_attestation":"x","owner_wrap":"x","public_key":"x","signing_public_key":"x"}})",
       R"({"code_custody_attestation":false,"proof":"","public_key":"","tenant_key":{"backup_code_format":)"
       R"("","backup_hkdf_salt":"","backup_wrap":"","birth_record":"","key_version":0,"owner_attestation":)"
       R"("","owner_wrap":"","public_key":"","signing_public_key":""}})"},
      {"PostRegistrationsSponsoredJSONRequestBody", rereadWire<PostRegistrationsSponsoredJSONRequestBody>,
       R"({"code_custody_attestation":false,"display_name":"x","fingerprint":{"cli_version":"x","hostname")"
       R"(:"x","os":"x"},"language":"x","proof":"x","public_key":"x","tenant_key":{"backup_code_format":"x)"
       R"(","backup_hkdf_salt":"x","backup_wrap":"x","birth_record":"x","key_version":-9007199254740993,"o)"
       R"(wner_attestation":"x","owner_wrap":"x","public_key":"x","signing_public_key":"x"}})",
       R"({"code_custody_attestation":false,"proof":"","public_key":"","tenant_key":{"backup_code_format":)"
       R"("","backup_hkdf_salt":"","backup_wrap":"","birth_record":"","key_version":0,"owner_attestation":)"
       R"("","owner_wrap":"","public_key":"","signing_public_key":""}})"},
      {"PostRegistrationsSponsoredCollectJSONRequestBody", rereadWire<PostRegistrationsSponsoredCollectJSONRequestBody>,
       R"({"pickup_token":"x"})",
       R"({"pickup_token":""})"},
      {"TenantKeyBirthSet", rereadWire<TenantKeyBirthSet>,
       R"({"backup_code_format":"x","backup_hkdf_salt":"x","backup_wrap":"x","birth_record":"x","key_versi)"
       R"(on":-9007199254740993,"owner_attestation":"x","owner_wrap":"x","public_key":"x","signing_public_)"
       R"(key":"x"})",
       R"({"backup_code_format":"","backup_hkdf_salt":"","backup_wrap":"","birth_record":"","key_version":)"
       R"(0,"owner_attestation":"","owner_wrap":"","public_key":"","signing_public_key":""})"},
      {"PostRecoveriesJSONRequestBody", rereadWire<PostRecoveriesJSONRequestBody>,
       R"({"language":"x","tenant_id":"x"})",
       R"({"language":"","tenant_id":""})"},
      {"PostRecoveriesVerifyJSONRequestBody", rereadWire<PostRecoveriesVerifyJSONRequestBody>,
       R"({"code":"x","tenant_id":"x"})",
       R"({"code":"","tenant_id":""})"},
      {"PostRecoveriesRequestJSONRequestBody", rereadWire<PostRecoveriesRequestJSONRequestBody>,
       R"({"code_custody_attestation":false,"display_name":"x","fingerprint":{"cli_version":"x","hostname")"
       R"(:"x","os":"x"},"owner_attestation":"x","owner_wrap":"x","proof":"x","public_key":"x","tenant_key)"
       R"(":{"backup_code_format":"x","backup_hkdf_salt":"x","backup_wrap":"x","birth_record":"x","key_ver)"
       R"(sion":-9007199254740993,"owner_attestation":"x","owner_wrap":"x","public_key":"x","signing_publi)"
       R"(c_key":"x"},"tenant_key_version":-9007199254740993})",
       R"({"proof":"","public_key":""})"},
      {"PostRecoveriesStatusJSONRequestBody", rereadWire<PostRecoveriesStatusJSONRequestBody>,
       R"({"recovery_token":"x"})",
       R"({"recovery_token":""})"},
      {"PostRecoveriesCompleteJSONRequestBody", rereadWire<PostRecoveriesCompleteJSONRequestBody>,
       R"({"public_key":"x","recovery_token":"x"})",
       R"({"public_key":"","recovery_token":""})"},
      {"TenantKeyVersion", rereadWire<TenantKeyVersion>,
       R"({"active":false,"back_link":"x","backup_code_format":"x","backup_hkdf_salt":"x","backup_wrap":"x)"
       R"(","birth_record":"x","created_at":"2024-05-01T10:00:00.5+02:00","key_version":-9007199254740993,)"
       R"("locked":false,"owner_attestation":"x","owner_principal_key_ref":"x","owner_wrap":"x","predecess)"
       R"(or_wrap":"x","public_key":"x","signing_public_key":"x"})",
       R"({"active":false,"backup_code_format":"","backup_hkdf_salt":"","backup_wrap":"","created_at":"197)"
       R"(0-01-01T00:00:00Z","key_version":0,"public_key":""})"},
      {"PrincipalKeyVersion", rereadWire<PrincipalKeyVersion>,
       R"({"created_at":"2024-05-01T10:00:00.5+02:00","kdf_params":{"format":"x"},"key_version":-900719925)"
       R"(4740993,"principal_id":"x","public_key":"x","status":"x","wrapped_private_key":"x"})",
       R"({"created_at":"1970-01-01T00:00:00Z","key_version":0,"principal_id":"","public_key":"","status":)"
       R"(""})"},
      {"KdfParams", rereadWire<KdfParams>,
       R"({"format":"x"})",
       R"({"format":""})"},
      {"TenantSigningKey", rereadWire<TenantSigningKey>,
       R"({"active":false,"key_version":-9007199254740993,"signing_link":"x","signing_public_key":"x","ten)"
       R"(ant_public_key":"x"})",
       R"({"active":false,"key_version":0,"signing_public_key":"","tenant_public_key":""})"},
  };
  // The rows do not depend on each other and could stand in any order. A comparison that fails
  // lets the loop continue, so one run can list several records with differences, while a text
  // that cannot be read at all stops the test at that row.
  for (const auto& c : cases) {
    // Reads the text with its original spacing, not the compacted one, so the decoder also has to
    // cope with spaces inside a sealed value. The integer members are given the same large
    // negative number, even where a negative count makes no sense: decoding checks the type and
    // not the range, so a check of ranges added to a record would have to change these texts as
    // well.
    auto full = c.run(c.full);
    // Stops before the dereference below when the text was refused. The message of the decoder
    // names the member at fault, which is the quickest way to find a wrong type in these long
    // texts; the row name is added because some messages, such as the one for a bad time, do not
    // name the record.
    ASSERT_TRUE(full) << c.record << ": " << full.error().Message();
    // The sealed values are the one permitted difference between what was read and what is
    // written. Everything else must match by the character: 52.52 has to return in this short form
    // although it is held as a 32-bit number, which would show as 52.52000045776367 if it were
    // widened to a double before writing, and the fraction .5 must not be padded with zeros.
    EXPECT_EQ(*full, compactRaw(c.full)) << c.record;
    // An empty object is accepted for each record in the table, even for those with required
    // members, so decoding by itself does not tell whether a required member was sent. An Agent
    // read from {} has an empty status and id, the same as one that was sent with empty texts.
    // Code that depends on such a member has to check its value after decoding.
    auto empty = c.run("{}");
    // Fails if a record begins to refuse missing members while decoding. That would be a change of
    // behaviour for callers which read partial answers, as the tests of single members in the
    // other records test do with texts like {"id":"x"}.
    ASSERT_TRUE(empty) << c.record << ": " << empty.error().Message();
    // Shows the rule for each kind of member. Required texts, numbers and flags appear as "", 0
    // and false, a required time as 1970-01-01T00:00:00Z, and a required nested record is written
    // with its own required members: ApprovalSettings holds a quiet_hours object with an empty
    // timezone and null windows. Required lists and nullable members are null, as items and
    // next_cursor are in AgentGrantPage. Optional members are missing, so KeyPairWrite has key and
    // passphrase but no passphrase_base.
    EXPECT_EQ(*empty, c.empty) << c.record;
  }
}

}  // namespace
}  // namespace brev::api
