// Writing an SSH or PGP key with its passphrase. A key is stored as two Secrets of one field, the key
// Secret ("ssh-key" or "pgp-key", the private key text) and the passphrase Secret ("passphrase", possibly
// empty), and the two are always written together in one request: a new pair, or new versions of an
// existing pair staged side by side. A pair written before passphrases were kept has no passphrase Secret;
// staging it writes an empty first passphrase version beneath the staged one.
//
// The write runs once its Write Approval proceeded (an owner has none) and the field's write coverage was
// read: the coverage is held against the approved intent, both parts (and an empty base) are sealed and
// signed, the request is sent once, and the answer is checked part by part. An answer that does not hold
// up is reported as an uncertain outcome, never repeated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/vaultrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/write/secretinput.h"
#include "client/client.h"
#include "client/vaultwrites.h"
#include "client/writeintent.h"
#include "util/error.h"
#include "util/io.h"
#include "util/timeutil.h"

namespace brev::cli {

struct agentIdentity;

// Writes one key pair to the field fieldID and prints the result on app's stdout (the caller hands an App
// whose stdout discards when it reports by itself); failures end through out.
//   keyType: "ssh-key" or "pgp-key"; key and passphrase: the private key text and its passphrase (no bytes
//   for none); expiry: a PGP key's expiry.
//   current: the key Secret as its write context showed it: the write stages new versions of the pair;
//   none writes a new pair.
//   pub: the public half of a generated key, printed with the ids.
//   intent: the SecretWrite as the Write Approval answered it (the plan itself for an owner); approvalID is
//   empty for an owner.
// Returns the exit code: 0 written and acknowledged; otherwise the ending that out printed.
int writeAgentPair(App& app, const output& out, client::Client& c, const client::WriterCoverage& coverage,
                   std::string_view fieldID, std::string_view keyType, std::span<const std::uint8_t> key,
                   std::span<const std::uint8_t> passphrase, const std::optional<util::Time>& expiry,
                   const agentIdentity& who, const std::optional<api::Secret>& current,
                   const std::optional<generatedPublic>& pub, const client::SecretWrite& intent,
                   std::string_view approvalID);

// ---- The steps of the write (each one testable by itself) ----

// The ids and versions one key-pair write claims, from the approved intent checked against the coverage.
struct pairPlan {
  bool staging = false;            // new versions of an existing pair (false: a new pair)
  std::string keySecret;           // the key Secret's id
  std::int64_t keyNext = 0;        // the key version written
  std::int64_t keyCurrent = 1;     // the key Secret's current version when staging; 1 otherwise
  std::string phraseSecret;        // the passphrase Secret's id
  std::int64_t phraseNext = 0;     // the passphrase version written
  std::int64_t phraseCurrent = 0;  // the passphrase Secret's current version when staging; 0 otherwise
  bool emptyBase = false;          // no passphrase Secret yet: an empty version 1 goes under the staged 2
};

// The plan, or the Secret whose staged version blocks the write (a rotation in flight, named instead of a
// plan).
struct plannedPair {
  std::optional<api::Secret> staged;
  pairPlan plan;
};

// The plan of a write to a field whose coverage lists secrets: the intent must carry a passphrase part; a
// staged version in the coverage comes back as the blocking Secret (a key's before a passphrase's); every
// Secret must be of the key type or a passphrase, at most one a passphrase. With a current key Secret the
// write is a stage (stagePairClaims); without one the field must be empty. Refusals are plain errors
// ending in "nothing was written" where the write could still be made by someone else.
util::Result<plannedPair> planAgentPair(const std::vector<api::Secret>& secrets, std::string_view keyType,
                                        const std::optional<api::Secret>& current, const client::SecretWrite& intent);

// The claims of a stage: the current key Secret must be the approved one at the approved next version and
// stand unchanged in the coverage (keyClaimInCoverage); the passphrase Secret the approved one at its next
// version, or, when the field has none, the approved empty base decides an empty version 1 and version 2.
util::Result<pairPlan> stagePairClaims(const std::vector<api::Secret>& secrets, const api::Secret* phrase,
                                       const std::optional<client::WriteIntentPart>& base, pairPlan plan,
                                       const api::Secret& current);

// The coverage shows the current key Secret exactly once, with the write context's type, version and next
// version.
util::Status keyClaimInCoverage(const std::vector<api::Secret>& secrets, const api::Secret& current);

// One sealed and signed part of the request, of its own data key and signer; the error of
// sealAgentSecretVersion comes back unchanged.
util::Result<api::KeyPairVersion> pairVersion(const client::WriterCoverage& coverage, std::string_view fieldID,
                                              std::string_view secretType, std::span<const std::uint8_t> value,
                                              std::int64_t nowMillis, const agentIdentity& who,
                                              std::string_view secretID, std::int64_t version);

// The key, the passphrase and (for an empty base) the empty first passphrase version, sealed and signed;
// the first error ends the sealing. Approval id, mark and expiry are the caller's.
util::Result<api::KeyPairWrite> sealAgentPair(const client::WriterCoverage& coverage, std::string_view fieldID,
                                              std::string_view keyType, std::span<const std::uint8_t> key,
                                              std::int64_t nowMillis, std::span<const std::uint8_t> passphrase,
                                              const agentIdentity& who, const pairPlan& plan);

// One answered part holds up: next_version one above v (absent for the highest version); staged: version c
// unchanged, v staged by this Agent at a staged time; new: version 1 and nothing staged.
bool pairPartAcked(bool staging, std::int64_t v, std::int64_t c, std::string_view agentID, const api::Secret& s);

// The answer is the acknowledgement of the sent write: the Always-ask mark when asked, both Secrets by
// their sent ids and types (two different ids), each part as pairPartAcked, and for a stage the same
// staged time on both.
bool pairAcked(std::string_view keyType, bool alwaysAsk, std::string_view agentID, const pairPlan& plan,
               const api::KeyPairWrite& sent, const api::KeyPairResult& answer);

// The result of the write on stdout: with --json one object (the ids; for a stage the versions and
// "action"; for a generated key its public part); else the key Secret's id (and for a stage its version and
// "stage"), then a generated key's public part and fingerprint. The writer's error comes back.
util::Status renderPairAck(util::Writer& out, bool json, const std::optional<generatedPublic>& pub,
                           const pairPlan& plan, const api::KeyPairWrite& sent);

}  // namespace brev::cli
