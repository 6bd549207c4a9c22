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
#include <string_view>

#include "api/records.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/secretinput.h"
#include "client/client.h"
#include "client/vaultwrites.h"
#include "client/writeintent.h"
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

}  // namespace brev::cli
