/*
 * Wraps OpenSSL in functions that each check their input sizes, run one operation and return
 * bytes, a bool or an error. Library handles sit in unique_ptr types, so an early return frees
 * them. The higher functions build on the lower ones: key generation on public key derivation, and
 * HKDF on the HMAC helper. Hashes and MACs have no way to report an error and abort the process if
 * the library fails, while the key, signature and cipher functions hand failures back to the
 * caller.
 */
#include "e2ee/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

#include "util/format.h"

namespace brev::e2ee {
namespace {

// This deleter and the three after it pair each handle type with its own OpenSSL free function.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A pointer OpenSSL accepts for an empty input (some of its entry points read a null pointer as "none").
const unsigned char* ptr(ByteView b) {
  static const unsigned char kEmpty[1] = {0};
  return b.empty() ? kEmpty : b.data();
}

util::Error sizeError(std::string_view what, std::size_t got, std::size_t want) {
  return util::Error(util::Sprintf("%s is %d bytes, want %d", what, got, want));
}

// Gives a null handle when OpenSSL refuses the key; callers test for it before use.
PKey rawPrivate(int type, ByteView key) {
  return PKey(EVP_PKEY_new_raw_private_key(type, nullptr, ptr(key), key.size()));
}
PKey rawPublic(int type, ByteView key) {
  return PKey(EVP_PKEY_new_raw_public_key(type, nullptr, ptr(key), key.size()));
}

// The public key of a raw private key of the given type; `invalid` is the error for a key the library
// does not take.
util::Result<util::Bytes> publicHalf(int type, ByteView privateKey, std::size_t size, const char* invalid,
                                     const char* underived) {
  PKey key = rawPrivate(type, privateKey);
  if (!key) return util::Fail(invalid);
  util::Bytes pub(size);
  std::size_t n = pub.size();
  // n goes in as the capacity of the buffer and comes back as the number of bytes written, so both
  // the return code and the length are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != size) return util::Fail(underived);
  return pub;
}

}  // namespace

// Collects every byte with OR before testing, so the loop does not stop early at the first nonzero
// byte of a secret. An empty view counts as all zero.
bool AllZero(ByteView b) {
  unsigned char acc = 0;
  for (std::uint8_t c : b) acc |= c;
  return acc == 0;
}

// ---- X25519

util::Result<X25519KeyPair> X25519Generate() {
  X25519KeyPair kp;
  // Any 32 random bytes will do as a private key, because X25519 adjusts the fixed bits of the
  // scalar itself when it computes.
  kp.privateKey = RandomBytes(kX25519KeySize);
  auto pub = X25519PublicKey(kp.privateKey);
  if (!pub) return util::Fail(pub.error());
  kp.publicKey = std::move(*pub);
  return kp;
}

util::Result<util::Bytes> X25519PublicKey(ByteView privateKey) {
  if (privateKey.size() != kX25519KeySize) {
    return util::Fail(sizeError("x25519 private key", privateKey.size(), kX25519KeySize));
  }
  return publicHalf(EVP_PKEY_X25519, privateKey, kX25519KeySize, "x25519: invalid private key",
                    "x25519: cannot derive the public key");
}

util::Result<util::SecretBytes> X25519(ByteView privateKey, ByteView publicKey) {
  if (privateKey.size() != kX25519KeySize) {
    return util::Fail(sizeError("x25519 private key", privateKey.size(), kX25519KeySize));
  }
  if (publicKey.size() != kX25519KeySize) {
    return util::Fail(sizeError("x25519 public key", publicKey.size(), kX25519KeySize));
  }
  PKey priv = rawPrivate(EVP_PKEY_X25519, privateKey);
  PKey pub = rawPublic(EVP_PKEY_X25519, publicKey);
  if (!priv || !pub) return util::Fail("x25519: invalid key");
  PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  // The context belongs to our private key and the other side's public key is set as the peer;
  // derivation needs both steps done first.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1) {
    return util::Fail("x25519: invalid key");
  }
  util::SecretBytes shared(kX25519KeySize);
  std::size_t n = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != kX25519KeySize) {
    return util::Fail("x25519: key agreement failed (low-order public key)");
  }
  // The library already refuses an all-zero result; the check stays here so that no build can skip it.
  if (AllZero(shared)) return util::Fail("x25519: key agreement failed (low-order public key)");
  return shared;
}

