// brev register: an Agent registers a Tenant of its own and becomes its owner Agent. One step per run:
// redeem an invite for a mailbox, spend the mailed code (the birth, or a sponsor link), mail a new code, or
// wait for a sponsor.
#include "cli/enroll/register.h"

#include <variant>

#include "cli/enroll/enroll.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "languages/languages.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {


namespace {

// Flag values as typed. An empty string stands for a flag that was not passed. canPrompt is not a
// flag: cmdRegister sets it when stdin is a terminal and --json is off.
struct registerFlags {
  std::string invite, mailbox, code, kit, language, name;
  bool resend = false, sponsored = false, noWait = false, wait = false, canPrompt = false;
};

struct registerFlagUsage {
  std::string msg;
  std::string hint;
};

// One check on the flags, already evaluated: usage is filled in whether or not broken is true, and
// parseRegisterStep reports the first broken rule it meets.
struct registerRule {
  bool broken;
  registerFlagUsage usage;
};

struct registerRedeemStep;
// An empty code means the code is to be typed at the prompt; codeStep lets that through only when
// canPrompt is set.
struct registerCodeStep {
  std::string kit, code, name, language;
  bool sponsored = false, noWait = false;
};
// When birth is set, the same run goes on from the redeem to the code step. Without it the run
// stops once the code is mailed, and a later run continues from the saved pending registration.
struct registerRedeemStep {
  std::string invite, mailbox, language;
  std::optional<registerCodeStep> birth;
};
struct registerResendStep {};
struct registerWaitStep {};
using registerStep = std::variant<registerRedeemStep, registerCodeStep, registerResendStep, registerWaitStep>;

// A flag passed with an empty value counts as absent, so --name "" is the same as no --name, while
// a name of blanks is given and is caught in valueRules.
bool isGiven(const std::string& s) { return !s.empty(); }

// Decides which flags may appear together. The order matters because the first broken rule wins:
// --wait and --resend with company are refused before the pairing rules, so --wait --code x is
// told that --wait stands alone, not that the Kit is absent. A lone --recovery-kit breaks no rule
// here; whether it is enough depends on the terminal, and parseRegisterStep settles that.
std::vector<registerRule> modeRules(const registerFlags& f) {
  const bool invite = isGiven(f.invite), mailbox = isGiven(f.mailbox), code = isGiven(f.code), kit = isGiven(f.kit);
  return {
      {f.wait && (f.resend || invite || mailbox || code || kit || f.sponsored || f.noWait || isGiven(f.language) ||
                  isGiven(f.name)),
       {"register: --wait stands alone", ""}},
      {f.resend && (invite || mailbox || code || kit || f.sponsored || f.noWait),
       {"register: --resend stands alone", ""}},
      {!f.wait && !f.resend && !invite && !code && !kit,
       {"register: start with --invite and --mailbox, continue with --code and --recovery-kit, or --resend", ""}},
      {f.sponsored && !kit,
       {"register: --sponsored belongs to the code step: --code <code> --recovery-kit <path> --sponsored", ""}},
      {f.noWait && !f.sponsored, {"register: --no-wait goes with --sponsored", ""}},
      {invite != mailbox, {"register: --invite and --mailbox go together", ""}},
      {code && !kit,
       {"register: --code needs --recovery-kit: the Backup Code must land in a file before the Tenant exists",
        "add --recovery-kit <path>, a new file in durable storage you control"}},
  };
}

// Checks the values themselves. Both secrets may come from stdin with "-", but stdin is one
// stream, so only one of them can. The values are trimmed first, so " - " counts as "-" too.
std::vector<registerRule> valueRules(const registerFlags& f) {
  return {
      {isGiven(f.language) && !languages::IsSupported(f.language),
       {"register: --language must be " + languages::OneOf(), ""}},
      {util::TrimSpace(f.invite) == "-" && util::TrimSpace(f.code) == "-",
       {"register: only one of --invite and --code can read stdin", ""}},
      {isGiven(f.name) && util::TrimSpace(f.name).empty(), {"register: --name must not be blank", ""}},
  };
}

// Returns nothing when the flags do not add up to a code step. With an invite that means redeem
// and stop; without one it is a usage error. For example, --recovery-kit alone gives a step with
// an empty code on a terminal, and nothing when stdin is a pipe.
std::optional<registerCodeStep> codeStep(const registerFlags& f) {
  if (!isGiven(f.kit) || (!isGiven(f.code) && !f.canPrompt)) return std::nullopt;
  return registerCodeStep{f.kit, f.code, std::string(util::TrimSpace(f.name)), f.language, f.sponsored, f.noWait};
}

std::expected<registerStep, registerFlagUsage> parseRegisterStep(const registerFlags& f) {
  // Mode rules come before value rules, so a wrong combination of flags is reported ahead of a bad
  // value.
  for (const auto& rules : {modeRules(f), valueRules(f)}) {
    for (const registerRule& r : rules) {
      if (r.broken) return std::unexpected(r.usage);
    }
  }
  // The mode rules have already ruled out --wait or --resend next to an invite or a code, so these
  // early returns drop neither.
  if (f.wait) return registerWaitStep{};
  if (f.resend) return registerResendStep{};
  std::optional<registerCodeStep> code = codeStep(f);
  // An invite takes precedence over a code: the redeem comes first and carries the code step
  // along. On a terminal, --invite, --mailbox and --recovery-kit without --code therefore redeem,
  // then prompt, in one run.
  if (isGiven(f.invite)) {
    return registerRedeemStep{f.invite, std::string(util::TrimSpace(f.mailbox)), f.language, std::move(code)};
  }
  if (code) return std::move(*code);
  // Reached with a Kit path but no invite, no code and no way to ask for one, for instance under
  // --json or with stdin piped.
  return std::unexpected(registerFlagUsage{"register: --recovery-kit needs --code (or a terminal to type the code into)", ""});
}

// Built once, on the first call, because the language list is spliced in at run time; later calls
// return the same string.
const std::string& registerUsage() {
  static const std::string usage = [] {
    std::string u = "usage: brev register --invite <invite> --mailbox <address> [--language " + languages::Usage() + "]\n";
    u += "       brev register --code <code> --recovery-kit <path> [--name <agent-name>] [--sponsored [--no-wait]]\n";
    u += "       brev register --resend\n";
    u += "       brev register --wait\n";
    u += R"(
Registers a new agent-owned Tenant with this machine's Agent as its owner: verify first, birth last.
A human Owner mints the registration invite in the web UI; it is single-use and shown once.

  1. --invite redeems the invite for --mailbox, an address this Agent can read. A six-digit code,
     valid 15 minutes, is mailed there. Nothing exists yet.
  2. --code spends the code. brev then makes every key on this machine (the Agent's key pair, the
     Tenant key pair and the Backup Code), writes the Recovery Kit to --recovery-kit, and only then
     births the Tenant, its owner Agent and its first Agent Token in one call. Token and key are
     stored where brev connect stores them, so every other command works afterwards.

--invite, --mailbox, --code and --recovery-kit may be given together to do it in one run. --invite
and --code take the value, @<file> (mode 0600) or - (one line on stdin, so a mail poller can pipe
the code in). On a terminal with --recovery-kit and no --code, brev asks for the code; "r" asks for
a new one.

The Recovery Kit holds the Backup Code, the only way back to the Tenant's encrypted data if the
Agent's key is lost. brev never prints it. The file is created new (it must not exist), mode 0600,
and lands before the Tenant is born. Keep it in durable storage you control.

--resend mails a new code and kills the previous one (at most five codes, one a minute).
--language ()" + languages::Usage() + R"() sets the language of the code mail and of the account
(default en). --name names the owner Agent (default "owner"). Registration needs a config dir that
holds no enrollment; BREVANE_CONFIG_DIR names a new one.

A lost answer to the birth is not replayed: the Tenant may exist with no token here. Keep the Kit;
the way back is the mailbox recovery loop (brev recover). There is no copy of the token to collect.

Sponsored Registration: with --sponsored the code step births nothing. It prints a sponsor link on
stdout, which the Agent hands to its human by its own channel (brevane mails it nowhere). The human
opens it, enters and confirms their own address (the Agent never learns it) and becomes the
Tenant's Claimant, the only address that can start a recovery. brev then waits and, once the human
has confirmed, collects the Tenant and its first Agent Token. --no-wait prints the link and stops;
brev register --wait resumes waiting from any later run. The link lapses 7 days after it is made,
and the invite stays spent. With --sponsored, --language sets only the code mail's language.

Exit codes:
  0  registered, code sent, or sponsor link made with --no-wait
  1  refused for good (the mailbox already taken, ...) or an unknown outcome
  2  usage, including a wrong or expired code and an invalid invite
  3  unreachable or busy (mail not sendable now, another run): retry later
     (brev register --wait resumes a sponsored one)
  5  a sponsor link that lapsed or was revoked)";
    return u;
  }();
  return usage;
}

