// This Agent as opening and signing values need it, and what the service hands over for one field. The
// identity is built once per command from the config dir; its private keys live in wiping buffers and are
// overwritten when the command is done with them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/retrievalrecords.h"
#include "tokenstore/store.h"
#include "util/secret.h"

namespace brev::cli {

// The opened Tenant key of an Agent that owns its Tenant.
struct ownerTenantKey {
  std::int64_t version = 0;
  util::SecretBytes privateKey;  // 32 bytes
  util::Bytes publicKey;         // 32 bytes

  // Overwrites the private key with zeros; the version and the public key stay.
  void clear();
};

struct agentIdentity {
  std::string tenantID;    // the pinned Tenant id
  std::string agentID;     // the pinned Agent id
  util::SecretBytes privateKey;  // the Agent's 32-byte X25519 private key
  // The vault signing key this machine trusts; absent when none is held.
  std::optional<tokenstore::SigningPin> signingPin;
  // Why the walk of signing links could not reach the version a retrieval is signed with; empty when it
  // did not stop short.
  std::string chainBroken;
  std::string configDir;  // the config dir the identity was read from
  // The opened Tenant key of an Agent that owns its Tenant, attached by owner mode; absent otherwise.
  std::optional<ownerTenantKey> owner;

  // Overwrites the private key and the owner's Tenant private key with zeros.
  void zeroKeys();
};

// One entry of a retrieval's secrets table. Every member may be absent (empty, or 0).
struct wireEntry {
  std::optional<std::string> Ciphertext;  // standard base64 of the sealed payload
  std::optional<std::string> DekWrap;     // standard base64 of the data key's wrap for this Agent
  std::optional<std::string> Signature;   // standard base64 of the writer signature
  std::optional<util::SecretString> Code;  // a one-time code the service computed (totp only)
  std::optional<std::int64_t> ExpiresIn;  // seconds the code stays valid
  static const util::JSONRecordDesc& JSONFields();
};

// The entry of the field type, read member by member: a member of the wrong type is left absent, so a
// malformed entry comes back with what did read (and fails later as a framing failure). Nothing when the
// field's raw value cannot be read at all.
std::optional<wireEntry> readWireEntry(const api::Retrieval& retrieval, std::string_view fieldType);

}  // namespace brev::cli
