// The check of a release's signature: the armor reader, the trusted-key line and the SSHSIG blob, each fed
// by the fuzzer while the other inputs stay those of one real signature. The first byte picks what the
// rest of the input is: the armored text, the key line, the message, or the raw blob (armored here).
// Whatever the input, only the one real signature of the one real message by the one real key verifies.
#include <cstdint>
#include <string>
#include <string_view>

#include "selfupdate/release.h"
#include "util/encoding.h"
#include "util/strings.h"

#include "../e2ee/fuzz_util.h"
#include "release_samples.h"

using namespace brev;
using selfupdate::kReleaseNamespace;
using selfupdate::VerifySSHSig;

namespace {

const util::Bytes& realBlob() {
  static const util::Bytes blob = *selfupdate::dearmor(fuzz::kReleaseSig);
  return blob;
}

// The blob of the key line's second field, as the verifier reads it.
util::Bytes keyBlobOf(std::string_view line) {
  line = util::TrimSpace(line);
  std::size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return {};
  std::string_view rest = util::TrimSpace(line.substr(sp));
  auto blob = util::Base64Decode(rest.substr(0, rest.find_first_of(" \t")));
  return blob ? util::Bytes(blob->begin(), blob->end()) : util::Bytes();
}

std::string armored(std::string_view blob) {
  std::string b64 = util::Base64Encode<std::string>(blob);
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const util::Bytes& blob = realBlob();
  switch (data[0] % 4) {
    case 0:
      if (auto ok = VerifySSHSig(fuzz::kReleaseKeyLine, kReleaseNamespace, fuzz::kReleaseSums, rest)) {
        BREV_FUZZ_CHECK(*selfupdate::dearmor(rest) == blob);
      }
      break;
    case 1:
      if (auto ok = VerifySSHSig(rest, kReleaseNamespace, fuzz::kReleaseSums, fuzz::kReleaseSig)) {
        BREV_FUZZ_CHECK(keyBlobOf(rest) == keyBlobOf(fuzz::kReleaseKeyLine));
      }
      break;
    case 2:
      if (auto ok = VerifySSHSig(fuzz::kReleaseKeyLine, kReleaseNamespace, rest, fuzz::kReleaseSig)) {
        BREV_FUZZ_CHECK(rest == fuzz::kReleaseSums);
      }
      break;
    case 3:
      if (auto ok = VerifySSHSig(fuzz::kReleaseKeyLine, kReleaseNamespace, fuzz::kReleaseSums, armored(rest))) {
        BREV_FUZZ_CHECK(util::Bytes(rest.begin(), rest.end()) == blob);
      }
      break;
  }
  return 0;
}
