// brev server set <url>: moves the API-origin pin of the stored token after one authenticated whoami at
// the new URL names the Agent and the Account this machine has pinned. Nothing is written before then.
#include <nlohmann/json.hpp>

#include "api/agentrecords.h"
#include "cli/agent/agentclient.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "client/errors.h"
#include "client/records.h"
#include "util/format.h"
#include "util/jsonrecord.h"

namespace brev::cli {

namespace {

// Built at run time, not held as a constant, because the default endpoint is filled in at the
// single %s. The whole text is a format string, so a bare percent sign added to it would be read
// as a verb.
std::string usageText() {
  return util::Sprintf(R"(usage: brev server set <url>

Moves this machine's API-origin pin. connect pins the origin (scheme, host and port) it enrolled against,
and the stored Agent Token is sent to no other: a run whose BREVANE_SERVER names a different origin is
refused (exit 1, integrity: server_mismatch) before any request.

When the service this Agent lives on has really moved, this command is the way to follow it; no
environment variable can do it (the URL is the command's argument). Before it moves the pin it proves that
the new origin knows this Agent by one authenticated whoami against the URL, presenting the stored Agent
Token there (the only command that presents it to an origin other than the pinned one). That call asks the
server not to rotate the token and ignores a successor sent anyway, and the pin moves only when it succeeds
and names the Agent and the Account this machine has pinned.

The pin is a check, not where brev connects: afterwards BREVANE_SERVER must point at the URL for every
later run, unless it is the default endpoint (%s).

A connection made before the pin existed adopts the default origin on its first run while BREVANE_SERVER is
unset, and is refused while it is set until this command has run once:

  brev server set "$BREVANE_SERVER"

Only the stored token's pin moves, so --token is not accepted and BREVANE_TOKEN must be unset.

Flags:
  --json               {"server":"…","previous":"…"|null,"agent":{…}}
  --timeout <seconds>  per-request timeout (default 10)

Example:
  brev server set https://vault.example.com/api

Exit codes: 0 moved, 1 unexpected (including the new origin naming another Agent) or integrity, 2 usage,
3 unreachable or busy, 4 not_connected or removed, 5 paused.)",
                       builtinDefaultServer());
}

// The usage checks before anything is opened: the URL's origin when the command may go on.
step<std::string> checkUsage(App& app, const output& out, const serviceFlags& f, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "set") {
    return ended(out.usageError("server: the only subcommand is set — brev server set <url>"));
  }
  // From here on args is exactly {"set", url}, which is what lets cmdServer read element 1 without
  // a test of its own.
  if (args.size() != 2) return ended(out.usageError("server set: give exactly one URL — brev server set <url>"));
  if (auto refusal = f.timeoutRefusal("server set"); !refusal.empty()) return ended(out.usageError(refusal));
  // The empty second argument stands for the --token flag this command does not define, so a
  // non-empty answer can be put down to BREVANE_TOKEN.
  if (!tokenOverride(app, "").empty()) {
    return ended(out.usageError(
        "server set: BREVANE_TOKEN is set — this command moves the stored token's pin, so unset it first"));
  }
  auto valid = validateEndpoint(args[1], "give");
  if (!valid) return ended(out.usageError(valid.error().Message()));
  // Only the origin is handed back: for a URL that ends in /api, the path is not part of what gets
  // pinned. cmdServer keeps the full URL apart for the connection.
  auto o = apiOrigin(args[1]);
  if (!o) return ended(out.usageError(o.error().Message()));
  return std::move(*o);
}

// The whoami answer against the id pins, the Agent first; a pin that does not read is not compared.
int checkIdentity(const output& out, const tokenstore::Store& store, const client::AgentSelf& self,
                  const std::string& origin) {
  struct pinCheck {
    const char* word;
    util::Result<std::string> pinned;
    const std::string& served;
  };
  const pinCheck checks[] = {{"agent", store.PinnedAgent(), self.Agent.Id},
                             {"tenant", store.PinnedTenant(), self.Tenant.Id}};
  for (const pinCheck& c : checks) {
    // With agent a1 pinned and served the loop goes on to the tenant; with t1 pinned and t2 served
    // it stops there with server_mismatch. When both differ, the agent row is the one reported.
    if (!c.pinned || *c.pinned == c.served) continue;
    return out.diagnoseWithFields(
        "server_mismatch",
        util::Sprintf("%s answers as %s %s, but this machine is pinned to %s %s — the API-origin pin was not moved",
                      origin, c.word, c.served, c.word, *c.pinned),
        {{"server", origin}}, "check the URL; this Agent is not connected there");
  }
  return 0;
}

// Runs after the pin was stored, so a non-zero code from here means the output failed, not that
// the move was undone.
int report(App& app, const output& out, const std::string& url, const std::string& origin,
           const std::optional<std::string>& previous, const api::Agent& agent) {
  if (out.json) {
    auto agentText = util::EncodeJSON(agent);
    nlohmann::ordered_json j = {{"server", origin},
                                {"previous", previous ? nlohmann::ordered_json(*previous) : nullptr},
                                {"agent", agentText ? nlohmann::ordered_json::parse(*agentText) : nullptr}};
    return out.emitJSON(j);
  }
  if (int code = out.emit(util::Sprintf("API origin pinned: %s (agent %s)\n", origin, agent.Id)); code != 0) return code;
  // Origins are compared, not whole URLs, so a BREVANE_SERVER that differs only in its path brings
  // no notice. One whose origin cannot be worked out does. The notice names the URL as given,
  // since the origin alone would lose its path.
  auto inUse = apiOrigin(app.serverURL());
  if (!inUse || *inUse != origin) {
    (void)app.Stderr->Write(
        util::Sprintf("notice: later runs must connect there too — set BREVANE_SERVER=%s\n", url));
  }
  return 0;
}

}  // namespace

