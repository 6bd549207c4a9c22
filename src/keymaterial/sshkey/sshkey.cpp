/*
 * Opens a PEM private key, protected or not, and returns its fingerprint, alone or with the key
 * rewritten as an unprotected OpenSSH container. Both public functions go through read, which
 * first tries without the passphrase and uses it only if the key turns out to be protected.
 * OpenSSH containers go to ReadOpenSSH; the other types are decoded by OpenSSL from DER, after the
 * older header-based PEM encryption has been removed if present. Failures become Problem values
 * inside errors, except a missing KDF library, which keeps its own error.
 */
#include "keymaterial/sshkey/sshkey.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <optional>

#include "keymaterial/sshkey/keys.h"
#include "keymaterial/sshkey/openssh.h"
#include "keymaterial/sshkey/pem.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace brev::sshkey {
namespace {

// Stores the Problem itself in the error beside its text, which lets ProblemOf get it back by
// type.
util::Error ProblemError(const Problem& p) { return util::Error::Typed(p, std::string(p.value)); }

using Decoder = util::Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using Cipher = util::Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = util::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Whether the bytes are exactly one DER SEQUENCE, nothing after it.
bool OneDerSequence(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  std::size_t header = 2, length = der[1];
  // From 0x80 on, the low 7 bits count the length bytes that follow. 30 82 04 A4 has n = 2, length
  // 0x04A4 = 1188 and a 4-byte header, so the whole must be 1192 bytes. n = 0 is the indefinite
  // form, which DER does not allow.
  if (length >= 0x80) {
    std::size_t n = length & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return false;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | der[2 + i];
    header += n;
  }
  return der.size() - header == length;
}

// A DER private key of the PEM types this package reads; nullptr when it does not decode into a consistent
// key of a type SSH knows.
Pkey DecodeDer(std::string_view pemType, std::span<const std::uint8_t> der) {
  const char* structure = "type-specific";
  // Stays null for "PRIVATE KEY", whose content names its own algorithm, so the decoder picks the
  // type.
  const char* keyType = nullptr;
  if (pemType == "RSA PRIVATE KEY") {
    keyType = "RSA";
  } else if (pemType == "EC PRIVATE KEY") {
    keyType = "EC";
  } else if (pemType == "DSA PRIVATE KEY") {
    keyType = "DSA";
  } else if (pemType == "PRIVATE KEY") {
    structure = "PrivateKeyInfo";
  } else {
    return nullptr;
  }
  // The length is settled here because the decoder may stop at the end of the structure and leave
  // trailing bytes unnoticed.
  if (!OneDerSequence(der)) return nullptr;
  EVP_PKEY* raw = nullptr;
  Decoder ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = der.data();
  std::size_t len = der.size();
  bool decoded = ctx && OSSL_DECODER_from_data(ctx.get(), &data, &len) == 1;
  // Takes ownership before the result is examined, so a key the decoder did produce is freed on
  // every return below.
  Pkey key(raw);
  ERR_clear_error();
  if (!decoded || !key) return nullptr;
  if (keyType != nullptr && !EVP_PKEY_is_a(key.get(), keyType)) return nullptr;
  if (!Consistent(key.get())) return nullptr;
  return key;
}

// The body of a PEM block that carries no legacy encryption.
ReadResult ReadBody(const std::string& type, std::span<const std::uint8_t> bytes,
                    std::span<const std::uint8_t> passphrase) {
  if (type == "OPENSSH PRIVATE KEY") return ReadOpenSSH(bytes, passphrase);
  Pkey key = DecodeDer(type, bytes);
  if (!key) return std::unexpected(ReadFailure::Invalid);
  return key;
}

// One cipher a DEK-Info header can name. Key and IV lengths are in bytes, and ivLen must be at
// least 8 because the first 8 IV bytes also salt the key.
struct LegacyCipher {
  std::string_view dekName;
  const char* openssl;
  std::size_t keyLen, ivLen;
};
constexpr std::array<LegacyCipher, 5> kLegacyCiphers{{
    {"DES-CBC", "DES-CBC", 8, 8},
    {"DES-EDE3-CBC", "DES-EDE3-CBC", 24, 8},
    {"AES-128-CBC", "AES-128-CBC", 16, 16},
    {"AES-192-CBC", "AES-192-CBC", 24, 16},
    {"AES-256-CBC", "AES-256-CBC", 32, 16},
}};

// The OpenSSL key derivation of legacy encrypted PEM: MD5 chained over the passphrase and the first 8 IV
// bytes, one round.
util::SecretBytes LegacyKey(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                            std::size_t keyLen) {
  util::SecretBytes key;
  util::SecretBytes block;
  std::array<std::uint8_t, 16> digest{};
  // Each digest covers the previous digest, the passphrase and the salt; the first has no
  // predecessor. AES-256 needs 32 bytes and takes two digests of 16, AES-192 takes two and is cut
  // to 24, DES takes one and is cut to 8.
  while (key.size() < keyLen) {
    util::SecretBytes input(block.begin(), block.end());
    input.insert(input.end(), passphrase.begin(), passphrase.end());
    input.insert(input.end(), salt.begin(), salt.end());
    unsigned int n = 0;
    // The empty result does not have the length asked for, which is how DecryptLegacy notices the
    // failure.
    if (EVP_Digest(input.data(), input.size(), digest.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) return {};
    block.assign(digest.begin(), digest.end());
    key.insert(key.end(), digest.begin(), digest.end());
  }
  util::Wipe(digest);
  key.resize(keyLen);
  return key;
}

// The decrypted body of a "Proc-Type: 4,ENCRYPTED" block, or nullopt when the passphrase, the cipher or
// the padding is wrong.
std::optional<util::SecretBytes> DecryptLegacy(const PemBlock& block, std::span<const std::uint8_t> passphrase) {
  const std::string* dek = block.Header("DEK-Info");
  if (dek == nullptr) return std::nullopt;
  // The header reads "AES-128-CBC,<IV in hex>", where the IV must be 16 bytes, that is 32 hex
  // digits.
  auto comma = dek->find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string_view name = util::TrimSpace(std::string_view(*dek).substr(0, comma));
  auto iv = util::HexDecode(util::TrimSpace(std::string_view(*dek).substr(comma + 1)));
  const LegacyCipher* cipher = nullptr;
  for (const auto& c : kLegacyCiphers) {
    if (c.dekName == name) cipher = &c;
  }
  // The IV must have exactly the cipher's length: the decryption reads it through a bare pointer,
  // and first(8) below needs 8 bytes to be there.
  if (cipher == nullptr || !iv || iv->size() != cipher->ivLen || block.bytes.empty()) return std::nullopt;
  util::SecretBytes key = LegacyKey(passphrase, std::span<const std::uint8_t>(*iv).first(8), cipher->keyLen);
  if (key.size() != cipher->keyLen) return std::nullopt;

  Cipher evp(EVP_CIPHER_fetch(nullptr, cipher->openssl, nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One block larger than the input, the room OpenSSL asks for when decrypting with padding on.
  // The size is cut to the real length at the end.
  util::SecretBytes plain(block.bytes.size() + cipher->ivLen);
  int n = 0, fin = 0;
  // The final call checks the padding, which catches most wrong passphrases. Noise ending in a
  // valid pad, such as a last byte of 1, gets through about once in 256 tries and is then left to
  // DecodeDer to refuse.
  bool ok = evp && ctx && EVP_DecryptInit_ex2(ctx.get(), evp.get(), key.data(), iv->data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, block.bytes.data(), static_cast<int>(block.bytes.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  plain.resize(static_cast<std::size_t>(n + fin));
  return plain;
}

// Accepts a text with a single private key block. Text before the block is skipped, but anything
// except whitespace after it makes the input invalid.
util::Result<Pkey> read(std::string_view text, std::span<const std::uint8_t> passphrase) {
  std::string_view rest;
  auto block = DecodeFirstPem(text, &rest);
  if (!block || !util::TrimSpace(rest).empty() || !block->type.ends_with("PRIVATE KEY"))
    return util::Fail(ProblemError(Problem::Invalid));
  const std::string* procType = block->Header("Proc-Type");
  bool legacy = procType != nullptr && procType->find("ENCRYPTED") != std::string::npos;

  // Trying without the passphrase first means an unprotected key opens whatever passphrase was
  // given, and a damaged one is reported as Invalid instead of as a wrong passphrase. A body with
  // legacy encryption cannot be parsed yet, so it skips the attempt.
  ReadResult first = legacy ? std::unexpected(ReadFailure::NeedsPassphrase) : ReadBody(block->type, block->bytes, {});
  if (first) return std::move(*first);
  if (first.error() != ReadFailure::NeedsPassphrase) return util::Fail(ProblemError(Problem::Invalid));
  if (passphrase.empty()) return util::Fail(ProblemError(Problem::Protected));

  ReadResult second = std::unexpected(ReadFailure::WrongPassphrase);
  if (legacy) {
    // The decrypted body is read like an unprotected one of the same type. If it does not decode,
    // the Invalid from ReadBody still ends as WrongPassphrase below, since noise is what a wrong
    // passphrase yields.
    if (auto plain = DecryptLegacy(*block, passphrase)) second = ReadBody(block->type, *plain, {});
  } else {
    second = ReadBody(block->type, block->bytes, passphrase);
  }
  // ReadFailure carries no text, so the loader is asked again for the reason.
  if (!second && second.error() == ReadFailure::KdfUnavailable) return util::Fail(BcryptAvailable().error());
  if (!second) return util::Fail(ProblemError(Problem::WrongPassphrase));
  return std::move(*second);
}

util::Result<std::string> FingerprintOf(EVP_PKEY* key) {
  auto blob = PublicBlob(key);
  if (!blob) return util::Fail(ProblemError(Problem::Invalid));
  return FingerprintOfBlob(*blob);
}

}  // namespace

const Problem* ProblemOf(const util::Error& e) { return e.As<Problem>(); }

// Needs the passphrase of a protected key even though the fingerprint covers just the public half,
// because read opens the whole key.
util::Result<std::string> Fingerprint(std::string_view pemText, std::span<const std::uint8_t> passphrase) {
  auto key = read(pemText, passphrase);
  if (!key) return util::Fail(key.error());
  return FingerprintOf(key->get());
}

// Whatever format came in, Opened is an OpenSSH container with no passphrase and an empty comment,
// so it must be handled as secret. Key types MarshalOpenSSH refuses, such as DSA, end as Invalid
// here although Fingerprint can accept them.
util::Result<Key> Parse(std::string_view pemText, std::span<const std::uint8_t> passphrase) {
  auto key = read(pemText, passphrase);
  if (!key) return util::Fail(key.error());
  auto fingerprint = FingerprintOf(key->get());
  if (!fingerprint) return util::Fail(fingerprint.error());
  auto opened = MarshalOpenSSH(key->get(), "", {});
  if (!opened) return util::Fail(ProblemError(Problem::Invalid));
  Key out;
  out.Fingerprint = std::move(*fingerprint);
  out.Opened.assign(opened->begin(), opened->end());
  return out;
}

}  // namespace brev::sshkey
