// One-time codes: get <name> --field totp prints the code the service computes for the login's totp field.
// Nothing is opened here (the code arrives in the clear), so no Agent key is needed; the repeat guard keeps
// a code that is still good from being fetched again. An Agent that owns its Tenant asks the owner
// operation instead and files no Ask.
#include <chrono>

#include "cli/agent/agentclient.h"
#include "cli/agent/approval.h"
#include "cli/agent/ownerkey.h"
#include "cli/read/get.h"
#include "cli/read/ownerread.h"
#include "cli/read/repeatguard.h"
#include "client/records.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::string_view kLiteralToken =
    "a literal --token value puts the access token in argv and shell history, so it is not accepted: use "
    "BREVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line on stdin)";

// The repeat guard of the config dir for the pinned Agent; an empty guard when there is no config dir.
repeatGuard totpRepeatGuard(App& app) {
  auto dir = app.configDir();
  if (!dir) return loadRepeatGuard(app, "", "");
  std::string agent;
  if (auto store = app.tokenStore()) {
    if (auto pinned = store->PinnedAgent()) agent = *pinned;
  }
  return loadRepeatGuard(app, *dir, agent);
}

constexpr std::string_view kOwnerAsksNobody = "get: this Agent owns its Account and asks nobody; drop --no-wait and --ask";

// The owner's road: the code from the owner operation, when the service confirms the owner mark. A value: not
// the owner, take the ordinary road; otherwise this road has ended the command (with 0 once the code is out).
step<> ownerCodeRoad(App& app, const output& out, client::Client& c, const codeRequest& req, repeatGuard& guard,
                     const methodGroup& key) {
  agentIdentity marked;
  if (!totpOwnerMark(app, marked)) return {};
  if (req.noWait || !req.ask.empty()) return ended(out.usageError(kOwnerAsksNobody));
  step<bool> owns = ownsTenantNow(app, out, c, marked.tenantID, marked.agentID);
  if (!owns) return ended(owns.error());
  if (!*owns) return {};  // the service no longer counts this Agent as the owner: the ordinary road
  auto expiresIn = ownerTotp(app, out, c, req.name, req.login, req.minValidity);
  if (!expiresIn) return ended(expiresIn.error());
  guard.recordTotp(*expiresIn, key);
  return ended(0);
}

}  // namespace

int printTotpCode(const output& out, std::string_view code, std::int64_t expiresIn) {
  // Written by hand so that the code stays in wiping memory.
  util::SecretString line;
  if (out.json) {
    line = "{\"fields\":{\"totp\":{\"code\":";
    util::AppendJSONQuoted(line, code);
    line += util::Sprintf(",\"expires_in\":%d}}}\n", expiresIn);
  } else {
    line = code;
    line += '\n';
  }
  return out.emit(line);
}


std::string minValidityRefusal(std::string_view command, std::int64_t seconds) {
  constexpr std::int64_t kMaxMinValidity = 30;
  if (seconds >= 0 && seconds <= kMaxMinValidity) return "";
  return std::string(command) + ": --min-validity must be between 0 and 30 seconds";
}

int getCode(App& app, const output& out, const codeRequest& req) {
  if (auto r = minValidityRefusal("get", req.minValidity); !r.empty()) return out.usageError(r);
  tokenFlag token = agentTokenRefusing(app, out, req.token, kLiteralToken);
  if (!token) return token.error();
  step<agentClient> made = newAgentClient(app, out, *token, req.timeout);
  if (!made) return made.error();
  agentClient c = std::move(*made);
  // The service may hold its answer until a code with enough validity begins.
  if (req.minValidity > 0) c->AllowServerHold(std::chrono::seconds(req.minValidity));

  repeatGuard guard = totpRepeatGuard(app);
  // A hand-over whose entry could not be saved is refused before the service is asked for it.
  if (auto st = guard.checkLock(); !st) return out.fail(st.error());
  methodGroup key{req.name, req.login, "", "totp", false};
  if (!req.again && req.ask.empty()) {
    if (auto refusal = guard.checkTotp(req.minValidity, key)) return refusal->refuse(app, out);
  }

  if (auto ordinary = ownerCodeRoad(app, out, *c, req, guard, key); !ordinary) return ordinary.error();

  approvalLoop loop;
  loop.app = &app;
  loop.out = out;
  loop.c = c.get();
  loop.noWait = req.noWait;
  loop.resume = req.ask;
  loop.verb = "get";
  loop.ask = req.options;
  loop.access = {req.name, req.login};
  client::RetrieveOptions o;
  o.MinValidity = req.minValidity;
  std::optional<client::TotpCodeResult> answer;
  dispensed d = dispense(loop, totpCodeCall(loop, o, answer));
  if (!d) return d.error();

  // The code counts as handed over once it reached stdout.
  int printed = printTotpCode(out, answer->Code, answer->ExpiresIn);
  if (printed == 0) guard.recordTotp(answer->ExpiresIn, key);
  return printed;
}

}  // namespace brev::cli
