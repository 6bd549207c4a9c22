#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "keymaterial/armor.h"
#include "keymaterial/keymaterial.h"
#include "platform/lazylib.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace brev::keymaterial {

const char* librnpName = "librnp.so.0";

namespace {

// The fixed messages of ParsePGP.
constexpr std::string_view kErrArmor = "expected one armored PGP private key";
constexpr std::string_view kErrOneKey = "expected exactly one PGP private primary key";
constexpr std::string_view kErrNeedsPassphrase = "protected PGP key needs its passphrase";
constexpr std::string_view kErrPassphrase = "PGP passphrase does not open every secret part";
constexpr std::string_view kErrStillProtected = "protected PGP keys require a passphrase";
constexpr std::string_view kErrNoSelfSignature = "PGP primary self-signature missing";
constexpr std::string_view kErrNoSecrets = "PGP key has no usable secret parts";

// Protection of generated keys: AES-128 in CFB with the SHA-1 check, iterated and salted SHA-256 S2K
// hashing 16777216 bytes (coded count 224).
constexpr const char* kProtectCipher = "AES128";
constexpr const char* kProtectMode = "CFB";
constexpr const char* kProtectHash = "SHA256";
constexpr std::size_t kProtectIterations = 16777216;

// The functions of librnp this file calls. librnp (with Botan and json-c behind it) is loaded by the first
// PGP operation, never at start; rnp's headers give the types and constants only.
struct Rnp {
  decltype(&::rnp_buffer_destroy) rnp_buffer_destroy = nullptr;
  decltype(&::rnp_ffi_create) rnp_ffi_create = nullptr;
  decltype(&::rnp_ffi_destroy) rnp_ffi_destroy = nullptr;
  decltype(&::rnp_ffi_set_log_fd) rnp_ffi_set_log_fd = nullptr;
  decltype(&::rnp_identifier_iterator_create) rnp_identifier_iterator_create = nullptr;
  decltype(&::rnp_identifier_iterator_destroy) rnp_identifier_iterator_destroy = nullptr;
  decltype(&::rnp_identifier_iterator_next) rnp_identifier_iterator_next = nullptr;
  decltype(&::rnp_input_destroy) rnp_input_destroy = nullptr;
  decltype(&::rnp_input_from_memory) rnp_input_from_memory = nullptr;
  decltype(&::rnp_key_export) rnp_key_export = nullptr;
  decltype(&::rnp_key_get_creation) rnp_key_get_creation = nullptr;
  decltype(&::rnp_key_get_expiration) rnp_key_get_expiration = nullptr;
  decltype(&::rnp_key_get_fprint) rnp_key_get_fprint = nullptr;
  decltype(&::rnp_key_get_keyid) rnp_key_get_keyid = nullptr;
  decltype(&::rnp_key_get_primary_fprint) rnp_key_get_primary_fprint = nullptr;
  decltype(&::rnp_key_get_protection_type) rnp_key_get_protection_type = nullptr;
  decltype(&::rnp_key_get_subkey_at) rnp_key_get_subkey_at = nullptr;
  decltype(&::rnp_key_get_subkey_count) rnp_key_get_subkey_count = nullptr;
  decltype(&::rnp_key_get_uid_count) rnp_key_get_uid_count = nullptr;
  decltype(&::rnp_key_get_uid_handle_at) rnp_key_get_uid_handle_at = nullptr;
  decltype(&::rnp_key_handle_destroy) rnp_key_handle_destroy = nullptr;
  decltype(&::rnp_key_have_secret) rnp_key_have_secret = nullptr;
  decltype(&::rnp_key_is_primary) rnp_key_is_primary = nullptr;
  decltype(&::rnp_key_is_protected) rnp_key_is_protected = nullptr;
  decltype(&::rnp_key_protect) rnp_key_protect = nullptr;
  decltype(&::rnp_key_unprotect) rnp_key_unprotect = nullptr;
  decltype(&::rnp_load_keys) rnp_load_keys = nullptr;
  decltype(&::rnp_locate_key) rnp_locate_key = nullptr;
  decltype(&::rnp_op_generate_create) rnp_op_generate_create = nullptr;
  decltype(&::rnp_op_generate_destroy) rnp_op_generate_destroy = nullptr;
  decltype(&::rnp_op_generate_execute) rnp_op_generate_execute = nullptr;
  decltype(&::rnp_op_generate_get_key) rnp_op_generate_get_key = nullptr;
  decltype(&::rnp_op_generate_set_curve) rnp_op_generate_set_curve = nullptr;
  decltype(&::rnp_op_generate_set_expiration) rnp_op_generate_set_expiration = nullptr;
  decltype(&::rnp_op_generate_set_userid) rnp_op_generate_set_userid = nullptr;
  decltype(&::rnp_op_generate_subkey_create) rnp_op_generate_subkey_create = nullptr;
  decltype(&::rnp_output_destroy) rnp_output_destroy = nullptr;
  decltype(&::rnp_output_finish) rnp_output_finish = nullptr;
  decltype(&::rnp_output_to_callback) rnp_output_to_callback = nullptr;
  decltype(&::rnp_result_to_string) rnp_result_to_string = nullptr;
  decltype(&::rnp_set_timestamp) rnp_set_timestamp = nullptr;
  decltype(&::rnp_signature_get_keyid) rnp_signature_get_keyid = nullptr;
  decltype(&::rnp_signature_get_type) rnp_signature_get_type = nullptr;
  decltype(&::rnp_signature_handle_destroy) rnp_signature_handle_destroy = nullptr;
  decltype(&::rnp_signature_is_valid) rnp_signature_is_valid = nullptr;
  decltype(&::rnp_uid_get_data) rnp_uid_get_data = nullptr;
  decltype(&::rnp_uid_get_signature_at) rnp_uid_get_signature_at = nullptr;
  decltype(&::rnp_uid_get_signature_count) rnp_uid_get_signature_count = nullptr;
  decltype(&::rnp_uid_get_type) rnp_uid_get_type = nullptr;
  decltype(&::rnp_uid_handle_destroy) rnp_uid_handle_destroy = nullptr;
};

void BindRnp(platform::SymbolResolver& r, Rnp& l) {
  r(l.rnp_buffer_destroy, "rnp_buffer_destroy");
  r(l.rnp_ffi_create, "rnp_ffi_create");
  r(l.rnp_ffi_destroy, "rnp_ffi_destroy");
  r(l.rnp_ffi_set_log_fd, "rnp_ffi_set_log_fd");
  r(l.rnp_identifier_iterator_create, "rnp_identifier_iterator_create");
  r(l.rnp_identifier_iterator_destroy, "rnp_identifier_iterator_destroy");
  r(l.rnp_identifier_iterator_next, "rnp_identifier_iterator_next");
  r(l.rnp_input_destroy, "rnp_input_destroy");
  r(l.rnp_input_from_memory, "rnp_input_from_memory");
  r(l.rnp_key_export, "rnp_key_export");
  r(l.rnp_key_get_creation, "rnp_key_get_creation");
  r(l.rnp_key_get_expiration, "rnp_key_get_expiration");
  r(l.rnp_key_get_fprint, "rnp_key_get_fprint");
  r(l.rnp_key_get_keyid, "rnp_key_get_keyid");
  r(l.rnp_key_get_primary_fprint, "rnp_key_get_primary_fprint");
  r(l.rnp_key_get_protection_type, "rnp_key_get_protection_type");
  r(l.rnp_key_get_subkey_at, "rnp_key_get_subkey_at");
  r(l.rnp_key_get_subkey_count, "rnp_key_get_subkey_count");
  r(l.rnp_key_get_uid_count, "rnp_key_get_uid_count");
  r(l.rnp_key_get_uid_handle_at, "rnp_key_get_uid_handle_at");
  r(l.rnp_key_handle_destroy, "rnp_key_handle_destroy");
  r(l.rnp_key_have_secret, "rnp_key_have_secret");
  r(l.rnp_key_is_primary, "rnp_key_is_primary");
  r(l.rnp_key_is_protected, "rnp_key_is_protected");
  r(l.rnp_key_protect, "rnp_key_protect");
  r(l.rnp_key_unprotect, "rnp_key_unprotect");
  r(l.rnp_load_keys, "rnp_load_keys");
  r(l.rnp_locate_key, "rnp_locate_key");
  r(l.rnp_op_generate_create, "rnp_op_generate_create");
  r(l.rnp_op_generate_destroy, "rnp_op_generate_destroy");
  r(l.rnp_op_generate_execute, "rnp_op_generate_execute");
  r(l.rnp_op_generate_get_key, "rnp_op_generate_get_key");
  r(l.rnp_op_generate_set_curve, "rnp_op_generate_set_curve");
  r(l.rnp_op_generate_set_expiration, "rnp_op_generate_set_expiration");
  r(l.rnp_op_generate_set_userid, "rnp_op_generate_set_userid");
  r(l.rnp_op_generate_subkey_create, "rnp_op_generate_subkey_create");
  r(l.rnp_output_destroy, "rnp_output_destroy");
  r(l.rnp_output_finish, "rnp_output_finish");
  r(l.rnp_output_to_callback, "rnp_output_to_callback");
  r(l.rnp_result_to_string, "rnp_result_to_string");
  r(l.rnp_set_timestamp, "rnp_set_timestamp");
  r(l.rnp_signature_get_keyid, "rnp_signature_get_keyid");
  r(l.rnp_signature_get_type, "rnp_signature_get_type");
  r(l.rnp_signature_handle_destroy, "rnp_signature_handle_destroy");
  r(l.rnp_signature_is_valid, "rnp_signature_is_valid");
  r(l.rnp_uid_get_data, "rnp_uid_get_data");
  r(l.rnp_uid_get_signature_at, "rnp_uid_get_signature_at");
  r(l.rnp_uid_get_signature_count, "rnp_uid_get_signature_count");
  r(l.rnp_uid_get_type, "rnp_uid_get_type");
  r(l.rnp_uid_handle_destroy, "rnp_uid_handle_destroy");
}

platform::LazyLibrary<Rnp>& RnpLibrary() {
  static platform::LazyLibrary<Rnp> lib{librnpName, BindRnp};
  return lib;
}

// The table, once NewFfi has loaded it: every other call into the library comes after a context was made.
const Rnp& R() { return **RnpLibrary().Get(); }

// Frees a library object with the table's function Fn.
template <auto Fn>
struct RnpFree {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) (R().*Fn)(p);
  }
};

