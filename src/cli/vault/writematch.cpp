/*
 * Decides whether an answered intent is the planned write, and which refusal applies when it is
 * not. matchWriteIntent lets the plan's kind select the comparison, so an answer of another kind
 * fails before its fields are looked at. The secret and delete matchers first check that the
 * answer's context is well formed, then compare the planned ids, and compare the context itself
 * only where the plan already has one. For a resumed Ask, matchSecretWrite first copies the newly
 * minted ids from the answer into a copy of the plan.
 */
#include "cli/vault/writematch.h"

#include <algorithm>
#include <type_traits>

#include "api/recordtypes.h"
#include "cli/vault/graphintent.h"
#include "cli/vault/graphnames.h"
#include "cli/vault/writeplan.h"
#include "e2ee/methodtype.h"
#include "util/canonicalid.h"

namespace brev::cli {

namespace {

// The write kinds by name, not the whole client namespace: in a unity build (see cmake/BrevPackage.cmake) a
// using-directive would reach the files compiled after this one too.
using client::GraphCreate;
using client::IdentityDelete;
using client::IdentityUpdate;
using client::MethodDelete;
using client::MethodUpdate;
using client::Organize;
using client::SecretDelete;
using client::SecretWrite;
using client::TargetCreate;
using client::TargetDelete;
using client::WriteIntentPart;
using client::WriteIntent;

// Whether the Secret type is one the field type holds (an unknown field type holds nothing).
bool holds(std::string_view methodType, std::string_view secretType) {
  auto types = e2ee::SecretTypes(methodType);
  return std::find(types.begin(), types.end(), secretType) != types.end();
}

// Whether a plan of kind P accepts the answered intent of the same kind.
template <class P>
bool kindMatches(const P& planned, const P& answered, bool resumedFirst) {
  // P is fixed at compile time, so each plan kind keeps just its own branch. Only the three
  // creating or writing kinds receive resumedFirst; the update and delete matchers compare ids the
  // same way on a resumed Ask.
  if constexpr (std::is_same_v<P, SecretWrite>) return matchSecretWrite(resumedFirst, planned, answered);
  if constexpr (std::is_same_v<P, GraphCreate>) return matchGraphCreate(resumedFirst, planned, answered);
  if constexpr (std::is_same_v<P, TargetCreate>) return matchTargetCreate(resumedFirst, planned, answered);
  if constexpr (std::is_same_v<P, IdentityUpdate>) return matchIdentityUpdate(planned, answered);
  if constexpr (std::is_same_v<P, MethodUpdate>) return matchMethodUpdate(planned, answered);
  if constexpr (std::is_same_v<P, SecretDelete>) return matchSecretDelete(planned, answered);
  if constexpr (std::is_same_v<P, MethodDelete>) return matchMethodDelete(planned, answered);
  if constexpr (std::is_same_v<P, IdentityDelete>) return matchIdentityDelete(planned, answered);
  if constexpr (std::is_same_v<P, TargetDelete>) return matchTargetDelete(planned, answered);
  if constexpr (std::is_same_v<P, Organize>) return true;
}

}  // namespace

const util::Sentinel& intentRefusal(const WriteIntent& planned) {
  // The lambda's explicit return type keeps this a reference to one of the namespace constants; a
  // deduced type would return a copy, and the reference handed to the caller would dangle. Kinds
  // not named in a branch get the delete refusal.
  return std::visit(
      [](const auto& p) -> const util::Sentinel& {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, SecretWrite>) return errSecretIntentMismatch;
        if constexpr (std::is_same_v<P, GraphCreate> || std::is_same_v<P, TargetCreate> ||
                      std::is_same_v<P, IdentityUpdate> || std::is_same_v<P, MethodUpdate>) {
          return errGraphIntentMismatch;
        }
        if constexpr (std::is_same_v<P, Organize>) return errNotAnOrganizeAsk;
        return errDeleteIntentMismatch;
      },
      planned);
}

util::Status matchWriteIntent(const WriteIntent& planned, const std::optional<WriteIntent>& answered,
                              bool resumedFirst) {
  // The test of answered comes first because the lambda dereferences it. With a SecretDelete
  // planned and a TargetDelete answered, get_if gives null and the result is the delete refusal.
  bool ok = answered && std::visit(
                            [&](const auto& p) {
                              using P = std::decay_t<decltype(p)>;
                              const P* a = std::get_if<P>(&*answered);
                              return a != nullptr && kindMatches(p, *a, resumedFirst);
                            },
                            planned);
  if (!ok) return util::Fail(intentRefusal(planned));
  return {};
}

bool wellFormedWriteContext(const SecretWrite& a) {
  return util::CanonicalID(a.AuthMethodID, "am") && util::CanonicalID(a.TargetID, "tgt") &&
         util::CanonicalID(a.IdentityID, "idn") && !a.TargetName.empty() && !a.IdentityName.empty() &&
         !a.AuthMethodType.empty();
}

