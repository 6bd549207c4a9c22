// run's masker over a child's output split into writes as the relay reads them: each write lies at the
// start of a buffer of its own with junk after it (which must never count). What it writes is what the
// reference scan writes for the same strings and output, and it never holds more than the longest string
// less one byte.
//
// Input: a byte giving the number of strings (1 to 6), each string as a length byte and its bytes; then
// writes to their end, each as a length byte and its bytes followed by a length byte and the junk after it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/vault/masker.h"
#include "cli/vault/maskforms.h"
#include "util/io.h"

#include "../../tests/unit/common/referencemasker.h"
#include "../e2ee/fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in{{data, size}};
  std::vector<std::string> strings(1 + in.Byte() % 6);
  std::size_t longest = 0;
  for (std::string& s : strings) {
    s = in.Text();
    longest = std::max(longest, s.size());
  }
  std::vector<util::SecretString> secrets(strings.begin(), strings.end());
  auto sink = std::make_shared<util::StringWriter>();
  cli::masker m(sink, secrets);
  testutil::referenceMasker ref(cli::kMaskReplacement, cli::kShortestLineForm, strings);
  while (!in.rest.empty()) {
    auto piece = in.Field();
    auto junk = in.Field();
    auto buf = std::make_unique<char[]>(piece.size() + junk.size());
    std::copy(piece.begin(), piece.end(), buf.get());
    std::copy(junk.begin(), junk.end(), buf.get() + piece.size());
    std::string_view write(buf.get(), piece.size());
    BREV_FUZZ_CHECK(m.Write(write).has_value());
    ref.write(write);
    BREV_FUZZ_CHECK(m.heldSize() == 0 || m.heldSize() < longest);
  }
  BREV_FUZZ_CHECK(m.flush().has_value());
  ref.flush();
  BREV_FUZZ_CHECK(m.heldSize() == 0);
  BREV_FUZZ_CHECK(sink->data == ref.out);
  return 0;
}
