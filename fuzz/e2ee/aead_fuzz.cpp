// Sealed payloads from outside: too short, damaged or foreign blobs never open; a blob that the fixed key
// sealed always does, and only with its own associated data.
#include "e2ee/wrap.h"
#include "fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const util::SecretBytes key = fuzz::FixedKey(7);
  fuzz::Reader r{{data, size}};
  auto aad = r.Field();
  auto blob = r.rest;
  auto opened = e2ee::OpenAEAD(key, aad, blob);
  if (blob.size() < e2ee::kSealOverhead) BREV_FUZZ_CHECK(!opened);
  if (opened) BREV_FUZZ_CHECK(opened->size() + e2ee::kSealOverhead == blob.size());

  // Round trip of the remaining bytes as a plaintext.
  auto sealed = e2ee::SealAEAD(key, aad, blob);
  BREV_FUZZ_CHECK(sealed && sealed->size() == blob.size() + e2ee::kSealOverhead);
  auto back = e2ee::OpenAEAD(key, aad, *sealed);
  BREV_FUZZ_CHECK(back && std::equal(back->begin(), back->end(), blob.begin(), blob.end()));
  util::Bytes otherAAD(aad.begin(), aad.end());
  otherAAD.push_back(0);
  BREV_FUZZ_CHECK(!e2ee::OpenAEAD(key, otherAAD, *sealed));
  // Keys of the wrong length are refused before the blob is read.
  BREV_FUZZ_CHECK(!e2ee::OpenAEAD(aad, {}, blob) || aad.size() == 32);
  return 0;
}
