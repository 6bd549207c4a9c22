// The check of a detached SSH signature (the SSHSIG format of OpenSSH, version 1) by an Ed25519 key.
#include <span>

#include "e2ee/primitives.h"
#include "keymaterial/sshkey/wire.h"
#include "selfupdate/release.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::selfupdate {

namespace {

using Span = std::span<const std::uint8_t>;
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr std::string_view kEd25519 = "ssh-ed25519";

// An SSH public key this check can verify with: its wire form and its raw Ed25519 key.
struct publicKey {
  util::Bytes wire;
  util::Bytes ed25519;
};

// Reads two length-prefixed strings, the type and the raw key: 4 + 11 + 4 + 32 = 51 bytes for an
// Ed25519 key. The trusted key and the key named in a signature both come through here, so they
// meet the same rules and their wire forms can be compared.
util::Result<publicKey> parsePublicBlob(Span blob) {
  sshkey::WireReader r{blob};
  auto type = r.String();
  if (!type) return util::Fail(std::string("short key blob"));
  if (sshkey::Text(*type) != kEd25519) {
    return util::Fail(util::Sprintf("unsupported key type %s", quoteHead(sshkey::Text(*type))));
  }
  auto key = r.String();
  if (!key || key->size() != e2ee::kEd25519PublicKeySize) return util::Fail(std::string("malformed ssh-ed25519 key"));
  // Leftover bytes are refused because wire keeps the whole blob: with them, one key could have
  // many wire forms.
  if (!r.Empty()) return util::Fail(std::string("trailing bytes after the key"));
  return publicKey{util::Bytes(blob.begin(), blob.end()), util::Bytes(key->begin(), key->end())};
}

// "<type> <base64 blob> [comment]".
util::Result<publicKey> parseAuthorizedKey(std::string_view line) {
  line = util::TrimSpace(line);
  std::size_t sp = line.find_first_of(" \t");
  // The line is already trimmed, so a missing blank means a single word with no key after it.
  if (line.empty() || sp == std::string_view::npos) return util::Fail(std::string("not an authorized_keys line"));
  std::string_view type = line.substr(0, sp);
  std::string_view rest = util::TrimSpace(line.substr(sp));
  // With no comment find_first_of gives npos, and substr then takes all of rest.
  std::string_view b64 = rest.substr(0, rest.find_first_of(" \t"));
  auto blob = util::Base64Decode(b64);
  if (!blob) return util::Fail(std::string("the key is not valid base64"));
  auto key = parsePublicBlob(*blob);
  if (!key) return util::Fail(key.error());
  // parsePublicBlob has accepted only ssh-ed25519 by now, so comparing the leading word with that
  // constant is comparing it with the blob's own type.
  if (type != kEd25519) return util::Fail(util::Sprintf("key type %q does not match its blob", type));
  return key;
}

// The spans are views into the bytes given to readBlob and own nothing, so those bytes must
// outlive this struct.
struct sshSigBlob {
  Span magic, publicKey, nameSpace, reserved, hashAlg, signature;
  std::uint32_t version = 0;
};

util::Result<sshSigBlob> readBlob(Span bytes) {
  sshkey::WireReader r{bytes};
  // The magic is six raw bytes with no length before them, unlike the string fields that follow
  // the version.
  auto magic = r.Raw(6);
  auto version = r.U32();
  auto pub = r.String();
  auto ns = r.String();
  auto reserved = r.String();
  auto hash = r.String();
  auto sig = r.String();
  if (!magic || !version || !pub || !ns || !reserved || !hash || !sig) return util::Fail(std::string("blob too short"));
  if (!r.Empty()) return util::Fail(std::string("trailing bytes after the signature"));
  // The values follow the order of the struct's members, not of the reads: version is read second
  // but declared last.
  return sshSigBlob{*magic, *pub, *ns, *reserved, *hash, *sig, *version};
}

// The key signs this structure, not the message itself, which enters only as its digest. Order and
// framing must match what the signer built, or no signature verifies. The blob's version and
// public key are not part of it, so VerifySSHSig has to check those itself.
util::Bytes signedData(const sshSigBlob& b, Span digest) {
  sshkey::WireWriter w;
  w.Raw(util::AsBytes("SSHSIG"));
  w.String(b.nameSpace);
  // The reserved field is not interpreted, but it is covered by the signature, so changing it in
  // the blob makes verification fail.
  w.String(b.reserved);
  w.String(b.hashAlg);
  w.String(digest);
  return util::Bytes(w.out.begin(), w.out.end());
}

// The signature field is a nested structure of two strings, the format name and the raw signature,
// and so needs a reader of its own.
util::Status verifySignature(const publicKey& key, Span sigField, Span data) {
  sshkey::WireReader r{sigField};
  auto format = r.String();
  auto raw = r.String();
  if (!format || !raw) return util::Fail(util::Errorf("signature: malformed signature: %w", util::Error(std::string("too short"))));
  // As ssh-keygen: nothing may follow the signature in its field, else one signature reads as many blobs.
  if (!r.Empty()) {
    return util::Fail(util::Errorf("signature: malformed signature: %w",
                                   util::Error(std::string("trailing bytes after the signature"))));
  }
  if (sshkey::Text(*format) != kEd25519) {
    std::string why = util::Sprintf("signature format %s for an ssh-ed25519 key", quoteHead(sshkey::Text(*format)));
    return util::Fail(util::Errorf("signature: does not verify: %w", util::Error(std::move(why))));
  }
  if (!e2ee::Ed25519Verify(key.ed25519, data, *raw)) {
    return util::Fail(util::Errorf("signature: does not verify: %w", util::Error(std::string("ed25519: verification error"))));
  }
  return {};
}

}  // namespace

