// Private keys as OpenSSL holds them, and their SSH forms: the key type names, the public key blob, the
// private fields of the OpenSSH key container, fingerprints and authorized_keys lines.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keymaterial/sshkey/wire.h"
#include "util/error.h"
#include "util/owned.h"
#include "util/secret.h"

namespace brev::sshkey {

using Pkey = util::Owned<EVP_PKEY, EVP_PKEY_free>;

// The SSH key type name of a key that SSH can sign with: "ssh-ed25519", "ssh-rsa" (at most 16384 bits),
// "ecdsa-sha2-nistp256", "-nistp384", "-nistp521", or "ssh-dss" (1024-bit DSA). nullopt for anything else.
std::optional<std::string> SignerName(EVP_PKEY* key);

// Whether the key is internally consistent (public half matches the private half, RSA factors multiply
// out, the point lies on the curve). Keys of types SSH does not know are refused too.
bool Consistent(EVP_PKEY* key);

// The public key in SSH wire form. Fails for keys without a SignerName.
util::Result<util::Bytes> PublicBlob(EVP_PKEY* key);

// The key's private fields as the OpenSSH key container stores them (type name first). DSA keys are
// refused: new containers only hold key types that are still in use.
util::Status AppendPrivateFields(WireWriter& w, EVP_PKEY* key);

// Reads one key's private fields from a container; nullptr when they do not form a key.
Pkey ReadPrivateFields(WireReader& r);

// "SHA256:" and unpadded standard base64 of the SHA-256 of the blob.
std::string FingerprintOfBlob(std::span<const std::uint8_t> blob);

// The authorized_keys form "<type> <base64 blob>" (no comment, no newline).
util::Result<std::string> AuthorizedKey(std::span<const std::uint8_t> blob);

}  // namespace brev::sshkey
