/*
 * Turns one retrieval into a table of opened fields, or into a decryptFailure that says where it
 * stopped. openRetrieval drives the work: it compares the method types, then reads each entry and
 * sends sealed ones through openEncrypted and computed codes through openedCode. openEncrypted
 * checks the writer signature first if a pin is held, then unwraps the data key and decrypts the
 * payload. Once the loop has filled the table, unlockPairs spends a passphrase on the key beside
 * it, so it has to run last. Failures are built by failureOf, and their stage and reason select
 * the wording in decryptFailure.
 */
#include "cli/vault/decrypt.h"

#include <algorithm>

#include "api/retrievalrecords.h"
#include "cli/vault/graphnames.h"
#include "cli/vault/maskforms.h"
#include "e2ee/errors.h"
#include "e2ee/ownersig.h"
#include "e2ee/wrap.h"
#include "keymaterial/keymaterial.h"
#include "keymaterial/sshkey/sshkey.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// The Secret id of a field type from secret_meta; "unknown" when none is listed.
std::string metaID(const api::Retrieval& r, std::string_view fieldType) {
  // The placeholder gives the message an id to print when the service listed no metadata for the
  // field.
  const auto* m = metaOf(r, fieldType);
  return m == nullptr ? "unknown" : m->SecretId;
}

// A failure of this retrieval: the Credential and login named, the field type when given.
decryptFailure failureOf(const api::Retrieval& r, std::string_view stage, std::string_view fieldType,
                         std::string secretID) {
  decryptFailure f;
  f.stage = std::string(stage);
  f.typ = std::string(fieldType);
  f.secretID = std::move(secretID);
  f.target = r.Target.Name;
  f.identity = r.Identity.Name;
  return f;
}

// Standard base64 with padding into a plain byte buffer (ciphertexts and wraps are not secret).
std::optional<util::Bytes> decodeStd(const std::optional<std::string>& text) {
  // Absent text and text that does not decode give the same empty result, so callers treat both as
  // one failure.
  if (!text) return std::nullopt;
  auto b = util::Base64Decode(*text);
  if (!b) return std::nullopt;
  return util::Bytes(b->begin(), b->end());
}

// The value as a JSON string, in a wiping buffer.
util::SecretString jsonString(std::string_view value) {
  util::SecretString out;
  util::AppendJSONQuoted(out, value);
  return out;
}

}  // namespace

// The pointer leads into the retrieval's own map, so it is valid only while that retrieval lives
// and the entry stays in place.
const api::RetrievalSecretMeta* metaOf(const api::Retrieval& retrieval, std::string_view fieldType) {
  if (!retrieval.SecretMeta) return nullptr;
  auto it = retrieval.SecretMeta->find(std::string(fieldType));
  return it == retrieval.SecretMeta->end() ? nullptr : &it->second;
}

const std::vector<std::string>& openableSecretTypes() {
  static const std::vector<std::string> types{"password", "totp",       "api-key",    "ssh-key",
                                              "pgp-key",  "passphrase", "config-file"};
  return types;
}

std::optional<decryptFailure> methodMismatch(const api::Retrieval& retrieval, std::string_view method) {
  // The asked name is trimmed and lower-cased, so " API-Key" is looked up as "api-key". A name
  // outside the list, such as "totp" or an empty one, is not compared at all and passes.
  std::string asked = util::ToLowerASCII(util::TrimSpace(method));
  static constexpr std::string_view checked[] = {"password", "password+totp", "api-key", "ssh-key", "config-file"};
  if (std::find(std::begin(checked), std::end(checked), asked) == std::end(checked)) return std::nullopt;
  const std::string& answered = retrieval.AuthMethod.Type;
  if (util::EqualFoldASCII(asked, answered)) return std::nullopt;
  // The field type stays empty because the whole answer is at fault; message() then speaks of the
  // fields of the Credential and leaves out the id.
  decryptFailure f = failureOf(retrieval, "payload", "", "unknown");
  f.mismatch = util::Sprintf("asked for %q, the server answered %q", asked, answered);
  return f;
}

