// Record files of the deliveries directory, which any process of the config dir may have written. Every
// record that reads names a path, and the bytes it writes back read as a record that writes the same bytes.
#include <cstdint>
#include <string_view>

#include "delivery/internal.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = delivery::parseRecord("r.meta.json", text);
  if (!rec) {
    BREV_FUZZ_CHECK(rec.error().Message().starts_with("parsing r.meta.json: "));
    return 0;
  }
  BREV_FUZZ_CHECK(!rec->Path.empty());
  auto bytes = delivery::encodeRecord(*rec);
  if (!bytes) return 0;  // a time outside the years a record can hold
  auto again = delivery::parseRecord("r.meta.json", *bytes);
  BREV_FUZZ_CHECK(again.has_value());
  auto bytesAgain = delivery::encodeRecord(*again);
  BREV_FUZZ_CHECK(bytesAgain && *bytesAgain == *bytes);
  return 0;
}