// One run of `register`: its output, the tokenless client and the config dir.
struct registerRun {
  App* app = nullptr;
  output out;
  // Owned by the run and lent as a raw pointer to registrationBirth and sponsorWaiter, which are
  // locals of this struct's methods and so end before it does.
  std::unique_ptr<client::Client> c;
  tokenstore::Store store;
  registrationState state;
  std::string baseURL;
  // Derived from baseURL by apiOrigin. It is stored with the pending registration and handed to
  // loadFor when a later run picks that registration up.
  std::string origin;

  int awaitingSponsor() const {
    return out.end({.reason = "usage",
                    .code = "awaiting_sponsor",
                    .message = "this config dir's registration has done its code step: it waits for its sponsor",
                    .hint =
                        "run brev register --wait; it collects the Tenant once your human has confirmed (the sponsor "
                        "link was printed when you registered)"});
  }

  // A pending registration still waiting for its code gives false, as does a config dir with none,
  // so the redeem, code and resend steps stay open to both.
  bool sponsoredPending() const {
    auto reg = state.peek();
    return reg && reg->sponsored.has_value();
  }

  // Refuses a config dir that already holds an enrollment or waits for a sponsor.
  step<> refuseTarget() const {
    if (sponsoredPending()) return ended(awaitingSponsor());
    // registrationTarget answers with a reason, and an empty string means the config dir is free.
    std::string why = registrationTarget(store);
    if (why.empty()) return {};
    return ended(out.end(
        {.reason = "usage",
         .code = "already_enrolled",
         .message = why,
         .hint = "register into a config dir of its own: BREVANE_CONFIG_DIR=<new absolute dir> brev register …"}));
  }

