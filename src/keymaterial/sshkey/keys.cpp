/*
 * Converts between OpenSSL keys and the SSH wire encoding of public blobs and private key fields.
 * When writing, a key is first mapped to its SSH type name, and that name selects which fields
 * follow. When reading, the type name comes off the reader first and the same reader passes to a
 * per-type function, so fields must be consumed in exact wire order. Fingerprints and
 * authorized-key lines are built from a finished blob rather than from the key. Failures surface
 * as null, false, an empty optional or an error result.
 */
#include "keymaterial/sshkey/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "util/encoding.h"

namespace brev::sshkey {
namespace {

// OpenSSH refuses RSA moduli above this size; larger RSA and DSA keys also make the checks slow.
constexpr int kMaxModulusBits = 16384;

using Bn = util::Owned<BIGNUM, BN_clear_free>;
using BnCtx = util::Owned<BN_CTX, BN_CTX_free>;
using PkeyCtx = util::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using ParamBuilder = util::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = util::Owned<OSSL_PARAM, OSSL_PARAM_free>;
using Group = util::Owned<EC_GROUP, EC_GROUP_free>;
using Point = util::Owned<EC_POINT, EC_POINT_free>;

// Ties one curve's SSH names to its OpenSSL identities: loaded keys are matched by nid, wire type
// names by sshName.
struct Curve {
  std::string_view sshName;   // key type name
  std::string_view ident;     // curve identifier inside the blob
  int nid;
  const char* group;          // OpenSSL group name
};
// Has static storage, so the Curve pointers handed out by the lookups stay valid for the whole
// program.
constexpr std::array<Curve, 3> kCurves{{
    {"ecdsa-sha2-nistp256", "nistp256", NID_X9_62_prime256v1, "prime256v1"},
    {"ecdsa-sha2-nistp384", "nistp384", NID_secp384r1, "secp384r1"},
    {"ecdsa-sha2-nistp521", "nistp521", NID_secp521r1, "secp521r1"},
}};

// Starting from a null pointer makes OpenSSL allocate the number, which the returned Bn then owns
// and wipes on release. Null means the key has no such readable parameter, which
// AppendPrivateFields also uses as a probe.
Bn GetBn(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return Bn(b);
}

// Gives the minimal big-endian magnitude with no sign byte: 65537 becomes 01 00 01, and zero
// becomes an empty buffer.
util::SecretBytes BnBytes(const BIGNUM* b) {
  util::SecretBytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  if (!out.empty()) BN_bn2bin(b, out.data());
  return out;
}

// Reads the bytes as an unsigned big-endian number, so the result is never negative. Null means
// allocation failed, which callers must check.
Bn BnFrom(std::span<const std::uint8_t> magnitude) {
  return Bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

// Null covers both an unreadable group name and a curve that is not in kCurves.
const Curve* CurveOf(EVP_PKEY* key) {
  char name[80];
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // The same curve can be reported under different spellings, so names are compared as NIDs.
  // "prime256v1" resolves here, while "P-256" needs the NIST lookup that follows.
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  for (const auto& c : kCurves) {
    if (c.nid == nid) return &c;
  }
  return nullptr;
}

const Curve* CurveNamed(std::string_view sshName) {
  for (const auto& c : kCurves) {
    if (c.sshName == sshName) return &c;
  }
  return nullptr;
}

// The public point of an EC key in uncompressed form, whatever form the key was read in.
std::optional<util::Bytes> EcPoint(EVP_PKEY* key, const Curve& curve) {
  // The call with a null buffer only asks for the length, and the second call fills a buffer of
  // that size.
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1 || len == 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  util::Bytes raw(len);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size(), &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Decoding and re-encoding the point normalises its form: a 33-byte compressed P-256 point comes
  // out as 65 bytes. Decoding also fails for coordinates that are not on the curve.
  Group group(EC_GROUP_new_by_curve_name(curve.nid));
  if (!group) return std::nullopt;
  Point point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_oct2point(group.get(), point.get(), raw.data(), len, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  util::Bytes out(n);
  if (n == 0 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), n, nullptr) != n) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Both buffers must hold 32 bytes. A null seed skips the private half, which lets public-only keys
// through.
bool RawEd25519(EVP_PKEY* key, std::uint8_t seed[32], std::uint8_t pub[32]) {
  std::size_t n = 32;
  if (seed != nullptr && (EVP_PKEY_get_raw_private_key(key, seed, &n) != 1 || n != 32)) {
    ERR_clear_error();
    return false;
  }
  // The length is capacity on entry and bytes written on return, so it is set again before the
  // second call.
  n = 32;
  if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != 32) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// The builder refers to the caller's numbers until OSSL_PARAM_BLD_to_param copies them, so they
// must outlive this call. A successful import does not prove that the private and public halves
// match; Consistent tests that.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return Pkey(out);
}

// The private field holds 64 bytes, a 32-byte seed followed by a second copy of the public key.
// The key is accepted only if both stored copies agree with each other and with the public key
// derived from the seed.
Pkey ReadEd25519(WireReader& r) {
  auto pub = r.String();
  auto priv = r.String();
  if (!pub || !priv || pub->size() != 32 || priv->size() != 64) return nullptr;
  if (std::memcmp(priv->data() + 32, pub->data(), 32) != 0) return nullptr;
  // Only the seed half is passed on; OpenSSL computes the public key from it.
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, priv->data(), 32));
  std::uint8_t derived[32];
  if (!key || !RawEd25519(key.get(), nullptr, derived) || std::memcmp(derived, pub->data(), 32) != 0) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

Pkey ReadRSA(WireReader& r) {
  // Declarators are evaluated left to right, so this line fixes the wire order. Here n precedes e,
  // the reverse of the public blob.
  auto n = r.Mpint(), e = r.Mpint(), d = r.Mpint(), iqmp = r.Mpint(), p = r.Mpint(), q = r.Mpint();
  if (!n || !e || !d || !iqmp || !p || !q) return nullptr;
  Bn bn(BnFrom(*n)), be(BnFrom(*e)), bd(BnFrom(*d)), bi(BnFrom(*iqmp)), bp(BnFrom(*p)), bq(BnFrom(*q));
  Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), pm1(BN_new()), qm1(BN_new());
  BnCtx ctx(BN_CTX_new());
  if (!bn || !be || !bd || !bi || !bp || !bq || !dmp1 || !dmq1 || !pm1 || !qm1 || !ctx) return nullptr;
  // The size limit is applied before any arithmetic on the numbers. Both primes must exceed 1,
  // because p = 1 would make p - 1 zero and leave the reductions below without a valid modulus.
  if (BN_num_bits(bn.get()) > kMaxModulusBits || BN_cmp(bp.get(), BN_value_one()) <= 0 ||
      BN_cmp(bq.get(), BN_value_one()) <= 0)
    return nullptr;
  // The wire format omits the CRT exponents, so they are recomputed as d mod (p-1) and d mod
  // (q-1). With p = 11, q = 17 and d = 107 they are 107 mod 10 = 7 and 107 mod 16 = 11.
  if (!BN_sub(pm1.get(), bp.get(), BN_value_one()) || !BN_sub(qm1.get(), bq.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), bd.get(), pm1.get(), ctx.get()) || !BN_mod(dmq1.get(), bd.get(), qm1.get(), ctx.get())) {
    ERR_clear_error();
    return nullptr;
  }
  ParamBuilder bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bi.get())) {
    ERR_clear_error();
    return nullptr;
  }
  return FromParams("RSA", bld.get());
}