std::optional<decryptFailure> verifyWriter(std::string_view fieldType, const wireEntry& entry,
                                           std::string_view secretID, std::int64_t version,
                                           const util::Bytes& ciphertext, const agentIdentity& identity,
                                           const api::Retrieval& retrieval) {
  // The pin is dereferenced without a test, so callers must make sure that signingPin is set, as
  // openEncrypted does.
  const tokenstore::SigningPin& pin = *identity.signingPin;
  decryptFailure f = failureOf(retrieval, "signature", fieldType, std::string(secretID));
  f.pinned = pin.KeyVersion;
  if (!entry.Signature || entry.Signature->empty()) {
    f.reason = "unsigned";
    return f;
  }
  auto sig = decodeStd(entry.Signature);
  // The header stays empty if either the base64 or the signature header cannot be read, so both
  // cases end as "unreadable".
  std::optional<e2ee::WriterSignatureHeader> header;
  if (sig) header = e2ee::ReadWriterSignature(*sig);
  if (!header) {
    f.reason = "unreadable";
    return f;
  }
  std::int64_t v = header->issuerVersion;
  f.signer = v;
  // The versions must be equal for the signature to be checked at all. With a pin at version 3, a
  // header naming 5 gives signer_newer and one naming 2 gives signer_older. Only the newer case
  // carries chainBroken, which explains why the pin did not reach that version.
  if (v > pin.KeyVersion) {
    f.reason = "signer_newer";
    f.chain = identity.chainBroken;
    return f;
  }
  if (v < pin.KeyVersion) {
    f.reason = "signer_older";
    return f;
  }
  // The verified fields tie the ciphertext to its Tenant, Secret, version and type and to the ids
  // of the Target, Identity and method it came with. A validly signed value moved to another
  // Secret or login therefore fails as "bad".
  e2ee::WriterVersionFields fields{
      .TenantID = identity.tenantID,
      .SecretID = std::string(secretID),
      .Version = version,
      .SecretType = std::string(fieldType),
      .Ciphertext = ciphertext,
      .Context = {retrieval.Target.Id, retrieval.Identity.Id, retrieval.AuthMethod.Id}};
  if (!e2ee::VerifyWriterVersion(pin.PublicKey, *sig, static_cast<std::uint32_t>(pin.KeyVersion), fields)) {
    f.reason = "bad";
    return f;
  }
  return std::nullopt;
}

std::expected<util::SecretString, decryptFailure> openEncrypted(std::string_view fieldType, const wireEntry& entry,
                                                                const api::Retrieval& retrieval,
                                                                const agentIdentity& identity) {
  const auto* meta = metaOf(retrieval, fieldType);
  // The Secret id and version from the metadata go into the signature fields, the wrap binding and
  // the payload's associated data, so nothing can be opened without them.
  if (meta == nullptr) return std::unexpected(failureOf(retrieval, "framing", fieldType, "unknown"));
  const std::string& secretID = meta->SecretId;
  std::int64_t version = meta->Version;
  auto fail = [&](std::string_view stage) { return std::unexpected(failureOf(retrieval, stage, fieldType, secretID)); };

  // Decoding comes before the signature check because the signature is verified over the decoded
  // bytes, not over the base64 text.
  auto ciphertext = decodeStd(entry.Ciphertext);
  if (!ciphertext) return fail("framing");
  // Without a pin the signature is not looked at, and a missing one is no failure. With a pin, a
  // refusal comes before the private key is used.
  if (identity.signingPin) {
    if (auto f = verifyWriter(fieldType, entry, secretID, version, *ciphertext, identity, retrieval)) {
      return std::unexpected(*f);
    }
  }
  auto wrap = decodeStd(entry.DekWrap);
  if (!wrap) return fail("framing");
  // The binding must match what the data key was wrapped for, down to this Agent's id and the
  // Secret's version; a wrap made for another Agent or version does not open.
  e2ee::DekWrapBinding binding{identity.tenantID, secretID, version, "principal", identity.agentID, 1};
  auto dataKey = e2ee::Unwrap(identity.privateKey, binding.Bytes(), *wrap);
  // A wrap whose shape cannot be read counts as framing, while a well-formed one that this key
  // does not open counts as unwrap. The two lead to different hints.
  if (!dataKey) return fail(dataKey.error().Is(e2ee::ErrMalformedWrap) ? "framing" : "unwrap");
  auto plain = e2ee::OpenAEAD(*dataKey, e2ee::PayloadAAD(identity.tenantID, secretID, version), *ciphertext);
  if (!plain) return fail("payload");
  // The plaintext's own buffer wipes itself when it goes.
  return util::SecretString(util::AsText(*plain));
}

