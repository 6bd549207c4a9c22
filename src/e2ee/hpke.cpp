/*
 * Sets up encryption contexts from an X25519 key agreement, then seals, opens or exports secrets
 * with them. Both setup paths compute a Diffie-Hellman output, bind it to the two public keys in
 * extractAndExpand, and pass the result with the caller's info to keyScheduleBase, which derives
 * the key, base nonce and exporter secret. Each side's context advances its own seq, so messages
 * have to be opened in the order they were sealed.
 */
#include "e2ee/hpke.h"

#include <string_view>

#include "e2ee/bytes.h"

namespace brev::e2ee {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::size_t kNh = 32;  // HKDF-SHA256 output
constexpr std::size_t kNk = 32;  // AES-256 key
constexpr std::size_t kNn = 12;  // GCM nonce

util::Bytes kemSuiteID() {
  util::Bytes id{'K', 'E', 'M'};
  appendU16(id, kHPKEKEMID);
  return id;
}

util::Bytes hpkeSuiteID() {
  util::Bytes id{'H', 'P', 'K', 'E'};
  appendU16(id, kHPKEKEMID);
  appendU16(id, kHPKEKDFID);
  appendU16(id, kHPKEAEADID);
  return id;
}

// Puts the version, suite and label in front of the input, so the same bytes used under two labels
// or two suites give unrelated keys. The reserve covers the exact total of the four parts.
util::SecretBytes labeledExtract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  util::SecretBytes labeled;
  labeled.reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  appendBytes(labeled, util::AsBytes(kVersionLabel));
  appendBytes(labeled, suite);
  appendBytes(labeled, util::AsBytes(label));
  appendBytes(labeled, ikm);
  return HKDFExtract(salt, labeled);
}

util::Result<util::SecretBytes> labeledExpand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                                              std::size_t length) {
  // Has to come before the cast below: 65536 would be cut to 0 in the two-byte prefix, and the
  // output would be bound to the wrong length.
  if (length > 0xFFFF) return util::Fail("hpke: requested length too large");
  util::SecretBytes labeled;
  appendU16(labeled, static_cast<std::uint16_t>(length));
  appendBytes(labeled, util::AsBytes(kVersionLabel));
  appendBytes(labeled, suite);
  appendBytes(labeled, util::AsBytes(label));
  appendBytes(labeled, info);
  return HKDFExpand(prk, labeled, length);
}

// ExtractAndExpand of DHKEM: the KEM's shared secret from the DH output and the KEM context.
util::Result<util::SecretBytes> extractAndExpand(ByteView dh, ByteView kemContext) {
  const util::Bytes suite = kemSuiteID();
  util::SecretBytes prk = labeledExtract(suite, {}, "eae_prk", dh);
  return labeledExpand(suite, prk, "shared_secret", kemContext, kNh);
}

util::Result<HPKEContext> keyScheduleBase(ByteView sharedSecret, ByteView info) {
  const util::Bytes suite = hpkeSuiteID();
  util::SecretBytes pskIDHash = labeledExtract(suite, {}, "psk_id_hash", {});
  util::SecretBytes infoHash = labeledExtract(suite, {}, "info_hash", info);
  // The context is 65 bytes, the mode byte and two 32-byte hashes, however long info is.
  util::SecretBytes context{0x00};  // mode_base
  appendBytes(context, pskIDHash);
  appendBytes(context, infoHash);
  // The shared secret goes in as the salt; the input keying material is the pre-shared key, which
  // is empty in base mode.
  util::SecretBytes secret = labeledExtract(suite, sharedSecret, "secret", {});
  HPKEContext ctx;
  auto key = labeledExpand(suite, secret, "key", context, kNk);
  auto nonce = labeledExpand(suite, secret, "base_nonce", context, kNn);
  auto exporter = labeledExpand(suite, secret, "exp", context, kNh);
  if (!key || !nonce || !exporter) return util::Fail("hpke: key schedule failed");
  ctx.key = std::move(*key);
  ctx.baseNonce = std::move(*nonce);
  ctx.exporterSecret = std::move(*exporter);
  return ctx;
}