// The curve is named twice on the wire, in the key type and again in ident, and a key whose two
// names disagree is rejected.
Pkey ReadECDSA(WireReader& r, const Curve& curve) {
  auto ident = r.String();
  auto point = r.String();
  auto d = r.Mpint();
  if (!ident || !point || !d || Text(*ident) != curve.ident) return nullptr;
  Bn bd(BnFrom(*d));
  ParamBuilder bld(OSSL_PARAM_BLD_new());
  if (!bd || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bd.get())) {
    ERR_clear_error();
    return nullptr;
  }
  return FromParams("EC", bld.get());
}

// Accepts a wider range of sizes than SignerName does, so a DSA key can load here and still have
// no SSH name, in which case PublicBlob refuses it.
Pkey ReadDSA(WireReader& r) {
  auto p = r.Mpint(), q = r.Mpint(), g = r.Mpint(), y = r.Mpint(), x = r.Mpint();
  if (!p || !q || !g || !y || !x) return nullptr;
  Bn bp(BnFrom(*p)), bq(BnFrom(*q)), bg(BnFrom(*g)), by(BnFrom(*y)), bx(BnFrom(*x));
  ParamBuilder bld(OSSL_PARAM_BLD_new());
  if (!bp || !bq || !bg || !by || !bx || !bld || BN_num_bits(bp.get()) > kMaxModulusBits ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, bp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, bq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, bg.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, by.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bx.get())) {
    ERR_clear_error();
    return nullptr;
  }
  return FromParams("DSA", bld.get());
}

}  // namespace