namespace {

// Opens a PGP key in place with its passphrase (empty when none came).
std::optional<decryptFailure> unlockPGP(openedTable& opened, const api::Retrieval& retrieval,
                                        const util::SecretString* passphrase) {
  // operator[] would insert an empty entry if the key were missing, so the caller checks for
  // "pgp-key" first.
  openedSecret& key = opened["pgp-key"];
  // A missing passphrase and an empty one both reach the parser as no bytes, and the key is parsed
  // either way.
  auto parsed = keymaterial::ParsePGP(key.value, passphrase ? util::AsBytes(*passphrase)
                                                            : std::span<const std::uint8_t>{});
  if (!parsed) return failureOf(retrieval, "unlock", "pgp-key", metaID(retrieval, "pgp-key"));
  key.value = std::move(parsed->Armored);
  // The JSON form was made from the key as it arrived, so it has to be rebuilt whenever the value
  // is replaced.
  key.json = jsonString(key.value);
  return std::nullopt;
}

// Opens an SSH key in place with its passphrase, or checks that an unprotected one reads.
std::optional<decryptFailure> unlockSSH(openedTable& opened, const api::Retrieval& retrieval,
                                        const util::SecretString* passphrase) {
  openedSecret& key = opened["ssh-key"];
  // With no passphrase the key is only tested for readability and its text stays as it came. An
  // empty passphrase is not null and takes the parsing path below.
  if (passphrase == nullptr) {
    if (!sshkey::Fingerprint(key.value, {})) return failureOf(retrieval, "unlock", "ssh-key", metaID(retrieval, "ssh-key"));
    return std::nullopt;
  }
  auto parsed = sshkey::Parse(key.value, util::AsBytes(*passphrase));
  if (!parsed) return failureOf(retrieval, "unlock", "ssh-key", metaID(retrieval, "ssh-key"));
  key.value = std::move(parsed->Opened);
  key.json = jsonString(key.value);
  return std::nullopt;
}

// Differs from metaID in giving an empty string, not "unknown", when the field has no metadata.
std::string unlockMetaID(const api::Retrieval& r, std::string_view fieldType) {
  const auto* m = metaOf(r, fieldType);
  return m == nullptr ? std::string() : m->SecretId;
}

}  // namespace

openedSecret openedText(util::SecretString plain) {
  openedSecret field;
  // The JSON form is made before the move, which would leave plain without its text.
  field.json = jsonString(plain);
  field.value = std::move(plain);
  return field;
}

openedSecret openedCode(std::string_view code, std::int64_t expiresIn) {
  openedSecret field;
  field.value = util::SecretString(code);
  // Code "123456" with 30 seconds becomes {"code":"123456","expires_in":30}. The code is quoted
  // through jsonString, so special characters in it cannot break the JSON.
  field.json = util::SecretString("{\"code\":");
  field.json += jsonString(code);
  field.json += util::Sprintf(",\"expires_in\":%d}", expiresIn);
  field.expiresIn = expiresIn;
  return field;
}