  // The three get_if and holds_alternative tests leave registerWaitStep as the one remaining
  // alternative. A new kind of step needs its own line here, or it would end up waiting for a
  // sponsor.
  int run(registerStep& step) {
    if (auto* s = std::get_if<registerRedeemStep>(&step)) return redeem(*s);
    if (auto* s = std::get_if<registerCodeStep>(&step)) return continueWith(*s);
    if (std::holds_alternative<registerResendStep>(step)) return resend();
    return wait();
  }

  // Takes the lock, checks the config dir, runs the step; the lock goes on every way out.
  int doStep(registerStep& step) {
    // Waiting is exempt from both refusals below: a config dir whose registration waits for its
    // sponsor is exactly what it needs.
    const bool waiting = std::holds_alternative<registerWaitStep>(step);
    // Asked before taking the lock, because a run that waits for the sponsor holds the lock
    // throughout. Otherwise the caller would be told "busy, retry" instead of being pointed to
    // --wait.
    if (!waiting && sponsoredPending()) return awaitingSponsor();
    // Held in a local until this function returns, so the prompt and the sponsor's wait run under
    // it as well.
    auto lock = store.LockRegistration();
    if (!lock) {
      if (lock.error().Is(tokenstore::ErrRegistrationBusy)) {
        return out.end({.reason = "busy",
                        .code = "registration_busy",
                        .message = "another brev run on this config dir is registering",
                        .hint = "let it finish (an interactive run can resend from its own prompt), then retry"});
      }
      return out.fail(lock.error());
    }
    if (!waiting) {
      // The sponsored check is repeated inside refuseTarget because another run may have finished
      // its code step between the first look and the lock.
      if (auto target = refuseTarget(); !target) return target.error();
    }
    return run(step);
  }

