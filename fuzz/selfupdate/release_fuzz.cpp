// What a release's download folder publishes besides the signature: the checksum list ("SHA256SUMS"),
// looked up for the archive names of a build, and "VERSION", read through the updater as it reads the
// latest release. The first byte picks the reader, the rest is the published file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "selfupdate/release.h"
#include "selfupdate/updater.h"
#include "util/format.h"
#include "util/strings.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

namespace {

// Answers every download with the same file.
struct servedFile final : selfupdate::HTTPClient {
  std::string body;
  util::Result<selfupdate::Fetched> Get(const std::string&, selfupdate::Deadline, std::size_t) override {
    return selfupdate::Fetched{200, body};
  }
};

void lookup(std::string_view list) {
  for (std::string_view goos : {"linux", "windows"}) {
    std::string name = selfupdate::ArchiveName("v1.2.0", goos, "amd64");
    auto sum = selfupdate::lookupSum(list, name);
    if (!sum) continue;
    BREV_FUZZ_CHECK(sum->size() == 64 && util::ToLowerASCII(*sum) == *sum);
    // The first line naming the file wins, whatever follows it.
    std::string more = std::string(list) + "\n" + std::string(64, '0') + "  " + name + "\n";
    BREV_FUZZ_CHECK(selfupdate::lookupSum(more, name) == sum);
  }
}

void latest(std::string_view body) {
  auto served = std::make_shared<servedFile>();
  served->body = std::string(body);
  selfupdate::Updater u{.BaseURL = "https://dl.example/brev", .HTTP = served};
  auto v = u.Latest(std::chrono::steady_clock::now() + std::chrono::hours(1));
  if (!v) return;
  BREV_FUZZ_CHECK(*v == util::TrimSpace(body));
  auto parsed = selfupdate::parseVersion(*v);
  BREV_FUZZ_CHECK(parsed.has_value());
  std::string canonical = util::Sprintf("v%d.%d.%d", parsed->major, parsed->minor, parsed->patch);
  auto again = selfupdate::parseVersion(canonical);
  BREV_FUZZ_CHECK(again && !again->less(*parsed) && !parsed->less(*again));
  BREV_FUZZ_CHECK(!selfupdate::Newer(*v, *v) && !selfupdate::Newer(*v, canonical) && !selfupdate::Newer(canonical, *v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    lookup(rest);
  } else {
    latest(rest);
  }
  return 0;
}