// Acts as the gate for both writers: a key without a name here cannot be encoded. Null keys,
// unknown types and unsupported sizes or curves give nullopt.
std::optional<std::string> SignerName(EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  if (EVP_PKEY_is_a(key, "ED25519")) return "ssh-ed25519";
  if (EVP_PKEY_is_a(key, "RSA")) {
    if (EVP_PKEY_get_bits(key) > kMaxModulusBits) return std::nullopt;
    return "ssh-rsa";
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    const Curve* c = CurveOf(key);
    if (c == nullptr) return std::nullopt;
    return std::string(c->sshName);
  }
  if (EVP_PKEY_is_a(key, "DSA")) {
    Bn q = GetBn(key, OSSL_PKEY_PARAM_FFC_Q);
    // The ssh-dss signature format has room for 160-bit values only, so a 2048-bit key or one with
    // a 256-bit q gets no name.
    if (EVP_PKEY_get_bits(key) != 1024 || !q || BN_num_bits(q.get()) != 160) return std::nullopt;
    return "ssh-dss";
  }
  return std::nullopt;
}

bool Consistent(EVP_PKEY* key) {
  if (key == nullptr) return false;
  // No pairwise check is run for this type; ReadEd25519 has already compared the stored public key
  // with the derived one.
  if (EVP_PKEY_is_a(key, "ED25519")) return true;
  bool rsa = EVP_PKEY_is_a(key, "RSA");
  if (!rsa && !EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "DSA")) return false;
  // Tested before the pairwise check because the cost of that check grows with the modulus.
  if ((rsa || EVP_PKEY_is_a(key, "DSA")) && EVP_PKEY_get_bits(key) > kMaxModulusBits) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
  // Runs on both outcomes, since a failed check leaves entries in the queue and a mismatch is an
  // ordinary answer here.
  ERR_clear_error();
  return ok;
}

// The blob opens with the type name, which AuthorizedKey later reads back, followed by the public
// fields in the order SSH fixes for that type.
util::Result<util::Bytes> PublicBlob(EVP_PKEY* key) {
  auto name = SignerName(key);
  if (!name) return util::Fail("unsupported key type");
  WireWriter w;
  w.String(*name);
  if (*name == "ssh-ed25519") {
    std::uint8_t pub[32];
    if (!RawEd25519(key, nullptr, pub)) return util::Fail("unreadable Ed25519 key");
    w.String(std::span<const std::uint8_t>(pub, 32));
  } else if (*name == "ssh-rsa") {
    Bn n = GetBn(key, OSSL_PKEY_PARAM_RSA_N), e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return util::Fail("unreadable RSA key");
    // The exponent goes before the modulus; swapping them would yield a different blob and so a
    // different fingerprint.
    w.Mpint(BnBytes(e.get()));
    w.Mpint(BnBytes(n.get()));
  } else if (*name == "ssh-dss") {
    Bn p = GetBn(key, OSSL_PKEY_PARAM_FFC_P), q = GetBn(key, OSSL_PKEY_PARAM_FFC_Q),
       g = GetBn(key, OSSL_PKEY_PARAM_FFC_G), y = GetBn(key, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !q || !g || !y) return util::Fail("unreadable DSA key");
    for (const BIGNUM* b : {p.get(), q.get(), g.get(), y.get()}) w.Mpint(BnBytes(b));
  } else {
    // The other names are handled above, so whatever SignerName returned here came from kCurves.
    const Curve* c = CurveNamed(*name);
    auto point = c != nullptr ? EcPoint(key, *c) : std::nullopt;
    if (!point) return util::Fail("unreadable ECDSA key");
    w.String(c->ident);
    w.String(*point);
  }
  return util::Bytes(w.out.begin(), w.out.end());
}

