/*
 * Provides two sealed forms and the byte strings that describe what a seal belongs to. Wrap seals
 * a secret to an X25519 public key through HPKE and Unwrap opens it with the private key, while
 * SealAEAD and OpenAEAD work with one shared AES-256 key. In both forms the opener must supply the
 * same info or associated data as the sealer, byte for byte, or opening fails. The binding methods
 * and PayloadAAD use identifiers and versions only, no keys.
 */
#include "e2ee/wrap.h"

#include "e2ee/errors.h"
#include "e2ee/hpke.h"
#include "util/format.h"

namespace brev::e2ee {

util::Result<X25519KeyPair> GenerateKeyPair() {
  auto kp = X25519Generate();
  if (!kp) return util::Fail(util::Errorf("e2ee: generating agent keypair: %w", kp.error()));
  return kp;
}

util::Result<util::Bytes> PublicKeyFor(ByteView privateKey) {
  if (privateKey.size() != kX25519KeySize) {
    return util::Fail(util::Sprintf("e2ee: agent private key is %d bytes, want %d", privateKey.size(),
                                    kX25519KeySize));
  }
  auto pub = X25519PublicKey(privateKey);
  if (!pub) return util::Fail(util::Errorf("e2ee: agent private key: %w", pub.error()));
  return pub;
}

util::Result<util::Bytes> Wrap(ByteView recipientPublicKey, ByteView info, ByteView secret) {
  if (recipientPublicKey.size() != kX25519KeySize) {
    return util::Fail(util::Sprintf("e2ee: recipient public key is %d bytes, want %d", recipientPublicKey.size(),
                                    kX25519KeySize));
  }
  auto sender = HPKESetupBaseS(recipientPublicKey, info);
  if (!sender) return util::Fail(util::Errorf("e2ee: seal: %w", sender.error()));
  // The per-message associated data is empty because the context was already set up with info;
  // Unwrap passes the same empty value. The encapsulated key goes into the wrap since the
  // recipient needs it to derive this context.
  auto ct = sender->context.Seal({}, secret);
  if (!ct) return util::Fail(util::Errorf("e2ee: seal: %w", ct.error()));
  return FormatWrap(sender->enc, *ct);
}

util::Result<ParsedWrap> ParseWrap(ByteView wrap) {
  if (wrap.size() != kWrapSize) {
    return util::Fail(util::Errorf("%w: %d bytes, want %d", util::Error(ErrMalformedWrap), wrap.size(), kWrapSize));
  }
  if (wrap[0] != kWrapFormatVersion) {
    return util::Fail(util::Errorf("%w: unknown format version %d", util::Error(ErrMalformedWrap), wrap[0]));
  }
  ParsedWrap p;
  // Byte 0 is the format version, bytes 1 to 32 are the encapsulated key, and the rest is
  // ciphertext with its tag. The 33 is 1 + kX25519KeySize.
  p.encapsulatedKey.assign(wrap.begin() + 1, wrap.begin() + 33);
  p.ciphertext.assign(wrap.begin() + 33, wrap.end());
  return p;
}

// Joins the parts without checking their sizes; a result that is not kWrapSize long is refused by
// ParseWrap.
util::Bytes FormatWrap(ByteView encapsulatedKey, ByteView ciphertext) {
  util::Bytes out;
  out.reserve(1 + encapsulatedKey.size() + ciphertext.size());
  out.push_back(kWrapFormatVersion);
  out.insert(out.end(), encapsulatedKey.begin(), encapsulatedKey.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

util::Result<util::SecretBytes> Unwrap(ByteView privateKey, ByteView info, ByteView wrap) {
  // Parsed before the private key is looked at, so a malformed wrap is reported as such even if
  // the key is wrong too.
  auto parsed = ParseWrap(wrap);
  if (!parsed) return util::Fail(parsed.error());
  // Every 32 bytes are an X25519 private key, so the length is the one thing to refuse here.
  if (privateKey.size() != kX25519KeySize) {
    return util::Fail(util::Errorf(
        "e2ee: agent private key: %w",
        util::Error(util::Sprintf("x25519 private key is %d bytes, want %d", privateKey.size(), kX25519KeySize))));
  }
  auto ctx = HPKESetupBaseR(parsed->encapsulatedKey, privateKey, info);
  if (!ctx) return util::Fail(util::Errorf("e2ee: open: %w", ctx.error()));
  auto secret = ctx->Open({}, parsed->ciphertext);
  if (!secret) return util::Fail(util::Errorf("e2ee: open: %w", secret.error()));
  return secret;
}

namespace {

util::Status checkAEADKey(ByteView key) {
  if (key.size() != kAESKeySize) {
    return util::Fail(util::Sprintf("e2ee: key is %d bytes, want 32 (AES-256)", key.size()));
  }
  return {};
}

}  // namespace

// The caller must supply a nonce not yet used with this key. It is stored in front of the
// ciphertext so OpenAEAD can find it: 100 bytes of plaintext become 12 + 100 + 16 = 128.
util::Result<util::Bytes> sealAEADWithNonce(ByteView key, ByteView nonce, ByteView associatedData,
                                            ByteView plaintext) {
  if (auto st = checkAEADKey(key); !st) return util::Fail(st.error());
  if (nonce.size() != kGCMNonceSize) {
    return util::Fail(util::Sprintf("e2ee: nonce is %d bytes, want %d", nonce.size(), kGCMNonceSize));
  }
  auto ct = AESGCMSeal(key, nonce, associatedData, plaintext);
  if (!ct) return util::Fail(util::Errorf("e2ee: aes: %w", ct.error()));
  util::Bytes out;
  out.reserve(nonce.size() + ct->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

util::Result<util::Bytes> SealAEAD(ByteView key, ByteView associatedData, ByteView plaintext) {
  // A new random nonce per call, so sealing the same plaintext twice gives different blobs.
  util::SecretBytes nonce = RandomBytes(kGCMNonceSize);
  return sealAEADWithNonce(key, nonce, associatedData, plaintext);
}

util::Result<util::SecretBytes> OpenAEAD(ByteView key, ByteView associatedData, ByteView sealed) {
  if (auto st = checkAEADKey(key); !st) return util::Fail(st.error());
  // Has to come before the split below, which takes the first 12 bytes as the nonce and leaves the
  // tag at the end for AESGCMOpen to separate.
  if (sealed.size() < kSealOverhead) {
    return util::Fail(util::Sprintf("e2ee: aead blob is %d bytes, too short for nonce + tag", sealed.size()));
  }
  auto pt = AESGCMOpen(key, sealed.first(kGCMNonceSize), associatedData, sealed.subspan(kGCMNonceSize));
  if (!pt) return util::Fail(util::Errorf("e2ee: aead open: %w", pt.error()));
  return pt;
}

// The label and the field order are part of the format: changing either would keep existing wraps
// made with these bytes from opening.
util::Bytes DekWrapBinding::Bytes() const {
  return bind("brevane:e2ee:dek-wrap:v1",
              {TenantID, SecretID, Version, RecipientKind, RecipientKeyID, RecipientKeyVersion});
}

// Has its own label and names a Tenant key version where the DEK binding names a Secret and its
// version.
util::Bytes TenantKeyWrapBinding::Bytes() const {
  return bind("brevane:e2ee:tenant-key-wrap:v1",
              {TenantID, TenantKeyVersion, RecipientKind, RecipientKeyID, RecipientKeyVersion});
}

util::Bytes BackupWrapBinding::Bytes() const {
  return bind("brevane:e2ee:backup-wrap:v1", {TenantID, TenantKeyVersion, BackupCodeFormat});
}

util::Bytes PayloadAAD(std::string_view tenantID, std::string_view secretID, std::int64_t version) {
  // Plain text rather than the output of bind: tenant t1, secret s1 and version 3 give
  // t1|s1|payload|v3.
  std::string text = util::Sprintf("%s|%s|payload|v%d", tenantID, secretID, version);
  return util::Bytes(text.begin(), text.end());
}

}  // namespace brev::e2ee
