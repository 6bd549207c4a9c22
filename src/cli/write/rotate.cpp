/*
 * Resolves a Credential name to one Secret id and runs one step of a two-step change on it.
 * cmdRotate takes the verb before any flag, parses one flag set shared by the verbs, and refuses a
 * bad command line before a writer is opened. rotateByName then resolves the name through the open
 * writer and hands the id to a rotation, which does the write. A step holds either a value or the
 * exit code of an ending already printed, so callers pass that code on and print nothing more.
 */
#include "cli/write/rotate.h"

#include <array>
#include <vector>

#include "cli/core/askoptions.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/vault/fieldnames.h"
#include "cli/vault/graphnames.h"
#include "cli/write/saverecord.h"
#include "cli/write/secretrotation.h"
#include "cli/write/writematerial.h"
#include "client/graphwrites.h"
#include "names/names.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::string_view kRotateUsage =
    R"(usage: brev rotate stage <name> [--login <login>] [--field <field>] --reason "<why>"
                   [--generate] [--wait <duration> | --no-wait] [--ask <id>] [--json]
       brev rotate promote|discard <name> [--login <login>] [--field <field>] [--json]

Changes a field in two steps, for a value you must try before it replaces the
current one. stage reads the new value from piped stdin (or --generate makes
a password or a key pair here) and saves it beside the current one under an
Ask (a write Ask: No, Once, For a while or Always). Try it: brev get <name>
--staged hands over the staged value only. Then promote makes it the current
value, or discard drops it. A staged value nobody promotes stays staged.
Only the Agent that staged it promotes or discards it. Nothing here retries
by itself.

--field names the field (password, api-key, ssh-key, pgp-key, file); it can
be left out when the login holds one field. A Credential with several logins
needs --login. A key's passphrase is given with --passphrase none or
--passphrase-file <private file>, never on the command line.

To change a field in one step, use brev save.)";

// The order here is the order shown in the --field refusal. totp is absent, so knownFieldWord
// turns it away before any lookup. The array has static storage, which lets rotateFieldWords hand
// out a span of it.
constexpr std::array<std::string_view, 5> kRotateFieldWords = {"password", "api-key", "ssh-key", "pgp-key", "file"};

bool rotateVerb(std::string_view word) { return word == "stage" || word == "promote" || word == "discard"; }

// Every flag of the three verbs; the verb decides which of them it allows.
struct rotateFlags {
  writerFlags writer;
  materialFlags material;
  std::string login, field, reason, wait;
};

rotateFlags addRotateFlags(FlagSet& fs) {
  rotateFlags f{.writer = addWriterFlags(fs, false), .material = addMaterialFlags(fs, false)};
  fs.String("login", &f.login);
  fs.String("field", &f.field);
  fs.String("reason", &f.reason);
  fs.String("wait", &f.wait);
  return f;
}

// No verb, or a word that is none: a help word prints the usage; anything else is a usage failure that is
// never JSON, since no flag has been read.
int withoutVerb(App& app, const Args& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    return output{&app}.emit(std::string(kRotateUsage) + "\n");
  }
  // The verb has to be the first word: in "brev rotate --json stage x" the first word is --json,
  // so the command ends here, in plain text.
  return output{&app}.usageError("rotate: stage, promote or discard, then the Credential's name\n" +
                                 std::string(kRotateUsage));
}

// The match is exact and case counts, so "API-KEY" is not accepted for "api-key".
bool knownFieldWord(std::string_view word) {
  for (std::string_view w : kRotateFieldWords) {
    if (w == word) return true;
  }
  return false;
}

// The usage refusal of the command line, or empty; for stage the parsed reason and wait come back in ask.
std::string refusalOf(App& app, std::string_view command, bool staging, const FlagSet& fs, const rotateFlags& f,
                      const std::vector<std::string>& positionals, askOptions& ask) {
  // The size test runs first, so positionals[0] exists when it is read. No name, two names and an
  // invalid name share one message.
  if (positionals.size() != 1 || !validGraphName(names::Normalize(positionals[0]))) {
    return util::Sprintf("%s: exactly one Credential name is required", command);
  }
  // An empty --field passes as not given; pickField then accepts the login only if it holds a
  // single field.
  if (!f.field.empty() && !knownFieldWord(f.field)) {
    std::vector<std::string> words(kRotateFieldWords.begin(), kRotateFieldWords.end());
    return util::Sprintf("%s: --field is one of %s, got %q", command, util::Join(words, ", "), f.field);
  }
  if (!staging) {
    // A wait is refused for being given at all, whatever its value, while a reason is refused only
    // when it has text.
    if (!f.reason.empty() || fs.Given("wait")) {
      return util::Sprintf("%s: --reason and --wait belong to stage; promote and discard ask nothing", command);
    }
    std::string refused = resolveOptionRefusal(f.writer, f.material);
    // Only a real refusal gets the command as prefix. A prefixed empty text would no longer be
    // empty, and the caller would take it for a refusal.
    return refused.empty() ? refused : util::Sprintf("%s: %s", command, refused);
  }
  parsedAsk parsed = parseAskOptions(app, command, f.reason, f.wait, fs.Given("wait"), *f.writer.noWait);
  if (!parsed.refusal.empty()) return parsed.refusal;
  // parseAskOptions can return an empty reason without a refusal, so stage demands one here. ask
  // is filled only after this test; on an earlier refusal it keeps its default.
  if (parsed.options.reason.empty()) {
    return util::Sprintf(
        "%s: --reason is required: one line read in the Ask, like --reason \"rotate the deploy token\"", command);
  }
  ask = parsed.options;
  return f.writer.refusal(command, writerKind::writeSeal);
}