// Writes the fields in the order ReadPrivateFields expects. The type name is appended before the
// key material is fetched, so after a failure w may hold a partial record that must not be used.
// DSA is refused here although it can be read.
util::Status AppendPrivateFields(WireWriter& w, EVP_PKEY* key) {
  auto name = SignerName(key);
  if (!name || *name == "ssh-dss") return util::Fail("unsupported key type");
  w.String(*name);
  if (*name == "ssh-ed25519") {
    // Filled as seed then public key, so the tail is written first as the public field and the
    // whole buffer second as the private field, mirroring ReadEd25519.
    util::SecretBytes both(64);
    if (!RawEd25519(key, both.data(), both.data() + 32)) return util::Fail("unreadable Ed25519 key");
    w.String(std::span<const std::uint8_t>(both).subspan(32));
    w.String(both);
    return {};
  }
  if (*name == "ssh-rsa") {
    // The wire layout has places for two primes only, so a key with a third factor cannot be
    // represented.
    if (Bn extra = GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) return util::Fail("multi-prime RSA key");
    Bn n = GetBn(key, OSSL_PKEY_PARAM_RSA_N), e = GetBn(key, OSSL_PKEY_PARAM_RSA_E),
       d = GetBn(key, OSSL_PKEY_PARAM_RSA_D), iqmp = GetBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
       p = GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    if (!n || !e || !d || !iqmp || !p || !q) return util::Fail("incomplete RSA key");
    for (const BIGNUM* b : {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}) w.Mpint(BnBytes(b));
    return {};
  }
  // Only ECDSA names reach this point, because DSA was refused and the other types have returned.
  const Curve* c = CurveNamed(*name);
  auto point = c != nullptr ? EcPoint(key, *c) : std::nullopt;
  Bn d = GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!point || !d) return util::Fail("unreadable ECDSA key");
  w.String(c->ident);
  w.String(*point);
  w.Mpint(BnBytes(d.get()));
  return {};
}

// Null stands for a truncated record, an unknown type or rejected fields alike. For RSA, ECDSA and
// DSA a non-null key still needs Consistent to confirm that its halves belong together.
Pkey ReadPrivateFields(WireReader& r) {
  auto type = r.String();
  if (!type) return nullptr;
  std::string_view name = Text(*type);
  if (name == "ssh-ed25519") return ReadEd25519(r);
  if (name == "ssh-rsa") return ReadRSA(r);
  if (name == "ssh-dss") return ReadDSA(r);
  if (const Curve* c = CurveNamed(name)) return ReadECDSA(r, *c);
  return nullptr;
}

// The digest covers the whole blob, type name included, so the same key always gives the same
// text.
std::string FingerprintOfBlob(std::span<const std::uint8_t> blob) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  return "SHA256:" + util::Base64Encode(std::span<const std::uint8_t>(digest, sizeof digest), util::B64::RawStd);
}

// The leading type name is taken from the blob itself, so the two cannot disagree. Only that first
// field is parsed; the rest is encoded unchecked, and neither a comment nor a newline is appended.
util::Result<std::string> AuthorizedKey(std::span<const std::uint8_t> blob) {
  WireReader r{blob};
  auto type = r.String();
  if (!type || type->empty()) return util::Fail("malformed public key blob");
  return std::string(Text(*type)) + " " + util::Base64Encode(blob, util::B64::Std);
}

}  // namespace brev::sshkey