  // Spends the invite and records the result, then stops or goes on to the birth. The invite value
  // is resolved before the request, so an unreadable file or stdin costs nothing.
  int redeem(const registerRedeemStep& step) {
    auto invite = readRegistrationValue(*app, "--invite", step.invite);
    if (!invite) return out.usageError(invite.error().Message());
    auto answer = c->RedeemRegistration(api::Context{}, *invite, step.mailbox, step.language);
    if (!answer) return registrationFailure(out, store.ConfigDir, "redeem", answer.error());
    pendingRegistration reg{origin, answer->PendingId, step.mailbox, step.language, answer->CodeExpiresAt,
                            answer->ExpiresAt, std::nullopt};
    // The id must be non-blank and at most 128 bytes: 128 passes, 129 is refused. It is checked
    // before the save, so an unusable id never becomes the pending registration that later runs
    // load.
    if (util::TrimSpace(reg.pendingID).empty() || reg.pendingID.size() > 128) {
      return out.fail(util::Error(
          "the server answered the redeem without a usable pending id — the invite is spent; ask your human for a "
          "new one and report this"));
    }
    // Saved before the code is used, even when the birth follows in this run: if the prompt is
    // abandoned, --code or --resend can still find the registration.
    if (auto st = state.save(reg); !st) {
      return out.fail(util::Errorf("the code was mailed, but saving the pending registration failed: %w", st.error()));
    }
    if (!step.birth) return codeSent(out, reg, kNextCodeStep);
    // An empty code means the prompt comes next, so the user learns where to look and until when.
    // It goes to stderr, which leaves stdout to the command's result.
    if (step.birth->code.empty()) {
      (void)app->Stderr->Write(util::Sprintf("a six-digit code was mailed to %s (valid until %s)\n", reg.mailbox,
                                             util::FormatKitchen(util::Local(reg.codeExpiresAt))));
    }
    return birth(std::move(reg), *step.birth);
  }

  // Picks up the registration an earlier redeem saved. loadFor is given the output and yields an
  // exit code on failure, so nothing more is reported here.
  int continueWith(const registerCodeStep& step) {
    auto reg = state.loadFor(out, origin);
    if (!reg) return reg.error();
    return birth(std::move(*reg), step);
  }

  // Starts the code step: the Kit first, then the code from the flag or the prompt.
  int birth(pendingRegistration reg, const registerCodeStep& step) {
    // The code step's --language overrides the one given at the redeem; without the flag the
    // earlier choice stands.
    if (!step.language.empty()) reg.language = step.language;
    // Reserved before the code is read or spent, so a path that cannot be used is a plain usage
    // error and the mailed code stays good for another run.
    auto kit = reserveRecoveryKit(step.kit, kitUse::Register);
    if (!kit) return out.usageErrorHint(kit.error().Message(), kKitReserveHint);
    // The registration and the Kit move into b, so from here the Kit must be released through
    // b.kit. The initializers follow the field order of registrationBirth.
    registrationBirth b{app,      out,      c.get(),        store,          state, std::move(reg),
                        std::move(*kit), step.name, baseURL, origin, step.sponsored, step.noWait};
    if (step.code.empty()) return b.prompt();
    auto code = readRegistrationValue(*app, "--code", step.code);
    if (!code) {
      // The reserved file has to go, because the Kit must be a new file and a second run with the
      // same path would be refused.
      b.kit.release();
      return out.usageError(code.error().Message());
    }
    // A step<> carries the exit code as its error, success included. A plain value means "ask
    // again", which verifyAndBirth returns only when fromPrompt is true, so with false the result
    // is read from done.error().
    auto done = b.verifyAndBirth(*code, false);
    return done ? 1 : done.error();
  }

  int resend() {
    auto reg = state.loadFor(out, origin);
    if (!reg) return reg.error();
    return resendCode(out, *c, state, *reg, false);
  }

