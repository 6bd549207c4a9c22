#include "api/problem.h"
#include "cli/agent/agentclient.h"
#include "cli/core/output.h"
#include "cli/vault/fieldnames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/vault/decryptfailure.h"
#include "client/errors.h"
#include "cli/core/reasons.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;
using brev::cli::testing::FailingWriter;

TEST(End, HumanBlockHasItsLinesInOrder) {
  Captured c;
  partialResult partial{"the Credential was created; its value was not saved", {{"target_id", "tgt_x"}}};
  output out{&c.app, false, &partial};
  int code = out.end({.reason = "busy",
                      .code = "rate_limited",
                      .message = "too many requests",
                      .hint = "retry later",
                      .fields = {{"detail", "slow down"}, {"request_id", "req-1"}, {"other", "x"}}});
  EXPECT_EQ(code, 3);
  EXPECT_EQ(c.err->data,
            "error: too many requests\n"
            "detail: slow down\n"
            "hint: retry later\n"
            "reason: busy\n"
            "request id: req-1\n"
            "note: the Credential was created; its value was not saved\n");
  EXPECT_EQ(c.out->data, "");
  EXPECT_EQ(c.app.endReason, "busy");
}

TEST(End, FirstReasonOfTheRunWins) {
  Captured c;
  output out{&c.app};
  EXPECT_EQ(out.diagnose("decrypt_failed", "refused", ""), 1);
  EXPECT_EQ(out.diagnose("rate_limited", "slow", ""), 3);
  EXPECT_EQ(c.app.endReason, "integrity");
  EXPECT_EQ(c.app.settleExit({"get"}, 3), 1);
}

TEST(End, JSONLineHasSortedMembersAndDropsEmptyFields) {
  Captured c;
  output out{&c.app, true};
  out.end({.reason = "usage",
           .code = "usage",
           .message = "register: --name must not be blank",
           .fields = {{"empty", ""}, {"a_field", "<&>"}}});
  EXPECT_EQ(c.err->data,
            "{\"a_field\":\"\\u003c\\u0026\\u003e\",\"error\":\"usage\",\"message\":\"register: --name must not be "
            "blank\",\"reason\":\"usage\"}\n");
}

TEST(End, TheDocumentedExampleLine) {
  Captured c;
  EXPECT_EQ((output{&c.app, true}.usageError("register: --name must not be blank")), 2);
  EXPECT_EQ(c.err->data,
            R"({"error":"usage","message":"register: --name must not be blank","reason":"usage"})"
            "\n");
}

TEST(End, PartialFieldsNeverReplaceTheCoreMembers) {
  Captured c;
  partialResult partial{"", {{"error", "x"}, {"reason", "y"}, {"message", "z"}, {"hint", "w"}, {"done", ""}}};
  output out{&c.app, true, &partial};
  out.end({.reason = "changed",
           .code = "signing_pin_moved",
           .message = "moved",
           .hint = "run again",
           .fields = {{"reason", "nope"}}});
  EXPECT_EQ(c.err->data,
            R"({"done":"","error":"signing_pin_moved","hint":"run again","message":"moved","reason":"changed"})"
            "\n");
}

TEST(End, CoordinatesPrefixTheMessageAndBecomeFields) {
  Captured c;
  methodCoords coords{"Mail", "", "totp"};
  EXPECT_EQ(coords.String(), "Mail \u00b7 totp");
  EXPECT_EQ((methodCoords{"", "", "totp"}.String()), " \u00b7 totp");
  EXPECT_EQ((methodCoords{"T", "me", "password"}.String()), "T \u00b7 me \u00b7 password");

  output out{&c.app, true, nullptr, &coords};
  out.diagnoseWithFields("not_found", "no such field", {{"field", "file"}}, "");
  EXPECT_EQ(c.err->data,
            "{\"credential\":\"Mail\",\"error\":\"not_found\",\"field\":\"file\",\"message\":\"Mail \u00b7 totp: no "
            "such field\",\"reason\":\"not_found\"}\n");

  Captured h;
  output{&h.app, false, nullptr, &coords}.diagnose("not_found", "no such field", "");
  EXPECT_EQ(h.err->data, "error: Mail \u00b7 totp: no such field\nreason: not_found\n");
}

