// What the service answers for the walk of signing links: a retrieval whose secrets table is read entry by
// entry for the versions that signed it, and a served list of vault signing keys walked from a fixed pin.
// Neither may crash, and a walk only ever ends at the version it was asked for.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.h"
#include "cli/agent/signinglinks.h"
#include "cli/agent/signingpin.h"
#include "cli/vault/agentidentity.h"
#include "util/jsonrecord.h"

using namespace brev;

namespace {

struct servedList {
  std::vector<api::TenantSigningKey> SigningKeys;
  static const util::JSONRecordDesc& JSONFields() {
    static const util::JSONRecordDesc d{"servedList", {util::JSONReq<&servedList::SigningKeys>("signing_keys")}};
    return d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto retrieval = util::DecodeJSON<api::Retrieval>(text)) {
    if (retrieval->Secrets) {
      for (const auto& [fieldType, raw] : *retrieval->Secrets) (void)cli::readWireEntry(*retrieval, fieldType);
    }
    std::int64_t highest = cli::highestSigner(*retrieval);
    if (highest < 0) std::abort();
  }
  if (auto list = util::DecodeJSON<servedList>(text)) {
    (void)cli::activeSigningKey(list->SigningKeys);
    static const util::Bytes pinned(32, 7);
    for (std::int64_t target : {2, 3, 9}) {
      auto walked = cli::walkSigningLinks("tnt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, pinned, list->SigningKeys, target);
      if (walked && walked->KeyVersion != target) std::abort();
    }
  }
  return 0;
}