// XORs the counter, most significant byte first, into the last eight of the twelve nonce bytes.
// Seq 0 gives the base nonce itself; seq 258 (0x0102) XORs 0x02 into byte 11 and 0x01 into byte
// 10.
util::SecretBytes nonceFor(const util::SecretBytes& base, std::uint64_t seq) {
  util::SecretBytes nonce = base;
  for (std::size_t i = 0; i < 8; ++i) nonce[kNn - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

}  // namespace

util::Result<util::Bytes> HPKEContext::Seal(ByteView aad, ByteView plaintext) {
  // Stopping here keeps ++seq from wrapping to 0, which would repeat the first nonce under the
  // same key.
  if (seq == UINT64_MAX) return util::Fail("hpke: message limit reached");
  auto ct = AESGCMSeal(key, nonceFor(baseNonce, seq), aad, plaintext);
  if (!ct) return ct;
  ++seq;
  return ct;
}

util::Result<util::SecretBytes> HPKEContext::Open(ByteView aad, ByteView ciphertext) {
  if (seq == UINT64_MAX) return util::Fail("hpke: message limit reached");
  auto pt = AESGCMOpen(key, nonceFor(baseNonce, seq), aad, ciphertext);
  if (!pt) return pt;
  // Moves on only after a successful open, so a damaged ciphertext doesn't put the receiver out of
  // step with the sender.
  ++seq;
  return pt;
}

util::Result<util::SecretBytes> HPKEContext::Export(ByteView exporterContext, std::size_t length) const {
  return labeledExpand(hpkeSuiteID(), exporterSecret, "sec", exporterContext, length);
}

util::Result<X25519KeyPair> HPKEDeriveKeyPair(ByteView ikm) {
  const util::Bytes suite = kemSuiteID();
  util::SecretBytes prk = labeledExtract(suite, {}, "dkp_prk", ikm);
  auto sk = labeledExpand(suite, prk, "sk", {}, kX25519KeySize);
  if (!sk) return util::Fail(sk.error());
  auto pk = X25519PublicKey(*sk);
  if (!pk) return util::Fail(pk.error());
  return X25519KeyPair{std::move(*sk), std::move(*pk)};
}

util::Result<HPKESender> HPKESetupBaseSWithEphemeral(ByteView recipientPublicKey, ByteView info,
                                                     ByteView ephemeralPrivateKey) {
  auto enc = X25519PublicKey(ephemeralPrivateKey);
  if (!enc) return util::Fail(enc.error());
  auto dh = X25519(ephemeralPrivateKey, recipientPublicKey);
  if (!dh) return util::Fail(dh.error());
  // The order is enc, then the recipient's public key. HPKESetupBaseR must build the same bytes,
  // or the two sides derive different secrets.
  util::Bytes kemContext = *enc;
  kemContext.insert(kemContext.end(), recipientPublicKey.begin(), recipientPublicKey.end());
  auto shared = extractAndExpand(*dh, kemContext);
  if (!shared) return util::Fail(shared.error());
  auto ctx = keyScheduleBase(*shared, info);
  if (!ctx) return util::Fail(ctx.error());
  return HPKESender{std::move(*enc), std::move(*ctx)};
}

util::Result<HPKESender> HPKESetupBaseS(ByteView recipientPublicKey, ByteView info) {
  util::SecretBytes ephemeral = RandomBytes(kX25519KeySize);
  return HPKESetupBaseSWithEphemeral(recipientPublicKey, info, ephemeral);
}

util::Result<HPKEContext> HPKESetupBaseR(ByteView enc, ByteView recipientPrivateKey, ByteView info) {
  if (enc.size() != kHPKEEncSize) return util::Fail("hpke: encapsulated key has the wrong length");
  auto pkR = X25519PublicKey(recipientPrivateKey);
  if (!pkR) return util::Fail(pkR.error());
  auto dh = X25519(recipientPrivateKey, enc);
  if (!dh) return util::Fail(dh.error());
  util::Bytes kemContext(enc.begin(), enc.end());
  kemContext.insert(kemContext.end(), pkR->begin(), pkR->end());
  auto shared = extractAndExpand(*dh, kemContext);
  if (!shared) return util::Fail(shared.error());
  return keyScheduleBase(*shared, info);
}

}  // namespace brev::e2ee
