// The files of the config dir as someone else may have left them: the first byte picks the file, the rest
// is its content, read back through the store as every command reads it. Each read gives a value that
// obeys its own rules, or an error.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "tokenstore/internal.h"
#include "tokenstore/store.h"
#include "util/canonicalid.h"

using namespace brev;

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

const tokenstore::Store& store() {
  static const tokenstore::Store s = [] {
    char tmpl[] = "/tmp/brev-fuzz-files-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) __builtin_trap();
    return tokenstore::Store{dir, nullptr};
  }();
  return s;
}

void put(const std::string& path, std::string_view content) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // As brev writes its files: only a file that no one else may write is read.
  ::chmod(path.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tokenstore::Store& s = store();
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: {
      put(s.FilePath(), content);
      auto d = tokenstore::detail::decodeValue(content);
      CHECK(d.generation >= 0);
      if (auto l = s.Load()) CHECK(!l->Token.empty() && l->Generation >= 0);
      break;
    }
    case 1:
      put(s.KeyFilePath(), content);
      if (auto k = s.LoadKey()) CHECK(k->Key.size() == 32);
      break;
    case 2:
      put(s.HeldKeyPath(), content);
      if (auto k = s.HeldKey()) CHECK(k->size() == 32);
      break;
    case 3:
      put(s.TenantPinPath(), content);
      // A pin that reads is a Tenant id, whatever the file held.
      if (auto p = s.PinnedTenant()) CHECK(util::CanonicalID(*p, "tnt"));
      break;
    case 4:
      put(s.ServerPinPath(), content);
      (void)s.PinnedServer();
      break;
    case 5:
      put(s.SigningPinPath(), content);
      if (auto p = s.PinnedSigningKey()) CHECK(p->PublicKey.size() == 32);
      break;
    case 6:
      put(s.ClaimStatePath(), content);
      if (auto c = s.LoadClaim()) CHECK(c->Secret.size() == 32 && !c->TicketID.empty());
      break;
    case 7:
      put(s.RecoveryStatePath(), content);
      if (auto r = s.LoadRecovery()) CHECK(!r->TenantID.empty() && !r->Server.empty());
      break;
  }
  return 0;
}
