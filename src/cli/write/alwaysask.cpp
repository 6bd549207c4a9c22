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
  bool json = false;
  std::string token;
  std::int64_t timeout = 0;
  std::string login, field;
};

// The Secrets to mark: the one of the --field type, or every Secret of the login but its passphrases. An
// ending sets the exit code.
std::vector<const client::CredentialSecret*> pickSecrets(const output& out, const client::Credential& c,
                                                         const client::CredentialLogin& login,
                                                         const alwaysAskFlags& f, int& code) {
  auto picked = loginSecrets(login, f.field.empty() ? "" : fieldTypeOf(f.field));
  if (!f.field.empty() && picked.size() > 1) {
    code = fieldTwice(out, "always-ask", c.Target.Name, login.Name, f.field);
    return {};
  }
  if (!f.field.empty() && picked.empty()) {
    code = notFoundName(out, "no " + f.field + " field in " + c.Target.Name + " (login " + login.Name + ")");
  } else if (picked.empty()) {
    code = notFoundName(out, c.Target.Name + " (login " + login.Name + ") holds no field");
  }
  return picked;
}

// Marks each Secret in order; the field words marked, or the ending's exit code.
std::expected<std::vector<std::string>, int> markAll(const output& out, client::Client& c,
                                                     const std::vector<const client::CredentialSecret*>& secrets) {
  std::vector<std::string> marked;
  for (const auto* s : secrets) {
    auto ack = client::FlagSecret(c, api::Context{}, s->ID);
    if (!ack) {
      if (ack.error().As<client::MalformedResponseError>() != nullptr) return std::unexpected(out.ackUncertain("always-ask"));
      return std::unexpected(out.fail(ack.error()));
    }
    if (ack->Id != s->ID || !ack->ApprovalRequired) return std::unexpected(out.ackUncertain("always-ask"));
    marked.push_back(fieldNameOrEmpty(s->Type));
  }
  return marked;
}

}  // namespace

int cmdAlwaysAsk(App& app, const Args& args) {
  alwaysAskFlags f;
  FlagSet fs("always-ask");
  fs.Bool("json", &f.json);
  fs.String("token", &f.token);
  fs.Int("timeout", &f.timeout);
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  parsedArgs parsed = parseCommandFlags(app, fs, kUsage, args);
  if (!parsed.ok) return parsed.code;
  output out{&app, f.json};

  if (parsed.args.size() != 1 || !validGraphName(names::Normalize(parsed.args[0]))) {
    return out.usageError("always-ask: exactly one Credential name is required");
  }
  if (auto r = checkField("always-ask", f.field); !r.empty()) return out.usageError(r);
  if (f.timeout < 0) return out.usageError("always-ask: --timeout must be a positive number of seconds");

  tokenFlag token = agentTokenRefusing(app, out, f.token, kLiteralTokenRefusal);
  if (!token.ok) return token.code;
  agentClient c = newAgentClient(app, out, token.token, f.timeout);
  if (!c) return c.code;

  const std::string login = names::Normalize(f.login);
  auto cred = client::ResolveCredential(*c, api::Context{}, names::Normalize(parsed.args[0]), login);
  if (!cred) return out.fail(cred.error());
  if (!validCredential(*cred)) return out.fail(util::Errorf("malformed Credential answer; nothing was marked"));

  auto picked = pickNamedLogin(out, "always-ask", *cred, login, "use");
  if (!picked) return picked.error();
  int code = 0;
  auto secrets = pickSecrets(out, *cred, **picked, f, code);
  if (secrets.empty()) return code;
  auto marked = markAll(out, *c, secrets);
  if (!marked) return marked.error();

  if (f.json) {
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
