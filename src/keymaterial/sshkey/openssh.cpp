/*
 * Reads and writes the OpenSSH private key container. Reading walks the outer fields, derives key
 * and IV from the passphrase with bcrypt-pbkdf when a cipher is named, decrypts the private
 * section, and accepts the key after its check numbers, padding, consistency and match with the
 * header's public key have held. Writing runs the same path backwards: build and pad the section,
 * encrypt it if there is a passphrase, then wrap everything as PEM. Both directions take cipher
 * sizes from one table and share Crypt and BcryptPbkdf, and the Botan library behind the latter is
 * loaded on first use.
 */
#include "keymaterial/sshkey/openssh.h"

#include <botan/ffi.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "keymaterial/sshkey/pem.h"
#include "platform/lazylib.h"
#include "keymaterial/sshkey/wire.h"

namespace brev::sshkey {
namespace {

// The explicit length keeps the terminating NUL, which is part of the magic: 14 characters plus 1
// byte make 15.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kPemLineLength = 70;

// Sizes are in bytes. keyLen + ivLen is how much the KDF must produce, blockSize is what the
// private section is padded to, and authLen is the length of the tag that follows the section (0
// for ciphers without one).
struct CipherSpec {
  std::string_view name;
  const char* openssl;  // nullptr: chacha20-poly1305@openssh.com, composed below
  std::size_t keyLen, ivLen, blockSize, authLen;
};
// MarshalOpenSSH takes row 0 as the cipher it writes with, so reordering the rows changes the
// output format. The other rows serve reading.
constexpr std::array<CipherSpec, 10> kCiphers{{
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, 0},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, 0},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", nullptr, 64, 0, 8, 16},
    {"3des-cbc", "DES-EDE3-CBC", 24, 8, 8, 0},
}};
// An unencrypted section is padded too, to this size.
constexpr std::size_t kPlainBlockSize = 8;

const CipherSpec* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

using Cipher = util::Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = util::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = util::Owned<EVP_MAC, EVP_MAC_free>;
using MacCtx = util::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// One pass of an OpenSSL cipher without padding; for GCM the tag is written (encrypting) or checked.
bool EvpCrypt(const char* name, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
              std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag, std::size_t tagLen,
              bool encrypt) {
  // The cipher is set first without key or IV, because the IV length and the key length check
  // below need a cipher in the context, and the IV length must be settled before the IV is handed
  // over.
  Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return false;
  int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, enc, nullptr) != 1) return false;
  if (tagLen > 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    return false;
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher wants, so the
  // size has to be compared before that.
  if (static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != key.size()) return false;
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr) != 1)
    return false;
  // The container brings its own padding, so OpenSSL must neither add nor strip any; otherwise the
  // output length would differ from the input length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // When decrypting, the expected tag must be in place before the final call, which does the
  // comparison. By then the plaintext is already in `out`, so callers must drop it when this
  // returns false.
  if (tagLen > 0 && !encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLen), tag) != 1)
    return false;
  int n = 0, fin = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &fin) != 1) return false;
  if (static_cast<std::size_t>(n + fin) != in.size()) return false;
  if (tagLen > 0 && encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLen), tag) != 1)
    return false;
  return true;
}

// Writes the 16-byte tag over `data`. The key must be one-time; ChachaCrypt derives it from the
// cipher's own key stream.
bool Poly1305(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t tag[16]) {
  Mac mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  if (!mac) return false;
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  std::size_t outLen = 0;
  return ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), tag, &outLen, 16) == 1 && outLen == 16;
}

// chacha20-poly1305@openssh.com for sequence number 0 and no associated data: the first 32 key bytes run
// ChaCha20 with a 64-bit nonce of zero; block 0 gives the Poly1305 key and the payload starts at block 1.
// OpenSSL's ChaCha20 takes the 64-bit block counter and the 64-bit nonce as one 16-byte IV.
bool ChachaCrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in, std::uint8_t* out,
                 std::uint8_t tag[16], bool encrypt) {
  auto mainKey = key.first(32);
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 32> zeros{};
  util::SecretBytes polyKey(32);
  // Encrypting 32 zero bytes yields the first 32 bytes of key stream block 0 unchanged, and those
  // are the Poly1305 key.
  if (!EvpCrypt("ChaCha20", mainKey, iv, zeros, polyKey.data(), nullptr, 0, true)) return false;
  std::uint8_t computed[16];
  // The tag covers the ciphertext, so it is checked before anything is decrypted, with a
  // comparison whose time does not depend on where the bytes differ.
  if (!encrypt) {
    if (!Poly1305(polyKey, in, computed) || CRYPTO_memcmp(computed, tag, 16) != 0) return false;
  }
  // The counter is little-endian in the first 8 IV bytes, so setting byte 0 to 1 selects block 1.
  // Staying at block 0 would reuse the key stream that gave the Poly1305 key.
  iv[0] = 1;
  if (!EvpCrypt("ChaCha20", mainKey, iv, in, out, nullptr, 0, encrypt)) return false;
  if (encrypt) return Poly1305(polyKey, std::span<const std::uint8_t>(out, in.size()), tag);
  return true;
}

