/*
 * Turns a proposed write into a request body, sends it, and reads the service's answer back into a
 * WriteApproval. On the way out, RequestWriteApproval has WriteApprovalBody reduce the intent to
 * its proposal form and merge in the note and wait. On the way in, the envelope is decoded
 * leniently while its intent stays raw text, until DecodeWriteIntent picks a record type by "act"
 * and decodes that strictly. The reader fills a temporary first, so a refused answer leaves the
 * WriteApproval being read into as it was.
 */
#include "client/writeapproval.h"

#include <map>

#include "client/decode.h"
#include "util/format.h"
#include "util/jsonread.h"
#include "util/jsonrecord.h"

namespace brev::client {

namespace {

using RawMembers = std::map<std::string, util::RawJSON>;

constexpr std::string_view kUnknownFieldPrefix = "json: unknown field ";
// Has to match the message StrictDecode builds; if the two drift apart, decodeVariant passes the
// reader's own wording through.
constexpr std::string_view kDuplicateFieldPrefix = "json: duplicate field ";

util::Error unknownAct() { return util::Error("unknown Write Approval act"); }

// Decodes obj strictly into the record R and returns it as an intent, with the strict reader's refusal of
// an unknown or doubled member turned into the Write Approval's own words.
template <class R>
util::Result<WriteIntent> decodeVariant(std::string_view obj) {
  R r{};
  if (auto st = StrictDecode(R::PlainJSONFields(), &r, obj); !st) {
    std::string msg = st.error().Message();
    if (msg.starts_with(kUnknownFieldPrefix)) {
      return util::Fail(util::Sprintf("unexpected Write Approval field %s", msg.substr(kUnknownFieldPrefix.size())));
    }
    if (msg.starts_with(kDuplicateFieldPrefix)) {
      // The name keeps the quotes StrictDecode put round it, so %s is right and %q would quote it
      // twice: json: duplicate field "type" becomes duplicate Write Approval field "type".
      return util::Fail(util::Sprintf("duplicate Write Approval field %s", msg.substr(kDuplicateFieldPrefix.size())));
    }
    return util::Fail(st.error());
  }
  return WriteIntent(std::move(r));
}

// The comparison is exact, so "Approved" with a capital counts as unknown.
bool knownState(std::string_view s) {
  for (std::string_view k : {writestate::Pending, writestate::Approved, writestate::Denied, writestate::TimedOut,
                             writestate::Consumed, writestate::NotRequired}) {
    if (s == k) return true;
  }
  return false;
}

// The envelope of a Write Approval answer, read leniently.
struct approvalEnvelope {
  std::string Id;
  std::string State;
  util::Time ExpiresAt;
  // Kept as raw text so that DecodeWriteIntent still sees unknown and doubled members, which a
  // lenient decode would lose.
  util::RawJSON Intent;
  std::string Reason;
  static const util::JSONRecordDesc& JSONFields() {
    static const util::JSONRecordDesc d{"WriteApproval",
                                        {util::JSONReq<&approvalEnvelope::Id>("id"),
                                         util::JSONReq<&approvalEnvelope::State>("state"),
                                         util::JSONReq<&approvalEnvelope::ExpiresAt>("expires_at"),
                                         util::JSONReq<&approvalEnvelope::Intent>("intent"),
                                         util::JSONReq<&approvalEnvelope::Reason>("reason")}};
    return d;
  }
};

// How many members of the top-level object match name without regard to letter case (the lenient reader
// would take any of them).
int membersNamed(std::string_view data, std::string_view name) {
  util::JSONReader in(data);
  if (in.Peek() != util::JSONKind::Object) return 0;
  int n = 0;
  std::string member;
  in.BeginObject();
  while (in.NextMember(member)) {
    // The value is passed over whole, so names inside nested objects are not counted and the
    // cursor reaches the next member. {"intent":1,"Intent":{"intent":2}} gives 2.
    in.Skip();
    // The sizes are compared first because std::equal reads as many characters of name as member
    // has.
    if (member.size() == name.size() &&
        std::equal(member.begin(), member.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values, which a plain char can hold for non-ASCII
          // bytes.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      ++n;
    }
  }
  return n;
}

}  // namespace

util::Result<WriteIntent> DecodeWriteIntent(std::string_view raw) {
  if (auto st = util::ValidJSON(raw); !st) return util::Fail(st.error());
  // Duplicates must be looked for in the raw text, because the map below holds one entry per name.
  if (auto dup = DuplicateMember(raw)) return util::Fail(util::Sprintf("duplicate Write Approval field %q", *dup));
  auto members = util::DecodeJSON<RawMembers>(raw);
  if (!members) return util::Fail(members.error());

  auto actMember = members->find("act");
  if (actMember == members->end()) return util::Fail(unknownAct());
  util::JSONReader actReader(actMember->second.bytes);
  if (actReader.Peek() != util::JSONKind::String) return util::Fail(unknownAct());
  std::string act = actReader.String();
  // The records' field tables do not list "act", so the strict decode would refuse it as unknown
  // if it stayed in.
  members->erase(actMember);

  // A field create names no login: even a null one is a member it does not have.
  if (act == acts::AuthMethodCreate && members->contains("identity")) {
    return util::Fail(util::Sprintf("unexpected Write Approval field %q", "identity"));
  }
  auto obj = util::EncodeJSON(*members);
  if (!obj) return util::Fail(obj.error());

  // Starts as the refusal, so an act that matches no branch below falls through to it.
  util::Result<WriteIntent> intent = util::Fail(unknownAct());
  if (act == acts::SecretSet || act == acts::SecretStage) {
    intent = decodeVariant<SecretWrite>(*obj);
    // Both acts carry the same members; the difference lives in Stage, which is not a JSON member
    // and must be set from the act.
    if (intent) std::get<SecretWrite>(*intent).Stage = act == acts::SecretStage;
  } else if (act == acts::IdentityCreate || act == acts::AuthMethodCreate) {
    intent = decodeVariant<GraphCreate>(*obj);
    // One record serves both acts and works out its own act, which must agree with the one the
    // answer named.
    if (intent && std::get<GraphCreate>(*intent).Act() != act) {
      return util::Fail(util::Sprintf("Write Approval %s: the identity field does not fit the act", act));
    }
  } else if (act == acts::IdentityUpdate) {
    intent = decodeVariant<IdentityUpdate>(*obj);
  } else if (act == acts::AuthMethodUpdate) {
    intent = decodeVariant<MethodUpdate>(*obj);
  } else if (act == acts::SecretDelete) {
    intent = decodeVariant<SecretDelete>(*obj);
  } else if (act == acts::AuthMethodDelete) {
    intent = decodeVariant<MethodDelete>(*obj);
  } else if (act == acts::IdentityDelete) {
    intent = decodeVariant<IdentityDelete>(*obj);
  } else if (act == acts::TargetDelete) {
    intent = decodeVariant<TargetDelete>(*obj);
  } else if (act == acts::TargetCreate) {
    intent = decodeVariant<TargetCreate>(*obj);
  } else if (act == acts::Organize) {
    intent = decodeVariant<Organize>(*obj);
  }
  return intent;
}

util::Status WriteApproval::UnmarshalJSON(std::string_view data) {
  auto env = util::DecodeJSON<approvalEnvelope>(data);
  if (!env) return util::Fail(env.error());
  // Checked before the intent is looked at, so an unknown state is reported as such even when the
  // intent is malformed too.
  if (!knownState(env->State)) return util::Fail(std::string("unknown Write Approval state; no write attempted"));
  // The lenient reader keeps the last of several intents; a reader that kept the first would show the
  // person another write than the one checked here.
  if (membersNamed(data, "intent") > 1) return util::Fail(util::Sprintf("duplicate Write Approval field %q", "intent"));
  WriteApproval w;
  w.ID = std::move(env->Id);
  w.State = std::move(env->State);
  w.ExpiresAt = env->ExpiresAt;
  w.Reason = std::move(env->Reason);
  // Empty bytes mean the answer had no intent; w.Intent then stays unset and the read still
  // succeeds.
  if (!env->Intent.bytes.empty()) {
    auto intent = DecodeWriteIntent(env->Intent.bytes);
    if (!intent) return util::Fail(intent.error());
    w.Intent = std::move(*intent);
  }
  *this = std::move(w);
  return {};
}

util::Result<std::string> WriteApproval::MarshalJSON() const {
  approvalEnvelope env{ID, State, ExpiresAt, {}, Reason};
  if (Intent) {
    auto intent = MarshalWriteIntent(*Intent);
    if (!intent) return util::Fail(intent.error());
    env.Intent.bytes = std::move(*intent);
  }
  return util::EncodeJSON(env);
}

util::Result<WriteApproval> DecodeWriteApproval(std::string_view body) { return util::DecodeJSON<WriteApproval>(body); }

util::Result<std::string> WriteApprovalBody(const WriteProposal& proposal, const WriteAsk& ask) {
  // Proposal drops the descriptive context, such as target and identity names, before the intent
  // is written out.
  auto body = MarshalWriteIntent(Proposal(proposal));
  if (!body) return body;
  if (ask.Note.empty() && ask.Wait <= 0) return body;
  auto members = util::DecodeJSON<RawMembers>(*body);
  if (!members) return util::Fail(members.error());
  if (!ask.Note.empty()) {
    auto note = util::EncodeJSON(ask.Note);
    if (!note) return util::Fail(note.error());
    (*members)["note"].bytes = std::move(*note);
  }
  // Sent as a bare JSON number, so a Wait of 30 gives "wait":30. Zero and negative waits are left
  // out.
  if (ask.Wait > 0) (*members)["wait"].bytes = std::to_string(ask.Wait);
  return util::EncodeJSON(*members);
}

util::Result<WriteApproval> RequestWriteApproval(Client& c, const api::Context& ctx, const WriteProposal& proposal,
                                                 const WriteAsk& ask) {
  auto body = WriteApprovalBody(proposal, ask);
  // An encoding failure returns here, before a request has gone out.
  if (!body) return util::Fail(body.error());
  WriteApproval w;
  auto out = c.ops().PostWriteApprovalsWithBody(ctx, "application/json", util::SecretString(*body));
  if (auto st = decode(out, c.origin(), w); !st) return util::Fail(st.error());
  return w;
}

util::Result<WriteApproval> GetWriteApproval(Client& c, const api::Context& ctx, std::string_view id) {
  // Success means only that the answer was well formed. A denied or timed-out approval also comes
  // back without an error, so the caller must look at State.
  WriteApproval w;
  if (auto st = decode(c.ops().GetWriteApprovalsWap(ctx, id), c.origin(), w); !st) return util::Fail(st.error());
  return w;
}

}  // namespace brev::client
