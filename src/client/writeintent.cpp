/*
 * Converts write intents between records and JSON, and reduces an intent to the proposal that is
 * filed for it. Field tables describe each record without its act; writing puts "act" in front
 * through actFirst, and reading expects the caller to have taken it out. Reads go through
 * StrictDecode, which validates the text, refuses doubled names and then fills the record, after
 * which some nested records check their ids and versions. At the end, the functions over the
 * variants dispatch to the record held. A member added to a record therefore needs a place in its
 * table and, if it is to be filed, in its proposal().
 */
#include "client/writeintent.h"

#include <set>

#include "util/canonicalid.h"
#include "util/format.h"
#include "util/jsonread.h"

namespace brev::client {

using util::JSONNullable;
using util::JSONOmitEmpty;
using util::JSONOpt;
using util::JSONReq;

namespace {

// Versions start at 1, so 0 and negative numbers are refused along with those above the maximum.
bool versionInRange(std::int64_t v) { return v >= 1 && v <= kMaxSecretVersion; }

// {"act": act} followed by the members of the plain record's JSON.
util::Result<std::string> actFirst(std::string_view act, const util::JSONRecordDesc& desc, const void* record) {
  util::JSONOut members;
  if (auto st = util::WriteJSONRecord(desc, record, members); !st) return util::Fail(st.error());
  auto head = util::EncodeJSON(std::map<std::string, std::string>{{"act", std::string(act)}});
  if (!head) return util::Fail(head.error());
  // A record with nothing to write, such as Organize, stops here; joining it would leave a comma
  // before the closing brace.
  if (members == "{}") return *head;
  // Splices two objects into one. With act "A" and members {"name":"x"}, the head {"act":"A"}
  // loses its brace and gains a comma, then takes the members from their second character on:
  // {"act":"A","name":"x"}.
  head->pop_back();
  head->push_back(',');
  head->append(std::string_view(members).substr(1));
  return *head;
}

// Writes the record straight from its field table, with no act. The nested records build their
// MarshalJSON on this.
template <class R>
util::Result<std::string> plainJSON(const R& r) {
  util::JSONOut out;
  if (auto st = util::WriteJSONRecord(R::PlainJSONFields(), &r, out); !st) return util::Fail(st.error());
  return std::string(std::string_view(out));
}

// Walks the value at the cursor; returns the first name given twice in one object.
std::optional<std::string> firstDuplicate(util::JSONReader& in) {
  switch (in.Peek()) {
    case util::JSONKind::Object: {
      // The set belongs to one object, so [{"id":1},{"id":2}] has no duplicate. Names are compared
      // exactly, so "id" and "ID" are different names here.
      std::set<std::string> seen;
      std::optional<std::string> found;
      std::string name;
      in.BeginObject();
      while (in.NextMember(name)) {
        if (!found && !seen.insert(name).second) found = name;
        // The walk goes on after a hit, because each value must be consumed before the cursor can
        // move to the next member. In {"a":{"x":1,"x":2},"a":3} the inner object reports "x", and
        // the later second "a" does not replace it.
        auto inner = firstDuplicate(in);
        if (!found && inner) found = inner;
      }
      return found;
    }
    case util::JSONKind::Array: {
      std::optional<std::string> found;
      in.BeginArray();
      while (in.NextItem()) {
        auto inner = firstDuplicate(in);
        if (!found && inner) found = inner;
      }
      return found;
    }
    default:
      in.Skip();
      return std::nullopt;
  }
}

}  // namespace

// Does not validate the text itself; StrictDecode and DecodeWriteIntent both call ValidJSON first,
// and new callers should keep that order.
std::optional<std::string> DuplicateMember(std::string_view data) {
  util::JSONReader in(data);
  return firstDuplicate(in);
}

util::Status StrictDecode(const util::JSONRecordDesc& desc, void* record, std::string_view data) {
  if (auto st = util::ValidJSON(data); !st) return st;
  // Two readers of one document must not disagree on what it says: a name given twice is refused rather
  // than letting the later value win.
  if (auto dup = DuplicateMember(data)) return util::Fail(util::Sprintf("json: duplicate field %q", *dup));
  util::JSONReader in(data);
  // A null succeeds and leaves the record untouched. A caller that needs content must check for it
  // afterwards, as the UnmarshalJSON methods below do with their ids.
  if (in.Peek() == util::JSONKind::Null) return {};
  // The strict flag is what makes the reader refuse members the table does not list, so a table
  // also defines what an intent may contain.
  util::JSONReadContext ctx{{.strict = true}, {}, {}};
  return util::ReadJSONRecord(desc, record, in, ctx);
}

// ---- Nested records ----

const util::JSONRecordDesc& WriteIntentPart::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "WriteIntentPart",
      {JSONReq<&WriteIntentPart::SecretID>("secret_id"), JSONReq<&WriteIntentPart::Type>("type"),
       JSONReq<&WriteIntentPart::Version>("version"), JSONReq<&WriteIntentPart::Empty>("empty")}};
  return d;
}

