// Planning a write: the ids of new vault nodes minted on this machine, and the secret write intent
// (SecretWrite) that names the field written to and every Secret version the write creates. The plan is what
// the Agent files in a Write Approval and what the approved intent is held against; after approval the
// versions are sealed and sent under exactly those ids and version numbers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/vaultrecords.h"
#include "client/writeintent.h"
#include "util/error.h"
#include "util/jsonrecord.h"
#include "util/timeutil.h"

namespace brev::cli {

// An SSH or PGP key: written with its passphrase as one key pair.
inline bool isKeyPairType(std::string_view secretType) { return secretType == "ssh-key" || secretType == "pgp-key"; }

// A fresh Secret id: "sec_" and the lowercase unpadded RFC 4648 base32 of 20 bytes from the cryptographic
// random source (which aborts the program rather than fail).
std::string mintWriteSecretID();
// A fresh id of a new Credential ("tgt"), login ("idn") or field ("am"): a fresh Secret id with its kind
// replaced.
std::string mintGraphID(std::string_view kind);

// The fixed refusals of a plan; nothing has been asked or written when one comes back.
inline constexpr util::Sentinel errNextVersionMissing{"missing or exhausted next_version; nothing was written"};
inline constexpr util::Sentinel errPassphraseNextVersionMissing{"missing or exhausted passphrase next_version"};
inline constexpr util::Sentinel errDuplicatePassphrase{"duplicate passphrase metadata"};
inline constexpr util::Sentinel errUnexpectedKeyPairPart{"unexpected key-pair metadata"};

// The plan of one secret write to the field fieldID.
//   existing: the Secret a new version is staged for (its next_version is the version written); none
//             creates a new Secret under a minted id, marked approvalRequired.
//   fieldSecrets: the Secrets the write context lists beside a key (an existing key pair's passphrase).
//   expiry: a PGP key's expiry; a "pgp-key" plan always carries expires_at (null when none).
//   phrase: a key's passphrase; only whether it is empty matters (an empty passphrase version).
// SSH and PGP keys get their passphrase part planned beside them; other types ignore fieldSecrets and
// phrase. The first refusal ends the plan.
util::Result<client::SecretWrite> planWrite(std::string_view fieldID, std::string_view secretType,
                                            const std::optional<api::Secret>& existing,
                                            const std::vector<api::Secret>& fieldSecrets,
                                            const std::optional<util::Time>& expiry,
                                            std::span<const std::uint8_t> phrase, bool approvalRequired);

// The normal form in which key expiries are compared: an absent value gives "absent", JSON null gives
// "null", a JSON string holding an RFC 3339 time (fraction allowed) gives that instant in UTC, written in
// RFC 3339 with as many fractional digits as it needs. Anything else is an error ("invalid expiry" for a
// value that is not a string). Two expiries are the same when both normalise and the texts are equal.
util::Result<std::string> expiryNormal(const util::RawJSON& raw);
// Both expiries normalise, to the same text.
bool sameExpiry(const util::RawJSON& a, const util::RawJSON& b);

}  // namespace brev::cli
