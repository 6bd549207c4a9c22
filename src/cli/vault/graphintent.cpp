/*
 * Decides whether an answered write intent may stand for the planned one. The graph matchers build
 * a graphContext from the plan and let admits judge the answered parents before they compare what
 * is being written. A new Credential is checked for its own part first, then both sides are
 * reduced by loginOf to a graph create, so it ends in the same matchGraphCreate, and the same
 * Secret by Secret comparison, as a new login or field. No state is kept between calls, and the
 * first test that fails gives false.
 */
#include "cli/vault/graphintent.h"

#include <set>
#include <vector>

#include "cli/vault/graphnames.h"
#include "cli/vault/writeplan.h"
#include "e2ee/methodtype.h"
#include "util/canonicalid.h"

namespace brev::cli {

namespace {

// One answered Secret of a new field against the planned one at the same position.
bool matchPlannedSecret(bool resumedFirst, const client::WritePlannedSecret& planned,
                        const client::WritePlannedSecret& answered) {
  if (!answered.Empty) return false;
  if (answered.Type == "passphrase") {
    // A passphrase may be empty but must not require approval; a Secret of another type must be
    // non-empty and require it.
    if (answered.ApprovalRequired) return false;
  } else if (*answered.Empty || !answered.ApprovalRequired) {
    return false;
  }
  if (!sameExpiry(answered.ExpiresAt, planned.ExpiresAt)) return false;
  // Start from the plan and take over only what was judged above or may differ, so that the
  // comparison of the whole struct decides the rest.
  client::WritePlannedSecret want = planned;
  if (resumedFirst) want.SecretID = answered.SecretID;
  want.ExpiresAt = answered.ExpiresAt;
  return want == answered;
}

// The answered Secrets follow the method type's Secret types, each new at version 1, and match the plan.
bool matchPlannedSecrets(bool resumedFirst, const client::GraphCreate& planned, const client::GraphCreate& answered) {
  std::vector<std::string> types = e2ee::SecretTypes(answered.AuthMethodType);
  if (types.empty()) return false;
  const auto& got = answered.AuthMethod.Secrets;
  const auto& want = planned.AuthMethod.Secrets;
  // Equal sizes are what make index i valid in all three lists below.
  if (!got || !want || got->size() != types.size() || want->size() != types.size()) return false;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto& a = (*got)[i];
    // The insert fails on a repeated id, so two Secrets cannot share one; on a resumed first
    // answer the plan's ids would not catch that.
    if (a.Type != types[i] || a.Version != 1 || !seen.insert(a.SecretID).second) return false;
    if (!matchPlannedSecret(resumedFirst, (*want)[i], a)) return false;
  }
  return true;
}

}  // namespace

bool graphContext::admits(std::string_view tid, std::string_view tname, std::string_view iid, std::string_view iname,
                          std::string_view mtype) const {
  if (!util::CanonicalID(tid, "tgt") || !util::CanonicalID(iid, "idn")) return false;
  if (!validGraphName(tname) || !validGraphName(iname)) return false;
  if (!targetID.empty() && targetID != tid) return false;
  if (!identityID.empty() && identityID != iid) return false;
  // Without a planned Credential name, neither the login's name nor the method type is compared,
  // even when the plan holds them; the id tests above still apply.
  if (targetName.empty()) return true;
  return tname == targetName && iname == identityName && mtype == methodType;
}

bool matchIdentityUpdate(const client::IdentityUpdate& p, const client::IdentityUpdate& a) {
  // The method type is empty on both sides here, so its comparison in admits holds.
  graphContext ctx{p.TargetID, p.TargetName, p.IdentityID, p.IdentityName, ""};
  if (!ctx.admits(a.TargetID, a.TargetName, a.IdentityID, a.IdentityName, "")) return false;
  if (a.Name != p.Name) return false;
  // The service names the login's current name as the one expected.
  if (!validGraphName(a.ExpectedName) || a.ExpectedName != a.IdentityName) return false;
  return p.ExpectedName.empty() || p.ExpectedName == a.ExpectedName;
}

