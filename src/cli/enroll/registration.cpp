/*
 * Keeps a pending registration on disk between separate brev runs, and turns registration input
 * and service errors into values and exit codes. save() encodes the registration into one file in
 * the config dir; loadFor() reads it back with user-facing checks, and peek() without them. A
 * separate empty file marks that a collect was started, so its presence alone tells a later run
 * that an answer may have been lost. The remaining functions read a value from the command line,
 * stdin or a file, build a client without a token, and explain failures by the step they happened
 * in.
 */
#include "cli/enroll/registration.h"

#include <nlohmann/json.hpp>

#include "cli/agent/agentclient.h"
#include "cli/core/reasons.h"
#include "client/errors.h"
#include "configdir/configdir.h"
#include "util/format.h"
#include "util/jsonrecord.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::cli {

namespace {

constexpr std::string_view kFileName = "registration";
// Kept apart from the registration file so the mark can be set and cleared around each collect
// without rewriting the file that holds the pickup token.
constexpr std::string_view kMarkName = "registration.collecting";
constexpr std::size_t kValueLimit = 1024;

// The file's own shape; the pickup token is held in wiping memory.
struct sponsoredFile {
  util::SecretString PickupToken;
  std::string Link;
  util::Time ExpiresAt;
  std::string TenantID, AgentID, RecoveryKit;
  static const util::JSONRecordDesc& JSONFields();
};
// These names are the on-disk format, so renaming one makes files from earlier runs unreadable.
// All six are required: a partly filled sponsored object fails to decode instead of starting a
// wait with an empty token or id.
const util::JSONRecordDesc& sponsoredFile::JSONFields() {
  static const util::JSONRecordDesc d{"sponsoredWait",
                                      {util::JSONReq<&sponsoredFile::PickupToken>("pickup_token"),
                                       util::JSONReq<&sponsoredFile::Link>("link"),
                                       util::JSONReq<&sponsoredFile::ExpiresAt>("expires_at"),
                                       util::JSONReq<&sponsoredFile::TenantID>("tenant_id"),
                                       util::JSONReq<&sponsoredFile::AgentID>("agent_id"),
                                       util::JSONReq<&sponsoredFile::RecoveryKit>("recovery_kit")}};
  return d;
}

struct registrationFile {
  std::string Server, PendingID, Mailbox;
  // Left out of the file when the language is empty, and read back as an empty string.
  std::optional<std::string> Language;
  util::Time CodeExpiresAt, ExpiresAt;
  // Absent while the registration is still at the code step; mintSponsored() adds it once a
  // sponsor link exists.
  std::optional<sponsoredFile> Sponsored;
  static const util::JSONRecordDesc& JSONFields();
};
const util::JSONRecordDesc& registrationFile::JSONFields() {
  static const util::JSONRecordDesc d{"pendingRegistration",
                                      {util::JSONReq<&registrationFile::Server>("server"),
                                       util::JSONReq<&registrationFile::PendingID>("pending_id"),
                                       util::JSONReq<&registrationFile::Mailbox>("mailbox"),
                                       util::JSONOpt<&registrationFile::Language>("language"),
                                       util::JSONReq<&registrationFile::CodeExpiresAt>("code_expires_at"),
                                       util::JSONReq<&registrationFile::ExpiresAt>("expires_at"),
                                       util::JSONOpt<&registrationFile::Sponsored>("sponsored")}};
  return d;
}

// Reads one line of stdin, up to and including LF, at most `limit` bytes.
util::Result<util::SecretString> readStdinLine(util::Reader& in, std::size_t limit) {
  util::SecretString line;
  char c = 0;
  while (line.size() < limit) {
    // Reads one byte at a time so that nothing after the line feed is taken from stdin.
    auto n = in.Read(std::span<char>(&c, 1));
    if (!n) return util::Fail(n.error());
    // End of input is not an error here. Whatever arrived is returned, possibly nothing, and
    // readRegistrationValue() refuses an empty value.
    if (*n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  c = 0;
  return line;
}


}  // namespace

// Test hook, null by default. markCollecting() calls it once the mark has been written, which is
// before the collect is sent.
void (*testCollectMarkSynced)(const std::string& dir) = nullptr;

// The encoded text contains the pickup token, so the result is a SecretString and not a plain
// string.
util::Result<util::SecretString> encodeRegistration(const pendingRegistration& reg) {
  registrationFile f{reg.server, reg.pendingID, reg.mailbox, std::nullopt, reg.codeExpiresAt, reg.expiresAt, std::nullopt};
  if (!reg.language.empty()) f.Language = reg.language;
  if (const auto& s = reg.sponsored) {
    f.Sponsored = sponsoredFile{s->pickupToken, s->link, s->expiresAt, s->tenantID, s->agentID, s->recoveryKit};
  }
  return util::EncodeSecretJSON(f);
}

// Checks the shape alone. A blank pending id still decodes; loadFor() refuses it.
util::Result<pendingRegistration> decodeRegistration(std::string_view content) {
  auto f = util::DecodeJSON<registrationFile>(content);
  if (!f) return util::Fail(f.error());
  pendingRegistration reg{f->Server, f->PendingID, f->Mailbox, f->Language.value_or(""), f->CodeExpiresAt,
                          f->ExpiresAt, std::nullopt};
  if (auto& s = f->Sponsored) {
    // The token is moved out of the decoded record rather than copied, so no second copy of it is
    // made here.
    reg.sponsored = sponsoredWait{std::move(s->PickupToken), s->Link, s->ExpiresAt, s->TenantID, s->AgentID, s->RecoveryKit};
  }
  return reg;
}

std::string registrationState::path() const { return configdir::Door{dir}.Path(kFileName); }
std::string registrationState::markPath() const { return configdir::Door{dir}.Path(kMarkName); }

// Encodes before touching the disk, so a failed encode leaves an existing file as it was. The
// directory is made first because this may be the first file written into it.
util::Status registrationState::save(const pendingRegistration& reg) const {
  auto content = encodeRegistration(reg);
  if (!content) return util::Fail(content.error());
  const configdir::Door door{dir};
  if (auto st = door.Make(); !st) return st;
  return door.Write(kFileName, ".registration.tmp.*", *content);
}

// The result is dropped because this is cleanup: the file may already be gone, and callers have
// their exit decided without it.
void registrationState::forget() const { (void)configdir::Door{dir}.Remove(kFileName); }

// Reports any problem as a plain error, with no output and no server check. waitRun uses it to see
// whether the file still carries its own pickup token.
util::Result<pendingRegistration> registrationState::peek() const {
  auto content = configdir::Door{dir}.Read(kFileName, configdir::kSecretBytes);
  if (!content) return util::Fail(content.error());
  return decodeRegistration(*content);
}

// Like peek(), but every failure is already reported through out, and the error value is the exit
// code to return. It tells apart a missing file, a failed read, unusable content and a
// registration opened with another server.
step<pendingRegistration> registrationState::loadFor(const output& out, std::string_view origin) const {
  auto content = configdir::Door{dir}.Read(kFileName, configdir::kSecretBytes);
  // Tested before the general read error, since no file is the ordinary case of nothing being
  // pending and gets a hint on how to start.
  if (!content && util::IsNotExist(content.error())) {
    return std::unexpected(out.end({.reason = "not_found",
                                    .code = "no_registration",
                                    .message = "no registration is pending in this config dir",
                                    .hint = "start one: brev register --invite <invite> --mailbox <address>"}));
  }
  if (!content) return std::unexpected(out.fail(content.error()));
  auto reg = decodeRegistration(*content);
  // Broken JSON and a blank pending id are treated alike: in both cases there is nothing to send
  // to the service.
  if (!reg || util::TrimSpace(reg->pendingID).empty()) {
    return std::unexpected(out.fail(util::Error(
        util::Sprintf("the pending registration in %s is unreadable — start again with a new invite", path()))));
  }
  // An exact comparison. It keeps the pending id and pickup token from going to a server that did
  // not issue them.
  if (reg->server != origin) {
    return std::unexpected(
        out.end({.reason = "integrity",
                 .code = "server_mismatch",
                 .message = util::Sprintf("the pending registration was opened with %s, not %s", reg->server, origin),
                 .hint = "set BREVANE_SERVER back to " + reg->server}));
  }
  return std::move(*reg);
}

// Callers must not send a collect when this fails. Marking again while a mark stands is fine and
// gives the same state.
util::Status registrationState::markCollecting() const {
  // A mark that stands already is the same mark: an empty file, flushed, put in place, and its name flushed
  // to the disk too: a mark lost in a crash would let a later "invite_invalid" pass for a lapse and remove
  // the key and Kit of a Tenant that may exist.
  if (auto st = configdir::Door{dir}.Write(kMarkName, ".registration.collecting.tmp.*", ""); !st) return st;
  if (testCollectMarkSynced != nullptr) testCollectMarkSynced(dir);
  return {};
}

// Anything at the mark's name counts: a mark this run cannot vouch for still keeps the key and Kit.
bool registrationState::collectingMarked() const { return configdir::Door{dir}.Exists(kMarkName); }

// A failed removal is ignored. A mark left behind errs towards keeping the key and Kit, never
// towards deleting them.
void registrationState::clearCollecting() const { (void)configdir::Door{dir}.Remove(kMarkName); }

util::Result<std::unique_ptr<client::Client>> tokenlessClient(const App& app, const std::string& baseURL,
                                                              std::int64_t timeoutSeconds) {
  client::Options opts;
  opts.BaseURL = baseURL;
  // With retries off, the caller decides whether a step is asked again. That matters where a
  // repeat could use up a code or hide a lost answer.
  opts.Retry = false;
  opts.Sleep = app.Sleep;
  opts.Getenv = app.Getenv;
  opts.PerRequestTimeout = std::chrono::seconds(timeoutSeconds);
  return client::Client::New(std::move(opts));
}

// Takes a value in one of three forms: "-" reads a line from stdin, "@code.txt" reads the file
// code.txt, and anything else is the value itself. All three end in the same trim and checks, so
// the source makes no difference to what is accepted.
util::Result<util::SecretString> readRegistrationValue(App& app, std::string_view flag, std::string_view value) {
  std::string_view v = util::TrimSpace(value);
  util::SecretString text;
  if (v == "-") {
    if (!app.Stdin) return util::Fail(util::Sprintf("%s -: no stdin to read from", flag));
    // The extra byte exposes values that are too long. A 1024-character value and its line feed
    // fill 1025 bytes and trim to an accepted 1024. A 2000-character value stops at 1025
    // characters and is refused below, not silently cut.
    auto line = readStdinLine(*app.Stdin, kValueLimit + 1);
    if (!line) return util::Fail(util::Errorf("%s -: reading stdin: %w", flag, line.error()));
    text = std::move(*line);
  } else if (v.starts_with("@")) {
    auto read = readTokenFile(std::string(v.substr(1)));
    if (!read) {
      std::string_view msg = read.error().Message();
      // "--token " is eight characters. Removing it lets the message begin with the flag the user
      // really gave.
      if (msg.starts_with("--token ")) msg.remove_prefix(8);
      return util::Fail(util::Sprintf("%s: %s", flag, msg));
    }
    text = std::move(*read);
  } else {
    text = util::SecretString(v);
  }
  std::string_view trimmed = util::TrimSpace(text);
  // Trimming has already removed a final line feed, so a break found here lies inside the value,
  // as in a file with two lines of text.
  if (trimmed.empty() || trimmed.size() > kValueLimit || trimmed.find_first_of("\r\n") != std::string_view::npos) {
    return util::Fail(util::Sprintf("%s: no value, or not one line", flag));
  }
  // trimmed is a view into text, which ends with this function, so the result gets its own copy.
  return util::SecretString(trimmed);
}

// Maps one failed step to an exit. Errors without a service answer are handled first, then a few
// codes with fixed messages, and the rest share the last exit with a hint chosen by code and step.
int registrationFailure(const output& out, const std::string& configDir, std::string_view step,
                        const util::Error& err) {
  const auto* api = err.As<client::APIError>();
  if (api == nullptr) {
    const auto* down = err.As<client::UnreachableError>();
    // Limited to redeem and resend, the steps that send mail. A 503 in another step falls through
    // to the general failure, because this message would not fit it.
    if (down != nullptr && down->LastStatus == 503 && (step == "redeem" || step == "resend")) {
      return out.end(
          {.reason = "busy",
           .code = "unavailable",
           .message = "the server cannot send the code mail right now; nothing was spent — the invite and the current "
                      "code still stand",
           .hint = "retry in a few minutes"});
    }
    if (down != nullptr && down->LastStatus == 429) {
      return out.end({.reason = "busy",
                      .code = "rate_limited",
                      .message = err.Message(),
                      .hint = "wait, then retry; nothing was spent"});
    }
    return out.fail(err);
  }
  const std::string& code = api->Code();
  const std::string text = api->Error();
  if (code == "validation" && step == "verify") {
    return out.end({.reason = "usage",
                    .code = "validation",
                    .message = text,
                    .hint = "the code is the six digits on their own line in the mail"});
  }
  // Registration runs without a token, so this code is shown as a wrong mail code and not as a
  // login problem.
  if (code == "not_authenticated") {
    return out.end({.reason = "usage",
                    .code = "wrong_code",
                    .message = "that is not the code mailed for this registration — each code allows ten tries",
                    .hint = "check the newest mail and try again, or brev register --resend for a new code"});
  }
  // The server's own hint is the default. The branches below replace it for codes whose next step
  // is known here; other codes keep it.
  std::string hint = api->Problem.Hint.value_or("");
  if (code == "conflict") {
    // The same code means different things by step: at verify the mailbox is already taken,
    // elsewhere the registration has used up its codes.
    hint = step == "verify" ? "this mailbox already belongs to an account, and one mailbox anchors one Tenant: "
                              "register with another mailbox (a new invite)"
                            : "this registration has had its five codes: ask your human for a new invite";
  } else if (code == "rate_limited") {
    hint = "one code a minute: wait, then brev register --resend";
  } else if (code == "invite_invalid") {
    // At resend or verify the refusal concerns the stored registration, so its file is dropped. In
    // any other step a stored file may belong to an earlier registration and is left alone.
    if (step == "resend" || step == "verify") registrationState{configDir}.forget();
    hint = "ask your human for a new registration invite (the web UI shows it once), then brev register --invite "
           "<new> --mailbox <address>";
  } else if (code == "verification_code_expired") {
    hint = "the code is spent, burned or past its 15 minutes: brev register --resend, then --code with the new one";
  }
  Fields fields;
  if (api->Problem.RequestId) fields["request_id"] = *api->Problem.RequestId;
  return out.end({.reason = reasonOf(code), .code = code, .message = text, .hint = hint, .fields = fields});
}

// The next step appears only in the text form; JSON callers get the status and both expiry times
// instead.
int codeSent(const output& out, const pendingRegistration& reg, std::string_view next) {
  if (out.json) {
    nlohmann::ordered_json obj;
    obj["status"] = "code_sent";
    obj["mailbox"] = reg.mailbox;
    obj["code_expires_at"] = util::FormatRFC3339Nano(reg.codeExpiresAt).value_or("");
    obj["expires_at"] = util::FormatRFC3339Nano(reg.expiresAt).value_or("");
    return out.emitJSON(obj);
  }
  return out.emit(util::Sprintf("a six-digit code was mailed to %s; it is valid until %s.\nnext: %s\n", reg.mailbox,
                                util::LocalRFC3339(reg.codeExpiresAt), next));
}

// Asks for a new code under the same pending id, so only the code's expiry changes in reg. It is
// saved before success is reported, so a later run reads the new time.
int resendCode(const output& out, client::Client& c, const registrationState& state, pendingRegistration& reg,
               bool promptMode) {
  auto sent = c.ResendRegistration(api::Context{}, reg.pendingID);
  if (!sent) return registrationFailure(out, state.dir, "resend", sent.error());
  reg.codeExpiresAt = sent->CodeExpiresAt;
  if (auto st = state.save(reg); !st) return out.fail(st.error());
  // Outside prompt mode this is the command's final output. In prompt mode a notice on stderr is
  // enough, and 0 tells the caller to carry on.
  if (!promptMode) return codeSent(out, reg, kNextCodeStep);
  (void)out.app->Stderr->Write(
      util::Sprintf("a new code was mailed to %s; the previous one no longer works\n", reg.mailbox));
  return 0;
}

}  // namespace brev::cli
