// SSH private key texts from outside, opened without and with a passphrase. Every refusal is a Problem;
// every key that opens re-encodes to an unprotected key that opens to the same fingerprint.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/sshkey.h"
#include "keymaterial/sshkey/wire.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

namespace {

// Whether an OpenSSH key text asks for more bcrypt rounds than a fuzz run can afford: the KDF is slow on
// purpose, and its cost is not what this target looks for.
bool CostlyKdf(std::string_view text) {
  auto block = sshkey::DecodeFirstPem(text, nullptr);
  if (!block || block->type != "OPENSSH PRIVATE KEY" || block->bytes.size() < 15) return false;
  sshkey::WireReader r{std::span<const std::uint8_t>(block->bytes).subspan(15)};
  auto cipher = r.String(), kdf = r.String(), options = r.String();
  if (!cipher || !kdf || !options) return false;
  sshkey::WireReader o{*options};
  auto salt = o.String();
  auto rounds = o.U32();
  return salt && rounds && *rounds > 4;
}

void Check(std::string_view text, std::span<const std::uint8_t> pass) {
  auto parsed = sshkey::Parse(text, pass);
  auto fingerprint = sshkey::Fingerprint(text, pass);
  if (!fingerprint) BREV_FUZZ_CHECK(sshkey::ProblemOf(fingerprint.error()) != nullptr);
  if (!parsed) {
    BREV_FUZZ_CHECK(sshkey::ProblemOf(parsed.error()) != nullptr);
    BREV_FUZZ_CHECK(parsed.error().Message() == sshkey::ProblemOf(parsed.error())->value);
    return;
  }
  BREV_FUZZ_CHECK(fingerprint && *fingerprint == parsed->Fingerprint);
  std::string_view opened(parsed->Opened.data(), parsed->Opened.size());
  BREV_FUZZ_CHECK(opened.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  auto again = sshkey::Parse(opened, {});
  BREV_FUZZ_CHECK(again && again->Fingerprint == parsed->Fingerprint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, {});
  if (!CostlyKdf(text)) Check(text, util::AsBytes("pw"));
  return 0;
}
