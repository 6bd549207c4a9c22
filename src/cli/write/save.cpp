// brev save: the command line, the request it makes, and the choice of the write from the lookup of the
// name. The writes themselves and the report are in savewrite.cpp.
#include "cli/write/save.h"

#include "cli/agent/agentwriter.h"
#include "cli/core/askoptions.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/tables.h"
#include "cli/vault/graphnames.h"
#include "cli/vault/matchers.h"
#include "cli/write/writematerial.h"
#include "client/errors.h"
#include "names/names.h"
#include "util/format.h"

namespace brev::cli {

namespace {

constexpr std::string_view kSaveUsage =
    "usage: brev save <name> --field <field> --reason \"<why>\" [--login <login>] [--address <host>]...\n"
    "                 [--group <group>] [--generate] [--totp-file <file>] [--wait <duration> | --no-wait] [--ask "
    "<id>] [--json]\n"
    "\n"
    "Saves a value into a Credential by its name: a new Credential, a new login on\n"
    "one, a new field on a login, or a new value for a field it has. The value is\n"
    "read from piped stdin (never an argument), or --generate makes a password or\n"
    "an ed25519 key pair here. --field is password, totp, api-key, ssh-key,\n"
    "pgp-key or file (a whole text file, line breaks kept).\n"
    "\n"
    "Every save is a write Ask: the person you work for answers it on the phone or in the\n"
    "browser with No, Once, For a while or Always, and brev waits for the answer\n"
    "(15 minutes, or --wait from 1s up to 1h). An earlier For a while or Always\n"
    "for this Credential lets the save through without asking. One given to a\n"
    "new Credential lets this Agent's next new Credentials through the same way\n"
    "(it still asks before it uses one), and one covering every login of a\n"
    "Credential lets a new login on it through. --reason is\n"
    "required: one line the person you work for reads in the Ask. No, or no answer in time,\n"
    "saves nothing (exit 5). --no-wait files the Ask, prints its id and exits 0;\n"
    "run the same command with --ask <id> to finish once it is answered.\n"
    "\n"
    "A new Credential needs at least one --address (a host, host:port or\n"
    "*.wildcard) and gets the login --login, or \"default\". A new login needs an\n"
    "answer for the whole Credential. A Credential with several logins needs\n"
    "--login. A one-time code (--field totp) is added beside a password: a new\n"
    "login saves both at once with --field password --totp-file <file>.\n"
    "--group <group> puts a new Credential in a Group the person you work for\n"
    "already has, and the Ask names it; no Group of that name saves nothing (exit\n"
    "2, not_found). A Credential that exists keeps its Group: --group on it is\n"
    "refused (exit 2); moving it is brev group move.\n"
    "\n"
    "To save into a Credential that exists, this Agent must hold an answer for it:\n"
    "ask to use it first (brev get <name> --reason \"<why>\"). If the person you work for set this\n"
    "Agent to Read only, nothing is saved and nothing is asked (exit 5, read_only).\n"
    "\n"
    "Only names and generated public key material are printed.\n"
    "\n"
    "Examples:\n"
    "  printf '%s' \"$TOKEN\" | brev save example-api --field api-key --address api.example.com --reason \"store "
    "the deploy token\"\n"
    "  brev save prod-db --field password --generate --reason \"rotate the app password\"";

constexpr std::string_view kNoReason =
    "save: --reason is required: one line the person you work for reads in the Ask, like --reason \"store the new "
    "deploy key\"";
constexpr std::string_view kSaveOwnerRefusal =
    "save files an Ask; this Agent owns its Account and asks nobody: it writes with the commands that take ids (ADR "
    "0018)";

// The flags of save beside the writer and material flags.
struct saveFlags {
  std::string login;
  std::string field;
  std::string reason;
  std::string wait;
  // Collects the repeated --address values in the order given; saveRequestFrom normalises them
  // together, since duplicates and the limit show only across the whole list.
  matcherList addresses;
  std::string group;
};

// The flag set keeps pointers to these strings, and the address callback holds f by reference, so
// f must stay in place until parsing is done. cmdSave therefore owns it and passes it in.
void addSaveFlags(FlagSet& fs, saveFlags& f) {
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  fs.String("reason", &f.reason);
  fs.String("wait", &f.wait);
  fs.Func("address", [&f](std::string_view v) { return f.addresses.Set(v); });
  fs.String("group", &f.group);
}

// Where --group stood on the command line: its Normalize form must be a valid name.
std::string groupRefusal(saveRequest& request, std::string_view group) {
  std::string name = names::Normalize(group);
  if (!validGraphName(name)) return "save: --group must name a Group: nonblank and at most 200 characters";
  // Set only for a valid name, because the rest of save reads a nonempty request.group as "--group
  // was given".
  request.group = std::move(name);
  return "";
}

// Once the command line holds: the value, the writer, then the lookup and the write.
int readAndSave(App& app, const output& out, writerFlags flags, const materialFlags& material, saveRequest request,
                const askOptions& ask) {
  // The value is read before the writer is opened, so missing or bad input ends the save without a
  // lookup or an Ask. totpFile also decides whether a one-time code is read along with it.
  auto m = material.read(app, out, request.totpFile, request.secretType);
  if (!m) return m.error();
  auto w = openAgentWriter(app, out, "save", writerKind::writeSeal, flags);
  if (!w) return w.error();
  // Ownership is known only from the open writer, so this refusal cannot sit with the command line
  // checks in cmdSave.
  if (w->owner) return out.usageError(kSaveOwnerRefusal);
  // The wait is worked out from the clock now, after the value was read and the writer opened, not
  // from the start of the command.
  flags.ask = client::WriteAsk{ask.reason, ask.waitSeconds(app.now())};
  // A second App whose stdout discards, for write routines that print their own result, as
  // writeAgentPair does. Without it their lines would mix with the report of save.
  App silent = withDiscardedStdout(app);
  // The pointers refer to locals of this function, so the saving must not outlive this call. The
  // empty verb makes pickLogin say "save" in its messages.
  saving s{.verb = "",
           .app = &app,
           .out = out,
           .writer = &*w,
           .flags = std::move(flags),
           .request = std::move(request),
           .material = &*m,
           .silent = &silent};
  return s.run();
}

}  // namespace

// The checks run in a fixed order and the first refusal returns with an empty request, so a caller
// must look at refusal before it uses the request.
saveRequestResult saveRequestFrom(const std::vector<std::string>& positionals, std::string_view login,
                                  std::string_view field, bool totpFile, const std::vector<std::string>& addresses) {
  if (positionals.size() != 1) return {{}, "save takes exactly one Credential name"};
  saveRequest r;
  r.name = names::Normalize(positionals[0]);
  r.login = names::Normalize(login);
  if (!validGraphName(r.name)) return {{}, "save: the Credential name must be nonblank and at most 200 characters"};
  // The login as typed decides whether one was given, and its normalised form whether it is valid.
  // A --login that normalises to nothing is thus refused instead of being taken as left out.
  if (!login.empty() && !validGraphName(r.login)) {
    return {{}, "save: --login must be nonblank and at most 200 characters"};
  }
  const auto& types = saveFieldTypes();
  auto type = types.find(field);
  if (type == types.end()) return {{}, "save: --field must be password, totp, api-key, ssh-key, pgp-key or file"};
  // Both forms are kept: field is the typed word, used in messages and in the password and totp
  // tests, while secretType is compared with the Secrets a login holds.
  r.field = std::string(field);
  r.secretType = type->second;
  // methodFor relies on this rule: it answers "password+totp" whenever totpFile is set and does
  // not look at the field again.
  if (totpFile && r.field != "password") {
    return {{}, "save: --totp-file goes with --field password, which saves the password and its one-time code "
                "together"};
  }
  r.totpFile = totpFile;
  normalizedMatchers m = normalizeMatchers(addresses);
  // The limit is tested first because it has its own message; every other address refusal shares
  // the one below.
  if (m.tooMany) return {{}, util::Sprintf("save: at most %d --address values", static_cast<int>(kMaxMatchers))};
  if (!m.refusal.empty()) return {{}, "save: each --address must be a distinct host, host:port or *.wildcard"};
  r.addresses = std::move(m.matchers);
  return {std::move(r), ""};
}

int cmdSave(App& app, const Args& args) {
  FlagSet fs("save");
  writerFlags writer = addWriterFlags(fs, false);
  materialFlags material = addMaterialFlags(fs, true);
  saveFlags f;
  addSaveFlags(fs, f);
  parsedArgs parsed = parseCommandFlags(app, fs, kSaveUsage, args);
  if (!parsed) return parsed.error();
  output out{&app, writer.service->json};

  saveRequestResult req = saveRequestFrom(*parsed, f.login, f.field, !material.totpPath->empty(), f.addresses.values);
  // Given is asked instead of testing for an empty text, so an empty --group is judged as a name
  // and not silently ignored. Each check runs only while refusal is empty, which keeps the first
  // one.
  if (req.refusal.empty() && fs.Given("group")) req.refusal = groupRefusal(req.request, f.group);
  if (req.refusal.empty()) req.refusal = writer.refusal("save", writerKind::writeSeal);
  if (!req.refusal.empty()) return out.usageError(req.refusal);

  parsedAsk ask = parseAskOptions(app, "save", f.reason, f.wait, fs.Given("wait"), *writer.noWait);
  if (!ask.refusal.empty()) return out.usageError(ask.refusal);
  if (ask.options.reason.empty()) return out.usageError(kNoReason);
  // Everything that can be refused from the command line has been by now; only from here on is the
  // value read.
  return readAndSave(app, out, std::move(writer), material, std::move(req.request), ask.options);
}

// The lookup picks the write. An unknown name becomes a new Credential, and a known one without
// the login a new login. In a login that exists, a Secret of the type is changed, else a method
// with room gets it, else a new method is made.
int saving::run() {
  auto found = client::ResolveCredential(*writer->client, api::Context{}, request.name, request.login);
  if (!found) {
    const auto* refusal = found.error().As<client::APIError>();
    // A failure that is no API refusal, such as a lost connection, leaves the code empty and ends
    // in out.fail. It must not pass for not_found, which would start a new Credential.
    std::string code = refusal != nullptr ? std::string(refusal->Code()) : std::string();
    if (code == "not_found") return newCredential();
    // no_grant is answered for a Credential that exists, so with --group the clearer ending is
    // that the Group cannot be set. Without --group the refusal is reported as it came.
    if (code == "no_grant" && !request.group.empty()) return groupOnExisting();
    return out.fail(found.error());
  }
  if (!request.group.empty()) return groupOnExisting();
  const client::Credential& c = *found;
  if (!validCredential(c)) {
    return out.fail(util::Error("malformed Credential answer; nothing was asked or written"));
  }
  auto login = pickLogin(c);
  if (!login) return login.error();
  // Null means that no login has the name given with --login, or that the Credential has no login
  // at all; either way a new one is written.
  if (*login == nullptr) return newLogin(c);
  // From here the stored spelling counts: "Admin" typed for a login stored as "admin" becomes
  // "admin". When --login was left out, this fills in the only login's name.
  request.login = (*login)->Name;

  // The Secrets of the field's type in the login: one is changed, two cannot be told apart.
  const client::CredentialSecret* held = nullptr;
  const client::CredentialMethod* holder = nullptr;
  for (const auto& m : (*login)->AuthMethods) {
    for (const auto& s : m.Secrets) {
      if (s.Type != request.secretType) continue;
      // Ends at the second match, before any write is chosen, so the first one found is never
      // changed by guesswork.
      if (held != nullptr) return fieldTwice(out, "save", c.Target.Name, (*login)->Name, request.field);
      held = &s;
      holder = &m;
    }
  }
  if (held != nullptr) return change(*held, *holder);
  // holderOf looks only at what a method's type can hold, not at what is in it. The order matters:
  // held is null here, so no method of this login has a Secret of this type yet.
  if (const auto* room = holderOf(**login, request.secretType); room != nullptr) return addToMethod(*room);
  return newMethod(c, **login);
}

// Uses the name from the request, since after no_grant there is no Credential to take it from.
// shellWord quotes the names so that the hint can be pasted into a shell.
int saving::groupOnExisting() const {
  return out.usageErrorHint(
      util::Sprintf("save: --group places a new Credential only; %s already exists", shellWord(request.name)),
      util::Sprintf("save without --group; to put it in a Group: brev group move %s --to %s --reason \"<why>\"",
                    shellWord(request.name), shellWord(request.group)));
}

}  // namespace brev::cli