template <class Handle, auto Fn>
using Own = std::unique_ptr<std::remove_pointer_t<Handle>, RnpFree<Fn>>;
using Ffi = Own<rnp_ffi_t, &Rnp::rnp_ffi_destroy>;
using KeyHandle = Own<rnp_key_handle_t, &Rnp::rnp_key_handle_destroy>;
using UidHandle = Own<rnp_uid_handle_t, &Rnp::rnp_uid_handle_destroy>;
using SigHandle = Own<rnp_signature_handle_t, &Rnp::rnp_signature_handle_destroy>;
using Input = Own<rnp_input_t, &Rnp::rnp_input_destroy>;
using Output = Own<rnp_output_t, &Rnp::rnp_output_destroy>;
using GenerateOp = Own<rnp_op_generate_t, &Rnp::rnp_op_generate_destroy>;
using Iterator = Own<rnp_identifier_iterator_t, &Rnp::rnp_identifier_iterator_destroy>;

// A string the library allocated.
struct LibString {
  char* p = nullptr;
  LibString() = default;
  LibString(const LibString&) = delete;
  LibString& operator=(const LibString&) = delete;
  ~LibString() {
    if (p != nullptr) R().rnp_buffer_destroy(p);
  }
  std::string str() const { return p == nullptr ? std::string() : std::string(p); }
};

