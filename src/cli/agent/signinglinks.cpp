/*
 * Moves a writer's pinned vault signing key forward to a later version, accepting each new key
 * only if the key trusted just before it vouches for it. The target version comes either from the
 * signatures on a retrieval's values or from a writer coverage. Both routes end in
 * followSigningLinksTo, which fetches the served keys, lets walkSigningLinks verify the chain in
 * memory and then advances the stored pin. The writer's own pin is replaced last, so a failure on
 * the way leaves it at the old version.
 */
#include "cli/agent/signinglinks.h"

#include <map>

#include "api/accountrecords.h"
#include "api/retrievalrecords.h"
#include "cli/agent/signingpin.h"
#include "cli/vault/signedversion.h"
#include "e2ee/encoding.h"
#include "e2ee/ownersig.h"
#include "util/encoding.h"
#include "util/format.h"

namespace brev::cli {

std::int64_t highestSigner(const api::Retrieval& retrieval) {
  std::int64_t highest = 0;
  if (!retrieval.Secrets) return highest;
  for (const auto& [fieldType, raw] : *retrieval.Secrets) {
    if (fieldType == "totp") continue;
    std::optional<wireEntry> entry = readWireEntry(retrieval, fieldType);
    if (!entry || !entry->Signature || entry->Signature->empty()) continue;
    auto sig = util::Base64Decode(*entry->Signature, util::B64::Std);
    if (!sig) continue;
    // The version is read here without checking the signature; it only says how far to walk, and
    // the walk must still prove every step.
    auto header = e2ee::ReadWriterSignature(*sig);
    if (!header) continue;
    highest = std::max<std::int64_t>(highest, header->issuerVersion);
  }
  return highest;
}

util::Result<tokenstore::SigningPin> walkSigningLinks(std::string_view tenantID, std::int64_t pinnedVersion,
                                                      std::span<const std::uint8_t> pinnedKey,
                                                      const std::vector<api::TenantSigningKey>& served,
                                                      std::int64_t target) {
  // A pin at version 5 is refused for target 5 as well as for 3, so a returned pin is strictly
  // newer than the one passed in.
  if (pinnedVersion >= target) {
    return util::Fail(util::Sprintf("vault key version %d is not above the pinned version %d", target, pinnedVersion));
  }
  std::map<std::int64_t, const api::TenantSigningKey*> byVersion;
  for (const api::TenantSigningKey& k : served) {
    // A repeated version is refused, since otherwise the key used for it would depend on the order
    // of the list.
    if (!byVersion.emplace(k.KeyVersion, &k).second) {
      return util::Fail(util::Sprintf("the server listed vault key version %d twice", k.KeyVersion));
    }
  }
  util::Bytes trusted(pinnedKey.begin(), pinnedKey.end());
  // With a pin at 3 and target 5, the link of version 4 is checked under key 3 and that of 5 under
  // key 4; a missing 4 ends the walk even when 5 is served.
  for (std::int64_t v = pinnedVersion + 1; v <= target; ++v) {
    auto it = byVersion.find(v);
    if (it == byVersion.end()) {
      return util::Fail(util::Sprintf("the server lists no vault key for vault key version %d", v));
    }
    const api::TenantSigningKey& entry = *it->second;
    if (!entry.SigningLink || entry.SigningLink->empty()) {
      return util::Fail(util::Sprintf("vault key version %d carries no link from version %d", v, v - 1));
    }
    auto link = util::Base64Decode(*entry.SigningLink, util::B64::Std);
    auto signing = util::Base64Decode(entry.SigningPublicKey, util::B64::Std);
    auto tenant = util::Base64Decode(entry.TenantPublicKey, util::B64::Std);
    if (!link || !signing || !tenant || signing->size() != 32 || tenant->size() != 32) {
      return util::Fail(util::Sprintf("the entry for vault key version %d is not in a format this build understands", v));
    }
    if (!e2ee::VerifySigningLink(*link, tenantID, v - 1, trusted, v, *signing, *tenant)) {
      return util::Fail(util::Sprintf(
          "the link from vault key version %d to %d does not verify under the key trusted for version %d", v - 1, v,
          v - 1));
    }
    // Only now, with its link verified, does this key become the one that checks the next link.
    trusted = std::move(*signing);
  }
  return tokenstore::SigningPin{std::string(tenantID), target, std::move(trusted)};
}

util::Status followSigningLinksTo(App& app, agentWriter& writer, std::int64_t target, const signingKeysFunc& keys) {
  std::optional<tokenstore::SigningPin>& pin = writer.who.signingPin;
  if (!pin || pin->KeyVersion >= target) return {};
  auto served = keys(api::Context{});
  if (!served) return util::Fail(served.error());
  auto walked = walkSigningLinks(pin->TenantID, pin->KeyVersion, pin->PublicKey, *served, target);
  if (!walked) {
    // The success returned below does not mean that the pin moved; chainBroken tells the two
    // outcomes apart.
    writer.who.chainBroken = walked.error().Message();
    return {};
  }
  auto store = app.tokenStore();
  if (!store) return util::Fail(store.error());
  auto held = store->AdvanceSigningPin(*pin, *walked);
  if (!held) {
    // A pin that moved and one that is gone both come back as ErrSigningPinMoved, so there is one
    // error to test for.
    if (held.error().Is(tokenstore::ErrSigningPinMoved) || held.error().Is(tokenstore::ErrNoSigningPin)) {
      return util::Fail(util::Errorf("%w (%s) — nothing was handed over; run the command again",
                                     util::Error(tokenstore::ErrSigningPinMoved), store->SigningPinPath()));
    }
    return util::Fail(util::Errorf(
        "the vault key change verifies, but the new vault fingerprint could not be stored: %w; nothing was handed over",
        held.error()));
  }
  // The stored pin can be later than the one walked to, say 6 after a walk to 5; this run verified
  // links only up to 5, so it stops without adopting it.
  if (held->KeyVersion > target) {
    return util::Fail(util::Errorf(
        "%w (%s): another run moved it to vault key version %d while this one followed the change to version %d — "
        "nothing was handed over; run the command again",
        util::Error(tokenstore::ErrSigningPinMoved), store->SigningPinPath(), held->KeyVersion, target));
  }
  // This has to come before the assignment below, because the notice still reads the old version
  // from pin. Without a fingerprint the notice is dropped and the pin moves all the same.
  if (auto fp = e2ee::Fingerprint(held->PublicKey)) {
    (void)app.Stderr->Write(util::Sprintf(
        "notice: the vault key was changed — the vault fingerprint moved from vault key version %d to %d (%s), vouched "
        "for by the key pinned before\n",
        pin->KeyVersion, held->KeyVersion, *fp));
  }
  pin = std::move(*held);
  return {};
}

util::Status followSigningLinks(App& app, agentWriter& writer, const api::Retrieval& retrieval,
                                const signingKeysFunc& keys) {
  return followSigningLinksTo(app, writer, highestSigner(retrieval), keys);
}

util::Status followWriterSigningLinks(App& app, agentWriter& writer, const client::WriterCoverage& coverage,
                                      client::Client& c) {
  // Tested here as well because the next line dereferences the pin for its version.
  if (!writer.who.signingPin) return {};
  std::int64_t target = writerLinkTarget(coverage, writer.who.signingPin->KeyVersion);
  return followSigningLinksTo(app, writer, target, c.SigningKeysFunc());
}

}  // namespace brev::cli