// Splits the derived bytes into key and IV and runs the cipher the table row names. For
// aes256-ctr, bytes 0 to 31 are the key and 32 to 47 the IV. `out` must hold in.size() bytes;
// `tag` may be null when authLen is 0.
bool Crypt(const CipherSpec& c, std::span<const std::uint8_t> keyIV, std::span<const std::uint8_t> in,
           std::uint8_t* out, std::uint8_t* tag, bool encrypt) {
  auto key = keyIV.first(c.keyLen);
  bool ok = c.openssl == nullptr
                ? ChachaCrypt(key, in, out, tag, encrypt)
                : EvpCrypt(c.openssl, key, keyIV.subspan(c.keyLen, c.ivLen), in, out, tag, c.authLen, encrypt);
  // A failed decryption leaves entries in the thread's OpenSSL error queue, where later, unrelated
  // calls could mistake them for their own.
  ERR_clear_error();
  return ok;
}

// Botan serves bcrypt-pbkdf only, through its C interface (no C++ types cross the library boundary).
struct Botan {
  decltype(&::botan_pwdhash) pwdhash = nullptr;
};

// The static is built once, on the first call, so all callers share one loader.
util::Result<const Botan*> LoadBotan() {
  static platform::LazyLibrary<Botan> botan{libbotanName,
                                            [](platform::SymbolResolver& r, Botan& b) { r(b.pwdhash, "botan_pwdhash"); }};
  return botan.Get();
}

// Fills the whole of `out`, whose size decides how much key material is derived. A library that
// cannot be loaded returns its own error, which ReadOpenSSH tells apart from a failed derivation.
util::Status BcryptPbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                         std::uint32_t rounds, std::span<std::uint8_t> out) {
  auto lib = LoadBotan();
  if (!lib) return util::Fail(lib.error());
  // The library measures the passphrase with strlen when its length is 0: hand it an empty string then.
  const char* pass = passphrase.empty() ? "" : reinterpret_cast<const char*>(passphrase.data());
  if ((*lib)->pwdhash("Bcrypt-PBKDF", rounds, 0, 0, out.data(), out.size(), pass, passphrase.size(), salt.data(),
                      salt.size()) != 0) {
    return util::Fail("bcrypt-pbkdf failed");
  }
  return {};
}

// The private section: two equal check numbers, one key's fields, its comment, then padding 1, 2, 3, ...
Pkey ReadPrivateSection(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> publicBlob) {
  WireReader r{plain};
  auto check1 = r.U32(), check2 = r.U32();
  // CTR and CBC carry no tag, so this is the first place a wrong passphrase shows: it decrypts to
  // noise, and two random 32-bit numbers agree about once in 4 billion tries.
  if (!check1 || !check2 || *check1 != *check2) return nullptr;
  Pkey key = ReadPrivateFields(r);
  // The comment has to be read to reach the padding, but its text is dropped.
  if (!key || !r.String()) return nullptr;
  // What is left must count up from 1, so five bytes have to be 1, 2, 3, 4, 5. No padding at all
  // also passes.
  for (std::size_t i = 0; i < r.in.size(); ++i) {
    if (r.in[i] != static_cast<std::uint8_t>(i + 1)) return nullptr;
  }
  if (!Consistent(key.get())) return nullptr;
  // The public key in the header must be this key's.
  if (auto blob = PublicBlob(key.get())) {
    // The sizes are compared first because this form of std::equal trusts the second range to be
    // as long as the first.
    if (blob->size() != publicBlob.size() || !std::equal(blob->begin(), blob->end(), publicBlob.begin()))
      return nullptr;
  }
  return key;
}

// `w` must start out empty, since the padding is worked out from its total size. If the key's
// fields cannot be written, `status` holds the error and `w` a partial section that the caller
// must discard.
void AppendPrivateSection(WireWriter& w, EVP_PKEY* key, std::string_view comment, std::size_t blockSize,
                          util::Status& status) {
  // Fresh random bytes for each section; their byte order does not matter, as the same value is
  // written twice.
  std::uint32_t check;
  util::FillRandom(std::span(reinterpret_cast<std::uint8_t*>(&check), sizeof check));
  w.U32(check);
  w.U32(check);
  status = AppendPrivateFields(w, key);
  if (!status) return;
  w.String(comment);
  // With a block size of 8, a section of 131 bytes gets 1, 2, 3, 4, 5 and ends at 136. One that
  // already fits gets nothing.
  for (std::uint8_t pad = 1; w.out.size() % blockSize != 0; ++pad) w.out.push_back(pad);
}

}  // namespace

const char* libbotanName = "libbotan-2.so.19";

// Uses the same loader as the key derivation, so the answer holds for it as well.
util::Status BcryptAvailable() {
  auto lib = LoadBotan();
  if (!lib) return util::Fail(util::Error::Wrapf("bcrypt-pbkdf", lib.error()));
  return {};
}