util::Result<std::string> WriteIntentPart::MarshalJSON() const { return plainJSON(*this); }

util::Status WriteIntentPart::UnmarshalJSON(std::string_view data) {
  WriteIntentPart p;
  if (auto st = StrictDecode(PlainJSONFields(), &p, data); !st) return st;
  // Decoded a second time only to see which members are present: in the filled record, a missing
  // "empty" could not be told from one given as false.
  auto members = util::DecodeJSON<std::map<std::string, util::RawJSON>>(data);
  if (!members) return util::Fail(members.error());
  // All four must be there and not null. A part with an id, type and version but no "empty" is
  // refused.
  for (std::string_view name : {"secret_id", "type", "version", "empty"}) {
    auto it = members->find(std::string(name));
    if (it == members->end() || it->second.bytes == "null") return util::Fail(std::string("malformed Write Approval part"));
  }
  // The id must be canonical with the "sec" prefix and the version in range, so version 0 fails
  // even though it is a valid number.
  if (!util::CanonicalID(p.SecretID, "sec") || !versionInRange(p.Version)) {
    return util::Fail(std::string("malformed Write Approval part claim"));
  }
  *this = std::move(p);
  return {};
}

// This type has no reader or writer of its own here; its table is named JSONFields, while the
// types with their own methods name theirs PlainJSONFields.
const util::JSONRecordDesc& WritePlannedIdentity::JSONFields() {
  static const util::JSONRecordDesc d{
      "WritePlannedIdentity",
      {JSONReq<&WritePlannedIdentity::IdentityID>("identity_id"), JSONReq<&WritePlannedIdentity::Name>("name")}};
  return d;
}

// Unlike WriteIntentPart, "empty" and "approval_required" are optional here, which is why the
// reader below makes no separate check for presence.
const util::JSONRecordDesc& WritePlannedSecret::PlainJSONFields() {
  static const util::JSONRecordDesc d{"WritePlannedSecret",
                                      {JSONReq<&WritePlannedSecret::SecretID>("secret_id"),
                                       JSONReq<&WritePlannedSecret::Type>("type"),
                                       JSONReq<&WritePlannedSecret::Version>("version"),
                                       JSONOmitEmpty<&WritePlannedSecret::ExpiresAt>("expires_at"),
                                       JSONOpt<&WritePlannedSecret::ApprovalRequired>("approval_required"),
                                       JSONOpt<&WritePlannedSecret::Empty>("empty")}};
  return d;
}

util::Result<std::string> WritePlannedSecret::MarshalJSON() const { return plainJSON(*this); }

util::Status WritePlannedSecret::UnmarshalJSON(std::string_view data) {
  WritePlannedSecret s;
  if (auto st = StrictDecode(PlainJSONFields(), &s, data); !st) return st;
  // Also catches a null document, which StrictDecode accepts but which leaves the id empty.
  if (!util::CanonicalID(s.SecretID, "sec") || !versionInRange(s.Version)) {
    return util::Fail(std::string("malformed Write Approval planned Secret claim"));
  }
  *this = std::move(s);
  return {};
}

const util::JSONRecordDesc& WritePlannedMethod::JSONFields() {
  static const util::JSONRecordDesc d{
      "WritePlannedMethod",
      {JSONReq<&WritePlannedMethod::AuthMethodID>("auth_method_id"), JSONReq<&WritePlannedMethod::Type>("type"),
       JSONOmitEmpty<&WritePlannedMethod::EnvName>("env_name"), JSONNullable<&WritePlannedMethod::Secrets>("secrets")}};
  return d;
}

const util::JSONRecordDesc& WritePlannedTarget::JSONFields() {
  static const util::JSONRecordDesc d{
      "WritePlannedTarget",
      {JSONReq<&WritePlannedTarget::Name>("name"), JSONNullable<&WritePlannedTarget::Matchers>("matchers")}};
  return d;
}

const util::JSONRecordDesc& WriteGroup::PlainJSONFields() {
  static const util::JSONRecordDesc d{"WriteGroup",
                                      {JSONReq<&WriteGroup::ID>("id"), JSONReq<&WriteGroup::Name>("name")}};
  return d;
}

util::Result<std::string> WriteGroup::MarshalJSON() const {
  // A Group without an id is written as its bare name, so the name Ops becomes "Ops" rather than
  // an object. TargetCreate::proposal relies on this form.
  if (ID.empty()) return util::EncodeJSON(Name);
  return plainJSON(*this);
}

