// Writing an SSH or PGP key with its passphrase in one request.
#include "cli/keypair.h"

#include "cli/agentidentity.h"

namespace brev::cli {

int writeAgentPair(App&, const output& out, client::Client&, const client::WriterCoverage&, std::string_view,
                   std::string_view, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                   const std::optional<util::Time>&, const agentIdentity&, const std::optional<api::Secret>&,
                   const std::optional<generatedPublic>&, const client::SecretWrite&, std::string_view) {
  // A key is written with its passphrase in one request, which this build cannot make yet.
  return out.diagnose("error", "key pairs are not available in this build yet", "");
}

}  // namespace brev::cli
