/*
 * Builds the intent for one secret write and brings key expiries to a comparable text. planWrite
 * picks id and version from the existing Secret or mints them, then adds the expiry for a PGP key
 * and the passphrase parts for a key pair. Any failing step returns its error instead of a partial
 * plan. The expiry functions are also what the matching of an approved intent relies on, through
 * sameExpiry.
 */
#include "cli/vault/writeplan.h"

#include "api/vaultrecords.h"
#include "e2ee/encoding.h"
#include "util/format.h"
#include "util/jsonread.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::cli {

namespace {

// 20 bytes are 160 bits, which base32 writes as exactly 32 characters, so an id with its "sec_"
// has 36.
constexpr std::size_t kMintedIDBytes = 20;

// expires_at of a PGP key: the quoted RFC 3339 time, or null when the key does not expire.
util::Result<util::RawJSON> expiryJSON(const std::optional<util::Time>& expiry) {
  // A key without expiry must give an explicit null: expiryNormal keeps null and an absent value
  // apart, so leaving it out would not compare equal.
  if (!expiry) return util::RawJSON{"null"};
  auto text = util::FormatRFC3339Nano(*expiry);
  if (!text) return util::Fail(std::string("key expiry: year outside 0 to 9999"));
  return util::RawJSON{util::SecretString("\"" + *text + "\"")};
}

// The passphrase Secret among the field's Secrets, or none; a second one, or a Secret that belongs to no
// key pair of this type, refuses.
util::Result<const api::Secret*> passphraseOf(std::string_view keyType,
                                              const std::vector<api::Secret>& fieldSecrets) {
  // The result points into the caller's vector and is valid only while that vector is unchanged;
  // null means no passphrase was listed, which is not an error.
  const api::Secret* found = nullptr;
  for (const api::Secret& s : fieldSecrets) {
    if (s.Type == api::SecretTypePassphrase) {
      if (found != nullptr) return util::Fail(errDuplicatePassphrase);
      found = &s;
    } else if (s.Type != keyType) {
      return util::Fail(errUnexpectedKeyPairPart);
    }
  }
  return found;
}

// The passphrase part of a key pair's plan (and its empty first version when an existing pair has none).
util::Status planPassphrase(client::SecretWrite& plan, std::string_view keyType,
                            const std::optional<api::Secret>& existing, const std::vector<api::Secret>& fieldSecrets,
                            bool emptyPhrase) {
  auto current = passphraseOf(keyType, fieldSecrets);
  if (!current) return std::unexpected(current.error());
  std::string minted = mintWriteSecretID();
  const std::string passphrase(api::SecretTypePassphrase);
  if (!existing) {
    plan.Passphrase = client::WriteIntentPart{minted, passphrase, 1, emptyPhrase};
  } else if (*current != nullptr) {
    if (!(*current)->NextVersion) return util::Fail(errPassphraseNextVersionMissing);
    plan.Passphrase = client::WriteIntentPart{(*current)->Id, passphrase, *(*current)->NextVersion, emptyPhrase};
  } else {
    // An existing key without a passphrase Secret gets two parts under one minted id: an empty
    // version 1 as the base, then the phrase as version 2. That keeps the staged phrase at the
    // lowest version validStagedMeta accepts. With a passphrase whose next_version is 4, the
    // branch above plans just version 4 under its existing id.
    plan.PassphraseBase = client::WriteIntentPart{minted, passphrase, 1, true};
    plan.Passphrase = client::WriteIntentPart{minted, passphrase, 2, emptyPhrase};
  }
  return {};
}

}  // namespace

std::string mintWriteSecretID() {
  util::SecretBytes raw = util::RandomBytes(kMintedIDBytes);
  return "sec_" + e2ee::idBase32(raw);
}

std::string mintGraphID(std::string_view kind) {
  std::string id = mintWriteSecretID();
  // Cutting three characters removes "sec" but keeps the underscore, so "tgt" gives "tgt_" and the
  // same 32 characters.
  return std::string(kind) + id.substr(3);
}

util::Result<client::SecretWrite> planWrite(std::string_view fieldID, std::string_view secretType,
                                            const std::optional<api::Secret>& existing,
                                            const std::vector<api::Secret>& fieldSecrets,
                                            const std::optional<util::Time>& expiry,
                                            std::span<const std::uint8_t> phrase, bool approvalRequired) {
  client::SecretWrite plan;
  plan.AuthMethodID = std::string(fieldID);
  if (existing) {
    if (!existing->NextVersion) return util::Fail(errNextVersionMissing);
    // ApprovalRequired stays unset on this path; matchSecretWrite refuses a staged write whose
    // answer carries it.
    plan.Stage = true;
    plan.Secret = client::WriteIntentPart{existing->Id, std::string(secretType), *existing->NextVersion, false};
  } else {
    plan.Secret = client::WriteIntentPart{mintWriteSecretID(), std::string(secretType), 1, false};
    plan.ApprovalRequired = approvalRequired;
  }
  if (secretType == api::SecretTypePgpKey) {
    auto raw = expiryJSON(expiry);
    if (!raw) return std::unexpected(raw.error());
    plan.ExpiresAt = std::move(*raw);
  }
  if (isKeyPairType(secretType)) {
    if (auto st = planPassphrase(plan, secretType, existing, fieldSecrets, phrase.empty()); !st) {
      return std::unexpected(st.error());
    }
  }
  return plan;
}

util::Result<std::string> expiryNormal(const util::RawJSON& raw) {
  if (raw.bytes.empty()) return std::string("absent");
  if (raw.bytes == "null") return std::string("null");
  if (!util::ValidJSON(raw.bytes)) return util::Fail(std::string("invalid expiry"));
  util::JSONReader r(raw.bytes);
  if (r.Peek() != util::JSONKind::String) return util::Fail(std::string("invalid expiry"));
  std::string text = r.String();
  auto t = util::ParseRFC3339(text);
  if (!t) return util::Fail(util::Sprintf("parsing time %q: not an RFC 3339 time", text));
  // Converting to UTC makes different offsets comparable: 2030-01-01T02:00:00+02:00 and
  // 2030-01-01T00:00:00Z give one text. It can also leave the year range, as
  // 9999-12-31T23:30:00-01:00 falls in year 10000 and is refused.
  auto normal = util::FormatRFC3339Nano(t->UTC());
  if (!normal) return util::Fail(util::Sprintf("parsing time %q: year outside 0 to 9999", text));
  return *normal;
}

bool sameExpiry(const util::RawJSON& a, const util::RawJSON& b) {
  auto na = expiryNormal(a);
  auto nb = expiryNormal(b);
  // Two values that both fail to normalise are not the same, even with identical bytes.
  return na && nb && *na == *nb;
}

}  // namespace brev::cli
