// Created Grants (assignments) and target seed wraps from outside.
#include "cert_fuzz_check.h"
#include "cert_samples.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = fuzz::Samples();
  util::Bytes grant = fuzz::Subject({data, size}, {&s.createdGrant, &s.freeCreatedGrant});

  auto parsed = e2ee::ParseCreatedGrant(grant);
  if (parsed) {
    fuzz::CheckRebuiltBody(*parsed, grant);
    BREV_FUZZ_CHECK(parsed->valid());
    BREV_FUZZ_CHECK(e2ee::CanonicalID(parsed->GrantID, "grant") && e2ee::CanonicalID(parsed->TargetID, "tgt"));
  }
  auto chain = e2ee::VerifyCreatedGrant(s.signingPublic, s.capability, grant, s.tenant, s.version);
  if (chain) BREV_FUZZ_CHECK(parsed && chain->second.Access == "supervised-write");
  auto freeChain = e2ee::verifyCreatedGrant(s.signingPublic, s.freeCapability, grant, s.tenant, s.version, true);
  if (freeChain) BREV_FUZZ_CHECK(parsed && freeChain->second.Access == "write");

  util::Bytes wrap(grant.begin(), grant.begin() + std::min<std::size_t>(grant.size(), 81));
  e2ee::CreatedSeedRequest req{grant, wrap, s.tenant, s.version, parsed ? parsed->GrantID : "", s.agent,
                               1700000000000};
  auto seed = e2ee::OpenCreatedTargetSeed(s.agentKey, s.signingPublic, s.capability, req);
  if (seed) BREV_FUZZ_CHECK(chain && e2ee::seedMatches(*seed, chain->second.TargetWriterPublicKey));
  return 0;
}
