// The one-time code of an owner: get <name> --field totp asks the owner operation for the login's current
// code. The service holds the seed, so nothing is opened here.
#include "cli/read/get.h"
#include "cli/read/ownerread.h"
#include "cli/vault/decrypt.h"
#include "util/format.h"

namespace brev::cli {

step<std::int64_t> ownerTotp(App&, const output& out, client::Client& c, std::string_view name,
                             std::string_view login, std::int64_t minValidity) {
  auto target = ownerLookup(out, c, name);
  if (!target) return ended(target.error());
  auto identity = ownerPickIdentity(out, *target, login);
  if (!identity) return ended(identity.error());
  auto secret = ownerPickTotp(out, *target, **identity);
  if (!secret) return ended(secret.error());

  auto code = c.OwnerTotpCode(api::Context{}, (*secret)->Id, 0, minValidity);
  if (!code) return ended(out.fail(code.error()));
  if (code->SecretId != (*secret)->Id || code->Code.empty()) {
    decryptFailure f;
    f.stage = "payload";
    f.typ = "totp";
    f.secretID = (*secret)->Id;
    f.target = target->Name;
    f.identity = (*identity)->Name;
    f.mismatch = "the code answered for another field, or none";
    return ended(out.decryptFailed(f));
  }
  if (int printed = printTotpCode(out, code->Code, code->ExpiresIn); printed != 0) return ended(printed);
  return code->ExpiresIn;
}

}  // namespace brev::cli
