// Grant attestations and their seed wraps from outside.
#include "cert_fuzz_check.h"
#include "cert_samples.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = fuzz::Samples();
  util::Bytes att = fuzz::Subject({data, size}, {&s.grantAttestation});

  auto parsed = e2ee::ParseGrantAttestation(att);
  if (parsed) {
    fuzz::CheckRebuiltBody(*parsed, att);
    BREV_FUZZ_CHECK(parsed->valid(true));
  }
  auto verified = e2ee::VerifyGrantAttestation(s.signingPublic, att, s.tenant, s.version);
  if (verified) BREV_FUZZ_CHECK(parsed && verified->Transcript() == parsed->Transcript());

  e2ee::GrantSeedRequest req{util::Bytes(att.begin(), att.begin() + std::min<std::size_t>(att.size(), 81)),
                             s.tenant, s.version, verified ? verified->GrantID : "", s.agent, s.context,
                             1700000000000};
  auto seed = e2ee::OpenAgentSigningSeed(s.agentKey, s.signingPublic, att, req);
  if (seed) BREV_FUZZ_CHECK(verified && e2ee::signingSeedMatches(*seed, *verified));
  // The Agent-made signature that embeds this attestation parses only when the attestation does.
  util::Bytes frame = e2ee::beginAgentSignatureFrame(2, parsed ? parsed->TenantKeyVersion : 0, s.context, att);
  frame.resize(frame.size() + 64);
  if (att.size() <= e2ee::kMaxGrantAttestationSize && e2ee::ParseAgentSignature(frame)) BREV_FUZZ_CHECK(parsed);
  return 0;
}