std::optional<decryptFailure> unlockPairs(openedTable& opened, const api::Retrieval& retrieval) {
  bool hasPGP = opened.contains("pgp-key"), hasSSH = opened.contains("ssh-key");
  std::optional<util::SecretString> passphrase;
  if (auto it = opened.find("passphrase"); it != opened.end()) {
    const auto* meta = metaOf(retrieval, "passphrase");
    // The metadata has to state whether the passphrase is empty, and that has to match what was
    // opened. A missing flag counts as disagreement.
    bool flagAgrees = meta != nullptr && meta->Empty.has_value() && *meta->Empty == it->second.value.empty();
    // hasPGP == hasSSH is true with both keys and with neither, so a passphrase is accepted only
    // beside exactly one key.
    if (hasPGP == hasSSH || !flagAgrees) {
      return failureOf(retrieval, "unlock", "passphrase", unlockMetaID(retrieval, "passphrase"));
    }
    // The passphrase is moved out and its entry erased before any key is opened, so it never
    // appears in the finished table as a field of its own.
    passphrase = std::move(it->second.value);
    opened.erase(it);
  }
  const util::SecretString* pass = passphrase ? &*passphrase : nullptr;
  if (hasPGP) {
    if (auto f = unlockPGP(opened, retrieval, pass)) {
      f->secretID = unlockMetaID(retrieval, "pgp-key");
      return f;
    }
    // The passphrase has left the table, so its forms are kept with the key for the output mask to
    // hide.
    if (pass) opened["pgp-key"].maskExtras = maskForms(*pass);
  }
  if (hasSSH) {
    if (auto f = unlockSSH(opened, retrieval, pass)) {
      f->secretID = unlockMetaID(retrieval, "ssh-key");
      return f;
    }
    if (pass) opened["ssh-key"].maskExtras = maskForms(*pass);
  }
  return std::nullopt;
}

std::expected<openedTable, decryptFailure> openRetrieval(const api::Retrieval& retrieval, std::string_view method,
                                                         const agentIdentity& identity) {
  // The method is compared before any field is read, so an answer of the wrong kind is refused
  // without using the private key.
  if (auto f = methodMismatch(retrieval, method)) return std::unexpected(*f);
  openedTable opened;
  // A missing table is a framing failure, but a table that is present and empty passes the loop
  // and gives an empty result.
  if (!retrieval.Secrets) return std::unexpected(failureOf(retrieval, "framing", "", "unknown"));
  for (const auto& [fieldType, raw] : *retrieval.Secrets) {
    (void)raw;
    // Only the types asked for are opened: a renamed type would otherwise reach file names and notes, and
    // without a signing pin nothing else vouches for it.
    const auto& openable = openableSecretTypes();
    if (std::find(openable.begin(), openable.end(), fieldType) == openable.end()) {
      decryptFailure f = failureOf(retrieval, "payload", "", "unknown");
      f.mismatch = util::Sprintf("the server answered a field of type %s, which this build does not open",
                                 listText(fieldType));
      return std::unexpected(f);
    }
    auto entry = readWireEntry(retrieval, fieldType);
    if (!entry) return std::unexpected(failureOf(retrieval, "framing", fieldType, "unknown"));
    // An empty code counts as none, and sealed material needs both the ciphertext and the wrap. An
    // entry with just one of those and no code ends as a framing failure below.
    bool hasCode = entry->Code && !entry->Code->empty();
    bool sealed = entry->Ciphertext && entry->DekWrap;
    if (hasCode && fieldType != "totp") {
      decryptFailure f = failureOf(retrieval, "payload", fieldType, metaID(retrieval, fieldType));
      f.mismatch = "the server answered it with a computed code, which only a totp secret carries";
      return std::unexpected(f);
    }
    if (sealed) {
      // Tested even when a code is present, so a totp entry holding both a code and sealed
      // material is refused.
      if (fieldType == "totp") {
        decryptFailure f = failureOf(retrieval, "payload", fieldType, metaID(retrieval, fieldType));
        f.mismatch = "the server answered it with sealed material, which a totp field never carries";
        return std::unexpected(f);
      }
      auto plain = openEncrypted(fieldType, *entry, retrieval, identity);
      if (!plain) return std::unexpected(plain.error());
      opened[fieldType] = openedText(std::move(*plain));
      continue;
    }
    if (!hasCode) return std::unexpected(failureOf(retrieval, "framing", fieldType, metaID(retrieval, fieldType)));
    // A code that came without a lifetime is given 0 seconds.
    opened[fieldType] = openedCode(*entry->Code, entry->ExpiresIn.value_or(0));
  }
  // Pairing waits for the whole table, because the passphrase and its key may be met in either
  // order.
  if (auto f = unlockPairs(opened, retrieval)) return std::unexpected(*f);
  return opened;
}

}  // namespace brev::cli
