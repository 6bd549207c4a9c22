// brev always-ask <name>: marks fields of a Credential Always ask, so that every later use of them is an Ask
// that can never be answered Always. The Credential is looked up by name, the login and the fields are
// picked, each field's Secret is marked through the service and every acknowledgement is checked before the
// marked fields are printed. Marking twice ends in the same state, so a lost answer is mended by running
// the same command again.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/agent/agentclient.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/vault/fieldnames.h"
#include "cli/vault/graphnames.h"
#include "cli/write/saverecord.h"
#include "client/errors.h"
#include "client/graphwrites.h"
#include "client/vaultwrites.h"
#include "names/names.h"
#include "util/format.h"

namespace brev::cli {

namespace {

constexpr std::string_view kUsage =
    R"(usage: brev always-ask <name> [--login <login>] [--field <field>] [--json]

Marks a Credential Always ask: from then on every use of it is an Ask, and
it can never be answered Always. Without --field every field of the login is
marked; with it, that field. No Agent can clear the mark, only the person you
work for, on the Credential's page. Marking files no Ask and needs no
reason. Marking twice ends in the same state, so after a lost answer
(unreachable, exit 3) run the same command again.

--json emits {"credential":…,"login":…,"fields":[…]}.)";

struct alwaysAskFlags {
  serviceFlags service;  // --json, --token, --timeout
  std::string login, field;
};

// The Secrets to mark: the one of the --field type, or every Secret of the login but its passphrases; none
// ends the command.
step<std::vector<const client::CredentialSecret*>> pickSecrets(const output& out, const client::Credential& c,
                                                               const client::CredentialLogin& login,
                                                               const alwaysAskFlags& f) {
  auto picked = loginSecrets(login, f.field.empty() ? "" : fieldTypeOf(f.field));
  if (!f.field.empty() && picked.size() > 1) {
    return ended(fieldTwice(out, "always-ask", c.Target.Name, login.Name, f.field));
  }
  if (!f.field.empty() && picked.empty()) {
    return ended(notFoundName(out, "no " + f.field + " field in " + c.Target.Name + " (login " + login.Name + ")"));
  }
  if (picked.empty()) return ended(notFoundName(out, c.Target.Name + " (login " + login.Name + ") holds no field"));
  return picked;
}

// Marks each Secret in order; the field words marked, or the ending's exit code.
step<std::vector<std::string>> markAll(const output& out, client::Client& c,
                                       const std::vector<const client::CredentialSecret*>& secrets) {
  std::vector<std::string> marked;
  for (const auto* s : secrets) {
    auto ack = client::FlagSecret(c, api::Context{}, s->ID);
    if (!ack) {
      if (ack.error().As<client::MalformedResponseError>() != nullptr) return ended(out.ackUncertain("always-ask"));
      return ended(out.fail(ack.error()));
    }
    if (ack->Id != s->ID || !ack->ApprovalRequired) return ended(out.ackUncertain("always-ask"));
    marked.push_back(fieldNameOrEmpty(s->Type));
  }
  return marked;
}

}  // namespace

int cmdAlwaysAsk(App& app, const Args& args) {
  alwaysAskFlags f;
  FlagSet fs("always-ask");
  f.service.define(fs);
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  parsedArgs parsed = parseCommandFlags(app, fs, kUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, f.service.json};

  if (parsed->size() != 1 || !validGraphName(names::Normalize((*parsed)[0]))) {
    return out.usageError("always-ask: exactly one Credential name is required");
  }
  if (auto r = checkField("always-ask", f.field); !r.empty()) return out.usageError(r);
  if (auto r = f.service.timeoutRefusal("always-ask"); !r.empty()) return out.usageError(r);

  auto agent = openAgent(app, out, f.service);
  if (!agent) return agent.error();
  agentClient& c = agent->client;

  const std::string login = names::Normalize(f.login);
  auto cred = client::ResolveCredential(*c, api::Context{}, names::Normalize((*parsed)[0]), login);
  if (!cred) return out.fail(cred.error());
  if (!validCredential(*cred)) return out.fail(util::Errorf("malformed Credential answer; nothing was marked"));

  auto picked = pickNamedLogin(out, "always-ask", *cred, login, "use");
  if (!picked) return picked.error();
  auto secrets = pickSecrets(out, *cred, **picked, f);
  if (!secrets) return secrets.error();
  auto marked = markAll(out, *c, *secrets);
  if (!marked) return marked.error();

  if (f.service.json) {
    nlohmann::ordered_json j{{"credential", cred->Target.Name}, {"login", (*picked)->Name}, {"fields", *marked}};
    return out.emitJSON(j);
  }
  std::string text;
  for (const auto& field : *marked) {
    text += listText(cred->Target.Name) + "\t" + listText((*picked)->Name) + "\t" + field + "\tAlways ask\n";
  }
  return out.emit(text);
}

}  // namespace brev::cli