util::Error LibError(std::string_view what, rnp_result_t rc) {
  return util::Error(std::string("openpgp: ") + std::string(what) + ": " + R().rnp_result_to_string(rc));
}

util::Result<Ffi> NewFfi() {
  if (auto lib = RnpLibrary().Get(); !lib) return util::Fail(util::Error::Wrapf("openpgp", lib.error()));
  rnp_ffi_t raw = nullptr;
  rnp_result_t rc = R().rnp_ffi_create(&raw, "GPG", "GPG");
  if (rc != RNP_SUCCESS) return util::Fail(LibError("creating the context", rc));
  Ffi ffi(raw);
  // librnp writes its own diagnostics to stderr unless told otherwise; they are not ours to show (and would
  // break the one JSON line of --json). The context owns the descriptor from here and closes it.
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (sink < 0) return util::Fail(util::Error(std::string("openpgp: cannot open /dev/null for the library's log")));
  if (rc = R().rnp_ffi_set_log_fd(raw, sink); rc != RNP_SUCCESS) {
    ::close(sink);
    return util::Fail(LibError("silencing the library's log", rc));
  }
  return ffi;
}

bool AppendOutput(void* ctx, const void* buf, std::size_t len) {
  auto* out = static_cast<util::SecretBytes*>(ctx);
  const auto* b = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), b, b + len);
  return true;
}
void CloseOutput(void*, bool) {}

