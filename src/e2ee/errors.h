// The package's fixed errors. Callers test for them by identity (util::Error::Is), which still works
// through any wrapping that adds detail.
#pragma once

#include "util/error.h"

namespace brev::e2ee {

// Lower-case letters and "-" count as outside, because crockfordDecode does no folding; typed text
// has to pass through crockfordNormalize first.
inline constexpr util::Sentinel ErrCrockfordAlphabet{"e2ee: character outside the Crockford Base32 alphabet"};
// Reported only after every symbol has been accepted, when the bits beyond the last whole byte are
// not zero. Ignoring them would let several texts stand for the same bytes.
inline constexpr util::Sentinel ErrCrockfordNonCanonical{
    "e2ee: non-canonical Crockford Base32 (trailing bits set)"};
inline constexpr util::Sentinel ErrBackupCodePrefix{"e2ee: backup code is missing the BV1 prefix"};
inline constexpr util::Sentinel ErrBackupCodeLength{"e2ee: backup code has the wrong length"};
inline constexpr util::Sentinel ErrBackupCodeAlphabet{
    "e2ee: backup code contains a character outside the alphabet"};
inline constexpr util::Sentinel ErrBackupCodeTypo{
    "e2ee: backup code has a typo in its last data character (non-canonical trailing bits)"};
inline constexpr util::Sentinel ErrBackupCodeChecksum{"e2ee: backup code checksum does not match"};
inline constexpr util::Sentinel ErrMalformedWrap{"e2ee: malformed wrap framing"};
inline constexpr util::Sentinel ErrBackupCodeDoesNotOpen{"e2ee: the Backup Code does not open this backup wrap"};
inline constexpr util::Sentinel ErrKeyPlaneDisagrees{
    "e2ee: the server's key plane disagrees with the Tenant key the Backup Code opens"};
// Covers more than malformed attestation bytes: issuing, deriving the seed, matching it to its
// Grant and opening its wrap report this error too, so it does not tell a caller which step
// refused.
inline constexpr util::Sentinel ErrInvalidGrantAttestation{"e2ee: invalid Grant attestation"};
// Comes from signing as well as parsing. From SignAgentVersion it can mean invalid fields, a
// Tenant or context the Grant does not fit, or a seed that belongs to another Grant.
// VerifyAgentVersion does not return it and answers false instead.
inline constexpr util::Sentinel ErrInvalidDelegatedSignature{"e2ee: invalid delegated writer signature"};
inline constexpr util::Sentinel ErrInvalidAgentWriterKey{"e2ee: invalid Agent writer key"};
inline constexpr util::Sentinel ErrInvalidAgentKeyAttestation{"e2ee: invalid Agent key attestation"};
inline constexpr util::Sentinel ErrInvalidCreateCapability{"e2ee: invalid Create capability certificate"};
inline constexpr util::Sentinel ErrInvalidCreatedGrant{"e2ee: invalid created-Grant assignment"};
inline constexpr util::Sentinel ErrInvalidCreationManifest{"e2ee: invalid creation manifest"};
inline constexpr util::Sentinel ErrInvalidCreatedSignature{"e2ee: invalid created-chain version signature"};
inline constexpr util::Sentinel ErrInvalidClaimMaterial{"e2ee: invalid claim material"};
// The one error of the package without the "e2ee: " prefix: the connect flow shows it to people as is.
inline constexpr util::Sentinel ErrConnectSigningKeyCheck{
    "the signing key check from the connect link did not verify"};

}  // namespace brev::e2ee