// ---- Ed25519

util::Result<util::SecretBytes> Ed25519PrivateKey(ByteView seed) {
  auto pub = Ed25519PublicKey(seed);
  if (!pub) return util::Fail(pub.error());
  // Seed, then public key: 32 + 32 = 64 bytes, the long form that Ed25519Sign also takes.
  util::SecretBytes priv(seed.begin(), seed.end());
  priv.insert(priv.end(), pub->begin(), pub->end());
  return priv;
}

util::Result<util::Bytes> Ed25519PublicKey(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return util::Fail(sizeError("ed25519 seed", seed.size(), kEd25519SeedSize));
  }
  return publicHalf(EVP_PKEY_ED25519, seed, kEd25519PublicKeySize, "ed25519: invalid seed",
                    "ed25519: cannot derive the public key");
}

util::Result<util::Bytes> Ed25519Sign(ByteView seed, ByteView message) {
  // Narrows the view to the seed half, so the check below covers both accepted forms. A key of 64
  // bytes passes as 32; one of 48 is refused.
  if (seed.size() == kEd25519PrivateKeySize) seed = seed.first(kEd25519SeedSize);
  if (seed.size() != kEd25519SeedSize) {
    return util::Fail(sizeError("ed25519 seed", seed.size(), kEd25519SeedSize));
  }
  PKey key = rawPrivate(EVP_PKEY_ED25519, seed);
  MDCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL takes no
  // separate digest for it. For the same reason the message goes in as a whole through the
  // one-shot call below.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return util::Fail("ed25519: invalid seed");
  }
  util::Bytes sig(kEd25519SignatureSize);
  std::size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, ptr(message), message.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return util::Fail("ed25519: signing failed");
  }
  return sig;
}

bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  // A wrong size counts as an invalid signature; this function has no separate error for it.
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PKey key = rawPublic(EVP_PKEY_ED25519, publicKey);
  MDCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a bad signature and may return a negative value for other failures, so
  // only exactly 1 may count as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
}

// ---- AES-256-GCM

namespace {

// The cipher setup calls take key and nonce as bare pointers without lengths, so a short buffer
// has to be stopped here or it would be read past its end.
util::Status checkGCM(ByteView key, ByteView nonce) {
  if (key.size() != kAESKeySize) return util::Fail(sizeError("aes-256 key", key.size(), kAESKeySize));
  if (nonce.size() != kGCMNonceSize) return util::Fail(sizeError("gcm nonce", nonce.size(), kGCMNonceSize));
  return {};
}

// The update calls take their lengths as int; a larger size would not survive the cast.
bool fits(ByteView b) { return b.size() <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Follows the order GCM requires: key and nonce, associated data, plaintext, final, then the tag.
// The caller chooses the nonce and must not use it twice with one key, since GCM then loses both
// secrecy and authenticity.
util::Result<util::Bytes> AESGCMSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (auto st = checkGCM(key, nonce); !st) return util::Fail(st.error());
  if (!fits(aad) || !fits(plaintext)) return util::Fail("aes-gcm: input too long");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return util::Fail("aes-gcm: cannot set up the cipher");
  }
  // A null output pointer tells OpenSSL that this is associated data: covered by the tag, but
  // neither encrypted nor part of the result.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return util::Fail("aes-gcm: associated data refused");
  }
  // GCM ciphertext is as long as the plaintext, so 100 bytes of input need 100 + 16 = 116 here.
  util::Bytes out(plaintext.size() + kGCMTagSize);
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return util::Fail("aes-gcm: encryption failed");
    }
    total = len;
  }
  // Adds no bytes in GCM but completes the tag, so it has to run before the tag is fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return util::Fail("aes-gcm: encryption failed");
  total += len;
  if (static_cast<std::size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), out.data() + total) != 1) {
    return util::Fail("aes-gcm: encryption failed");
  }
  return out;
}

