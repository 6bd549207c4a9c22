// Sealing and signing one Secret version this Agent writes: the strongest writer credential that opens
// signs, the value is sealed for the recipients the pinned signing key vouches for, and nothing is sealed
// when the coverage does not hold up under it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api/sharedrecords.h"
#include "api/vaultrecords.h"
#include "cli/vault/agentidentity.h"
#include "cli/vault/sealversion.h"
#include "cli/vault/writersigner.h"
#include "client/vaultwrites.h"
#include "util/error.h"

namespace brev::cli {

// The one refusal of a coverage or writer credential that does not hold up under the pinned signing key.
inline constexpr util::Sentinel errCoverageUnverified{
    "The coverage or writer delegation does not verify under this machine's pinned Tenant key"};

// Seals and signs one version of a Secret of the field fieldID for the service's Secret create body: the
// pin (version 1..2^32-1) and the coverage's Tenant are checked, the strongest writer credential that opens
// signs (the owner's Tenant key, the writer key, a writer Grant, a created writer Grant), the value is
// encrypted under a fresh data key wrapped to the approved recipients. An empty secretID is minted. A
// "totp" value is not encrypted: it travels as text in Value (the service computes the codes), with its
// id only under a scoped signer, and still only once a signer opened; it is held in wiping memory.
// Filled: type, secret_id, ciphertext, wraps, signature (or value); the rest is the caller's. Any refusal
// of the coverage is errCoverageUnverified; nothing is sealed then. The signer's seed is wiped on every way
// out. No request is made.
util::Result<api::PostAuthMethodsAmSecretsJSONRequestBody> sealAgentSecretVersion(
    const client::WriterCoverage& coverage, std::string_view fieldID, std::string_view secretType,
    std::span<const std::uint8_t> value, std::int64_t nowMillis, const agentIdentity& who, std::string_view secretID,
    std::int64_t version);

// A sealed and signed version.
struct signedVersion {
  util::Bytes ciphertext;
  std::vector<api::Wrap> wraps;
  util::Bytes signature;
};

// The core of sealAgentSecretVersion under a chosen signer: the recipients approved (a scoped signer must
// be one of them itself), the value sealed for them, the version signed. v carries everything but the
// ciphertext.
util::Result<signedVersion> sealAndSign(const client::WriterCoverage& coverage, const writerSigner& signer,
                                        std::span<const std::uint8_t> value, std::int64_t nowMillis,
                                        const agentIdentity& who, sealedVersion v);

// The Tenant key version the writer credentials of the coverage are issued under: the highest of the pin's
// version, the writer key certificate's and each writer Grant attestation's (unreadable ones passed over;
// created writer Grants are not consulted).
std::int64_t writerLinkTarget(const client::WriterCoverage& coverage, std::int64_t pinVersion);

}  // namespace brev::cli
