// Opening what the service hands over: each field's entry is read, its writer signature checked against the
// signing pin (when one is held), its data key unwrapped with the Agent's private key and its payload
// decrypted; a passphrase opens the SSH or PGP key that came with it. All or nothing: one field that fails
// refuses the whole retrieval with a decryptFailure, and nothing of it is handed over.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/retrievalrecords.h"
#include "cli/vault/agentidentity.h"
#include "cli/vault/decryptfailure.h"
#include "util/secret.h"

namespace brev::cli {

// One opened field of a retrieval, as opening it produced it.
struct openedSecret {
  util::SecretString value;                   // the plaintext, the opened key, or the one-time code
  util::SecretString json;                    // its --json form, as compact JSON text
  std::vector<util::SecretString> maskExtras;  // further forms that run's output mask hides
  std::optional<std::int64_t> expiresIn;       // a one-time code's seconds of validity
};
// Field type (the wire name: "config-file", not "file") -> opened field. No passphrase remains in it.
using openedTable = std::map<std::string, openedSecret, std::less<>>;

// The seven field types this build opens, sent with every retrieval of get and run.
const std::vector<std::string>& openableSecretTypes();

// The secret_meta entry of a field type, or nullptr.
const api::RetrievalSecretMeta* metaOf(const api::Retrieval& retrieval, std::string_view fieldType);

// The asked method type against the one the service answered (only the names a whole login asks).
std::optional<decryptFailure> methodMismatch(const api::Retrieval& retrieval, std::string_view method);

// The writer signature of one field checked against the identity's signing pin.
std::optional<decryptFailure> verifyWriter(std::string_view fieldType, const wireEntry& entry,
                                           std::string_view secretID, std::int64_t version,
                                           const util::Bytes& ciphertext, const agentIdentity& identity,
                                           const api::Retrieval& retrieval);

// Opens one sealed field: signature (with a pin), unwrap, decryption.
std::expected<util::SecretString, decryptFailure> openEncrypted(std::string_view fieldType, const wireEntry& entry,
                                                               const api::Retrieval& retrieval,
                                                               const agentIdentity& identity);

// One opened field as the hand-over takes it: the plaintext and its JSON string form.
openedSecret openedText(util::SecretString plain);
// A one-time code as the hand-over takes it: the code, and {"code","expires_in"} as its JSON form.
openedSecret openedCode(std::string_view code, std::int64_t expiresIn);

// Uses a passphrase up opening the SSH or PGP key beside it; checks an unprotected SSH key reads.
std::optional<decryptFailure> unlockPairs(openedTable& opened, const api::Retrieval& retrieval);

// Every field of the retrieval opened, or the first failure.
std::expected<openedTable, decryptFailure> openRetrieval(const api::Retrieval& retrieval, std::string_view method,
                                                        const agentIdentity& identity);

}  // namespace brev::cli