ReadResult ReadOpenSSH(std::span<const std::uint8_t> data, std::span<const std::uint8_t> passphrase) {
  if (data.size() < kMagic.size() || std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0)
    return std::unexpected(ReadFailure::Invalid);
  WireReader r{data.subspan(kMagic.size())};
  auto cipherName = r.String(), kdfName = r.String(), kdfOptions = r.String();
  auto count = r.U32();
  // Containers with more than one key are refused, so what follows is exactly one public blob and
  // one private section.
  if (!cipherName || !kdfName || !kdfOptions || !count || *count != 1) return std::unexpected(ReadFailure::Invalid);
  auto publicBlob = r.String();
  auto section = r.String();
  if (!publicBlob || !section) return std::unexpected(ReadFailure::Invalid);

  // An unprotected container opens whatever passphrase was passed. It must name no KDF, carry no
  // options and end right after the section.
  if (Text(*cipherName) == "none") {
    if (Text(*kdfName) != "none" || !kdfOptions->empty() || !r.Empty()) return std::unexpected(ReadFailure::Invalid);
    Pkey key = ReadPrivateSection(*section, *publicBlob);
    if (!key) return std::unexpected(ReadFailure::Invalid);
    return key;
  }
  // Tested before the cipher and KDF names are looked at, so a protected container with an unknown
  // cipher also asks for a passphrase first.
  if (passphrase.empty()) return std::unexpected(ReadFailure::NeedsPassphrase);

  const auto wrong = std::unexpected(ReadFailure::WrongPassphrase);
  const CipherSpec* cipher = FindCipher(Text(*cipherName));
  if (cipher == nullptr || Text(*kdfName) != "bcrypt") return wrong;
  WireReader opts{*kdfOptions};
  auto salt = opts.String();
  auto rounds = opts.U32();
  if (!salt || !rounds || *rounds == 0 || salt->empty() || !opts.Empty()) return wrong;
  // The tag lies after the section, outside its length prefix, so the bytes still unread must be
  // exactly authLen: 16 for GCM and ChaCha20, 0 for the others.
  if (section->size() % cipher->blockSize != 0 || r.in.size() != cipher->authLen) return wrong;
  util::SecretBytes tag(r.in.begin(), r.in.end());

  // One KDF call yields key and IV together: 32 + 16 = 48 bytes for aes256-ctr, 64 + 0 for
  // ChaCha20.
  util::SecretBytes keyIV(cipher->keyLen + cipher->ivLen);
  if (auto derived = BcryptPbkdf(passphrase, *salt, *rounds, keyIV); !derived) {
    if (derived.error().Is(platform::ErrLibraryUnavailable)) return std::unexpected(ReadFailure::KdfUnavailable);
    return wrong;
  }
  util::SecretBytes plain(section->size());
  if (!Crypt(*cipher, keyIV, *section, plain.data(), tag.data(), false)) return wrong;
  Pkey key = ReadPrivateSection(plain, *publicBlob);
  if (!key) return wrong;
  return key;
}

// The public blob comes first, so a key without an SSH form fails before any random bytes or key
// derivation are spent on it.
util::Result<util::SecretBytes> MarshalOpenSSH(EVP_PKEY* key, std::string_view comment,
                                               std::span<const std::uint8_t> passphrase, std::uint32_t rounds) {
  auto publicBlob = PublicBlob(key);
  if (!publicBlob) return util::Fail(publicBlob.error());
  bool protect = !passphrase.empty();
  const CipherSpec& cipher = kCiphers[0];  // aes256-ctr
  std::size_t blockSize = protect ? cipher.blockSize : kPlainBlockSize;

  WireWriter section;
  util::Status status;
  AppendPrivateSection(section, key, comment, blockSize, status);
  if (!status) return util::Fail(status.error());

  WireWriter out;
  out.Raw(util::AsBytes(kMagic));
  if (protect) {
    util::SecretBytes salt = util::RandomBytes(kSaltSize);
    WireWriter opts;
    opts.String(salt);
    opts.U32(rounds);
    util::SecretBytes keyIV(cipher.keyLen + cipher.ivLen);
    if (auto derived = BcryptPbkdf(passphrase, salt, rounds, keyIV); !derived) return util::Fail(derived.error());
    // The section is already padded to the block size and the cipher adds nothing, so the sealed
    // text has the same length.
    util::SecretBytes sealed(section.out.size());
    if (!Crypt(cipher, keyIV, section.out, sealed.data(), nullptr, true)) return util::Fail("aes256-ctr failed");
    out.String(cipher.name);
    out.String("bcrypt");
    out.String(opts.out);
    out.U32(1);
    out.String(*publicBlob);
    out.String(sealed);
  } else {
    out.String("none");
    out.String("none");
    // The options string is empty but still written, as ReadOpenSSH expects the field even for
    // "none".
    out.String("");
    out.U32(1);
    out.String(*publicBlob);
    out.String(section.out);
  }
  return EncodePem("OPENSSH PRIVATE KEY", out.out, kPemLineLength);
}

}  // namespace brev::sshkey