util::Status WriteGroup::UnmarshalJSON(std::string_view data) {
  WriteGroup g;
  if (auto st = StrictDecode(PlainJSONFields(), &g, data); !st) return st;
  // Reading takes only the object with both id and name. The bare name that MarshalJSON may write
  // is a form for filing and cannot be read back here.
  if (!util::CanonicalID(g.ID, "grp") || g.Name.empty()) return util::Fail(std::string("malformed Write Approval Group"));
  *this = std::move(g);
  return {};
}

// ---- Intents ----

#define BREV_INTENT_CONTEXT4(R)                                                                \
  JSONOmitEmpty<&R::TargetID>("target_id"), JSONOmitEmpty<&R::TargetName>("target_name"),      \
      JSONOmitEmpty<&R::IdentityID>("identity_id"), JSONOmitEmpty<&R::IdentityName>("identity_name")
// Adds the field to the four context members. They are all left out when empty, so a proposal that
// does not set them writes no trace of them. A record using this macro must have members with
// these exact names.
#define BREV_INTENT_CONTEXT6(R) \
  BREV_INTENT_CONTEXT4(R), JSONOmitEmpty<&R::AuthMethodID>("auth_method_id"), JSONOmitEmpty<&R::AuthMethodType>("auth_method_type")

// Takes the four-member context and lists "auth_method_id" itself, because here it is the subject
// of the write and not optional context. Stage is missing from the table on purpose: the act
// carries it.
const util::JSONRecordDesc& SecretWrite::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "SecretWrite",
      {BREV_INTENT_CONTEXT4(SecretWrite), JSONReq<&SecretWrite::AuthMethodID>("auth_method_id"),
       JSONOmitEmpty<&SecretWrite::AuthMethodType>("auth_method_type"), JSONReq<&SecretWrite::Secret>("secret"),
       JSONOpt<&SecretWrite::Passphrase>("passphrase"), JSONOpt<&SecretWrite::PassphraseBase>("passphrase_base"),
       JSONOmitEmpty<&SecretWrite::ExpiresAt>("expires_at"),
       JSONOpt<&SecretWrite::ApprovalRequired>("approval_required")}};
  return d;
}

// Serves two acts: with "identity" a new identity is created together with its field, without it
// the field goes under an existing identity.
const util::JSONRecordDesc& GraphCreate::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "GraphCreate",
      {BREV_INTENT_CONTEXT6(GraphCreate), JSONOpt<&GraphCreate::Identity>("identity"),
       JSONReq<&GraphCreate::AuthMethod>("auth_method")}};
  return d;
}

const util::JSONRecordDesc& IdentityUpdate::PlainJSONFields() {
  static const util::JSONRecordDesc d{"IdentityUpdate",
                                      {BREV_INTENT_CONTEXT4(IdentityUpdate), JSONReq<&IdentityUpdate::Name>("name"),
                                       JSONOmitEmpty<&IdentityUpdate::ExpectedName>("expected_name")}};
  return d;
}

const util::JSONRecordDesc& MethodUpdate::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "MethodUpdate",
      {BREV_INTENT_CONTEXT6(MethodUpdate), JSONReq<&MethodUpdate::EnvName>("env_name"),
       JSONOmitEmpty<&MethodUpdate::ExpectedEnvName>("expected_env_name")}};
  return d;
}

// The Secret's id and type are left out when empty, like the context members.
const util::JSONRecordDesc& SecretDelete::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "SecretDelete",
      {BREV_INTENT_CONTEXT6(SecretDelete), JSONOmitEmpty<&SecretDelete::SecretID>("secret_id"),
       JSONOmitEmpty<&SecretDelete::SecretType>("secret_type")}};
  return d;
}

const util::JSONRecordDesc& MethodDelete::PlainJSONFields() {
  static const util::JSONRecordDesc d{"MethodDelete", {BREV_INTENT_CONTEXT6(MethodDelete)}};
  return d;
}

const util::JSONRecordDesc& IdentityDelete::PlainJSONFields() {
  static const util::JSONRecordDesc d{"IdentityDelete", {BREV_INTENT_CONTEXT4(IdentityDelete)}};
  return d;
}

// Lists just the target, so an identity or field member in this intent is refused as unknown.
const util::JSONRecordDesc& TargetDelete::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "TargetDelete",
      {JSONOmitEmpty<&TargetDelete::TargetID>("target_id"), JSONOmitEmpty<&TargetDelete::TargetName>("target_name")}};
  return d;
}

// The new target, group, identity and field are each optional, so one record covers different
// combinations of them.
const util::JSONRecordDesc& TargetCreate::PlainJSONFields() {
  static const util::JSONRecordDesc d{
      "TargetCreate",
      {BREV_INTENT_CONTEXT6(TargetCreate), JSONOpt<&TargetCreate::Target>("target"),
       JSONOpt<&TargetCreate::Group>("group"), JSONOpt<&TargetCreate::Identity>("identity"),
       JSONOpt<&TargetCreate::AuthMethod>("auth_method")}};
  return d;
}

