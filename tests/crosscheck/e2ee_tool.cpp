// A test-only program that lets the cross-check suite drive the e2ee package: one JSON request per line on
// stdin ({"op": <name>, "args": {...}}), one JSON answer per line on stdout ({"ok": <value>} or
// {"error": <message>, "fixed": [<names of the fixed errors it is>]}). Byte strings travel as lowercase hex.
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2ee/backupcode.h"
#include "e2ee/claim.h"
#include "e2ee/connect.h"
#include "e2ee/encoding.h"
#include "e2ee/errors.h"
#include "e2ee/keyset.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace {

namespace e2ee = brev::e2ee;
namespace util = brev::util;
using json = nlohmann::json;

// A failure of the call under test, answered as an error line.
struct Failure {
  util::Error error;
};
// A request the tool itself cannot read.
struct BadRequest {
  std::string what;
};

template <class T>
T must(util::Result<T> r) {
  if (!r) throw Failure{std::move(r.error())};
  return std::move(*r);
}
[[maybe_unused]] void must(util::Status s) {
  if (!s) throw Failure{std::move(s.error())};
}

std::string hex(e2ee::ByteView b) { return util::HexEncode(b); }

// The arguments of one request.
struct Args {
  const json& j;

  const json& at(const char* name) const {
    if (!j.contains(name)) throw BadRequest{std::string("missing argument ") + name};
    return j.at(name);
  }
  util::Bytes bytes(const char* name) const {
    auto decoded = util::HexDecode(at(name).get<std::string>());
    if (!decoded) throw BadRequest{std::string("argument is not hex: ") + name};
    return *decoded;
  }
  std::string text(const char* name) const { return at(name).get<std::string>(); }
  std::int64_t i64(const char* name) const { return at(name).get<std::int64_t>(); }
  std::uint32_t u32(const char* name) const { return at(name).get<std::uint32_t>(); }
};

const std::vector<std::pair<const char*, const util::Sentinel*>> kFixed = {
    {"ErrCrockfordAlphabet", &e2ee::ErrCrockfordAlphabet},
    {"ErrCrockfordNonCanonical", &e2ee::ErrCrockfordNonCanonical},
    {"ErrBackupCodePrefix", &e2ee::ErrBackupCodePrefix},
    {"ErrBackupCodeLength", &e2ee::ErrBackupCodeLength},
    {"ErrBackupCodeAlphabet", &e2ee::ErrBackupCodeAlphabet},
    {"ErrBackupCodeTypo", &e2ee::ErrBackupCodeTypo},
    {"ErrBackupCodeChecksum", &e2ee::ErrBackupCodeChecksum},
    {"ErrMalformedWrap", &e2ee::ErrMalformedWrap},
    {"ErrBackupCodeDoesNotOpen", &e2ee::ErrBackupCodeDoesNotOpen},
    {"ErrKeyPlaneDisagrees", &e2ee::ErrKeyPlaneDisagrees},
    {"ErrInvalidGrantAttestation", &e2ee::ErrInvalidGrantAttestation},
    {"ErrInvalidDelegatedSignature", &e2ee::ErrInvalidDelegatedSignature},
    {"ErrInvalidAgentWriterKey", &e2ee::ErrInvalidAgentWriterKey},
    {"ErrInvalidAgentKeyAttestation", &e2ee::ErrInvalidAgentKeyAttestation},
    {"ErrInvalidCreateCapability", &e2ee::ErrInvalidCreateCapability},
    {"ErrInvalidCreatedGrant", &e2ee::ErrInvalidCreatedGrant},
    {"ErrInvalidCreationManifest", &e2ee::ErrInvalidCreationManifest},
    {"ErrInvalidCreatedSignature", &e2ee::ErrInvalidCreatedSignature},
    {"ErrInvalidClaimMaterial", &e2ee::ErrInvalidClaimMaterial},
    {"ErrConnectSigningKeyCheck", &e2ee::ErrConnectSigningKeyCheck},
};

json errorAnswer(const util::Error& e) {
  json fixed = json::array();
  for (const auto& [name, sentinel] : kFixed) {
    if (e.Is(*sentinel)) fixed.push_back(name);
  }
  return {{"error", e.Message()}, {"fixed", fixed}};
}

