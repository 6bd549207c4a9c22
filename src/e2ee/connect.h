// The connect flow's secret and proofs: the secret travels only in the verification link's fragment;
// the Agent-key proof lets the browser check the key the service shows, and the browser's signing-key
// proof lets this client check the vault signing key before it pins it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "e2ee/encoding.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::e2ee {

inline constexpr std::size_t kConnectSecretSize = 32;

// 32 random bytes for one connect run; never stored.
util::Result<util::SecretBytes> NewConnectSecret();
// "s=" and the secret in unpadded URL-safe base64 (43 characters).
std::string ConnectFragment(ByteView secret);
// HMAC-SHA256 under the secret over the framed Agent public key.
util::Bytes ConnectAgentKeyProof(ByteView secret, ByteView agentPublicKey);
// HMAC-SHA256 under the secret over the framed signing-key message.
util::Bytes ConnectSigningKeyProof(ByteView secret, std::string_view tenantID, std::int64_t signingKeyVersion,
                                   ByteView signingPublicKey, std::string_view agentID, ByteView agentPublicKey);
// Nothing when proof is the signing-key proof of these values under a 32-byte secret, else
// ErrConnectSigningKeyCheck.
util::Status VerifyConnectSigningKeyProof(ByteView secret, ByteView proof, std::string_view tenantID,
                                          std::int64_t signingKeyVersion, ByteView signingPublicKey,
                                          std::string_view agentID, ByteView agentPublicKey);

util::Bytes connectSigningKeyMessage(std::string_view tenantID, std::int64_t signingKeyVersion,
                                     ByteView signingPublicKey, std::string_view agentID, ByteView agentPublicKey);
util::Bytes connectMAC(ByteView key, ByteView message);

}  // namespace brev::e2ee