// Exports the key (with its subkeys) in binary into a buffer that wipes itself.
util::Result<util::SecretBytes> Export(rnp_key_handle_t key, std::uint32_t what) {
  util::SecretBytes data;
  rnp_output_t raw = nullptr;
  rnp_result_t rc = R().rnp_output_to_callback(&raw, AppendOutput, CloseOutput, &data);
  if (rc != RNP_SUCCESS) return util::Fail(LibError("export", rc));
  Output out(raw);
  rc = R().rnp_key_export(key, out.get(), what | RNP_KEY_EXPORT_SUBKEYS);
  if (rc == RNP_SUCCESS) rc = R().rnp_output_finish(out.get());
  if (rc != RNP_SUCCESS) return util::Fail(LibError("export", rc));
  out.reset();
  return data;
}

// The passphrase as the library takes it: text ended by a NUL. nullopt when the passphrase itself holds a
// NUL byte, which the library would silently cut there.
std::optional<util::SecretString> LibPassphrase(std::span<const std::uint8_t> passphrase) {
  if (std::find(passphrase.begin(), passphrase.end(), 0) != passphrase.end()) return std::nullopt;
  return util::SecretString(util::AsText(passphrase));
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

util::Result<std::string> FingerprintOf(rnp_key_handle_t key) {
  LibString fp;
  rnp_result_t rc = R().rnp_key_get_fprint(key, &fp.p);
  if (rc != RNP_SUCCESS) return util::Fail(LibError("fingerprint", rc));
  return Upper(fp.str());
}

// ---- reading ----

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text is one armored private key block and nothing else (white space aside).
bool OneArmoredPrivateKey(std::string_view trimmed) {
  constexpr std::string_view kHeader = "-----BEGIN PGP PRIVATE KEY BLOCK-----";
  constexpr std::string_view kTail = "-----END PGP PRIVATE KEY BLOCK-----";
  if (!trimmed.starts_with(kHeader) || !trimmed.ends_with(kTail)) return false;
  std::string_view afterHeader = trimmed.substr(kHeader.size());
  std::string_view headerRest = afterHeader.substr(0, afterHeader.find('\n'));
  if (!util::TrimSpace(headerRest).empty() || headerRest.size() == afterHeader.size()) return false;
  std::size_t tailAt = trimmed.size() - kTail.size();
  if (tailAt == 0 || trimmed[tailAt - 1] != '\n') return false;
  return Count(trimmed, "-----BEGIN ") == 1 && Count(trimmed, kTail) == 1;
}

struct Part {
  KeyHandle key;
  bool secret = false;  // a secret key packet is present
  bool stub = false;    // ... but it is a GNU stub without the secret (S2K mode 101)
};

util::Result<Part> Inspect(KeyHandle key) {
  Part p;
  p.key = std::move(key);
  rnp_result_t rc = R().rnp_key_have_secret(p.key.get(), &p.secret);
  if (rc != RNP_SUCCESS) return util::Fail(LibError("key", rc));
  if (p.secret) {
    LibString type;
    rc = R().rnp_key_get_protection_type(p.key.get(), &type.p);
    if (rc != RNP_SUCCESS) return util::Fail(LibError("key protection", rc));
    std::string t = type.str();
    p.stub = t == "GPG-None" || t == "GPG-Smartcard";
  }
  return p;
}

bool Protected(const Part& p) {
  if (!p.secret || p.stub) return false;
  bool prot = false;
  return R().rnp_key_is_protected(p.key.get(), &prot) == RNP_SUCCESS && prot;
}

// The key's own expiry: creation plus the lifetime of its self-signature (or binding), when not zero.
std::optional<std::int64_t> Expiry(rnp_key_handle_t key) {
  std::uint32_t created = 0, lifetime = 0;
  if (R().rnp_key_get_creation(key, &created) != RNP_SUCCESS || R().rnp_key_get_expiration(key, &lifetime) != RNP_SUCCESS ||
      lifetime == 0)
    return std::nullopt;
  return static_cast<std::int64_t>(created) + lifetime;
}

// Whether the primary key certified this user id itself with a signature that verifies.
bool SelfCertified(rnp_uid_handle_t uid, const std::string& primaryKeyID) {
  std::size_t n = 0;
  if (R().rnp_uid_get_signature_count(uid, &n) != RNP_SUCCESS) return false;
  for (std::size_t i = 0; i < n; ++i) {
    rnp_signature_handle_t raw = nullptr;
    if (R().rnp_uid_get_signature_at(uid, i, &raw) != RNP_SUCCESS) continue;
    SigHandle sig(raw);
    LibString type, keyid;
    if (R().rnp_signature_get_type(sig.get(), &type.p) != RNP_SUCCESS || !type.str().starts_with("certification (") ||
        R().rnp_signature_get_keyid(sig.get(), &keyid.p) != RNP_SUCCESS || Upper(keyid.str()) != primaryKeyID)
      continue;
    rnp_result_t valid = R().rnp_signature_is_valid(sig.get(), 0);
    if (valid == RNP_SUCCESS || valid == RNP_ERROR_SIGNATURE_EXPIRED) return true;
  }
  return false;
}

}  // namespace

