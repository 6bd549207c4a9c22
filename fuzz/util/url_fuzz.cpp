// URL parsing, resolution against the API base, and the loopback rule on whatever host comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/loopback.h"
#include "util/url.h"

using namespace brev;

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)util::IsLoopbackHost(text);
  auto u = util::ParseURL(text);
  if (!u) return 0;
  (void)u->String();
  (void)u->Hostname();
  (void)u->Port();
  (void)util::IsLoopbackHost(u->host);
  // What goes into a message never carries user information.
  util::URL bare = u->WithoutUser();
  CHECK(!bare.hasUser);
  static const util::URL base = *util::ParseURL("https://vault.example:8443/api/v1/");
  util::URL resolved = base.ResolveReference(*u);
  (void)resolved.String();
  auto reparsed = util::ParseURL(resolved.String());
  (void)reparsed;
  return 0;
}
