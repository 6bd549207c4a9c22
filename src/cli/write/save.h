// brev save: one value, read from piped stdin or generated here, saved into a Credential addressed by its
// name. The lookup of the name alone decides which write that is (a new Credential, a new login, a new
// field, or a new value for a field the login holds); each runs under a Write Approval, and nothing reaches
// the vault before the person's yes. Only the report (names, the outcome, generated public key material)
// is printed on stdout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/vaultrecords.h"
#include "cli/write/saverecord.h"
#include "client/writeintent.h"

namespace brev::cli {

struct saveRequestResult {
  saveRequest request;
  std::string refusal;  // empty when the request is sound; otherwise the usage message
};

// The request of one save from its command line: exactly one Credential name and a valid login (both in
// Normalize form), a --field word of saveFieldTypes, --totp-file only with a password, and the addresses
// normalised, distinct and sorted (none is fine here: only a new Credential needs one). The group stays
// empty. The first refusal wins.
saveRequestResult saveRequestFrom(const std::vector<std::string>& positionals, std::string_view login,
                                  std::string_view field, bool totpFile, const std::vector<std::string>& addresses);

// The answer to the creation of a new Credential holds up against the approved intent: the planned id,
// name and addresses (in any order), the same Group (by id) or none, and exactly the planned login with its
// field and Secrets.
bool newCredentialAcked(const api::Target& answer, const client::TargetCreate& intent);

}  // namespace brev::cli
