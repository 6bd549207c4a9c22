// Who signs a Secret version this Agent writes. An Agent that owns its Tenant signs with the Tenant key
// itself; any other Agent signs with a 32-byte Ed25519 seed that the person's unlocked browser handed over
// in the write coverage: the Agent's writer key, a writer Grant's delegated seed, or the target seed of a
// Grant on a Credential this Agent created. Readers verify every one of them under the vault signing key
// pinned on their machine.
//
// A signer owns its seed, in wiping memory, from the moment it is opened: the seed is wiped when the signer
// goes, on every way out, or earlier by close. An opener that fails leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/vault/agentidentity.h"
#include "cli/vault/sealversion.h"
#include "client/vaultwrites.h"
#include "e2ee/capability.h"
#include "e2ee/certificate.h"
#include "e2ee/grantattest.h"
#include "e2ee/writerkey.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::cli {

// The Tenant key of an owner Agent (owned by the writer, whose close wipes it).
struct ownerSigner {
  const ownerTenantKey* key = nullptr;
};

// The Agent writer key: signs on any Credential (tag 4).
struct writerKeySigner {
  util::SecretBytes seed;
  util::Bytes certificate;
  e2ee::AgentWriterCertificate proof;
  e2ee::AgentWriteContext context;
};

// A writer Grant's delegated key: signs on its Credential (or login) until it expires (tag 2).
struct delegatedSigner {
  util::SecretBytes seed;
  util::Bytes certificate;
  e2ee::GrantAttestation proof;
  e2ee::AgentWriteContext context;
};

// The target key of a Grant on a Credential this Agent created under a Create capability (tag 3).
struct createdSigner {
  util::SecretBytes seed;
  util::Bytes certificate;
  util::Bytes assignment;
  e2ee::CreateCapability capability;
  e2ee::AgentWriteContext context;
};

struct writerSigner {
  std::variant<ownerSigner, writerKeySigner, delegatedSigner, createdSigner> kind;

  // Overwrites the seed with zeros (an owner's key is the writer's to wipe).
  void close();
  // Whether the signature is bound to a write context; the writer's own key must then be a recipient.
  bool scoped() const;
  // The writer signature of one sealed version.
  util::Result<util::Bytes> sign(const sealedVersion& v) const;
  // The Tenant key recipient the signer signs under: the Tenant id with the key version and public key the
  // signer's credential names.
  recipient tenant(std::string_view tenantID) const;
};

// The first signer that opens, in this order: the owner's Tenant key (and nothing else for an owner), the
// writer key, each writer Grant, each created writer Grant. None: no signer could be opened.
std::optional<writerSigner> chooseWriterSigner(const client::WriterCoverage& coverage, std::string_view targetID,
                                               std::string_view identityID, std::string_view authMethodID,
                                               std::int64_t nowMillis, const agentIdentity& who);

std::optional<writerSigner> openWriterKeySigner(const std::optional<client::CoverageWriterKey>& writerKey,
                                                const e2ee::AgentWriteContext& context, const agentIdentity& who);
std::optional<writerSigner> openDelegatedSigner(std::string_view grantID, std::string_view attestation,
                                                std::string_view signingSeedWrap, std::int64_t nowMillis,
                                                const agentIdentity& who, const e2ee::AgentWriteContext& context);
std::optional<writerSigner> openCreatedSigner(std::string_view grantID, std::string_view certificate,
                                              std::string_view assignment, std::string_view targetSeedWrap,
                                              std::int64_t nowMillis, const agentIdentity& who,
                                              const e2ee::AgentWriteContext& context);

// This Agent as a recipient: a principal at key version 1 with the public key of its private key.
util::Result<recipient> selfRecipient(const agentIdentity& who);

}  // namespace brev::cli
