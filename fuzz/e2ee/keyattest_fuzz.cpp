// Agent key attestations from outside.
#include "cert_fuzz_check.h"
#include "cert_samples.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = fuzz::Samples();
  util::Bytes att = fuzz::Subject({data, size}, {&s.keyAttestation, &s.writerCertificate});

  auto parsed = e2ee::ParseAgentKeyAttestation(att);
  if (parsed) {
    fuzz::CheckRebuiltBody(*parsed, att);
    BREV_FUZZ_CHECK(parsed->valid());
    // A key attestation is never also a writer certificate or a Grant attestation.
    BREV_FUZZ_CHECK(!e2ee::ParseAgentWriterCertificate(att) && !e2ee::ParseGrantAttestation(att));
  }
  auto verified = e2ee::VerifyAgentKeyAttestation(s.signingPublic, att, s.tenant, s.version);
  if (verified) BREV_FUZZ_CHECK(parsed && verified->AgentPublicKey == parsed->AgentPublicKey);
  return 0;
}
