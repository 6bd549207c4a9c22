/*
 * Creates a fresh Ed25519 SSH key pair and returns its private text, public line and fingerprint,
 * with the last two derived from one public blob so they describe the same key.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "keymaterial/keymaterial.h"
#include "keymaterial/sshkey/keys.h"
#include "keymaterial/sshkey/openssh.h"

namespace brev::keymaterial {

util::Result<Generated> GenerateSSH(std::span<const std::uint8_t> passphrase) {
  sshkey::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    // OpenSSL's error queue is per thread, so leftover entries could be mistaken for a later
    // call's failure.
    ERR_clear_error();
    return util::Fail("generating an Ed25519 key failed");
  }
  auto blob = sshkey::PublicBlob(key.get());
  if (!blob) return util::Fail(blob.error());
  auto line = sshkey::AuthorizedKey(*blob);
  if (!line) return util::Fail(line.error());
  auto pem = sshkey::MarshalOpenSSH(key.get(), "", passphrase);
  if (!pem) return util::Fail(pem.error());
  Generated out;
  out.Private = std::move(*pem);
  out.Public = std::move(*line);
  out.Fingerprint = sshkey::FingerprintOfBlob(*blob);
  return out;
}

}  // namespace brev::keymaterial
