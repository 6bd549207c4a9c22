// Shared material of the certificate and writer-signature suites: a Tenant with its signing key, Agents,
// ids, and a way to take a certificate apart, change one field and put it back together signed, so that
// each refusal is met by the check it is about and not by the signature.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee/certificate.h"
#include "e2ee/wrap.h"
#include "e2ee/primitives.h"
#include "e2ee/keyset.h"
#include "testutil.h"
#include "util/secret.h"

namespace brev::e2ee::testing {

// A canonical id of the kind made of one repeated character (a-z or 2-7).
inline std::string ID(std::string_view kind, char c) { return std::string(kind) + "_" + std::string(32, c); }

inline util::Bytes Copy(ByteView b) { return util::Bytes(b.begin(), b.end()); }

struct TenantKeys {
  util::SecretBytes privateKey;
  util::Bytes publicKey;
  util::SecretBytes signingSeed;
  util::Bytes signingPublicKey;
};

// A Tenant key from a fixed private key, so that signatures are repeatable.
inline TenantKeys MakeTenant(std::uint8_t fill) {
  TenantKeys t;
  t.privateKey = util::SecretBytes(32, fill);
  t.publicKey = PublicKeyFor(t.privateKey).value();
  t.signingSeed = SigningSeed(t.privateKey).value();
  t.signingPublicKey = Ed25519PublicKey(t.signingSeed).value();
  return t;
}

struct AgentKeys {
  util::SecretBytes privateKey;
  util::Bytes publicKey;
};

inline AgentKeys MakeAgent(std::uint8_t fill) {
  AgentKeys a;
  a.privateKey = util::SecretBytes(32, fill);
  a.publicKey = PublicKeyFor(a.privateKey).value();
  return a;
}

// An Ed25519 key pair from a fixed seed.
struct EdKeys {
  util::SecretBytes seed;
  util::Bytes publicKey;
};

inline EdKeys MakeEd(std::uint8_t fill) {
  EdKeys k;
  k.seed = util::SecretBytes(32, fill);
  k.publicKey = Ed25519PublicKey(k.seed).value();
  return k;
}

// The usual ids of the suites.
inline const std::string kTenant = ID("tnt", 'a');
inline const std::string kOtherTenant = ID("tnt", 'b');
inline const std::string kAgent = ID("agt", 'c');
inline const std::string kOtherAgent = ID("agt", 'd');
inline const std::string kGrant = ID("grant", 'e');
inline const std::string kTarget = ID("tgt", 'f');
inline const std::string kOtherTarget = ID("tgt", 'g');
inline const std::string kLogin = ID("idn", 'h');
inline const std::string kOtherLogin = ID("idn", 'i');
inline const std::string kMethod = ID("am", 'j');
inline const std::string kOtherMethod = ID("am", 'k');
inline const std::string kSecret = ID("sec", 'm');
inline const std::string kCapability = ID("cap", 'n');

inline AgentWriteContext Context(const std::string& login = kLogin, const std::string& method = kMethod,
                                 const std::string& target = kTarget) {
  return {target, login, method};
}

// The length-prefixed framing of the fields, as a certificate body.
inline util::Bytes Frame(const std::vector<util::Bytes>& fields) {
  util::Bytes out;
  for (const auto& f : fields) appendField(out, f);
  return out;
}

// A certificate taken apart: tag, header version and the body's fields (label first).
struct RawCert {
  std::uint8_t tag = 0;
  std::uint32_t version = 0;
  std::vector<util::Bytes> fields;
  util::Bytes trailer;  // bytes after the last field, inside the signed body

  // The certificate again, its body signed by the key of seed.
  util::Bytes Sign(ByteView seed) const {
    util::Bytes body = Frame(fields);
    appendBytes(body, trailer);
    return assembleCertificate(tag, version, body, Ed25519Sign(seed, body).value());
  }
  void Set(std::size_t i, std::string_view text) { fields.at(i) = util::Bytes(text.begin(), text.end()); }
};

inline RawCert Split(ByteView cert) {
  RawCert raw;
  raw.tag = cert[0];
  raw.version = readU32(cert.subspan(1, 4));
  ByteView body = cert.subspan(5, cert.size() - 69);
  for (;;) {
    auto one = readFields(body, 1);
    if (!one || one->fields.empty()) break;
    raw.fields.push_back(Copy(one->fields[0]));
    body = one->rest;
    if (body.empty()) break;
  }
  return raw;
}

// One byte of b flipped.
inline util::Bytes Flip(ByteView b, std::size_t index) {
  util::Bytes out = Copy(b);
  out.at(index) ^= 0x01;
  return out;
}

// The text of a number, as a field.
inline std::string Num(std::uint64_t n) { return std::to_string(n); }

}  // namespace brev::e2ee::testing

#include "e2ee/capability.h"

namespace brev::e2ee::testing {

// A Create capability and created Grants under it, with every key fixed.
struct CreatedChain {
  TenantKeys tenant = MakeTenant(0x11);
  AgentKeys agent = MakeAgent(0x22);
  EdKeys delegated = MakeEd(0x55);  // the capability's key: signs created Grants
  EdKeys targetWriter = MakeEd(0x66);
  util::Bytes nonce = Filled(32, 0x77);

  CreateCapability Capability(std::string_view mode = "supervised", std::int64_t expires = 0) const {
    return {kTenant,          5, tenant.publicKey, kCapability, kAgent, 1, agent.publicKey, std::string(mode),
            expires, delegated.publicKey};
  }
  util::Bytes IssueCapability(const CreateCapability& c) const {
    return IssueCreateCapability(tenant.privateKey, c).value();
  }
  // A created Grant for the capability: ids derived from the digest it names (the capability's own unless
  // given), access as a stored version would carry it.
  CreatedGrant Grant(ByteView capability, const CreateCapability& c, std::int64_t expires = 0,
                     std::optional<util::Bytes> digest = std::nullopt) const {
    CreatedGrant g;
    g.TenantID = c.TenantID;
    g.TenantKeyVersion = c.TenantKeyVersion;
    g.CapabilityID = c.CapabilityID;
    g.CapabilityDigest = digest ? *digest : SHA256(capability);
    g.ManifestDigest = Filled(32, 0x88);
    g.Nonce = nonce;
    g.GrantID = DeriveCreatedID(g.TenantID, g.CapabilityID, g.CapabilityDigest, "grant", g.Nonce, 0).value();
    g.TargetID = DeriveCreatedID(g.TenantID, g.CapabilityID, g.CapabilityDigest, "tgt", g.Nonce, 0).value();
    g.AgentID = c.AgentID;
    g.AgentKeyVersion = 1;
    g.AgentPublicKey = c.AgentPublicKey;
    g.Access = std::string(storedAccess(c.Mode));
    g.ExpiresAtMillis = expires;
    g.TargetWriterPublicKey = targetWriter.publicKey;
    return g;
  }
  util::Bytes IssueGrant(const CreatedGrant& g) const { return IssueCreatedGrant(delegated.seed, g).value(); }
};

}  // namespace brev::e2ee::testing