bool secretWriteContextHolds(const SecretWrite& p, const SecretWrite& a) {
  if (a.Stage != p.Stage || a.AuthMethodID != p.AuthMethodID || !wellFormedWriteContext(a)) return false;
  // TargetID stands for both ids and TargetName for all three descriptive fields: once either is
  // set, its whole group must be equal. A plan fresh from planWrite sets neither, so the first
  // answer may supply the context.
  if (!p.TargetID.empty() && (a.TargetID != p.TargetID || a.IdentityID != p.IdentityID)) return false;
  if (!p.TargetName.empty() &&
      (a.TargetName != p.TargetName || a.IdentityName != p.IdentityName || a.AuthMethodType != p.AuthMethodType)) {
    return false;
  }
  return true;
}

SecretWrite adoptMintedIDs(SecretWrite p, const SecretWrite& a) {
  if (!p.Stage) p.Secret.SecretID = a.Secret.SecretID;
  // A new pair, or a staged pair with a base, has a minted passphrase id to replace. A staged pair
  // without a base names an existing passphrase Secret, so its id stays and is compared. If the
  // answer lacks a passphrase nothing is adopted, and secretPartsMatch then finds the difference.
  if (p.Passphrase && (!p.Stage || p.PassphraseBase) && a.Passphrase) {
    p.Passphrase->SecretID = a.Passphrase->SecretID;
    // Both parts take the id of the answer's passphrase, not of its base, so an answer that gives
    // the two different ids still fails the comparison.
    if (p.PassphraseBase) p.PassphraseBase->SecretID = a.Passphrase->SecretID;
  }
  return p;
}

bool secretPartsMatch(const SecretWrite& p, const SecretWrite& a) {
  if (p.Secret != a.Secret || p.Passphrase != a.Passphrase || p.PassphraseBase != a.PassphraseBase) return false;
  // After adoption, equality says nothing about the minted ids, since they came from the answer
  // itself. An answer using one id for both key and passphrase would pass the line above and is
  // stopped here.
  if (a.Passphrase && a.Passphrase->SecretID == a.Secret.SecretID) return false;
  if (a.PassphraseBase && (!a.Passphrase || a.Passphrase->SecretID != a.PassphraseBase->SecretID)) return false;
  return true;
}

bool writesMethodType(const SecretWrite& a) {
  return a.Secret.Type != api::SecretTypePassphrase && holds(a.AuthMethodType, a.Secret.Type);
}

bool matchSecretWrite(bool resumedFirst, const SecretWrite& planned, const SecretWrite& a) {
  if (!secretWriteContextHolds(planned, a) || !sameExpiry(planned.ExpiresAt, a.ExpiresAt)) return false;
  // Refuses an answer with a blank Secret part even if the plan's part were equally blank.
  if (a.Secret == WriteIntentPart{}) return false;
  const SecretWrite p = resumedFirst ? adoptMintedIDs(planned, a) : planned;
  if (!secretPartsMatch(p, a)) return false;
  // A staged version must come back without an approval setting; a new Secret needs one in the
  // plan, and the same one in the answer.
  bool askSetting = p.Stage ? !a.ApprovalRequired : (p.ApprovalRequired && a.ApprovalRequired == p.ApprovalRequired);
  return askSetting && writesMethodType(a);
}

bool matchTargetDelete(const TargetDelete& p, const TargetDelete& a) {
  if (!validDeleteTarget(a.TargetID, a.TargetName) || a.TargetID != p.TargetID) return false;
  return p.TargetName.empty() || a.TargetName == p.TargetName;
}

bool matchIdentityDelete(const IdentityDelete& p, const IdentityDelete& a) {
  if (!validDeleteTarget(a.TargetID, a.TargetName) || !validDeleteIdentity(a.IdentityID, a.IdentityName)) return false;
  if (a.IdentityID != p.IdentityID) return false;
  // Until the plan has a Credential name, the matching id is enough. After that the whole record
  // is compared, so a Credential or login renamed between two answers causes a refusal.
  return p.TargetName.empty() || a == p;
}

bool matchMethodDelete(const MethodDelete& p, const MethodDelete& a) {
  if (!validDeleteTarget(a.TargetID, a.TargetName) || !validDeleteIdentity(a.IdentityID, a.IdentityName) ||
      !validDeleteMethod(a.AuthMethodID, a.AuthMethodType)) {
    return false;
  }
  if (a.AuthMethodID != p.AuthMethodID) return false;
  return p.TargetName.empty() || a == p;
}

bool matchSecretDelete(const SecretDelete& p, const SecretDelete& a) {
  // Besides the form of each id and name, the field type must hold the Secret type, so an unknown
  // field type is refused here even when SecretID matches.
  if (!validDeleteTarget(a.TargetID, a.TargetName) || !validDeleteIdentity(a.IdentityID, a.IdentityName) ||
      !validDeleteMethod(a.AuthMethodID, a.AuthMethodType) || !holds(a.AuthMethodType, a.SecretType)) {
    return false;
  }
  if (a.SecretID != p.SecretID) return false;
  return p.TargetName.empty() || a == p;
}

}  // namespace brev::cli
