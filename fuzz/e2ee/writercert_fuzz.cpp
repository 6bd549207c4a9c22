// Agent writer certificates and their seed wraps from outside.
#include "cert_fuzz_check.h"
#include "cert_samples.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = fuzz::Samples();
  util::Bytes cert = fuzz::Subject({data, size}, {&s.writerCertificate, &s.keyAttestation});

  auto parsed = e2ee::ParseAgentWriterCertificate(cert);
  if (parsed) {
    fuzz::CheckRebuiltBody(*parsed, cert);
    BREV_FUZZ_CHECK(parsed->valid());
  }
  auto verified = e2ee::VerifyAgentWriterCertificate(s.signingPublic, cert, s.tenant, s.version);
  if (verified) BREV_FUZZ_CHECK(parsed.has_value());

  // A wrap cut from the input bytes never opens to a seed that is not the certified one.
  util::Bytes wrap(cert.begin(), cert.begin() + std::min<std::size_t>(cert.size(), 81));
  auto seed = e2ee::OpenAgentWriterKey(s.agentKey, s.signingPublic, cert, wrap, s.tenant, s.agent, s.version);
  if (seed) BREV_FUZZ_CHECK(verified && e2ee::seedMatches(*seed, verified->WriterPublicKey));
  return 0;
}