util::Result<util::Bytes> dearmor(std::string_view armored) {
  std::string text;
  text.reserve(armored.size());
  for (std::size_t i = 0; i < armored.size(); ++i) {
    if (armored[i] == '\r' && i + 1 < armored.size() && armored[i + 1] == '\n') continue;
    text.push_back(armored[i]);
  }
  std::string_view t = util::TrimSpace(text);
  // The size test keeps the markers from overlapping. "-----BEGIN SSH SIGNATURE-----END SSH
  // SIGNATURE-----" passes both marker tests by sharing five dashes, but has 51 bytes where the
  // markers need 29 + 27 = 56, and the subtraction below would wrap around.
  if (t.size() < kBegin.size() + kEnd.size() || !t.starts_with(kBegin) || !t.ends_with(kEnd)) {
    return util::Fail(std::string("signature: not an armored SSH signature"));
  }
  std::string_view body = t.substr(kBegin.size(), t.size() - kBegin.size() - kEnd.size());
  std::string joined;
  for (char c : body) {
    if (!util::IsSpace(static_cast<unsigned char>(c))) joined.push_back(c);
  }
  auto blob = util::Base64Decode(joined);
  if (!blob) return util::Fail(util::Errorf("signature: bad base64: %w", util::Error(std::string("illegal base64 data"))));
  return std::move(*blob);
}

util::Status VerifySSHSig(std::string_view trustedKey, std::string_view nameSpace, std::string_view message,
                          std::string_view armored) {
  auto trusted = parseAuthorizedKey(trustedKey);
  if (!trusted) return util::Fail(util::Errorf("release signing key: %w", trusted.error()));
  auto bytes = dearmor(armored);
  if (!bytes) return util::Fail(bytes.error());
  // blob holds views into *bytes, so bytes must stay alive and unchanged until the function
  // returns.
  auto blob = readBlob(*bytes);
  if (!blob) return util::Fail(util::Errorf("signature: malformed SSHSIG blob: %w", blob.error()));
  if (sshkey::Text(blob->magic) != "SSHSIG" || blob->version != 1) {
    return util::Fail(std::string("signature: not an SSHSIG version 1 blob"));
  }
  // One key may sign for several purposes; this keeps a signature it made for another namespace
  // from passing as one for this use.
  if (sshkey::Text(blob->nameSpace) != nameSpace) {
    return util::Fail(util::Sprintf("signature: namespace %s, want %q", quoteHead(sshkey::Text(blob->nameSpace)), nameSpace));
  }
  auto signer = parsePublicBlob(blob->publicKey);
  if (!signer) return util::Fail(util::Errorf("signature: public key: %w", signer.error()));
  // Without this comparison any key could vouch for itself, since the signature is checked with
  // the key the blob names. Equal wire forms make signer and trusted the same key from here on.
  if (signer->wire != trusted->wire) {
    return util::Fail(std::string("signature: made by a key other than the release signing key"));
  }
  // The blob chooses the hash, but its name is also in the signed data, so swapping sha512 for
  // sha256 in the blob breaks the signature.
  std::string_view hash = sshkey::Text(blob->hashAlg);
  util::Bytes digest;
  if (hash == "sha256") {
    digest = e2ee::SHA256(util::AsBytes(message));
  } else if (hash == "sha512") {
    digest = e2ee::SHA512(util::AsBytes(message));
  } else {
    return util::Fail(util::Sprintf("signature: unsupported hash %s", quoteHead(hash)));
  }
  // The temporary from signedData lives until the call returns, so passing it as a span is sound.
  return verifySignature(*signer, blob->signature, signedData(*blob, digest));
}

}  // namespace brev::selfupdate