// The one Secret of the login the field word (or, without one, the login's only field) means.
step<std::string> pickField(const output& out, std::string_view command, const client::Credential& c,
                            const client::CredentialLogin& login, std::string_view field) {
  const std::string& name = c.Target.Name;
  if (!field.empty()) {
    // The typed word is turned into a Secret type before the search. One match gives the id, none
    // ends as not found, and two end as ambiguous because the word cannot tell them apart.
    auto found = loginSecrets(login, fieldTypeOf(field));
    if (found.size() > 1) return ended(fieldTwice(out, command, name, login.Name, field));
    if (found.empty()) {
      return ended(notFoundName(out, util::Sprintf("no %s field in %s (login %s)", field, name, login.Name)));
    }
    return found.front()->ID;
  }
  // An empty type asks for every Secret except passphrases, so a login with one ssh-key and its
  // passphrase counts as one field and needs no --field. A password beside a one-time code counts
  // as two and ends in the list below.
  auto found = loginSecrets(login, "");
  if (found.empty()) {
    return ended(notFoundName(out, util::Sprintf("%s (login %s) holds no field", name, login.Name)));
  }
  if (found.size() == 1) return found.front()->ID;
  std::vector<std::string> words;
  for (const auto* s : found) words.push_back(fieldNameOrEmpty(s->Type));
  return ended(
      out.end({.reason = "ambiguous",
               .code = "ambiguous_selection",
               .message = util::Sprintf("%s: %s (login %s) holds several fields; pick one with --field: %s", command,
                                        name, login.Name, util::Join(words, ", "))}));
}

// From the open writer on: the owner's refusal of stage, the name resolved, then the rotation step. The
// caller closes the writer.
int rotateByName(App& app, const output& out, agentWriter& writer, std::string_view verb, std::string_view command,
                 rotateFlags& f, const std::string& name, const askOptions& ask) {
  const bool staging = verb == "stage";
  // An owner is stopped only for stage, and before the lookup; promote and discard go on for an
  // owner as for any other Agent.
  if (staging && writer.owner) {
    return out.usageError(
        util::Sprintf("%s: this Agent owns its Account: use brev secret %s <id>", command, verb));
  }
  // resolveOneField expects name and login in Normalize form. The field goes in as typed, since
  // refusalOf has already held it against the known words.
  auto secretID = resolveOneField(out, *writer.client, command, names::Normalize(name), names::Normalize(f.login),
                                  f.field);
  if (!secretID) return secretID.error();
  // The rotation points at app and writer instead of holding its own, so both must outlive it;
  // cmdRotate keeps the writer until this function has returned.
  rotation r{.app = &app, .out = out, .writer = &writer, .secretID = *secretID, .verb = std::string(verb),
             .quiet = false};
  // promote and discard share resolve, and the verb stored in the rotation tells them apart. They
  // return before an ask is set because they file none.
  if (!staging) return r.resolve();
  // The wait is worked out from the clock at this point, after the lookup. It must be in the flags
  // before stage is called, since stage receives the ask through them.
  f.writer.ask = client::WriteAsk{.Note = ask.reason, .Wait = ask.waitSeconds(app.now())};
  return r.stage(f.writer, f.material);
}

}  // namespace

std::span<const std::string_view> rotateFieldWords() { return kRotateFieldWords; }

step<std::string> resolveOneField(const output& out, client::Client& c, std::string_view command, std::string_view name,
                                  std::string_view login, std::string_view field) {
  auto cred = client::ResolveCredential(c, api::Context{}, name, login);
  if (!cred) return ended(out.fail(cred.error()));
  // The ids and names are checked before a login is picked or a message quotes them, so a
  // malformed answer ends here with nothing changed.
  if (!validCredential(*cred)) {
    return ended(out.fail(util::Error("malformed Credential answer; nothing was asked or changed")));
  }
  auto picked = pickNamedLogin(out, command, *cred, login, "use");
  if (!picked) return ended(picked.error());
  // pickNamedLogin turns a missing login into an ending, so the pointer is not null here. It
  // points into cred, and pickField copies the id out before cred goes away.
  return pickField(out, command, *cred, **picked, field);
}

int cmdRotate(App& app, const Args& args) {
  if (args.empty() || !rotateVerb(args[0])) return withoutVerb(app, args);
  const std::string verb = args[0];
  const std::string command = "rotate " + verb;
  const bool staging = verb == "stage";
  FlagSet fs(command);
  rotateFlags f = addRotateFlags(fs);
  // The verb is dropped from the arguments, so the positionals that remain are only the
  // Credential's name. --json is known only after this parse, which is why out is made below it.
  parsedArgs parsed = parseCommandFlags(app, fs, kRotateUsage, Args(args.begin() + 1, args.end()));
  if (!parsed) return parsed.error();
  output out{&app, f.writer.service->json};
  askOptions ask;
  if (std::string refused = refusalOf(app, command, staging, fs, f, *parsed, ask); !refused.empty()) {
    return out.usageError(refused);
  }
  // stage opens a writer of the sealing kind because it brings a new value; promote and discard
  // open the resolving kind.
  auto writer = openAgentWriter(app, out, command, staging ? writerKind::writeSeal : writerKind::writeResolve,
                                f.writer);
  if (!writer) return writer.error();
  int code = rotateByName(app, out, *writer, verb, command, f, (*parsed)[0], ask);
  // The close does not depend on the code, so a refused lookup releases the writer just as a
  // finished rotation does. An early return added between opening and here would skip it.
  writer->close();
  return code;
}

}  // namespace brev::cli
