// Create capabilities from outside, in both strictness modes.
#include "cert_fuzz_check.h"
#include "cert_samples.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = fuzz::Samples();
  util::Bytes cap = fuzz::Subject({data, size}, {&s.capability, &s.freeCapability});

  auto strict = e2ee::ParseCreateCapability(cap);
  auto stored = e2ee::parseCreateCapability(cap, true);
  // What the strict reader admits, the reader of stored versions admits too.
  if (strict) BREV_FUZZ_CHECK(stored && strict->Mode == "supervised");
  if (stored) {
    fuzz::CheckRebuiltBody(*stored, cap);
    BREV_FUZZ_CHECK(stored->validFor(true));
  }
  auto verified = e2ee::verifyCreateCapability(s.signingPublic, cap, s.tenant, s.version, true);
  if (verified) BREV_FUZZ_CHECK(stored.has_value());
  if (e2ee::verifyCreateCapability(s.signingPublic, cap, s.tenant, s.version, false)) BREV_FUZZ_CHECK(strict);
  return 0;
}