// The empty table means that a member besides "act" is refused on reading, and that writing gives
// an object holding the act alone.
const util::JSONRecordDesc& Organize::PlainJSONFields() {
  static const util::JSONRecordDesc d{"Organize", {}};
  return d;
}

#undef BREV_INTENT_CONTEXT6
#undef BREV_INTENT_CONTEXT4

// Act() is asked of the record itself, so the act written follows from its contents, such as Stage
// in a SecretWrite.
#define BREV_INTENT_MARSHAL(R) \
  util::Result<std::string> R::MarshalJSON() const { return actFirst(Act(), PlainJSONFields(), this); }
BREV_INTENT_MARSHAL(SecretWrite)
BREV_INTENT_MARSHAL(GraphCreate)
BREV_INTENT_MARSHAL(IdentityUpdate)
BREV_INTENT_MARSHAL(MethodUpdate)
BREV_INTENT_MARSHAL(SecretDelete)
BREV_INTENT_MARSHAL(MethodDelete)
BREV_INTENT_MARSHAL(IdentityDelete)
BREV_INTENT_MARSHAL(TargetDelete)
BREV_INTENT_MARSHAL(TargetCreate)
BREV_INTENT_MARSHAL(Organize)
#undef BREV_INTENT_MARSHAL

SecretWrite SecretWrite::proposal() const {
  // Starts blank and copies what defines the write. The target, identity and field type context is
  // dropped, while Stage must be copied or a staged write would be filed under the other act.
  SecretWrite p;
  p.Stage = Stage;
  p.AuthMethodID = AuthMethodID;
  p.Secret = Secret;
  p.Passphrase = Passphrase;
  p.PassphraseBase = PassphraseBase;
  p.ExpiresAt = ExpiresAt;
  p.ApprovalRequired = ApprovalRequired;
  return p;
}

GraphCreate GraphCreate::proposal() const {
  GraphCreate p;
  // Exactly one parent is named. A new identity hangs under TargetID; without one, the new field
  // hangs under the existing IdentityID, and the target is not repeated.
  if (Identity) {
    p.TargetID = TargetID;
    p.Identity = Identity;
  } else {
    p.IdentityID = IdentityID;
  }
  p.AuthMethod = AuthMethod;
  return p;
}

IdentityUpdate IdentityUpdate::proposal() const {
  IdentityUpdate p;
  p.IdentityID = IdentityID;
  p.Name = Name;
  // The expected name goes along with the new one, while the identity's and target's descriptive
  // names stay behind.
  p.ExpectedName = ExpectedName;
  return p;
}

MethodUpdate MethodUpdate::proposal() const {
  MethodUpdate p;
  p.AuthMethodID = AuthMethodID;
  p.EnvName = EnvName;
  p.ExpectedEnvName = ExpectedEnvName;
  return p;
}

SecretDelete SecretDelete::proposal() const {
  SecretDelete p;
  // The Secret's id is enough to name what is deleted; its type and the context around it are
  // dropped, as in the three deletes below.
  p.SecretID = SecretID;
  return p;
}

MethodDelete MethodDelete::proposal() const {
  MethodDelete p;
  p.AuthMethodID = AuthMethodID;
  return p;
}

IdentityDelete IdentityDelete::proposal() const {
  IdentityDelete p;
  p.IdentityID = IdentityID;
  return p;
}

TargetDelete TargetDelete::proposal() const {
  TargetDelete p;
  p.TargetID = TargetID;
  return p;
}

TargetCreate TargetCreate::proposal() const {
  TargetCreate p;
  p.TargetID = TargetID;
  p.Target = Target;
  p.Identity = Identity;
  p.AuthMethod = AuthMethod;
  // Copies the name and drops the id, so the Group is filed in its bare form: a Group with an id
  // and the name Ops goes out as "group":"Ops".
  if (Group) p.Group = WriteGroup{.ID = {}, .Name = Group->Name};
  return p;
}

Act ActOf(const WriteIntent& intent) {
  // The generic lambda is compiled for each alternative, so a new record type in the variant must
  // provide Act(), and likewise proposal() and MarshalJSON() for the two functions below.
  return std::visit([](const auto& r) { return r.Act(); }, intent);
}

WriteIntent Proposal(const WriteProposal& intent) {
  // The explicit return type is needed because each proposal() returns its own record type, and
  // std::visit requires one common type.
  return std::visit([](const auto& r) -> WriteIntent { return r.proposal(); }, intent);
}

util::Result<std::string> MarshalWriteIntent(const WriteIntent& intent) {
  return std::visit([](const auto& r) { return r.MarshalJSON(); }, intent);
}

}  // namespace brev::client