bool matchMethodUpdate(const client::MethodUpdate& p, const client::MethodUpdate& a) {
  graphContext ctx{p.TargetID, p.TargetName, p.IdentityID, p.IdentityName, p.AuthMethodType};
  if (!ctx.admits(a.TargetID, a.TargetName, a.IdentityID, a.IdentityName, a.AuthMethodType)) return false;
  if (a.AuthMethodID != p.AuthMethodID || !util::CanonicalID(a.AuthMethodID, "am")) return false;
  if (!e2ee::ParseMethodType(a.AuthMethodType)) return false;
  if (!validGraphEnv(a.EnvName) || !validGraphEnv(a.ExpectedEnvName)) return false;
  if (a.EnvName != p.EnvName) return false;
  // A plan without an expected name has no bytes and accepts any valid one; a planned null has
  // four bytes, so the answer must equal it.
  return p.ExpectedEnvName.bytes.empty() || p.ExpectedEnvName == a.ExpectedEnvName;
}

bool matchGraphCreate(bool resumedFirst, const client::GraphCreate& p, const client::GraphCreate& a) {
  graphContext ctx{p.TargetID, p.TargetName, p.IdentityID, p.IdentityName, p.AuthMethodType};
  if (!ctx.admits(a.TargetID, a.TargetName, a.IdentityID, a.IdentityName, a.AuthMethodType)) return false;
  // Both create a login or neither does; this also makes a.Identity safe to read wherever
  // p.Identity is set.
  if (p.Identity.has_value() != a.Identity.has_value()) return false;
  if (!util::CanonicalID(a.AuthMethodID, "am") || a.AuthMethod.AuthMethodID != a.AuthMethodID) return false;
  if (a.AuthMethod.Type != a.AuthMethodType) return false;
  if (p.Identity) {
    if (a.Identity->IdentityID != a.IdentityID) return false;
    if (a.Identity->Name != a.IdentityName || a.Identity->Name != p.Identity->Name) return false;
    if (!resumedFirst && p.Identity->IdentityID != a.Identity->IdentityID) return false;
  }
  if (!resumedFirst && p.AuthMethod.AuthMethodID != a.AuthMethod.AuthMethodID) return false;
  if (p.AuthMethod.Type != a.AuthMethod.Type || p.AuthMethod.EnvName != a.AuthMethod.EnvName) return false;
  // Unlike in matchMethodUpdate, an absent environment name is fine here, provided the plan's is
  // equal to it.
  if (!a.AuthMethod.EnvName.bytes.empty() && !validGraphEnv(a.AuthMethod.EnvName)) return false;
  return matchPlannedSecrets(resumedFirst, p, a);
}

client::GraphCreate loginOf(const client::TargetCreate& t) {
  return client::GraphCreate{
      .TargetID = t.TargetID,
      .TargetName = t.TargetName,
      .IdentityID = t.IdentityID,
      .IdentityName = t.IdentityName,
      .AuthMethodID = t.AuthMethodID,
      .AuthMethodType = t.AuthMethodType,
      .Identity = t.Identity,
      .AuthMethod = t.AuthMethod.value_or(client::WritePlannedMethod{}),
  };
}

bool matchTargetCreate(bool resumedFirst, const client::TargetCreate& p, const client::TargetCreate& a) {
  // The dereferences below rely on this, and it keeps loginOf from substituting a default method
  // for a missing one.
  if (!p.Target || !p.Identity || !p.AuthMethod || !a.Target || !a.Identity || !a.AuthMethod) return false;
  if (a.Target->Name != p.Target->Name || a.TargetName != a.Target->Name) return false;
  // An absent matcher list equals an empty one; order counts, so a, b does not match b, a.
  if (a.Target->Matchers.value_or(std::vector<std::string>{}) != p.Target->Matchers.value_or(std::vector<std::string>{}))
    return false;
  if (!resumedFirst && a.TargetID != p.TargetID) return false;
  if (!p.TargetName.empty() && p.TargetName != a.TargetName) return false;
  if (!sameWriteGroup(p.Group, a.Group)) return false;
  client::GraphCreate planned = loginOf(p);
  // Without a resume the ids were found equal above, so this changes nothing then.
  planned.TargetID = a.TargetID;  // a resumed first answer names the Target the service minted
  client::GraphCreate answered = loginOf(a);
  return matchGraphCreate(resumedFirst, planned, answered);
}

bool sameWriteGroup(const std::optional<client::WriteGroup>& p, const std::optional<client::WriteGroup>& a) {
  // With one side missing, the result is true only if the other is missing too.
  if (!p || !a) return !p && !a;
  if (p->ID.empty()) return sameName(p->Name, a->Name);
  return p->ID == a->ID && p->Name == a->Name;
}

}  // namespace brev::cli
