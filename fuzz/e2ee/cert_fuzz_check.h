// The property every certificate parser keeps: for a certificate that parses, the transcript rebuilt from
// the parsed record is the body byte for byte, so the signature is checked over exactly what was read.
#pragma once

#include <algorithm>

#include "e2ee/certificate.h"
#include "fuzz_util.h"

namespace brev::fuzz {

template <class Record>
void CheckRebuiltBody(const Record& parsed, std::span<const std::uint8_t> cert) {
  BREV_FUZZ_CHECK(cert.size() >= e2ee::kMinCertificateSize);
  auto body = cert.subspan(5, cert.size() - 5 - e2ee::kCertificateSignatureSize);
  util::Bytes rebuilt = parsed.Transcript();
  BREV_FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.end(), body.begin(), body.end()));
  BREV_FUZZ_CHECK(parsed.TenantKeyVersion == e2ee::readU32(cert.subspan(1, 4)));
}

}  // namespace brev::fuzz
