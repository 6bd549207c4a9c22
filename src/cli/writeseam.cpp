// TEMPORARY SEAM (see writeseam.h).
#include "cli/writeseam.h"

#include "util/encoding.h"
#include "util/secret.h"
#include "util/strings.h"

namespace brev::cli {

// Builds the ids and the plan of a secret write without sending anything: planWrite stages the
// next version of an existing secret, or mints an id for a new one.
std::string mintWriteSecretID() {
  util::SecretBytes b = util::RandomBytes(20);
  // 20 bytes are 160 bits, exactly 32 base32 digits, so an id has 36 characters.
  return "sec_" + util::ToLowerASCII(util::Base32Encode(std::span<const std::uint8_t>(b.data(), b.size()), false));
}

// Dropping three characters keeps the underscore: "sec_ab" with kind "grp" gives "grp_ab".
std::string mintGraphID(std::string_view kind) { return std::string(kind) + mintWriteSecretID().substr(3); }

util::Result<client::SecretWrite> planWrite(std::string_view fieldID, std::string_view secretType,
                                            const std::optional<api::Secret>& existing,
                                            const std::vector<api::Secret>&, const std::optional<util::Time>&,
                                            std::span<const std::uint8_t>, bool approvalRequired) {
  client::SecretWrite w;
  w.AuthMethodID = std::string(fieldID);
  if (existing) {
    // Must come before the dereference below.
    if (!existing->NextVersion) return util::Fail("missing or exhausted next_version; nothing was written");
    w.Stage = true;
    w.Secret = {existing->Id, std::string(secretType), *existing->NextVersion, false};
  } else {
    w.Secret = {mintWriteSecretID(), std::string(secretType), 1, false};
    w.ApprovalRequired = approvalRequired;
  }
  return w;
}

}  // namespace brev::cli
