// The lines of a record of the tokens stored during a run, as another process may have left them: the first
// byte picks the header or an entry, the rest is the line. A header that reads names a 32-byte key that a
// token can be sealed to; an entry that opens under the record's key is what was sealed to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "e2ee/primitives.h"
#include "tokenstore/internal.h"

using namespace brev;

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

const e2ee::X25519KeyPair& recordKeys() {
  static const e2ee::X25519KeyPair keys = [] {
    auto k = e2ee::X25519Generate();
    if (!k) __builtin_trap();
    return std::move(*k);
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  const e2ee::X25519KeyPair& keys = recordKeys();
  switch (data[0] % 3) {
    case 0:
      // A header that reads gives a key, and a token sealed to it (when it can be) is one line of base64.
      if (auto key = tokenstore::detail::recordHeaderKey(line)) {
        CHECK(key->size() == e2ee::kX25519KeySize);
        if (auto entry = tokenstore::detail::sealRecordEntry(*key, "token")) {
          CHECK(entry->front() == '\n' && entry->back() == '\n');
        }
      }
      break;
    case 1:
      (void)tokenstore::detail::openRecordEntry(keys.privateKey, line);
      break;
    case 2: {
      // Whatever token is sealed to the record's key opens as itself.
      if (line.size() > 4096) break;
      auto entry = tokenstore::detail::sealRecordEntry(keys.publicKey, line);
      CHECK(entry.has_value());
      std::string_view body(*entry);
      body.remove_prefix(1);
      body.remove_suffix(1);
      auto token = tokenstore::detail::openRecordEntry(keys.privateKey, body);
      CHECK(token.has_value() && std::string_view(*token) == line);
      break;
    }
  }
  return 0;
}
