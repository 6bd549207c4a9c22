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
#include "e2ee/capability.h"
#include "e2ee/certificate.h"
#include "e2ee/claim.h"
#include "e2ee/connect.h"
#include "e2ee/createdchain.h"
#include "e2ee/delegated.h"
#include "e2ee/encoding.h"
#include "e2ee/errors.h"
#include "e2ee/grantattest.h"
#include "e2ee/keyattest.h"
#include "e2ee/keyset.h"
#include "e2ee/ownersig.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "e2ee/writerkey.h"
#include "util/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace {

namespace e2ee = brev::e2ee;
namespace util = brev::util;
using json = nlohmann::json;

// A failure of the call under test, answered as an error line.
struct Failure {
  // Moved out of the failing Result or Status by must, carried up through the op, and turned into
  // the error line by main through errorAnswer.
  util::Error error;
};
// A request the tool itself cannot read.
struct BadRequest {
  // Sent back as the bad_request member, which keeps a malformed request apart from an error that
  // the called function returned.
  std::string what;
};

// Unwraps a result or throws, so an op can nest its calls and spell out only the successful path.
// r is taken by value, which lets the error or the value be moved out rather than copied. No op
// catches Failure, so the first failing call ends the op.
template <class T>
T must(util::Result<T> r) {
  if (!r) throw Failure{std::move(r.error())};
  return std::move(*r);
}
// The form for calls that yield no value: it returns on success and throws on failure, so the op
// has to supply its own answer afterwards.
[[maybe_unused]] void must(util::Status s) {
  if (!s) throw Failure{std::move(s.error())};
}

// Encodes outgoing bytes in the form that Args::bytes reads, so a value from one answer can be
// sent as an argument of a later request.
std::string hex(e2ee::ByteView b) { return util::HexEncode(b); }

// The arguments of one request.
struct Args {
  // A reference, not a copy, so the JSON node must outlive the Args. It is either part of the
  // request that main holds until the op has returned or main's static empty object.
  const json& j;

  // Asks contains first so that a missing argument is reported by name. contains is also false
  // when j is not an object, so arguments sent as an array or a number end in the same message. A
  // member that is present but null passes here and fails in the typed read.
  const json& at(const char* name) const {
    if (!j.contains(name)) throw BadRequest{std::string("missing argument ") + name};
    return j.at(name);
  }
  // A value that is not a string makes get throw a json exception, and a string that is not hex
  // throws BadRequest with the argument's name. main answers both as bad_request.
  util::Bytes bytes(const char* name) const {
    auto decoded = util::HexDecode(at(name).get<std::string>());
    if (!decoded) throw BadRequest{std::string("argument is not hex: ") + name};
    return *decoded;
  }
  std::string text(const char* name) const { return at(name).get<std::string>(); }
  // Choose between i64 and u32 by the integer type of the field or parameter being filled. In a
  // braced list, an i64 for a 32-bit field does not compile because braces refuse narrowing; in a
  // plain function call it would be converted silently.
  std::int64_t i64(const char* name) const { return at(name).get<std::int64_t>(); }
  std::uint32_t u32(const char* name) const { return at(name).get<std::uint32_t>(); }
};

// Pairs the name put in an answer with the sentinel it stands for. The table holds addresses, so
// errorAnswer compares against the e2ee objects themselves. An error that matches no entry still
// answers with its message, so a new sentinel must be added here before the suite can see its
// name.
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

// Tests the error against the whole table instead of stopping at the first match, so an error that
// is several fixed errors at once lists each of them, in table order.
json errorAnswer(const util::Error& e) {
  // Starts as an empty array because a default json value is null: an error that matches nothing
  // must still answer with an empty list.
  json fixed = json::array();
  for (const auto& [name, sentinel] : kFixed) {
    if (e.Is(*sentinel)) fixed.push_back(name);
  }
  // Each inner pair begins with a string, so the json library reads the nested braces as an object
  // with two members, not as an array of arrays. The other JSON builders here rely on the same
  // rule.
  return {{"error", e.Message()}, {"fixed", fixed}};
}

// Fills the struct by position, so the order here has to follow its declaration; swapping the two
// texts or the two integers would still compile. A braced list is evaluated left to right, so when
// several arguments are missing, the first in this order is the one named.
e2ee::OwnerAttestationFields ownerFields(const Args& a) {
  return {a.text("tenant_id"), a.i64("tenant_key_version"), a.bytes("tenant_public_key"), a.text("owner_key_id"),
          a.i64("owner_key_version")};
}

// Shared by the first and the reset key set ops, so both answer with the same members. Byte fields
// go through hex, while key_version and backup_code_format are stored as they are.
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