e2ee::OwnerAttestationFields ownerFields(const Args& a) {
  return {a.text("tenant_id"), a.i64("tenant_key_version"), a.bytes("tenant_public_key"), a.text("owner_key_id"),
          a.i64("owner_key_version")};
}

json keySetJSON(const e2ee::FirstKeySet& s) {
  return {{"key_version", s.KeyVersion},
          {"public_key", hex(s.PublicKey)},
          {"owner_wrap", hex(s.OwnerWrap)},
          {"owner_attestation", hex(s.OwnerAttestation)},
          {"backup_wrap", hex(s.BackupWrap)},
          {"backup_hkdf_salt", hex(s.BackupHkdfSalt)},
          {"backup_code_format", s.BackupCodeFormat},
          {"signing_public_key", hex(s.SigningPublicKey)},
          {"birth_record", hex(s.BirthRecord)}};
}

e2ee::ClaimBindingFields claimFields(const Args& a) {
  return {a.text("tenant_id"), a.text("human_id"), a.text("ticket_id"), a.u32("tenant_key_version"),
          a.bytes("human_public_key"), a.bytes("tenant_public_key")};
}

using Op = std::function<json(const Args&)>;

std::map<std::string, Op> ops() {
  std::map<std::string, Op> m;

  // Encodings, ids and fingerprints.
  m["bind"] = [](const Args& a) {
    std::vector<util::Bytes> raw;
    for (const auto& f : a.at("fields")) {
      auto decoded = util::HexDecode(f.get<std::string>());
      if (!decoded) throw BadRequest{"field is not hex"};
      raw.push_back(*decoded);
    }
    std::vector<e2ee::BindField> fields(raw.begin(), raw.end());
    return json(hex(e2ee::bindFields(a.text("label"), fields)));
  };
  m["canonical_id"] = [](const Args& a) { return json(e2ee::CanonicalID(a.text("id"), a.text("kind"))); };
  m["crockford_encode"] = [](const Args& a) { return json(e2ee::crockfordEncode(a.bytes("data"))); };
  m["crockford_decode"] = [](const Args& a) { return json(hex(must(e2ee::crockfordDecode(a.text("text"))))); };
  m["crockford_normalize"] = [](const Args& a) {
    auto raw = a.bytes("text");
    auto normal = e2ee::crockfordNormalize(util::AsText(raw));
    return json(hex(util::AsBytes(std::string_view(normal.data(), normal.size()))));
  };
  m["fingerprint"] = [](const Args& a) { return json(must(e2ee::Fingerprint(a.bytes("public_key")))); };
  m["same_fingerprint"] = [](const Args& a) { return json(e2ee::SameFingerprint(a.text("a"), a.text("b"))); };

  // Key pairs, wraps and sealed payloads.
  m["generate_key_pair"] = [](const Args&) {
    auto kp = must(e2ee::GenerateKeyPair());
    return json{{"private_key", hex(kp.privateKey)}, {"public_key", hex(kp.publicKey)}};
  };
  m["public_key_for"] = [](const Args& a) { return json(hex(must(e2ee::PublicKeyFor(a.bytes("private_key"))))); };
  m["wrap"] = [](const Args& a) {
    return json(hex(must(e2ee::Wrap(a.bytes("public_key"), a.bytes("info"), a.bytes("secret")))));
  };
  m["unwrap"] = [](const Args& a) {
    return json(hex(must(e2ee::Unwrap(a.bytes("private_key"), a.bytes("info"), a.bytes("wrap")))));
  };
  m["seal_aead"] = [](const Args& a) {
    return json(hex(must(e2ee::SealAEAD(a.bytes("key"), a.bytes("aad"), a.bytes("plaintext")))));
  };
  m["open_aead"] = [](const Args& a) {
    return json(hex(must(e2ee::OpenAEAD(a.bytes("key"), a.bytes("aad"), a.bytes("blob")))));
  };
  m["dek_wrap_binding"] = [](const Args& a) {
    e2ee::DekWrapBinding b{a.text("tenant_id"), a.text("secret_id"), a.i64("version"), a.text("recipient_kind"),
                           a.text("recipient_key_id"), a.i64("recipient_key_version")};
    return json(hex(b.Bytes()));
  };
  m["tenant_key_wrap_binding"] = [](const Args& a) {
    e2ee::TenantKeyWrapBinding b{a.text("tenant_id"), a.i64("tenant_key_version"), a.text("recipient_kind"),
                                 a.text("recipient_key_id"), a.i64("recipient_key_version")};
    return json(hex(b.Bytes()));
  };
  m["backup_wrap_binding"] = [](const Args& a) {
    e2ee::BackupWrapBinding b{a.text("tenant_id"), a.i64("tenant_key_version"), a.text("backup_code_format")};
    return json(hex(b.Bytes()));
  };
  m["payload_aad"] = [](const Args& a) {
    return json(hex(e2ee::PayloadAAD(a.text("tenant_id"), a.text("secret_id"), a.i64("version"))));
  };
  // Backup Codes.
  m["new_backup_code"] = [](const Args&) {
    auto code = must(e2ee::NewBackupCode());
    return json{{"text", std::string(code.Text.data(), code.Text.size())}, {"entropy", hex(code.Entropy)}};
  };
  m["format_backup_code"] = [](const Args& a) {
    auto text = e2ee::FormatBackupCode(a.bytes("entropy"));
    return json(std::string(text.data(), text.size()));
  };
  m["parse_backup_code"] = [](const Args& a) {
    auto raw = a.bytes("text");
    return json(hex(must(e2ee::ParseBackupCode(util::AsText(raw)))));
  };
  m["recovery_key"] = [](const Args& a) { return json(hex(e2ee::RecoveryKey(a.bytes("entropy"), a.bytes("salt")))); };

  // Tenant key sets.
  m["signing_public_key"] = [](const Args& a) {
    return json(hex(must(e2ee::SigningPublicKey(a.bytes("tenant_private_key")))));
  };
  m["sign_birth_record"] = [](const Args& a) {
    return json(hex(must(e2ee::SignBirthRecord(a.bytes("tenant_private_key"), a.text("tenant_id"), a.i64("version"),
                                               a.text("kind")))));
  };
  m["verify_birth_record"] = [](const Args& a) {
    auto kind = e2ee::VerifyBirthRecord(a.bytes("signing_public_key"), a.bytes("record"), a.text("tenant_id"),
                                        a.i64("version"));
    return kind ? json(*kind) : json(nullptr);
  };
  m["seal_owner_attestation"] = [](const Args& a) {
    return json(hex(must(e2ee::SealOwnerAttestation(a.bytes("owner_private_key"), ownerFields(a)))));
  };
  m["verify_owner_attestation"] = [](const Args& a) {
    return json(e2ee::VerifyOwnerAttestation(a.bytes("owner_private_key"), a.bytes("attestation"), ownerFields(a)));
  };
  m["seal_backup_wrap"] = [](const Args& a) {
    auto sealed = must(e2ee::SealBackupWrap(a.bytes("entropy"), a.bytes("tenant_private_key"), a.text("tenant_id"),
                                            a.i64("tenant_key_version")));
    return json{{"wrap", hex(sealed.Wrap)}, {"salt", hex(sealed.Salt)}};
  };
  m["open_backup_wrap"] = [](const Args& a) {
    return json(hex(must(e2ee::OpenBackupWrap(a.bytes("entropy"), a.bytes("salt"), a.bytes("wrap"),
                                              a.text("tenant_id"), a.i64("tenant_key_version")))));
  };
  m["seal_first_key_set"] = [](const Args& a) {
    return keySetJSON(must(e2ee::SealFirstKeySet(a.bytes("owner_private_key"), a.text("tenant_id"), a.text("owner_id"),
                                                 a.bytes("entropy"))));
  };
  m["seal_reset_key_set"] = [](const Args& a) {
    return keySetJSON(must(e2ee::SealResetKeySet(a.bytes("owner_private_key"), a.text("tenant_id"),
                                                 a.text("owner_id"), a.i64("version"), a.bytes("entropy"))));
  };
  m["open_tenant_key_with_backup_code"] = [](const Args& a) {
    e2ee::ServedTenantKey served{a.text("tenant_id"), a.i64("version"), a.bytes("public_key"),
                                 a.bytes("signing_public_key"), a.bytes("birth_record")};
    auto opened = must(e2ee::OpenTenantKeyWithBackupCode(a.bytes("entropy"), a.bytes("salt"), a.bytes("backup_wrap"),
                                                         served));
    return json{{"private_key", hex(opened.PrivateKey)}, {"public_key", hex(opened.PublicKey)},
                {"signing_public_key", hex(opened.SigningPublicKey)}};
  };
  m["seal_owner_rewrap"] = [](const Args& a) {
    auto r = must(e2ee::SealOwnerRewrap(a.bytes("new_owner_private_key"), a.bytes("tenant_private_key"),
                                        a.text("tenant_id"), a.i64("tenant_key_version"), a.text("new_owner_id")));
    return json{{"owner_wrap", hex(r.OwnerWrap)}, {"owner_attestation", hex(r.OwnerAttestation)}};
  };
  // Claim material.
  m["seal_agent_key_pin"] = [](const Args& a) {
    return json(hex(must(e2ee::SealAgentKeyPin(a.bytes("tenant_private_key"), a.text("tenant_id"),
                                               a.u32("tenant_key_version"), a.text("agent_id"),
                                               a.bytes("agent_public_key")))));
  };
  m["seal_write_scope"] = [](const Args& a) {
    return json(hex(must(e2ee::SealWriteScope(a.bytes("tenant_private_key"), a.text("tenant_id"),
                                              a.u32("tenant_key_version"), a.text("agent_id"), a.text("target_id"),
                                              a.text("identity_id")))));
  };
  m["claim_key_binding"] = [](const Args& a) {
    return json(hex(must(e2ee::ClaimKeyBinding(a.bytes("claim_secret"), claimFields(a)))));
  };
  m["verify_claim_key_binding"] = [](const Args& a) {
    return json(e2ee::VerifyClaimKeyBinding(a.bytes("claim_secret"), a.bytes("binding"), claimFields(a)));
  };

  // Connect secrets and proofs.
  m["new_connect_secret"] = [](const Args&) { return json(hex(must(e2ee::NewConnectSecret()))); };
  m["connect_fragment"] = [](const Args& a) { return json(e2ee::ConnectFragment(a.bytes("secret"))); };
  m["connect_agent_key_proof"] = [](const Args& a) {
    return json(hex(e2ee::ConnectAgentKeyProof(a.bytes("secret"), a.bytes("agent_public_key"))));
  };
  m["connect_signing_key_proof"] = [](const Args& a) {
    return json(hex(e2ee::ConnectSigningKeyProof(a.bytes("secret"), a.text("tenant_id"), a.i64("version"),
                                                 a.bytes("signing_public_key"), a.text("agent_id"),
                                                 a.bytes("agent_public_key"))));
  };
  m["verify_connect_signing_key_proof"] = [](const Args& a) {
    must(e2ee::VerifyConnectSigningKeyProof(a.bytes("secret"), a.bytes("proof"), a.text("tenant_id"),
                                            a.i64("version"), a.bytes("signing_public_key"), a.text("agent_id"),
                                            a.bytes("agent_public_key")));
    return json(true);
  };
  return m;
}

}  // namespace

int main() {
  const auto table = ops();
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      const json request = json::parse(line);
      const auto op = table.find(request.at("op").get<std::string>());
      if (op == table.end()) throw BadRequest{"unknown op " + request.at("op").get<std::string>()};
      static const json kNoArgs = json::object();
      const json& args = request.contains("args") ? request.at("args") : kNoArgs;
      answer = {{"ok", op->second(Args{args})}};
    } catch (const Failure& f) {
      answer = errorAnswer(f.error);
    } catch (const BadRequest& b) {
      answer = {{"bad_request", b.what}};
    } catch (const json::exception& e) {
      answer = {{"bad_request", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
