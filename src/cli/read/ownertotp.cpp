// The one-time code of an owner: get <name> --field totp asks the owner operation for the login's current
// code. The service holds the seed, so nothing is opened here.
#include "cli/read/get.h"
#include "cli/read/ownerread.h"
#include "cli/vault/decrypt.h"
#include "util/format.h"

namespace brev::cli {

ownerCode ownerTotp(App&, const output& out, client::Client& c, std::string_view name, std::string_view login,
                    std::int64_t minValidity) {
  auto target = ownerLookup(out, c, name);
  if (!target) return {target.error(), 0};
  auto identity = ownerPickIdentity(out, *target, login);
  if (!identity) return {identity.error(), 0};
  auto secret = ownerPickTotp(out, *target, **identity);
  if (!secret) return {secret.error(), 0};

  auto code = c.OwnerTotpCode(api::Context{}, (*secret)->Id, 0, minValidity);
  if (!code) return {out.fail(code.error()), 0};
  if (code->SecretId != (*secret)->Id || code->Code.empty()) {
    decryptFailure f;
    f.stage = "payload";
    f.typ = "totp";
    f.secretID = (*secret)->Id;
    f.target = target->Name;
    f.identity = (*identity)->Name;
    f.mismatch = "the code answered for another field, or none";
    return {out.decryptFailed(f), 0};
  }
  return {printTotpCode(out, code->Code, code->ExpiresIn), code->ExpiresIn};
}

}  // namespace brev::cli