// Reads tenant_key_version as 32 bits where ownerFields reads 64; in the request it is the same
// plain number. Both claim key ops fill their fields here, so a binding and its check use the same
// argument names.
e2ee::ClaimBindingFields claimFields(const Args& a) {
  return {a.text("tenant_id"), a.text("human_id"), a.text("ticket_id"), a.u32("tenant_key_version"),
          a.bytes("human_public_key"), a.bytes("tenant_public_key")};
}

// Takes the JSON node itself, either a top-level context or the one nested in fields. A missing
// member throws a json exception here instead of the BadRequest that Args::at throws, but main
// answers both as bad_request.
e2ee::AgentWriteContext contextOf(const json& j) {
  return {j.at("target_id").get<std::string>(), j.at("identity_id").get<std::string>(),
          j.at("auth_method_id").get<std::string>()};
}
// Uses the names that contextOf reads, so a context from a parsed signature can be sent back
// unchanged. Rename a member in both or in neither.
json contextJSON(const e2ee::AgentWriteContext& c) {
  return {{"target_id", c.TargetID}, {"identity_id", c.IdentityID}, {"auth_method_id", c.AuthMethodID}};
}

// Opens the nested fields object with a second Args, so its members get the same checks as
// top-level arguments. An error names the inner member alone: without secret_id the message is
// "missing argument secret_id", with no mention of fields. This form takes a 32-bit version and
// the digest of the ciphertext, not the ciphertext.
e2ee::AgentVersionFields agentFieldsOf(const Args& a) {
  const Args f{a.at("fields")};
  return {f.text("tenant_id"), f.text("secret_id"), f.text("secret_type"), f.u32("version"),
          f.bytes("ciphertext_digest"), contextOf(f.at("context"))};
}

// g is the nested grant object, not the arguments of the request. target_id, identity_id and
// access are three texts in a row, so trading two of them would compile and show only in the
// results.
e2ee::GrantAttestation grantOf(const Args& g) {
  return {g.text("tenant_id"), g.u32("tenant_key_version"), g.bytes("tenant_public_key"), g.text("grant_id"),
          g.text("agent_id"), g.u32("agent_key_version"), g.bytes("agent_public_key"), g.text("target_id"),
          g.text("identity_id"), g.text("access"), g.i64("expires_at_millis"),
          g.bytes("delegated_signing_public_key")};
}
// Mirrors the names grantOf reads, so a parsed or verified grant can be sent back as the grant
// argument of issue_grant_attestation.
json grantJSON(const e2ee::GrantAttestation& g) {
  return {{"tenant_id", g.TenantID}, {"tenant_key_version", g.TenantKeyVersion},
          {"tenant_public_key", hex(g.TenantPublicKey)}, {"grant_id", g.GrantID}, {"agent_id", g.AgentID},
          {"agent_key_version", g.AgentKeyVersion}, {"agent_public_key", hex(g.AgentPublicKey)},
          {"target_id", g.TargetID}, {"identity_id", g.IdentityID}, {"access", g.Access},
          {"expires_at_millis", g.ExpiresAtMillis},
          {"delegated_signing_public_key", hex(g.DelegatedSigningPublicKey)}};
}

// The first six values are those of keyAttestationOf, in the same order and with the same types;
// writer_public_key is the addition.
e2ee::AgentWriterCertificate writerCertOf(const Args& c) {
  return {c.text("tenant_id"), c.u32("tenant_key_version"), c.bytes("tenant_public_key"), c.text("agent_id"),
          c.u32("agent_key_version"), c.bytes("agent_public_key"), c.bytes("writer_public_key")};
}
// Used for a certificate answered on its own and for the writer member of
// parse_agent_writer_signature, so a renamed member changes both, and must change in writerCertOf
// too.
json writerCertJSON(const e2ee::AgentWriterCertificate& c) {
  return {{"tenant_id", c.TenantID}, {"tenant_key_version", c.TenantKeyVersion},
          {"tenant_public_key", hex(c.TenantPublicKey)}, {"agent_id", c.AgentID},
          {"agent_key_version", c.AgentKeyVersion}, {"agent_public_key", hex(c.AgentPublicKey)},
          {"writer_public_key", hex(c.WriterPublicKey)}};
}

e2ee::AgentKeyAttestation keyAttestationOf(const Args& c) {
  return {c.text("tenant_id"), c.u32("tenant_key_version"), c.bytes("tenant_public_key"), c.text("agent_id"),
          c.u32("agent_key_version"), c.bytes("agent_public_key")};
}
json keyAttestationJSON(const e2ee::AgentKeyAttestation& c) {
  return {{"tenant_id", c.TenantID}, {"tenant_key_version", c.TenantKeyVersion},
          {"tenant_public_key", hex(c.TenantPublicKey)}, {"agent_id", c.AgentID},
          {"agent_key_version", c.AgentKeyVersion}, {"agent_public_key", hex(c.AgentPublicKey)}};
}