TEST(End, ServiceTextStaysInsideTheBlock) {
  Captured c;
  output{&c.app}.diagnoseWithFields("error", "first\nsecond\tthird", {{"request_id", "r1\nreason: fake"}},
                                    "a\x1b[2Jb");
  EXPECT_EQ(c.err->data,
            "error: first\n  second\\tthird\nhint: a\\x1b[2Jb\nreason: unexpected\nrequest id: r1\n  reason: fake\n");
}

TEST(LineSafe, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\n  b"},
      {"a\n  b", "a\n  b"},         // already indented
      {"a\n b", "a\n   b"},         // one space is not enough
      {"a\n\nb", "a\n  \n  b"},
      {"end\n", "end\n  "},
      {"\a\b\f\r\t\v", "\\a\\b\\f\\r\\t\\v"},
      {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", "\\u0085|\\u2028|\\u2029"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineSafe(c.in), c.want) << c.in;
}

TEST(ShellWord, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rc-3.2_x+y:z", "rc-3.2_x+y:z"},
      {"a@b%c=d,e/f", "a@b%c=d,e/f"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$HOME", "'$HOME'"},
      {"a;b", "'a;b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellWord(c.in), c.want) << c.in;
}

TEST(FailAPI, AmbiguousSelectionListsTheChoices) {
  Captured c;
  Refusal r{.code = "ambiguous_selection", .title = "Ambiguous", .detail = "several fields match"};
  r.choices = std::vector<RefusalChoice>{
      {"a b", {"password", "passphrase", "config-file"}},
      {"c", {}},
      {"a b", {"password"}},  // written once
      {std::nullopt, {"api-key"}},
  };
  EXPECT_EQ((output{&c.app}.failAPI(r)), 2);
  EXPECT_EQ(c.err->data,
            "error: several fields match; pick one of:\n"
            "  --login 'a b' --field password\n"
            "  --login 'a b' --field file\n"
            "  --login c\n"
            "  --field api-key\n"
            "reason: ambiguous\n");
}

TEST(FailAPI, MissingAskLimitUsesTheSentenceAndKeepsTheServiceText) {
  Captured c;
  Refusal r{.code = "missing_ask_limit", .title = "Too many", .detail = "limit \"3\" reached", .requestID = "rq"};
  r.limit = 3;
  EXPECT_EQ((output{&c.app}.failAPI(r)), 5);
  EXPECT_EQ(c.err->data,
            "error: This Agent already has 3 Asks for missing Credentials waiting, as many as this Account allows. "
            "Add them or answer No, and it can ask again.\n"
            "detail: the server said \"limit \\\"3\\\" reached\"\n"
            "reason: needs_human\n"
            "request id: rq\n");

  r.limit = 1;
  EXPECT_EQ(humanSentence(r).value(),
            "This Agent already has 1 Ask for a missing Credential waiting, as many as this Account allows. Add it or "
            "answer No, and it can ask again.");
  r.limit.reset();
  EXPECT_EQ(humanSentence(r).value(), sentenceByCode().at("missing_ask_limit"));
}

TEST(FailAPI, ReadOnlyIgnoresTheServiceTexts) {
  Captured c;
  Refusal r{.code = "read_only", .title = "t", .detail = "server detail", .hint = "server hint", .requestID = "r9"};
  EXPECT_EQ((output{&c.app, true}.failAPI(r)), 5);
  EXPECT_EQ(c.err->data,
            R"({"error":"read_only","hint":"The person you work for can turn it off on the Agent's page: Agents, then this Agent, on the phone or in the browser. Do not ask again: an Ask does not change Read only.","message":"This Agent is Read only, so it saves, changes and deletes nothing. It can be turned off on the Agent's page.","reason":"read_only","request_id":"r9"})"
            "\n");
}

TEST(FailAPI, UnknownCodeIsUnexpectedAndKeepsItsCode) {
  Captured c;
  Refusal r{.code = "brand_new_code", .title = "Brand new", .detail = "", .hint = "do this"};
  EXPECT_EQ((output{&c.app, true}.failAPI(r)), 1);
  EXPECT_EQ(c.err->data,
            R"({"error":"brand_new_code","hint":"do this","message":"Brand new","reason":"unexpected"})"
            "\n");
}

// Stand-ins for the error kinds of the service client and the token store.
namespace {

struct StandInAPIError {
  Refusal refusal;
};
struct StandInStatusError {
  int status;
};
struct StandInUnreachable {
  int lastStatus;
};
inline constexpr util::Sentinel StandInPinMoved{"the vault fingerprint this machine holds changed"};
inline constexpr util::Sentinel StandInKeychain{"the OS keychain is not reachable from here"};

const FailureRecognizer kStandIns[] = {
    [](const util::Error& e) -> std::optional<RecognizedFailure> {
      if (const auto* a = e.As<StandInAPIError>()) return a->refusal;
      return std::nullopt;
    },
    [](const util::Error& e) -> std::optional<RecognizedFailure> {
      if (const auto* s = e.As<StandInStatusError>()) {
        return StatusFailure{s->status, "described " + std::to_string(s->status)};
      }
      return std::nullopt;
    },
    [](const util::Error& e) -> std::optional<RecognizedFailure> {
      if (const auto* u = e.As<StandInUnreachable>()) {
        for (const util::Error* x = &e; x != nullptr; x = x->Cause()) {
          if (x->As<StandInUnreachable>() == u && (x->Cause() == nullptr || !x->Cause()->As<StandInUnreachable>())) {
            return UnreachableFailure{u->lastStatus, x->Message()};
          }
        }
      }
      return std::nullopt;
    },
    [](const util::Error& e) -> std::optional<RecognizedFailure> {
      if (e.Is(StandInPinMoved)) return KnownFailure{LocalFailure::SigningPinMoved, e.Message()};
      return std::nullopt;
    },
    [](const util::Error& e) -> std::optional<RecognizedFailure> {
      if (e.Is(StandInKeychain)) return KnownFailure{LocalFailure::KeychainUnreachable, e.Message()};
      return std::nullopt;
    },
};

struct FailCase {
  util::Error err;
  int code;
  std::string line;
};

}  // namespace

TEST(Fail, MapsEachKindThroughTheChain) {
  FailCase cases[] = {
      {util::Error::Wrapf("listing", util::Error::Typed(StandInAPIError{Refusal{.code = "no_grant", .title = "No "
                                                                                                                "grant"}},
                                                        "No grant")),
       2, R"({"error":"no_grant","message":"No grant","reason":"no_access"})"},
      {util::Error::Typed(StandInStatusError{401}, "status 401"), 4,
       R"({"error":"error","message":"described 401","reason":"not_connected"})"},
      {util::Error::Typed(StandInStatusError{404}, "status 404"), 3,
       R"({"error":"error","message":"described 404","reason":"unreachable"})"},
      {util::Error::Typed(StandInStatusError{500}, "status 500"), 1,
       R"({"error":"error","message":"described 500","reason":"unexpected"})"},
      {util::Error::Typed(StandInUnreachable{429}, "too many"), 3,
       R"({"error":"rate_limited","hint":"retry later","message":"too many","reason":"busy"})"},
      {util::Error::Typed(StandInUnreachable{503}, "down"), 3,
       R"({"error":"unavailable","hint":"retry later","message":"down","reason":"busy"})"},
      {util::Error::Typed(StandInUnreachable{0}, "no route"), 3,
       R"({"error":"server_unreachable","hint":"retry later","message":"no route","reason":"unreachable"})"},
      {util::Errorf("advancing: %w", util::Error(StandInPinMoved)), 3,
       R"({"error":"signing_pin_moved","hint":"run the same command again","message":"advancing: the vault fingerprint this machine holds changed","reason":"changed"})"},
      {util::Errorf("%w: %w", util::Error(StandInKeychain), util::Error("dbus down")), 1,
       R"({"error":"keychain_unreachable","hint":"run brev where it can reach the OS keychain (the desktop login it was connected from), or unlock the keychain; do not connect again from here; tell the person you work for if neither is possible","message":"the OS keychain is not reachable from here: dbus down: this machine's connection is most likely stored there","reason":"unexpected"})"},
      {util::Error("disk full"), 1, R"({"error":"error","message":"disk full","reason":"unexpected"})"},
  };
  for (const FailCase& fc : cases) {
    Captured c;
    EXPECT_EQ((output{&c.app, true}.failWith(fc.err, kStandIns)), fc.code) << fc.err.Message();
    EXPECT_EQ(c.err->data, fc.line + "\n");
  }
}

TEST(Fail, WithoutRecognizersEverythingIsUnexpected) {
  Captured c;
  EXPECT_EQ((output{&c.app}.fail(util::Error("BREVANE_CONFIG_DIR \"x\" is not an absolute path"))), 1);
  EXPECT_EQ(c.err->data, "error: BREVANE_CONFIG_DIR \"x\" is not an absolute path\nreason: unexpected\n");
}

TEST(OutcomeUncertain, ReportsTheUncertainPartial) {
  Captured c;
  partialResult uncertain{"the save may have landed", {{"secret_id", "sec_1"}}};
  partialResult partial{"nothing saved", {}, &uncertain};
  output out{&c.app, false, &partial};
  out.outcomeUncertain().diagnose("write_outcome_uncertain", "no answer", "look before acting");
  EXPECT_EQ(c.err->data,
            "error: no answer\nhint: look before acting\nreason: outcome_unknown\nnote: the save may have landed\n");
  // A partial without a note still gives its note line.
  Captured bare;
  partialResult noNote{"", {{"secret_id", "sec_1"}}};
  output{&bare.app, false, &noNote}.diagnose("error", "failed", "");
  EXPECT_EQ(bare.err->data, "error: failed\nreason: unexpected\nnote: \n");
  partialResult lone{"n"};
  EXPECT_EQ((output{&c.app, false, &lone}.outcomeUncertain().partial), &lone);
}

TEST(EmitJSON, WritesOneLineAndChecksTheWrite) {
  Captured c;
  output out{&c.app, true};
  nlohmann::ordered_json v = {{"z", 1}, {"a", "<x>"}};
  EXPECT_EQ(out.emitJSON(v), 0);
  EXPECT_EQ(c.out->data, "{\"z\":1,\"a\":\"\\u003cx\\u003e\"}\n");
  EXPECT_EQ(c.app.endReason, "");

  c.app.Stdout = std::make_shared<FailingWriter>();
  EXPECT_EQ(out.emitJSON(v), 1);
  EXPECT_EQ(c.app.endReason, "unexpected");
  EXPECT_EQ(c.err->data,
            R"({"error":"error","message":"writing output: write: broken pipe","reason":"unexpected"})"
            "\n");
}

TEST(Emit, AFailedFlushIsAFailure) {
  struct NoFlush final : util::Writer {
    util::Status Write(std::string_view) override { return {}; }
    util::Status Flush() override { return util::Fail(std::string("flush: no space left on device")); }
  };
  Captured c;
  c.app.Stdout = std::make_shared<NoFlush>();
  EXPECT_EQ((output{&c.app}.emit("value\n")), 1);
  EXPECT_EQ(c.err->data, "error: writing output: flush: no space left on device\nreason: unexpected\n");
}

TEST(DecryptFailed, FieldsAndHintByStage) {
  Captured c;
  decryptFailure f{.stage = "signature", .typ = "config-file", .secretID = "sec_a", .target = "Mail",
                   .identity = "me", .reason = "unsigned"};
  EXPECT_EQ((output{&c.app, true}.decryptFailed(f)), 1);
  auto line = nlohmann::json::parse(c.err->data);
  EXPECT_EQ(line["error"], "decrypt_failed");
  EXPECT_EQ(line["reason"], "integrity");
  EXPECT_EQ(line["stage"], "signature");
  EXPECT_EQ(line["field"], "file");
  EXPECT_EQ(line["field_id"], "sec_a");
  EXPECT_EQ(line["credential"], "Mail");
  EXPECT_EQ(line["login"], "me");
  EXPECT_EQ(line["check"], "unsigned");
  EXPECT_EQ(line["message"],
            "refusing the file field of Mail (login me, id sec_a): it carries no signature, and this machine holds "
            "the vault fingerprint (stage: signature)");
  EXPECT_TRUE(line["hint"].get<std::string>().starts_with("never retry: tell the person you work for: either"));

  decryptFailure newer{.stage = "signature", .typ = "password", .secretID = "s", .target = "T", .identity = "i",
                       .reason = "signer_newer", .signer = 5, .pinned = 3};
  EXPECT_EQ(newer.message(),
            "refusing the password field of T (login i, id s): it is signed by vault key version 5, and this machine "
            "holds version 3, which does not vouch for that version: no chain of signing links was followed "
            "(stage: signature)");
  decryptFailure pass{.stage = "unlock", .typ = "passphrase", .secretID = "s", .target = "T", .identity = "i"};
  EXPECT_EQ(pass.message(), "could not open the key in what unlocks the key of T (login i, id s) (stage: unlock)");
  decryptFailure mism{.stage = "payload", .target = "T", .identity = "i", .mismatch = "it holds no password"};
  EXPECT_EQ(mism.message(), "refusing the fields of T (login i): it holds no password (stage: payload)");
  EXPECT_TRUE(decryptFailure{.stage = "framing"}.hint().starts_with("run brev update (this may be a newer wrap"));
  EXPECT_TRUE(decryptFailure{.stage = "unwrap"}.hint().starts_with("never retry: run brev status"));
}

TEST(HeldDiagnostic, Table) {
  struct Case {
    std::string in, message, hint;
  } cases[] = {
      {"warning: x\nerror: it failed\ndetail: d\nhint: do this\nreason: busy\n", "it failed", "do this"},
      {"hint: early\nerror: it failed\nreason: busy\n", "it failed", ""},
      {"error: first\nerror: second\nhint: h\n", "first", "h"},
      {R"({"error":"busy","Message":"json failed","HINT":"later","reason":"busy"})", "json failed", "later"},
      {R"({"message":""})"
       "\nerror: human\n",
       "human", ""},
      {R"({"message":3})"
       "\n  plain text  \n",
       R"({"message":3})"
       "\n  plain text",
       ""},
      {"  \n just words \n", "just words", ""},
      // White space is trimmed by the program's one rule, Unicode spaces included.
      {"\u00a0\u3000words\u2029\u0085", "words", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    heldFailure got = heldDiagnostic(c.in);
    EXPECT_EQ(got.message, c.message) << c.in;
    EXPECT_EQ(got.hint, c.hint) << c.in;
  }
}

TEST(HalfStateHint, PrefixesOnlyWhenTheKeychainFails) {
  auto failing = [] { return util::Status(util::Fail(std::string("locked"))); };
  auto fine = [] { return util::Status(); };
  const std::string prefix =
      "if this machine was connected from a desktop login, run brev there once; it heals a split. Otherwise: ";
  EXPECT_EQ(halfStateHint(true, failing, "connect"), prefix + "connect");
  EXPECT_EQ(halfStateHint(true, fine, "connect"), "connect");
  EXPECT_EQ(halfStateHint(false, failing, "connect"), "connect");
}

TEST(Messages, SmallShapers) {
  EXPECT_EQ(serverSaid("no \"such\" thing"), R"(the server said "no \"such\" thing")");
  EXPECT_EQ(fieldNameOrEmpty("config-file"), "file");
  EXPECT_EQ(fieldNameOrEmpty(""), "");
  EXPECT_EQ(fieldNameOrEmpty("ssh-key"), "ssh-key");
}

TEST(Fail, TheServiceClientsKinds) {
  client::APIError refused;
  refused.StatusCode = 409;
  refused.Problem.Code = "ambiguous_selection";
  refused.Problem.Title = "Ambiguous";
  refused.Problem.Detail = "two logins";
  refused.Problem.RequestId = "req-7";
  refused.Problem.Choices = std::vector<api::ProblemChoice>{{std::vector<std::string>{"password"}, "a", std::nullopt},
                                                            {std::nullopt, "b", "m1"}};
  client::UnreachableError limited;
  limited.LastStatus = 429;
  client::UnexpectedStatusError proxy;
  proxy.StatusCode = 404;
  proxy.Origin = "https://h";
  struct Case {
    util::Error err;
    int code;
    std::string err_text;
  } cases[] = {
      {util::Error::Wrapf("listing", client::MakeError(refused)), 2,
       "error: two logins; pick one of:\n  --login a --field password\n  --login b\nreason: ambiguous\n"
       "request id: req-7\n"},
      {client::MakeError(limited), 3,
       "error: rate limited by the server (HTTP 429) \u2014 its Retry-After did not fit the retry budget\n"
       "hint: retry later\nreason: busy\n"},
      {client::MakeError(proxy), 3,
       "error: the server at https://h did not answer as the brevane API \u2014 check BREVANE_SERVER\n"
       "reason: unreachable\n"},
      {client::MakeError(client::MalformedResponseError{"no id"}), 1,
       "error: malformed server response: no id\nreason: unexpected\n"},
  };
  for (const Case& fc : cases) {
    Captured c;
    EXPECT_EQ((output{&c.app}.fail(fc.err)), fc.code) << fc.err.Message();
    EXPECT_EQ(c.err->data, fc.err_text);
  }
}

TEST(Fail, ResolverErrorsReachTheErrorBlock) {
  Captured rel(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", "rel/dir"}});
  auto dir = rel.app.configDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ((output{&rel.app}.fail(dir.error())), 1);
  EXPECT_EQ(rel.err->data,
            "error: BREVANE_CONFIG_DIR \"rel/dir\" is not an absolute path \u2014 set BREVANE_CONFIG_DIR to one\n"
            "reason: unexpected\n");

  Captured plain(std::map<std::string, std::string>{{"BREVANE_SERVER", "http://example.com/api"}});
  auto base = plain.app.apiBase();
  ASSERT_FALSE(base);
  EXPECT_EQ((output{&plain.app, true}.fail(base.error())), 1);
  EXPECT_EQ(plain.err->data,
            "{\"error\":\"error\",\"message\":\"refusing plaintext API endpoint \\\"http://example.com/api\\\" \u2014 "
            "set BREVANE_SERVER to an https:// URL (http:// is allowed only for localhost)\",\"reason\":\"unexpected\"}\n");
}

TEST(Fail, TheTokenStoresFixedErrors) {
  Captured moved;
  EXPECT_EQ((output{&moved.app}.fail(util::Errorf("following links: %w", util::Error(tokenstore::ErrSigningPinMoved)))), 3);
  EXPECT_EQ(moved.err->data,
            "error: following links: the vault fingerprint this machine holds changed while it was being advanced\n"
            "hint: run the same command again\nreason: changed\n");
  Captured keychain;
  EXPECT_EQ((output{&keychain.app, true}.fail(
                util::Errorf("%w: %w", util::Error(tokenstore::ErrKeychainUnreachable), util::Error("locked")))),
            1);
  auto line = nlohmann::json::parse(keychain.err->data);
  EXPECT_EQ(line["error"], "keychain_unreachable");
  EXPECT_EQ(line["reason"], "unexpected");
  EXPECT_EQ(line["message"],
            "the OS keychain is not reachable from here: locked: this machine's connection is most likely stored "
            "there");
}