util::Result<Generated> GeneratePGP(std::span<const std::uint8_t> passphrase, const util::Time& created) {
  if (created.sec <= 0 || created.sec > std::numeric_limits<std::uint32_t>::max())
    return util::Fail("openpgp: creation time out of range");
  std::optional<util::SecretString> pass;
  if (!passphrase.empty()) {
    pass = LibPassphrase(passphrase);
    if (!pass) return util::Fail("openpgp: the passphrase holds a NUL byte");
  }
  auto ffi = NewFfi();
  if (!ffi) return util::Fail(ffi.error());
  rnp_result_t rc = R().rnp_set_timestamp(ffi->get(), static_cast<std::uint64_t>(created.sec));
  if (rc != RNP_SUCCESS) return util::Fail(LibError("setting the clock", rc));

  rnp_op_generate_t rawOp = nullptr;
  rc = R().rnp_op_generate_create(&rawOp, ffi->get(), "EDDSA");
  GenerateOp op(rawOp);
  const std::string userID(kGeneratedUserID);
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_set_userid(op.get(), userID.c_str());
  // The library would otherwise give its keys a lifetime of its own choosing.
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_set_expiration(op.get(), 0);
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_execute(op.get());
  rnp_key_handle_t rawPrimary = nullptr;
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_get_key(op.get(), &rawPrimary);
  KeyHandle primary(rawPrimary);
  if (rc != RNP_SUCCESS) return util::Fail(LibError("generating the primary key", rc));

  rc = R().rnp_op_generate_subkey_create(&rawOp, ffi->get(), primary.get(), "ECDH");
  GenerateOp subOp(rawOp);
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_set_curve(subOp.get(), "Curve25519");
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_set_expiration(subOp.get(), 0);
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_execute(subOp.get());
  rnp_key_handle_t rawSub = nullptr;
  if (rc == RNP_SUCCESS) rc = R().rnp_op_generate_get_key(subOp.get(), &rawSub);
  KeyHandle sub(rawSub);
  if (rc != RNP_SUCCESS) return util::Fail(LibError("generating the encryption subkey", rc));

  auto fingerprint = FingerprintOf(primary.get());
  if (!fingerprint) return util::Fail(fingerprint.error());
  auto publicKey = Export(primary.get(), RNP_KEY_EXPORT_PUBLIC);
  if (!publicKey) return util::Fail(publicKey.error());

  if (pass) {
    for (rnp_key_handle_t k : {primary.get(), sub.get()}) {
      rc = R().rnp_key_protect(k, pass->c_str(), kProtectCipher, kProtectMode, kProtectHash, kProtectIterations);
      if (rc != RNP_SUCCESS) return util::Fail(LibError("protecting the key", rc));
    }
  }
  auto secretKey = Export(primary.get(), RNP_KEY_EXPORT_SECRET);
  if (!secretKey) return util::Fail(secretKey.error());

  Generated out;
  out.Private = Armor("PRIVATE KEY BLOCK", *secretKey);
  util::SecretBytes pub = Armor("PUBLIC KEY BLOCK", *publicKey);
  out.Public.assign(pub.begin(), pub.end());
  out.Fingerprint = std::move(*fingerprint);
  return out;
}

