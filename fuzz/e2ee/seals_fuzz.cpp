// Claim key bindings and connect proofs from outside: only the exact MAC verifies.
#include "e2ee/claim.h"
#include "e2ee/connect.h"
#include "fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const util::SecretBytes secret = fuzz::FixedKey(11);
  fuzz::Reader r{{data, size}};
  e2ee::ClaimBindingFields fields;
  fields.TenantID = r.Text();
  fields.HumanID = r.Text();
  fields.TicketID = r.Text();
  fields.TenantKeyVersion = r.Byte();
  auto human = r.Field();
  fields.HumanPublicKey.assign(human.begin(), human.end());
  auto tenant = r.Field();
  fields.TenantPublicKey.assign(tenant.begin(), tenant.end());
  auto binding = r.Field();

  const bool ok = e2ee::VerifyClaimKeyBinding(secret, binding, fields);
  auto want = e2ee::ClaimKeyBinding(secret, fields);
  BREV_FUZZ_CHECK(ok == (want && util::Bytes(binding.begin(), binding.end()) == *want));
  if (want) BREV_FUZZ_CHECK(e2ee::VerifyClaimKeyBinding(secret, *want, fields));

  auto proof = r.Field();
  auto st = e2ee::VerifyConnectSigningKeyProof(secret, proof, fields.TenantID, fields.TenantKeyVersion,
                                               fields.TenantPublicKey, fields.HumanID, fields.HumanPublicKey);
  auto expected = e2ee::ConnectSigningKeyProof(secret, fields.TenantID, fields.TenantKeyVersion,
                                               fields.TenantPublicKey, fields.HumanID, fields.HumanPublicKey);
  BREV_FUZZ_CHECK(st.has_value() == (util::Bytes(proof.begin(), proof.end()) == expected));
  (void)e2ee::VerifyConnectSigningKeyProof(r.rest, proof, "", 0, {}, "", {});
  (void)e2ee::SealAgentKeyPin(r.rest, "tnt_a", 1, "agt_b", human);
  return 0;
}