  int wait() {
    auto reg = state.loadFor(out, origin);
    if (!reg) return reg.error();
    // Without a sponsored member there is no sponsor link to wait on: the code step has yet to
    // run, and the hint leads there.
    if (!reg->sponsored) {
      return out.end({.reason = "usage",
                      .code = "not_sponsored",
                      .message = "the registration pending in this config dir waits for its code, not for a sponsor",
                      .hint = "continue it: brev register --code <code> --recovery-kit <path> [--sponsored]"});
    }
    sponsorWaiter w{app, out, c.get(), store, state, std::move(*reg)};
    return w.wait();
  }
};

// Gathers what a step needs. Each failure is reported on the spot through out.fail and travels on
// as an exit code, so cmdRegister just returns it.
step<registerRun> openRegisterRun(App& app, const output& out) {
  auto base = app.apiBase();
  if (!base) return std::unexpected(out.fail(base.error()));
  auto origin = apiOrigin(*base);
  if (!origin) return std::unexpected(out.fail(origin.error()));
  auto store = app.tokenStore();
  if (!store) return std::unexpected(out.fail(store.error()));
  auto c = tokenlessClient(app, *base, 0);
  if (!c) return std::unexpected(out.fail(c.error()));
  // Must come before the return, which moves the store away: state takes its directory from
  // store->ConfigDir.
  registrationState state{store->ConfigDir};
  return registerRun{&app, out, std::move(*c), std::move(*store), std::move(state), *base, *origin};
}

}  // namespace

// Looks for traces of an enrollment in turn: keychain, token, key, Tenant pin. The first one found
// gives the reason; an empty string means none was found.
std::string registrationTarget(const tokenstore::Store& store) {
  if (auto st = keychainHoldsAnEnrollment(store); !st) {
    return st.error().Message() + " — this config dir is most likely enrolled there";
  }
  // Only ErrNoToken counts as "no token". A token that loads and one that fails to load for
  // another reason both refuse, so an unreadable entry is not taken for an empty config dir. The
  // key and the pin below follow the same rule.
  if (auto t = store.Load(); t || !t.error().Is(tokenstore::ErrNoToken)) {
    return "this config dir already holds an Agent Token (" + store.ConfigDir + "); a registration makes a new Agent";
  }
  if (auto k = store.LoadKey(); k || !k.error().Is(tokenstore::ErrNoKey)) {
    return "this config dir already holds an agent key (" + store.ConfigDir + "); a registration makes a new Agent";
  }
  // A pin can be there without a token: a birth whose answer was lost leaves its pins behind, and
  // this check then keeps a second registration out of the same config dir.
  if (auto p = store.PinnedTenant(); p || !p.error().Is(tokenstore::ErrNoTenantPin)) {
    return "this config dir already names a Tenant (" + store.TenantPinPath() +
           ") — an earlier registration or enrollment left it";
  }
  return "";
}

int cmdRegister(App& app, const Args& args) {
  registerFlags f;
  bool json = false;
  FlagSet fs("register");
  fs.String("invite", &f.invite);
  fs.String("mailbox", &f.mailbox);
  fs.String("code", &f.code);
  fs.Bool("resend", &f.resend);
  fs.String("recovery-kit", &f.kit);
  fs.String("language", &f.language);
  fs.String("name", &f.name);
  fs.Bool("sponsored", &f.sponsored);
  fs.Bool("no-wait", &f.noWait);
  fs.Bool("wait", &f.wait);
  fs.Bool("json", &json);
  parsedArgs parsed = parseCommandFlags(app, fs, registerUsage(), args);
  if (!parsed) return parsed.error();
  // Built after the flags are parsed, since it copies the value of json.
  output out{&app, json};
  if (!parsed->empty()) {
    return out.usageError(util::Sprintf("register: unexpected argument %q", parsed->front()));
  }
  // With --json there is no prompt even on a terminal, so a Kit without a code or an invite ends
  // as a usage error instead of waiting for input.
  f.canPrompt = !json && app.stdinIsTerminal();
  // The flags are judged before openRegisterRun, so a usage error needs neither the token store
  // nor a client.
  auto step = parseRegisterStep(f);
  if (!step) return out.usageErrorHint(step.error().msg, step.error().hint);
  auto run = openRegisterRun(app, out);
  if (!run) return run.error();
  return run->doStep(*step);
}

}  // namespace brev::cli