namespace {

// One key as the library holds it: the context first, so that it outlives the handles into it.
struct LoadedKey {
  Ffi ffi;
  Part primary;
  std::vector<Part> subkeys;
};

// The one primary key of a loaded key ring, when the ring holds exactly one key: every fingerprint is a
// primary, or a subkey of one in the ring (a subkey that belongs to no primary in the text is a key of its
// own).
util::Result<KeyHandle> onePrimary(rnp_ffi_t ffi) {
  std::vector<std::string> fingerprints;
  {
    rnp_identifier_iterator_t rawIt = nullptr;
    if (R().rnp_identifier_iterator_create(ffi, &rawIt, "fingerprint") != RNP_SUCCESS) return util::Fail(std::string(kErrOneKey));
    Iterator it(rawIt);
    const char* id = nullptr;
    while (R().rnp_identifier_iterator_next(it.get(), &id) == RNP_SUCCESS && id != nullptr) fingerprints.emplace_back(id);
  }
  KeyHandle primaryHandle;
  std::size_t keys = 0;
  for (const auto& fp : fingerprints) {
    rnp_key_handle_t raw = nullptr;
    if (R().rnp_locate_key(ffi, "fingerprint", fp.c_str(), &raw) != RNP_SUCCESS || raw == nullptr)
      return util::Fail(std::string(kErrOneKey));
    KeyHandle k(raw);
    bool primary = false;
    if (R().rnp_key_is_primary(k.get(), &primary) != RNP_SUCCESS) return util::Fail(std::string(kErrOneKey));
    if (primary) {
      ++keys;
      primaryHandle = std::move(k);
    } else {
      LibString owner;
      if (R().rnp_key_get_primary_fprint(k.get(), &owner.p) != RNP_SUCCESS || owner.p == nullptr) ++keys;
    }
  }
  if (keys != 1 || !primaryHandle) return util::Fail(std::string(kErrOneKey));
  return primaryHandle;
}

// One armored private key block holding exactly one key with a private primary, loaded with its subkeys.
// The armor and the packet framing are checked before the library sees the bytes, so that it only meets
// well-framed packets; every primary key packet starts a key of its own (the library would merge copies of
// one key, which still makes the text hold more than one).
util::Result<LoadedKey> loadOneKey(std::string_view trimmed) {
  if (!OneArmoredPrivateKey(trimmed)) return util::Fail(std::string(kErrArmor));
  auto packets = Dearmor(trimmed, "PRIVATE KEY BLOCK");
  if (!packets) return util::Fail(std::string(kErrOneKey));
  auto framed = KeyRingPackets(*packets);
  auto isPrimary = [](const Packet& p) { return p.tag == 5 || p.tag == 6; };
  if (!framed || std::count_if(framed->begin(), framed->end(), isPrimary) != 1) return util::Fail(std::string(kErrOneKey));
  auto ffi = NewFfi();
  if (!ffi) return util::Fail(ffi.error());
  rnp_input_t rawInput = nullptr;
  if (R().rnp_input_from_memory(&rawInput, packets->data(), packets->size(), false) != RNP_SUCCESS)
    return util::Fail(std::string(kErrOneKey));
  Input input(rawInput);
  if (R().rnp_load_keys(ffi->get(), "GPG", input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS) !=
      RNP_SUCCESS)
    return util::Fail(std::string(kErrOneKey));

  auto primaryHandle = onePrimary(ffi->get());
  if (!primaryHandle) return util::Fail(primaryHandle.error());
  auto primaryPart = Inspect(std::move(*primaryHandle));
  if (!primaryPart) return util::Fail(primaryPart.error());
  if (!primaryPart->secret) return util::Fail(std::string(kErrOneKey));
  LoadedKey key{std::move(*ffi), std::move(*primaryPart), {}};
  std::size_t subCount = 0;
  if (R().rnp_key_get_subkey_count(key.primary.key.get(), &subCount) != RNP_SUCCESS) return util::Fail(std::string(kErrOneKey));
  for (std::size_t i = 0; i < subCount; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (R().rnp_key_get_subkey_at(key.primary.key.get(), i, &raw) != RNP_SUCCESS) return util::Fail(std::string(kErrOneKey));
    auto part = Inspect(KeyHandle(raw));
    if (!part) return util::Fail(part.error());
    key.subkeys.push_back(std::move(*part));
  }
  return key;
}

// Opens every protected secret part with the passphrase; whether any part was protected.
util::Result<bool> openProtected(const LoadedKey& key, std::span<const std::uint8_t> passphrase) {
  bool isProtected = Protected(key.primary) || std::any_of(key.subkeys.begin(), key.subkeys.end(), Protected);
  if (!isProtected) return false;
  if (passphrase.empty()) return util::Fail(std::string(kErrNeedsPassphrase));
  auto pass = LibPassphrase(passphrase);
  if (!pass) return util::Fail(std::string(kErrPassphrase));
  auto open = [&pass](const Part& p) { return !Protected(p) || R().rnp_key_unprotect(p.key.get(), pass->c_str()) == RNP_SUCCESS; };
  if (!open(key.primary) || !std::all_of(key.subkeys.begin(), key.subkeys.end(), open)) return util::Fail(std::string(kErrPassphrase));
  return true;
}

// The user ids that the primary's own self-signature certifies, sorted; at least one.
util::Result<std::vector<std::string>> certifiedUserIDs(rnp_key_handle_t primary) {
  LibString keyid;
  if (R().rnp_key_get_keyid(primary, &keyid.p) != RNP_SUCCESS) return util::Fail(std::string(kErrNoSelfSignature));
  std::string primaryKeyID = Upper(keyid.str());
  std::vector<std::string> ids;
  std::size_t uidCount = 0;
  if (R().rnp_key_get_uid_count(primary, &uidCount) != RNP_SUCCESS) uidCount = 0;
  for (std::size_t i = 0; i < uidCount; ++i) {
    rnp_uid_handle_t raw = nullptr;
    if (R().rnp_key_get_uid_handle_at(primary, i, &raw) != RNP_SUCCESS) continue;
    UidHandle uid(raw);
    std::uint32_t type = 0;
    if (R().rnp_uid_get_type(uid.get(), &type) != RNP_SUCCESS || type != RNP_USER_ID) continue;
    if (!SelfCertified(uid.get(), primaryKeyID)) continue;
    void* data = nullptr;
    std::size_t size = 0;
    if (R().rnp_uid_get_data(uid.get(), &data, &size) != RNP_SUCCESS) continue;
    ids.emplace_back(static_cast<const char*>(data), size);
    R().rnp_buffer_destroy(data);
  }
  if (ids.empty()) return util::Fail(std::string(kErrNoSelfSignature));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The earliest expiry of the primary and the subkeys whose secrets are there; the key must hold at least
// one usable secret (the primary's or a subkey's), none of them still protected.
util::Result<std::optional<std::int64_t>> usableExpiry(const LoadedKey& key) {
  bool usable = false;
  if (key.primary.secret && !key.primary.stub) {
    if (Protected(key.primary)) return util::Fail(std::string(kErrStillProtected));
    usable = true;
  }
  std::optional<std::int64_t> expires = Expiry(key.primary.key.get());
  for (const Part& sub : key.subkeys) {
    if (!sub.secret || sub.stub) continue;
    if (Protected(sub)) return util::Fail(std::string(kErrStillProtected));
    usable = true;
    if (auto e = Expiry(sub.key.get()); e && (!expires || *e < *expires)) expires = e;
  }
  if (!usable) return util::Fail(std::string(kErrNoSecrets));
  return expires;
}

}  // namespace

util::Result<PGP> ParsePGP(std::string_view armored, std::span<const std::uint8_t> passphrase) {
  auto key = loadOneKey(util::TrimSpace(armored));
  if (!key) return util::Fail(key.error());
  auto isProtected = openProtected(*key, passphrase);
  if (!isProtected) return util::Fail(isProtected.error());

  PGP out;
  auto fingerprint = FingerprintOf(key->primary.key.get());
  if (!fingerprint) return util::Fail(fingerprint.error());
  out.Fingerprint = std::move(*fingerprint);
  // The primary's secret is checked before its user ids, as a still-protected primary says more.
  if (key->primary.secret && !key->primary.stub && Protected(key->primary)) return util::Fail(std::string(kErrStillProtected));
  auto ids = certifiedUserIDs(key->primary.key.get());
  if (!ids) return util::Fail(ids.error());
  out.UserIDs = std::move(*ids);
  auto expires = usableExpiry(*key);
  if (!expires) return util::Fail(expires.error());
  if (*expires) out.ExpiresAt = util::Time{**expires, 0, 0};

  // The text as it came, or the opened key armored anew.
  if (!*isProtected) {
    out.Armored.assign(armored.begin(), armored.end());
    return out;
  }
  auto secretKey = Export(key->primary.key.get(), RNP_KEY_EXPORT_SECRET);
  if (!secretKey) return util::Fail(secretKey.error());
  util::SecretBytes text = Armor("PRIVATE KEY BLOCK", *secretKey);
  out.Armored.assign(text.begin(), text.end());
  return out;
}

}  // namespace brev::keymaterial
