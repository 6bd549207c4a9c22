// Writing an SSH or PGP key with its passphrase in one request: the approved intent held against the
// coverage, both parts sealed and signed, one request, the answer checked part by part.
#include "cli/write/keypair.h"

#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/vault/agentidentity.h"
#include "cli/vault/sealversion.h"
#include "cli/vault/signedversion.h"
#include "cli/write/secretwrite.h"
#include "cli/write/writeapproval.h"
#include "util/format.h"
#include "util/json.h"

namespace brev::cli {

namespace {

const std::string kPassphrase(api::SecretTypePassphrase);

// Sorts the coverage: every Secret of the key type or a passphrase, at most one passphrase, which comes
// back (null when there is none).
util::Result<const api::Secret*> pairPassphrase(const std::vector<api::Secret>& secrets, std::string_view keyType) {
  // Points into the caller's vector, so the result is valid only while that vector lives
  // unchanged.
  const api::Secret* phrase = nullptr;
  for (const api::Secret& s : secrets) {
    if (s.Type != keyType && s.Type != kPassphrase) {
      return util::Fail("unexpected Secret type in key-pair coverage; nothing was written");
    }
    if (s.Type != kPassphrase) continue;
    // With two passphrases it would be unclear which one belongs to the key, so the write stops
    // instead of picking one.
    if (phrase != nullptr) return util::Fail("duplicate passphrase metadata; nothing was written");
    phrase = &s;
  }
  return phrase;
}

// The next version the answer must name after v: none past the highest version.
std::optional<std::int64_t> nextAfter(std::int64_t v) {
  // At the highest version the answer must name no next version at all; below it, 3 gives 4.
  if (v >= client::kMaxSecretVersion) return std::nullopt;
  return v + 1;
}

}  // namespace

// Picks one of three outcomes. A version already staged in the field is returned for reporting,
// with no usable plan; a current key leads to staging a new pair beside the live one; no current
// key means a first write, which needs a coverage without Secrets. The ids and versions start from
// the approved intent, so the coverage can only confirm or reject them, apart from the passphrase
// version that stagePairClaims sets for a key without one.
util::Result<plannedPair> planAgentPair(const std::vector<api::Secret>& secrets, std::string_view keyType,
                                        const std::optional<api::Secret>& current, const client::SecretWrite& intent) {
  if (!intent.Passphrase) return util::Fail("missing planned passphrase intent");
  // Tested before the coverage is sorted, so a staged version is reported even when other metadata
  // would fail the checks below.
  if (const api::Secret* staged = stagedInField(secrets)) return plannedPair{*staged, {}};
  auto phrase = pairPassphrase(secrets, keyType);
  if (!phrase) return std::unexpected(phrase.error());
  pairPlan plan{.keySecret = intent.Secret.SecretID,
                .keyNext = intent.Secret.Version,
                .phraseSecret = intent.Passphrase->SecretID,
                .phraseNext = intent.Passphrase->Version};
  if (current) {
    auto staged = stagePairClaims(secrets, *phrase, intent.PassphraseBase, std::move(plan), *current);
    if (!staged) return std::unexpected(staged.error());
    return plannedPair{std::nullopt, std::move(*staged)};
  }
  // Without a current key the coverage must be empty: any Secret found here means there is live
  // material that a first write would replace.
  if (!secrets.empty()) return util::Fail("key pair already exists; stage it instead of replacing live material");
  return plannedPair{std::nullopt, std::move(plan)};
}

// Compares the approved versions with what the service now holds. If the live key is at version 3
// with next version 4, the intent must name 4, and the plan records 3 as the live version the
// answer must still show. The key is checked twice, against the current Secret and then against
// the coverage, so a change between the two reads stops the write.
util::Result<pairPlan> stagePairClaims(const std::vector<api::Secret>& secrets, const api::Secret* phrase,
                                       const std::optional<client::WriteIntentPart>& base, pairPlan plan,
                                       const api::Secret& current) {
  plan.staging = true;
  plan.keyCurrent = current.Version;
  if (current.Id != plan.keySecret || current.NextVersion != plan.keyNext) {
    return util::Fail("key claim changed after approval");
  }
  if (auto st = keyClaimInCoverage(secrets, current); !st) return std::unexpected(st.error());
  // The key exists without a passphrase Secret, so there is no live version to stage beside. The
  // plan then creates an empty version 1 as the base and stages the real passphrase as version 2,
  // both under the same Secret id, which the intent's base must already name.
  if (phrase == nullptr) {
    if (!base || base->SecretID != plan.phraseSecret) return util::Fail("missing planned legacy empty base");
    plan.phraseNext = 2;
    plan.phraseCurrent = 1;
    plan.emptyBase = true;
    return plan;
  }
  // An absent next version reads as 0 and so fails against any planned version of 1 or more.
  if (phrase->Id != plan.phraseSecret || phrase->NextVersion.value_or(0) != plan.phraseNext) {
    return util::Fail("passphrase claim changed after approval");
  }
  plan.phraseCurrent = phrase->Version;
  return plan;
}

// Requires the key to appear exactly once with the same type, live version and next version.
// Entries with other ids are passed over, so a passphrase in the same coverage does not count.
util::Status keyClaimInCoverage(const std::vector<api::Secret>& secrets, const api::Secret& current) {
  int seen = 0;
  for (const api::Secret& s : secrets) {
    if (s.Id != current.Id) continue;
    if (s.Type != current.Type || s.Version != current.Version || s.NextVersion != current.NextVersion) {
      return util::Fail("key claims changed between write context and coverage; nothing was written");
    }
    ++seen;
  }
  // Zero means the key has gone from the coverage, and two or more means the metadata contradicts
  // itself.
  if (seen != 1) return util::Fail("key is missing or duplicated in coverage; nothing was written");
  return {};
}

// Seals one part and reshapes it for the pair request. The same secretID and version go into the
// sealing call and into the part, so the two must not be changed separately.
util::Result<api::KeyPairVersion> pairVersion(const client::WriterCoverage& coverage, std::string_view fieldID,
                                              std::string_view secretType, std::span<const std::uint8_t> value,
                                              std::int64_t nowMillis, const agentIdentity& who,
                                              std::string_view secretID, std::int64_t version) {
  auto sealed = sealAgentSecretVersion(coverage, fieldID, secretType, value, nowMillis, who, secretID, version);
  if (!sealed) return std::unexpected(sealed.error());
  api::KeyPairVersion part;
  part.Ciphertext = sealed->Ciphertext.value_or("");
  // Only a passphrase can be flagged empty, and it is sealed and signed like any other value.
  part.Empty = secretType == kPassphrase && value.empty();
  part.SecretId = std::string(secretID);
  part.Signature = sealed->Signature.value_or("");
  part.Version = version;
  part.Wraps = std::move(sealed->Wraps);
  return part;
}

// Seals the key, then the empty base if the plan asks for one, then the passphrase, all with the
// same timestamp. The first failure returns without a body, so a partly sealed pair never reaches
// the request.
util::Result<api::KeyPairWrite> sealAgentPair(const client::WriterCoverage& coverage, std::string_view fieldID,
                                              std::string_view keyType, std::span<const std::uint8_t> key,
                                              std::int64_t nowMillis, std::span<const std::uint8_t> passphrase,
                                              const agentIdentity& who, const pairPlan& plan) {
  api::KeyPairWrite body;
  auto keyPart = pairVersion(coverage, fieldID, keyType, key, nowMillis, who, plan.keySecret, plan.keyNext);
  if (!keyPart) return std::unexpected(keyPart.error());
  body.Key = std::move(*keyPart);
  if (plan.emptyBase) {
    // The base is version 1 with no bytes, matching the live version 1 the plan expects in the
    // answer for the passphrase.
    auto base = pairVersion(coverage, fieldID, kPassphrase, {}, nowMillis, who, plan.phraseSecret, 1);
    if (!base) return std::unexpected(base.error());
    body.PassphraseBase = std::move(*base);
  }
  auto phrase = pairVersion(coverage, fieldID, kPassphrase, passphrase, nowMillis, who, plan.phraseSecret,
                            plan.phraseNext);
  if (!phrase) return std::unexpected(phrase.error());
  body.Passphrase = std::move(*phrase);
  return body;
}

// Here v is the version just written and c the version that was live before. When staging v = 4
// over c = 3, the Secret must still be live at 3, hold 4 as staged by this agent with a time, and
// name 5 as next. A first write must be live at version 1 with no staging member set.
bool pairPartAcked(bool staging, std::int64_t v, std::int64_t c, std::string_view agentID, const api::Secret& s) {
  if (s.NextVersion != nextAfter(v)) return false;
  if (staging) return s.Version == c && s.StagedVersion == v && s.StagedBy == agentID && s.StagedAt.has_value();
  return s.Version == 1 && !s.StagedVersion && !s.StagedBy && !s.StagedAt;
}

// Holds both halves of the answer against the plan and the request, so a pair of which only one
// half was written as planned is not accepted.
bool pairAcked(std::string_view keyType, bool alwaysAsk, std::string_view agentID, const pairPlan& plan,
               const api::KeyPairWrite& sent, const api::KeyPairResult& answer) {
  const api::Secret& key = answer.Key;
  const api::Secret& phrase = answer.Passphrase;
  // Checked in one direction and on the key alone: a missing approval requirement fails, while one
  // that was not asked for passes.
  if (alwaysAsk && !key.ApprovalRequired) return false;
  if (key.Id != sent.Key.SecretId || key.Type != keyType) return false;
  // The two parts must be different Secrets; one id answered for both would otherwise pass as a
  // pair.
  if (phrase.Id != sent.Passphrase.SecretId || phrase.Type != kPassphrase || key.Id == phrase.Id) return false;
  if (!pairPartAcked(plan.staging, plan.keyNext, plan.keyCurrent, agentID, key) ||
      !pairPartAcked(plan.staging, plan.phraseNext, plan.phraseCurrent, agentID, phrase)) {
    return false;
  }
  // Both halves must carry the same staging time, as expected of one request. Reading the two
  // times relies on pairPartAcked having found them present, so this must stay after that check.
  return !plan.staging || key.StagedAt->Equal(*phrase.StagedAt);
}

// Prints from the plan and the request, so it must run only after pairAcked has accepted the
// answer. JSON gives both Secret ids, and both versions when staging; the plain form names the key
// only, for example the id, 4 and "stage" separated by tabs.
util::Status renderPairAck(util::Writer& out, bool json, const std::optional<generatedPublic>& pub,
                           const pairPlan& plan, const api::KeyPairWrite& sent) {
  std::string text;
  if (json) {
    nlohmann::ordered_json obj;
    obj["secret_id"] = sent.Key.SecretId;
    obj["passphrase_secret_id"] = sent.Passphrase.SecretId;
    if (plan.staging) {
      obj["version"] = plan.keyNext;
      obj["passphrase_version"] = plan.phraseNext;
      obj["action"] = "stage";
    }
    if (pub) {
      obj["public_key"] = pub->PublicKey;
      obj["fingerprint"] = pub->Fingerprint;
    }
    text = util::JSONCompact(obj) + "\n";
  } else {
    text = plan.staging ? util::Sprintf("%s\t%d\tstage\n", sent.Key.SecretId, plan.keyNext) : sent.Key.SecretId + "\n";
    if (pub) text += util::Sprintf("%s\nfingerprint\t%s\n", pub->PublicKey, pub->Fingerprint);
  }
  // The flush result is returned too, so output that fails only at that point is still reported.
  if (auto st = out.Write(text); !st) return st;
  return out.Flush();
}

// Runs the whole write: plan, seal, one request, check, print. Planning and sealing failures end
// before anything is sent. After the request, a mismatched answer is reported as uncertain, and a
// printing failure is reported as an output failure because the pair has by then been written.
int writeAgentPair(App& app, const output& out, client::Client& c, const client::WriterCoverage& coverage,
                   std::string_view fieldID, std::string_view keyType, std::span<const std::uint8_t> key,
                   std::span<const std::uint8_t> passphrase, const std::optional<util::Time>& expiry,
                   const agentIdentity& who, const std::optional<api::Secret>& current,
                   const std::optional<generatedPublic>& pub, const client::SecretWrite& intent,
                   std::string_view approvalID) {
  auto planned = planAgentPair(coverage.Secrets, keyType, current, intent);
  if (!planned) return out.fail(planned.error());
  // A version already staged ends the command here with a report; the plan beside it is blank and
  // must not be used.
  if (planned->staged) return reportRotation(out, who.agentID, *planned->staged);
  const pairPlan& plan = planned->plan;
  auto body = sealAgentPair(coverage, fieldID, keyType, key, app.now().UnixMilli(), passphrase, who, plan);
  if (!body) return sealFailed(out, body.error());
  // These members are added after sealing and are not passed to the sealing call.
  body->ExpiresAt = expiry;
  body->ApprovalRequired = intent.ApprovalRequired;
  // The approval id stays unset when there was no approval, rather than being sent as an empty
  // string.
  if (!approvalID.empty()) body->ApprovalId = std::string(approvalID);
  bool pgp = keyType == api::SecretTypePgpKey;
  auto answer = client::WriteKeyPair(c, api::Context{}, fieldID, plan.staging, pgp, *body);
  if (!answer) return failWriteMutation(out, answer.error());
  // An unset approval requirement counts as false, so the answer is then not tested for one.
  if (!pairAcked(keyType, intent.ApprovalRequired.value_or(false), who.agentID, plan, *body, *answer)) {
    return out.ackUncertain("key pair");
  }
  if (auto st = renderPairAck(*app.Stdout, out.json, pub, plan, *body); !st) return out.dataFailed(st.error());
  return 0;
}

}  // namespace brev::cli