// Holds a mode where grantOf has a target, an identity and an access. The version is read as 32
// bits and the expiry as 64, since a time in milliseconds soon outgrows 32 bits.
e2ee::CreateCapability capabilityOf(const Args& c) {
  return {c.text("tenant_id"), c.u32("tenant_key_version"), c.bytes("tenant_public_key"), c.text("capability_id"),
          c.text("agent_id"), c.u32("agent_key_version"), c.bytes("agent_public_key"), c.text("mode"),
          c.i64("expires_at_millis"), c.bytes("delegated_signing_public_key")};
}
json capabilityJSON(const e2ee::CreateCapability& c) {
  return {{"tenant_id", c.TenantID}, {"tenant_key_version", c.TenantKeyVersion},
          {"tenant_public_key", hex(c.TenantPublicKey)}, {"capability_id", c.CapabilityID},
          {"agent_id", c.AgentID}, {"agent_key_version", c.AgentKeyVersion},
          {"agent_public_key", hex(c.AgentPublicKey)}, {"mode", c.Mode}, {"expires_at_millis", c.ExpiresAtMillis},
          {"delegated_signing_public_key", hex(c.DelegatedSigningPublicKey)}};
}

// Three byte values follow one another here, capability_digest, manifest_digest and nonce, and the
// compiler cannot tell them apart. Unlike grantOf, this reads neither a tenant_public_key nor an
// identity_id.
e2ee::CreatedGrant createdGrantOf(const Args& g) {
  return {g.text("tenant_id"), g.u32("tenant_key_version"), g.text("capability_id"), g.bytes("capability_digest"),
          g.bytes("manifest_digest"), g.bytes("nonce"), g.text("grant_id"), g.text("target_id"), g.text("agent_id"),
          g.u32("agent_key_version"), g.bytes("agent_public_key"), g.text("access"), g.i64("expires_at_millis"),
          g.bytes("target_writer_public_key")};
}
// Mirrors createdGrantOf name for name. verify_created_grant nests this object under grant, beside
// the capability, because both have members such as tenant_id that would collide in one flat
// object.
json createdGrantJSON(const e2ee::CreatedGrant& g) {
  return {{"tenant_id", g.TenantID}, {"tenant_key_version", g.TenantKeyVersion},
          {"capability_id", g.CapabilityID}, {"capability_digest", hex(g.CapabilityDigest)},
          {"manifest_digest", hex(g.ManifestDigest)}, {"nonce", hex(g.Nonce)}, {"grant_id", g.GrantID},
          {"target_id", g.TargetID}, {"agent_id", g.AgentID}, {"agent_key_version", g.AgentKeyVersion},
          {"agent_public_key", hex(g.AgentPublicKey)}, {"access", g.Access},
          {"expires_at_millis", g.ExpiresAtMillis}, {"target_writer_public_key", hex(g.TargetWriterPublicKey)}};
}

// Not interchangeable with agentFieldsOf, though both read a fields object: this one wants the
// whole ciphertext instead of its digest, reads version as 64 bits and places it before
// secret_type.
e2ee::WriterVersionFields writerFieldsOf(const Args& a) {
  const Args f{a.at("fields")};
  return {f.text("tenant_id"), f.text("secret_id"), f.i64("version"), f.text("secret_type"), f.bytes("ciphertext"),
          contextOf(f.at("context"))};
}

// Reads the same first five members as writerFieldsOf but no context; a context sent in fields is
// ignored.
e2ee::SignedVersion signedVersionOf(const Args& a) {
  const Args f{a.at("fields")};
  return {f.text("tenant_id"), f.text("secret_id"), f.i64("version"), f.text("secret_type"), f.bytes("ciphertext")};
}

// An absent header becomes JSON null, so the answer is {"ok": null} and not an error line.
json header(const std::optional<e2ee::WriterSignatureHeader>& h) {
  if (!h) return nullptr;
  return {{"origin", h->origin}, {"issuer_version", h->issuerVersion}};
}

using Op = std::function<json(const Args&)>;

