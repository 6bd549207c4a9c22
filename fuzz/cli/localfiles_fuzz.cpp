// Local files the commands read back, as another process of the config dir (or a hand edit) may have left
// them: "repeat-guard.json", the pending registration file "registration", and a Recovery Kit read back for
// its "Backup Code: " line. The first byte picks the file, the rest is its content. What reads is written
// back as text that reads as the same thing.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/enroll/recoverykit.h"
#include "cli/enroll/registration.h"
#include "cli/read/repeatguard.h"
#include "e2ee/backupcode.h"
#include "util/jsonrecord.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

namespace {

void repeatGuardFile(std::string_view text) {
  auto entries = cli::decodeRepeatEntries(text);
  if (entries.empty()) return;
  auto written = util::EncodeJSON(entries);
  BREV_FUZZ_CHECK(written.has_value());
  auto back = cli::decodeRepeatEntries(*written);
  BREV_FUZZ_CHECK(back.size() == entries.size());
  auto again = util::EncodeJSON(back);
  BREV_FUZZ_CHECK(again && *again == *written);
}

void registrationFile(std::string_view text) {
  auto reg = cli::decodeRegistration(text);
  if (!reg) return;
  auto written = cli::encodeRegistration(*reg);
  BREV_FUZZ_CHECK(written.has_value());
  auto back = cli::decodeRegistration(*written);
  BREV_FUZZ_CHECK(back.has_value());
  auto again = cli::encodeRegistration(*back);
  BREV_FUZZ_CHECK(again && std::string_view(*again) == std::string_view(*written));
}

// Any text is scanned without fault; a Kit written with any names around the code holds that code.
void recoveryKit(std::span<const std::uint8_t> input) {
  const util::SecretBytes entropy = fuzz::FixedKey(3);
  const std::span<const std::uint8_t> code(entropy.data(), e2ee::kBackupEntropySize);
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  (void)cli::kitHoldsCode(text, code);
  fuzz::Reader r{input};
  std::string tenant = r.Text(), agent = r.Text(), mailbox = r.Text();
  util::Time created{static_cast<std::int64_t>(r.Byte()) << 24, 0, 0};
  util::SecretString kit = cli::recoveryKitText(tenant, agent, mailbox, e2ee::FormatBackupCode(code), created);
  BREV_FUZZ_CHECK(cli::kitHoldsCode(kit, code));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: repeatGuardFile(rest); break;
    case 1: registrationFile(rest); break;
    case 2: recoveryKit(std::span<const std::uint8_t>(data + 1, size - 1)); break;
  }
  return 0;
}