int cmdServer(App& app, const Args& args) {
  serviceFlags f;  // --json, --timeout: the stored token's pin moves, so no --token
  FlagSet fs("server");
  f.defineWithoutToken(fs);
  std::string usage = usageText();
  parsedArgs parsed = parseCommandFlags(app, fs, usage, args);
  if (!parsed) return parsed.error();
  output out{&app, f.json};
  step<std::string> checked = checkUsage(app, out, f, *parsed);
  if (!checked) return checked.error();
  const std::string& origin = *checked;
  const std::string& url = (*parsed)[1];

  auto store = app.tokenStore();
  if (!store) return out.fail(store.error());
  // Read before PinServer replaces it, as the report has to name the old origin. A missing pin
  // passes silently; another read failure only warns, because nothing but the report uses the
  // value.
  std::optional<std::string> previous;
  if (auto pinned = store->PinnedServer()) {
    previous = *pinned;
  } else if (!pinned.error().Is(tokenstore::ErrNoServerPin)) {
    (void)app.Stderr->Write(util::Sprintf("warning: could not read the pinned API origin: %v\n", pinned.error()));
  }

  // The client is pointed at the URL from the command line instead of app.serverURL(), since the
  // configured server may still be the old one.
  step<agentClient> c = agentClientAt(app, out, url, "", f.timeout, true);
  if (!c) return c.error();
  auto self = (*c)->AgentSelf(api::Context{});
  if (!self) {
    if (const auto* other = self.error().As<client::UnexpectedStatusError>()) {
      // The 401 test comes first: a 401 gives not_connected whatever NotTheAPI says. Any other
      // status gives unreachable when NotTheAPI holds, else unexpected, so a 500 with NotTheAPI
      // false ends as unexpected.
      std::string reason = other->StatusCode == 401 ? "not_connected" : other->NotTheAPI() ? "unreachable" : "unexpected";
      return out.end(
          {.reason = reason, .code = "error", .message = other->Describe("the URL given to brev server set")});
    }
    return out.fail(self.error());
  }
  // This must stay ahead of PinServer: a mismatch returns here with the old pin untouched.
  if (int code = checkIdentity(out, *store, *self, origin); code != 0) return code;
  if (auto st = store->PinServer(origin); !st) return out.fail(util::Errorf("storing the API-origin pin: %w", st.error()));
  return report(app, out, url, origin, previous, self->Agent);
}

}  // namespace brev::cli