// Builds the table that main looks ops up in. The lambdas capture nothing, so an op keeps no state
// between requests: a key, seed or salt made by one op has to be sent back as an argument to the
// next. Assigning to a name that is already in the map replaces the earlier op without notice, so
// each name must be new.
std::map<std::string, Op> ops() {
  std::map<std::string, Op> m;

  // Encodings, ids and fingerprints.
  m["bind"] = [](const Args& a) {
    // raw is filled completely before fields is built from it and lives until the call is over, so
    // the bytes stay put even if a BindField only points at them. The fields ["01", "0203"] become
    // two entries of one and two bytes, in request order.
    std::vector<util::Bytes> raw;
    for (const auto& f : a.at("fields")) {
      auto decoded = util::HexDecode(f.get<std::string>());
      if (!decoded) throw BadRequest{"field is not hex"};
      raw.push_back(*decoded);
    }
    std::vector<e2ee::BindField> fields(raw.begin(), raw.end());
    // The parentheses matter: json{x} with braces can produce a one-element array, while json(x)
    // holds the string itself.
    return json(hex(e2ee::bindFields(a.text("label"), fields)));
  };
  // Calls without must have no error to unwrap; whatever they return is the answer, a negative
  // outcome included.
  m["canonical_id"] = [](const Args& a) { return json(e2ee::CanonicalID(a.text("id"), a.text("kind"))); };
  m["crockford_encode"] = [](const Args& a) { return json(e2ee::crockfordEncode(a.bytes("data"))); };
  m["crockford_decode"] = [](const Args& a) { return json(hex(must(e2ee::crockfordDecode(a.text("text"))))); };
  m["crockford_normalize"] = [](const Args& a) {
    // The text travels as hex because a JSON string has to be valid UTF-8, and this op should also
    // accept bytes that are not. raw is a named value so that the bytes outlive the text view
    // taken of them.
    auto raw = a.bytes("text");
    auto normal = e2ee::crockfordNormalize(util::AsText(raw));
    return json(hex(util::AsBytes(std::string_view(normal.data(), normal.size()))));
  };
  m["fingerprint"] = [](const Args& a) { return json(must(e2ee::Fingerprint(a.bytes("public_key")))); };
  m["same_fingerprint"] = [](const Args& a) { return json(e2ee::SameFingerprint(a.text("a"), a.text("b"))); };

  // Key pairs, wraps and sealed payloads.
  m["generate_key_pair"] = [](const Args&) {
    // Kept in a variable because both halves must come from one call; generating twice would pair
    // keys that do not belong together.
    auto kp = must(e2ee::GenerateKeyPair());
    return json{{"private_key", hex(kp.privateKey)}, {"public_key", hex(kp.publicKey)}};
  };
  m["public_key_for"] = [](const Args& a) { return json(hex(must(e2ee::PublicKeyFor(a.bytes("private_key"))))); };
  // All three arguments are byte strings, so their order is not checked by the compiler. The order
  // in which function arguments are evaluated is unspecified, so with two of them missing either
  // one may be named in the answer.
  m["wrap"] = [](const Args& a) {
    return json(hex(must(e2ee::Wrap(a.bytes("public_key"), a.bytes("info"), a.bytes("secret")))));
  };
  // Takes the private key and the wrap where the wrap op takes the public key and the secret. A
  // failure to open comes back as an error line with its fixed names, not as null or false.
  m["unwrap"] = [](const Args& a) {
    return json(hex(must(e2ee::Unwrap(a.bytes("private_key"), a.bytes("info"), a.bytes("wrap")))));
  };
  m["seal_aead"] = [](const Args& a) {
    return json(hex(must(e2ee::SealAEAD(a.bytes("key"), a.bytes("aad"), a.bytes("plaintext")))));
  };
  m["open_aead"] = [](const Args& a) {
    return json(hex(must(e2ee::OpenAEAD(a.bytes("key"), a.bytes("aad"), a.bytes("blob")))));
  };
  // Answers with the encoded binding itself, in the hex form that the info and aad arguments of
  // the ops above accept.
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
  // The code format is an argument here, whereas seal_backup_wrap and open_backup_wrap do not take
  // one from the request.
  m["backup_wrap_binding"] = [](const Args& a) {
    e2ee::BackupWrapBinding b{a.text("tenant_id"), a.i64("tenant_key_version"), a.text("backup_code_format")};
    return json(hex(b.Bytes()));
  };
  m["payload_aad"] = [](const Args& a) {
    return json(hex(e2ee::PayloadAAD(a.text("tenant_id"), a.text("secret_id"), a.i64("version"))));
  };
  // Backup Codes.
  m["new_backup_code"] = [](const Args&) {
    // Text and Entropy are two forms of one code, so they come from a single call. The text is
    // answered in the clear, while parse_backup_code expects it as hex, so the suite has to encode
    // it before sending it back.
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
  // Answers the kind when the record verifies and null when it does not; a refused record is
  // therefore no error line. Both branches are spelled as json because the conditional needs one
  // common type.
  m["verify_birth_record"] = [](const Args& a) {
    auto kind = e2ee::VerifyBirthRecord(a.bytes("signing_public_key"), a.bytes("record"), a.text("tenant_id"),
                                        a.i64("version"));
    return kind ? json(*kind) : json(nullptr);
  };
  m["seal_owner_attestation"] = [](const Args& a) {
    return json(hex(must(e2ee::SealOwnerAttestation(a.bytes("owner_private_key"), ownerFields(a)))));
  };
  // Answers true or false. Verifying takes the owner's private key just as sealing does, and both
  // read the remaining fields through ownerFields.
  m["verify_owner_attestation"] = [](const Args& a) {
    return json(e2ee::VerifyOwnerAttestation(a.bytes("owner_private_key"), a.bytes("attestation"), ownerFields(a)));
  };
  m["seal_backup_wrap"] = [](const Args& a) {
    // The salt comes out of the sealing call and open_backup_wrap asks for it again, so it has to
    // be answered along with the wrap.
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
  // Takes a version, which seal_first_key_set does not; it goes between owner_id and entropy.
  m["seal_reset_key_set"] = [](const Args& a) {
    return keySetJSON(must(e2ee::SealResetKeySet(a.bytes("owner_private_key"), a.text("tenant_id"),
                                                 a.text("owner_id"), a.i64("version"), a.bytes("entropy"))));
  };
  m["open_tenant_key_with_backup_code"] = [](const Args& a) {
    // Groups what is claimed about the tenant key apart from the entropy, salt and wrap that open
    // it. The answer carries the keys from the opened result, not an echo of the public keys in
    // the request.
    e2ee::ServedTenantKey served{a.text("tenant_id"), a.i64("version"), a.bytes("public_key"),
                                 a.bytes("signing_public_key"), a.bytes("birth_record")};
    auto opened = must(e2ee::OpenTenantKeyWithBackupCode(a.bytes("entropy"), a.bytes("salt"), a.bytes("backup_wrap"),
                                                         served));
    return json{{"private_key", hex(opened.PrivateKey)}, {"public_key", hex(opened.PublicKey)},
                {"signing_public_key", hex(opened.SigningPublicKey)}};
  };
  // The new owner's private key comes first and the tenant's second. Both are plain byte strings,
  // so a swap would compile.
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
  // Takes target_id and identity_id as separate texts at the top level, not inside the context
  // object used by the Grant ops.
  m["seal_write_scope"] = [](const Args& a) {
    return json(hex(must(e2ee::SealWriteScope(a.bytes("tenant_private_key"), a.text("tenant_id"),
                                              a.u32("tenant_key_version"), a.text("agent_id"), a.text("target_id"),
                                              a.text("identity_id")))));
  };
  m["claim_key_binding"] = [](const Args& a) {
    return json(hex(must(e2ee::ClaimKeyBinding(a.bytes("claim_secret"), claimFields(a)))));
  };
  // A binding that does not match answers false. Only a request that cannot be read ends in
  // bad_request.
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
    // The call has no value to hand back, so must is used for its throw alone. The answer is true
    // or an error line, never false, unlike verify_claim_key_binding.
    must(e2ee::VerifyConnectSigningKeyProof(a.bytes("secret"), a.bytes("proof"), a.text("tenant_id"),
                                            a.i64("version"), a.bytes("signing_public_key"), a.text("agent_id"),
                                            a.bytes("agent_public_key")));
    return json(true);
  };
  // Grant attestations and delegated seeds.
  m["issue_grant_attestation"] = [](const Args& a) {
    // Wraps the nested grant in its own Args so that grantOf can read it; the node belongs to the
    // request and outlives this temporary. The attestation and the seed come from one call, and
    // sign_agent_version takes both.
    auto issued = must(e2ee::IssueGrantAttestation(a.bytes("tenant_private_key"), grantOf(Args{a.at("grant")})));
    return json{{"attestation", hex(issued.attestation)}, {"seed", hex(issued.seed)}};
  };
  // No signing key is passed, so a parsed grant shows only what the bytes say and not who signed
  // them. verify_grant_attestation takes the key, the tenant and the key version as well.
  m["parse_grant_attestation"] = [](const Args& a) {
    return grantJSON(must(e2ee::ParseGrantAttestation(a.bytes("attestation"))));
  };
  m["verify_grant_attestation"] = [](const Args& a) {
    return grantJSON(must(e2ee::VerifyGrantAttestation(a.bytes("signing_public_key"), a.bytes("attestation"),
                                                       a.text("tenant_id"), a.u32("tenant_key_version"))));
  };
  // Adds the intended write to the check: the Grant, the Agent and its key, the context and the
  // time. now_millis comes from the request, so the suite can choose times on either side of an
  // expiry without waiting.
  m["verify_grant_for_write"] = [](const Args& a) {
    e2ee::GrantWriteCheck check{a.text("grant_id"), a.text("agent_id"), a.bytes("agent_public_key"),
                                contextOf(a.at("context")), a.i64("now_millis")};
    return grantJSON(must(e2ee::VerifyGrantForWrite(a.bytes("signing_public_key"), a.bytes("attestation"),
                                                    a.text("tenant_id"), a.u32("tenant_key_version"), check)));
  };
  m["wrap_agent_signing_seed"] = [](const Args& a) {
    return json(hex(must(e2ee::WrapAgentSigningSeed(a.bytes("seed"), a.bytes("signing_public_key"),
                                                    a.bytes("attestation"), a.text("tenant_id"),
                                                    a.u32("tenant_key_version")))));
  };
  m["open_agent_signing_seed"] = [](const Args& a) {
    // The request struct carries the sealed seed and what the caller expects of the Grant; the two
    // keys and the attestation stay separate arguments. As in verify_grant_for_write, the time is
    // supplied by the suite.
    e2ee::GrantSeedRequest request{a.bytes("seed_wrap"), a.text("tenant_id"), a.u32("tenant_key_version"),
                                   a.text("grant_id"), a.text("agent_id"), contextOf(a.at("context")),
                                   a.i64("now_millis")};
    return json(hex(must(e2ee::OpenAgentSigningSeed(a.bytes("agent_private_key"), a.bytes("signing_public_key"),
                                                    a.bytes("attestation"), request))));
  };

  // Delegated Agent signatures (tag 2).
  m["sign_agent_version"] = [](const Args& a) {
    return json(hex(must(e2ee::SignAgentVersion(a.bytes("seed"), a.bytes("attestation"), agentFieldsOf(a)))));
  };
  // Splits a signature without verifying it. certificate and signature are answered as raw hex,
  // and the context has the shape that contextOf reads.
  m["parse_agent_signature"] = [](const Args& a) {
    auto s = must(e2ee::ParseAgentSignature(a.bytes("signature")));
    return json{{"issuer_version", s.IssuerVersion}, {"context", contextJSON(s.Context)},
                {"certificate", hex(s.Certificate)}, {"signature", hex(s.Signature)}};
  };
  // issuer_version is a top-level argument and version is a member of fields: two separate numbers
  // that must not be mixed up.
  m["verify_agent_version"] = [](const Args& a) {
    return json(e2ee::VerifyAgentVersion(a.bytes("signing_public_key"), a.bytes("signature"), a.u32("issuer_version"),
                                         agentFieldsOf(a)));
  };
  // Takes no key or seed. It exposes the transcript bytes, so when signatures disagree the suite
  // can compare what goes into them.
  m["agent_version_transcript"] = [](const Args& a) {
    return json(hex(e2ee::AgentVersionTranscript(a.u32("issuer_version"), a.bytes("attestation"), agentFieldsOf(a))));
  };

  // Agent writer keys (tag 4).
  m["issue_agent_writer_certificate"] = [](const Args& a) {
    return json(hex(must(e2ee::IssueAgentWriterCertificate(a.bytes("tenant_private_key"),
                                                           writerCertOf(Args{a.at("certificate")})))));
  };
  m["parse_agent_writer_certificate"] = [](const Args& a) {
    return writerCertJSON(must(e2ee::ParseAgentWriterCertificate(a.bytes("certificate"))));
  };
  m["verify_agent_writer_certificate"] = [](const Args& a) {
    return writerCertJSON(must(e2ee::VerifyAgentWriterCertificate(a.bytes("signing_public_key"),
                                                                  a.bytes("certificate"), a.text("tenant_id"),
                                                                  a.u32("tenant_key_version"))));
  };
  m["wrap_agent_writer_key"] = [](const Args& a) {
    return json(hex(must(e2ee::WrapAgentWriterKey(a.bytes("seed"), a.bytes("signing_public_key"),
                                                  a.bytes("certificate"), a.text("tenant_id"),
                                                  a.u32("tenant_key_version")))));
  };
  // The tenant key version comes last here, after agent_id, while wrap_agent_writer_key takes it
  // right after tenant_id and has no agent_id.
  m["open_agent_writer_key"] = [](const Args& a) {
    return json(hex(must(e2ee::OpenAgentWriterKey(a.bytes("agent_private_key"), a.bytes("signing_public_key"),
                                                  a.bytes("certificate"), a.bytes("seed_wrap"), a.text("tenant_id"),
                                                  a.text("agent_id"), a.u32("tenant_key_version")))));
  };
  // Takes the same fields object as sign_agent_version, with a writer certificate in place of the
  // Grant attestation.
  m["sign_agent_writer_version"] = [](const Args& a) {
    return json(hex(must(e2ee::SignAgentWriterVersion(a.bytes("seed"), a.bytes("certificate"), agentFieldsOf(a)))));
  };
  m["parse_agent_writer_signature"] = [](const Args& a) {
    auto s = must(e2ee::ParseAgentWriterSignature(a.bytes("signature")));
    return json{{"issuer_version", s.IssuerVersion}, {"context", contextJSON(s.Context)},
                {"certificate", hex(s.Certificate)}, {"signature", hex(s.Signature)},
                {"writer", writerCertJSON(s.Writer)}};
  };
  m["verify_agent_writer_version"] = [](const Args& a) {
    // Yields the certificate on success and nothing otherwise, so a refused signature answers null
    // where verify_agent_version answers false.
    auto cert = e2ee::VerifyAgentWriterVersion(a.bytes("signing_public_key"), a.bytes("signature"),
                                               a.u32("issuer_version"), agentFieldsOf(a));
    return cert ? writerCertJSON(*cert) : json(nullptr);
  };

  // Agent key attestations.
  m["issue_agent_key_attestation"] = [](const Args& a) {
    return json(hex(must(e2ee::IssueAgentKeyAttestation(a.bytes("tenant_private_key"),
                                                        keyAttestationOf(Args{a.at("attestation")})))));
  };
  m["verify_agent_key_attestation"] = [](const Args& a) {
    return keyAttestationJSON(must(e2ee::VerifyAgentKeyAttestation(a.bytes("signing_public_key"),
                                                                   a.bytes("attestation"), a.text("tenant_id"),
                                                                   a.u32("tenant_key_version"))));
  };

  // Create capabilities, created Grants and created ids.
  m["derive_created_id"] = [](const Args& a) {
    return json(must(e2ee::DeriveCreatedID(a.text("tenant_id"), a.text("capability_id"), a.bytes("digest"),
                                           a.text("kind"), a.bytes("nonce"), a.i64("index"))));
  };
  m["issue_create_capability"] = [](const Args& a) {
    return json(hex(must(e2ee::IssueCreateCapability(a.bytes("tenant_private_key"),
                                                     capabilityOf(Args{a.at("capability")})))));
  };
  m["issue_created_grant"] = [](const Args& a) {
    return json(hex(must(e2ee::IssueCreatedGrant(a.bytes("seed"), createdGrantOf(Args{a.at("grant")})))));
  };
  // free has to be a JSON boolean: leaving it out gives a missing-argument answer, and a number or
  // a string makes get throw a json exception.
  m["parse_create_capability"] = [](const Args& a) {
    return capabilityJSON(must(e2ee::parseCreateCapability(a.bytes("certificate"), a.at("free").get<bool>())));
  };
  m["parse_created_grant"] = [](const Args& a) {
    return createdGrantJSON(must(e2ee::ParseCreatedGrant(a.bytes("grant"))));
  };
  m["verify_created_grant"] = [](const Args& a) {
    // must returns the pair by value, and cap and grant name its two parts, which stay alive until
    // the answer is built.
    auto [cap, grant] = must(e2ee::verifyCreatedGrant(a.bytes("signing_public_key"), a.bytes("certificate"),
                                                      a.bytes("grant"), a.text("tenant_id"),
                                                      a.u32("tenant_key_version"), a.at("free").get<bool>()));
    return json{{"capability", capabilityJSON(cap)}, {"grant", createdGrantJSON(grant)}};
  };

  // Created-chain signatures (tag 3) and target seeds.
  m["sign_created_version"] = [](const Args& a) {
    return json(hex(must(e2ee::SignCreatedVersion(a.bytes("seed"), a.bytes("certificate"), a.bytes("grant"),
                                                  agentFieldsOf(a)))));
  };
  // assignment is an extra member compared with the other signature parsers, so an answer from
  // this op cannot be read with their layout.
  m["parse_created_signature"] = [](const Args& a) {
    auto s = must(e2ee::parseCreatedSignature(a.bytes("signature"), a.at("free").get<bool>()));
    return json{{"issuer_version", s.IssuerVersion}, {"context", contextJSON(s.Context)},
                {"certificate", hex(s.Certificate)}, {"assignment", hex(s.Assignment)},
                {"signature", hex(s.Signature)}};
  };
  // Answers a plain boolean and takes no free argument, unlike the two parsers and
  // verify_created_grant above.
  m["verify_created_version"] = [](const Args& a) {
    return json(e2ee::VerifyCreatedVersion(a.bytes("signing_public_key"), a.bytes("signature"),
                                           a.u32("issuer_version"), agentFieldsOf(a)));
  };
  m["wrap_created_target_seed"] = [](const Args& a) {
    return json(hex(must(e2ee::WrapCreatedTargetSeed(a.bytes("seed"), a.bytes("grant")))));
  };
  m["open_created_target_seed"] = [](const Args& a) {
    // Here the grant and the sealed seed both belong to the request struct, and the certificate is
    // a separate argument. There is no context argument, in contrast to open_agent_signing_seed.
    e2ee::CreatedSeedRequest request{a.bytes("grant"), a.bytes("seed_wrap"), a.text("tenant_id"),
                                     a.u32("tenant_key_version"), a.text("grant_id"), a.text("agent_id"),
                                     a.i64("now_millis")};
    return json(hex(must(e2ee::OpenCreatedTargetSeed(a.bytes("agent_private_key"), a.bytes("signing_public_key"),
                                                     a.bytes("certificate"), request))));
  };

  // Owner signatures, signing links and the writer-signature dispatch.
  m["sign_secret_version"] = [](const Args& a) {
    return json(hex(must(e2ee::SignSecretVersion(a.bytes("tenant_private_key"), a.i64("signer_version"),
                                                 a.text("origin"), signedVersionOf(a)))));
  };
  m["verify_secret_version_signature"] = [](const Args& a) {
    return json(e2ee::VerifySecretVersionSignature(a.bytes("signing_public_key"), a.bytes("signature"),
                                                   signedVersionOf(a)));
  };
  m["sign_signing_link"] = [](const Args& a) {
    // Previous values come first, then the new ones. The signing key passed to the call is
    // previous_tenant_private_key, the private key of the older version.
    e2ee::SigningLinkFields f{a.text("tenant_id"), a.i64("previous_version"), a.bytes("previous_signing_public_key"),
                              a.i64("version"), a.bytes("signing_public_key"), a.bytes("tenant_public_key")};
    return json(hex(must(e2ee::SignSigningLink(a.bytes("previous_tenant_private_key"), f))));
  };
  // Takes the same six values as sign_signing_link in the same order, but as separate arguments
  // after the link.
  m["verify_signing_link"] = [](const Args& a) {
    return json(e2ee::VerifySigningLink(a.bytes("link"), a.text("tenant_id"), a.i64("previous_version"),
                                        a.bytes("previous_signing_public_key"), a.i64("version"),
                                        a.bytes("signing_public_key"), a.bytes("tenant_public_key")));
  };
  m["read_writer_signature"] = [](const Args& a) { return header(e2ee::ReadWriterSignature(a.bytes("signature"))); };
  // expected_version is a 32-bit number at the top level, while the version in fields is 64 bits.
  // A signature that does not verify answers false.
  m["verify_writer_version"] = [](const Args& a) {
    return json(e2ee::VerifyWriterVersion(a.bytes("signing_public_key"), a.bytes("signature"),
                                          a.u32("expected_version"), writerFieldsOf(a)));
  };
  // Its place at the end of the list makes no difference: the map is ordered by name, and main
  // finds ops by name alone.
  m["parse_agent_key_attestation"] = [](const Args& a) {
    return keyAttestationJSON(must(e2ee::ParseAgentKeyAttestation(a.bytes("attestation"))));
  };
  return m;
}

}  // namespace

