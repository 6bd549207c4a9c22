/*
 * Creates the secret for a connect run, encodes it for the link fragment, and makes and checks
 * proofs keyed with it. Both proofs go through connectMAC over a labelled message, and the
 * verifier recomputes the signing-key proof from the values it was given instead of reading
 * anything out of the proof.
 */
#include "e2ee/connect.h"

#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "util/encoding.h"

namespace brev::e2ee {
namespace {

// Both proofs use the same secret, so the differing labels are what stop one from being passed off
// as the other.
constexpr std::string_view kAgentKeyLabel = "brevane:connect:agent-key:v1";
constexpr std::string_view kSigningKeyLabel = "brevane:connect:signing-key:v1";

}  // namespace

util::Result<util::SecretBytes> NewConnectSecret() { return RandomBytes(kConnectSecretSize); }

std::string ConnectFragment(ByteView secret) { return "s=" + util::Base64Encode(secret, util::B64::RawURL); }

util::Bytes connectMAC(ByteView key, ByteView message) { return HMACSHA256(key, message); }

util::Bytes ConnectAgentKeyProof(ByteView secret, ByteView agentPublicKey) {
  return connectMAC(secret, bind(kAgentKeyLabel, {agentPublicKey}));
}

// Binds the Agent's id and key along with the signing key, so a proof made for one Agent fails for
// another.
util::Bytes connectSigningKeyMessage(std::string_view tenantID, std::int64_t signingKeyVersion,
                                     ByteView signingPublicKey, std::string_view agentID, ByteView agentPublicKey) {
  return bind(kSigningKeyLabel, {tenantID, signingKeyVersion, signingPublicKey, agentID, agentPublicKey});
}

util::Bytes ConnectSigningKeyProof(ByteView secret, std::string_view tenantID, std::int64_t signingKeyVersion,
                                   ByteView signingPublicKey, std::string_view agentID, ByteView agentPublicKey) {
  return connectMAC(secret,
                    connectSigningKeyMessage(tenantID, signingKeyVersion, signingPublicKey, agentID, agentPublicKey));
}

util::Status VerifyConnectSigningKeyProof(ByteView secret, ByteView proof, std::string_view tenantID,
                                          std::int64_t signingKeyVersion, ByteView signingPublicKey,
                                          std::string_view agentID, ByteView agentPublicKey) {
  util::Bytes want =
      ConnectSigningKeyProof(secret, tenantID, signingKeyVersion, signingPublicKey, agentID, agentPublicKey);
  // A secret of any length other than 32 is refused even if the proof matches, and a wrong length
  // gives the same error as a wrong proof.
  if (secret.size() != kConnectSecretSize || !util::ConstantTimeEqual(want, proof)) {
    return util::Fail(ErrConnectSigningKeyCheck);
  }
  return {};
}

}  // namespace brev::e2ee