util::Result<util::SecretBytes> AESGCMOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (auto st = checkGCM(key, nonce); !st) return util::Fail(st.error());
  // Input too short to hold a tag gets the same message as a failed tag. The check also keeps the
  // subtraction below from wrapping around.
  if (sealed.size() < kGCMTagSize) return util::Fail("cipher: message authentication failed");
  if (!fits(aad) || !fits(sealed)) return util::Fail("aes-gcm: input too long");
  ByteView ct = sealed.first(sealed.size() - kGCMTagSize);
  ByteView tag = sealed.last(kGCMTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return util::Fail("aes-gcm: cannot set up the cipher");
  }
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return util::Fail("cipher: message authentication failed");
  }
  // Decrypted bytes land here before the tag has been checked. The failure paths below therefore
  // wipe the buffer and return only an error.
  util::SecretBytes out(ct.size());
  int total = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(ct.size())) != 1) {
      wipeBytes(out);
      return util::Fail("cipher: message authentication failed");
    }
    total = len;
  }
  // The tag is only read by the library; the cast drops const for its older signature.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    wipeBytes(out);
    return util::Fail("cipher: message authentication failed");
  }
  return out;
}

// ---- HMAC, HKDF, SHA-2

namespace {

// out must have room for 32 bytes; both callers size their buffer to kSHA256Size.
void hmacInto(ByteView key, ByteView message, std::uint8_t* out) {
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), ptr(key), static_cast<int>(key.size()), ptr(message), message.size(), out, &n) ==
          nullptr ||
      n != kSHA256Size) {
    // HMAC-SHA256 over memory cannot fail short of the library being unusable.
    std::abort();
  }
}

}  // namespace

util::Bytes HMACSHA256(ByteView key, ByteView message) {
  util::Bytes out(kSHA256Size);
  hmacInto(key, message, out.data());
  return out;
}

util::SecretBytes HMACSHA256Secret(ByteView key, ByteView message) {
  util::SecretBytes out(kSHA256Size);
  hmacInto(key, message, out.data());
  return out;
}

util::SecretBytes HKDFExtract(ByteView salt, ByteView ikm) {
  static const std::uint8_t kZeroSalt[kSHA256Size] = {};
  // HMAC pads a short key with zeros up to its 64-byte block, so the MAC equals that of an empty
  // key; this writes out the default salt explicitly.
  if (salt.empty()) salt = ByteView(kZeroSalt, kSHA256Size);
  return HMACSHA256Secret(salt, ikm);
}

util::Result<util::SecretBytes> HKDFExpand(ByteView prk, ByteView info, std::size_t length) {
  // The block counter is a single byte, which allows 255 blocks of 32 bytes, or 8160 in all.
  if (length > 255 * kSHA256Size) return util::Fail("hkdf: entropy limit reached");
  util::SecretBytes out;
  // The loop appends whole blocks and may overshoot by up to 31 bytes. The extra room keeps
  // derived bytes from being moved by a reallocation.
  out.reserve(length + kSHA256Size);
  util::SecretBytes block;  // T(i-1) || info || i
  util::SecretBytes t;
  for (std::size_t i = 1; out.size() < length; ++i) {
    // t is empty in the first round, so that block covers only info and the counter 1; each later
    // block also covers the one before it.
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(static_cast<std::uint8_t>(i));
    t = HMACSHA256Secret(prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  // Cuts the surplus of the last block: a length of 42 takes two rounds, 64 bytes, and drops 22. A
  // length of 0 runs no round and gives an empty result.
  out.resize(length);
  return out;
}

util::Result<util::SecretBytes> HKDF(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  util::SecretBytes prk = HKDFExtract(salt, ikm);
  return HKDFExpand(prk, info, length);
}

namespace {

// size must be the output length of md, because EVP_Digest writes that many bytes into out
// whatever the buffer holds.
util::Bytes digest(const EVP_MD* md, std::size_t size, ByteView data) {
  util::Bytes out(size);
  unsigned int n = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &n, md, nullptr) != 1 || n != size) std::abort();
  return out;
}

}  // namespace

util::Bytes SHA256(ByteView data) { return digest(EVP_sha256(), kSHA256Size, data); }
util::Bytes SHA512(ByteView data) { return digest(EVP_sha512(), kSHA512Size, data); }

}  // namespace brev::e2ee