int main() {
  // Built once before the loop and const from then on, so no request can add or change an op.
  const auto table = ops();
  std::string line;
  // Each line gets one answer, even an empty one, which fails to parse and is answered as
  // bad_request. The loop ends when stdin closes.
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      const json request = json::parse(line);
      // find and not operator[], which would insert an empty function for an unknown name and is
      // not available on a const map. A request without op makes at throw a json exception.
      const auto op = table.find(request.at("op").get<std::string>());
      if (op == table.end()) throw BadRequest{"unknown op " + request.at("op").get<std::string>()};
      // Static so that it is built once and can be bound by reference. Both sides of the
      // conditional are const json lvalues, so args refers to the request or to this object
      // without copying. An op that reads no arguments can therefore be called without args.
      static const json kNoArgs = json::object();
      const json& args = request.contains("args") ? request.at("args") : kNoArgs;
      // The op runs to completion before answer is assigned, so a throw leaves no half-made answer
      // and the matching handler below fills it in.
      answer = {{"ok", op->second(Args{args})}};
    } catch (const Failure& f) {
      answer = errorAnswer(f.error);
    } catch (const BadRequest& b) {
      answer = {{"bad_request", b.what}};
    } catch (const json::exception& e) {
      // Covers a line that is not JSON as well as a member that is missing or of the wrong type.
      // The loop then goes on with the next line.
      answer = {{"bad_request", e.what()}};
    }
    // dump without an indent writes everything on one line and escapes line breaks inside strings,
    // which keeps one answer to one line. endl flushes, so a suite that waits for this answer
    // before sending its next request does not stall.
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
