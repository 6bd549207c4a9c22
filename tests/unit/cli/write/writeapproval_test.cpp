// The Write Approval loop against the loopback HTTP double, on a fake clock that only Sleep moves.
#include "api/vaultrecords.h"
#include "cli/write/writeapproval.h"

#include <gtest/gtest.h>

#include "../../common/ids.h"
#include "../askrig.h"
#include "cli/vault/writematch.h"
#include "client/vaultwrites.h"

using namespace brev;
using namespace brev::cli;
using namespace brev::cli::testing;

namespace {

using testutil::id;

// The id that answer() uses by default and that scriptReads puts in its path, so filing and reads
// speak of the same Ask unless a test says otherwise.
const std::string kWap = id("wap", 'w');
// Shown as 12:15 in the text for people and in full in the JSON deadline.
const std::string kExpires = "2026-03-01T12:15:00Z";

// What the command knows before it asks. The Target, Identity and type fields stay unset, and
// withContext fills them in as the service would; such additions do not count as a changed intent,
// while a different version does.
client::SecretWrite plannedPassword() {
  client::SecretWrite p;
  p.AuthMethodID = id("am", 'a');
  p.Secret = {id("sec", 'b'), "password", 1, false};
  p.ApprovalRequired = false;
  return p;
}

// The intent as the service answers it: the plan with the Credential, login and field type added.
client::SecretWrite withContext(client::SecretWrite p) {
  p.TargetID = id("tgt", 't');
  p.TargetName = "GitHub";
  p.IdentityID = id("idn", 'i');
  p.IdentityName = "Work";
  p.AuthMethodType = "password";
  return p;
}

// Empty strings and a missing intent leave their keys out of the body altogether, which is how the
// tests build answers without a deadline, reason or intent.
json answer(const std::string& state, std::optional<client::WriteIntent> intent, const std::string& wap = kWap,
            const std::string& reason = "", const std::string& expires = kExpires) {
  json body = {{"id", wap}, {"state", state}};
  if (!expires.empty()) body["expires_at"] = expires;
  if (!reason.empty()) body["reason"] = reason;
  // The intent is marshalled to text by the client's own code and parsed again, so it sits in the
  // body as an object and not as a quoted string.
  if (intent) body["intent"] = json::parse(*client::MarshalWriteIntent(*intent));
  return jsonReply(200, body);
}

json approved(const client::WriteIntent& intent) { return answer("approved", intent); }

// Adds two things to AskRig: a client that has retries switched on, and the flags of a write
// command. The counter here belongs to the client's backoff and is separate from sleeps, which
// counts the waits of the approval loop.
struct WriteRig : AskRig {
  int retries = 0;
  writerFlags flags;

  WriteRig() {
    client::Options o;
    o.BaseURL = dbl.url;
    o.Token = "tok";
    o.Retry = true;
    // Counts the pause without taking it. The lambda points at this rig, so the rig must not be
    // copied or moved.
    o.Sleep = [this](util::Duration) { ++retries; };
    c = std::move(*client::Client::New(o));
    // The note and the wait in seconds, which appear in the filed body as note and wait.
    flags.ask = {"rotating the deploy key", 900};
  }

  // Works for any intent type and always asks as agent 'm'; the rotation tests rely on that id to
  // tell the caller's own staged version from another's.
  template <class I>
  step<approvedWrite<I>> run(const I& plan, bool json = false) {
    return approveWrite(cap.app, output{&cap.app, json}, *c, id("agt", 'm'), plan, flags);
  }
  void scriptFiling(const json& reply) { dbl.script("POST", "/write-approvals", reply); }
  // Takes a single reply, or an array whose elements answer one read after another.
  void scriptReads(const json& replies) { dbl.script("GET", "/write-approvals/" + kWap, replies); }
  std::size_t filings() { return sent("POST", "/write-approvals").size(); }
  std::size_t reads() { return sent("GET", "/write-approvals/" + kWap).size(); }
};

}  // namespace

// The shortest path: one filing and no wait. The result carries the service's intent with its
// added names, not the bare plan that was passed in.
TEST(ApproveWrite, ApprovedFirstAnswerProceedsAtOnceUnderItsIdWithTheApprovedIntent) {
  WriteRig r;
  r.scriptFiling(approved(withContext(plannedPassword())));
  auto got = r.run(plannedPassword());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->approvalID, kWap);
  EXPECT_EQ(got->plan, withContext(plannedPassword()));
  // An Ask that is answered at once is not announced.
  EXPECT_EQ(r.err(), "");
  EXPECT_EQ(r.sleeps, 0);
  auto filed = r.bodies("POST", "/write-approvals");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["act"], "secret_set");
  EXPECT_EQ(filed[0]["note"], "rotating the deploy key");
  EXPECT_EQ(filed[0]["wait"], 900);
  EXPECT_EQ(filed[0]["secret"]["secret_id"], id("sec", 'b'));
}

TEST(ApproveWrite, PendingIsAnnouncedEveryFiveSecondsUntilApproved) {
  WriteRig r;
  auto intent = withContext(plannedPassword());
  r.scriptFiling(answer("pending", intent));
  // Together with the filing this makes four answers: three pending and one approved.
  r.scriptReads(json::array({answer("pending", intent), answer("pending", intent), approved(intent)}));
  auto got = r.run(plannedPassword());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->approvalID, kWap);
  std::string line = "Ask " + kWap + " pending: waiting for the answer until 12:15\n";
  // One line for each pending answer, the one to the filing included; the approved read adds none.
  EXPECT_EQ(r.err(), line + line + line);
  EXPECT_EQ(r.sleeps, 3);
  // Three waits of five seconds, one before each read.
  EXPECT_EQ(r.clock.Sub(*util::ParseRFC3339(kStart)), std::chrono::seconds(15));
  EXPECT_EQ(r.filings(), 1u);
  EXPECT_EQ(r.reads(), 3u);
}

// Stopping on purpose is not a failure: the step ends the command with exit code 0. Stdout carries
// only the Ask id, or a JSON object, so a script can pick it up, while the sentence for people
// goes to stderr in both modes.
TEST(ApproveWrite, NoWaitEndsWithThePendingAskAndWritesNothing) {
  for (bool asJSON : {false, true}) {
    WriteRig r;
    *r.flags.noWait = true;
    r.scriptFiling(answer("pending", withContext(plannedPassword())));
    auto got = r.run(plannedPassword(), asJSON);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), 0);
    EXPECT_EQ(r.err(), "Ask " + kWap + " pending: not waiting; it can be answered until 12:15, resume with --ask " +
                           kWap + "\n");
    if (asJSON) {
      EXPECT_EQ(json::parse(r.out()), json({{"ask_id", kWap}, {"state", "pending"}, {"deadline", kExpires}}));
    } else {
      EXPECT_EQ(r.out(), kWap + "\n");
    }
    EXPECT_EQ(r.sleeps, 0);
    // The filing's own answer is enough; the Ask is not read again.
    EXPECT_EQ(r.reads(), 0u);
  }
  // A first answer that needs no wait is not held back.
  WriteRig r;
  *r.flags.noWait = true;
  r.scriptFiling(approved(withContext(plannedPassword())));
  EXPECT_TRUE(r.run(plannedPassword()).has_value());
}

TEST(ApproveWrite, FreeWriteOnlyAsFirstAnswerToANewFilingWithoutId) {
  WriteRig r;
  // The three empty strings stand for the id, the reason and the expiry, so this answer names no
  // Ask and has no deadline.
  r.scriptFiling(answer("not_required", withContext(plannedPassword()), "", "", ""));
  auto got = r.run(plannedPassword());
  ASSERT_TRUE(got.has_value());
  // An empty id tells the caller that the write goes ahead without an approval.
  EXPECT_EQ(got->approvalID, "");

  // Each row breaks one condition of a free write: it names an Ask, it comes after a pending
  // answer, or it answers a resumed Ask. All three end with code 1.
  struct Case {
    std::string what;
    std::string resume;
    json filing;
    json reads;
  } cases[] = {
      {"with an id", "", answer("not_required", withContext(plannedPassword())), json::array()},
      {"after a pending", "", answer("pending", withContext(plannedPassword())),
       json::array({answer("not_required", withContext(plannedPassword()), "", "", "")})},
      {"for a resumed Ask", kWap, json(), json::array({answer("not_required", withContext(plannedPassword()), "", "", "")})},
  };
  for (const auto& c : cases) {
    WriteRig w;
    *w.flags.resume = c.resume;
    // A null filing or an empty list means that the path is left unscripted, since the resumed
    // case files nothing and the first case reads nothing.
    if (!c.filing.is_null()) w.scriptFiling(c.filing);
    if (!c.reads.empty()) w.scriptReads(c.reads);
    auto refused = w.run(plannedPassword());
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), 1) << c.what;
    // Searched for and not compared whole, because the row that starts as pending has already
    // announced itself on stderr.
    EXPECT_NE(w.err().find("error: invalid free-write preflight response\n"), std::string::npos) << c.what << w.err();
    EXPECT_NE(w.err().find("reason: unexpected"), std::string::npos) << c.what;
  }
}

TEST(ApproveWrite, RefusedAnswersEndBeforeAnyWait) {
  auto intent = withContext(plannedPassword());
  auto other = intent;
  // The only difference is version 2 in place of 1, which is enough to make it another intent.
  other.Secret.Version = 2;
  struct Case {
    std::string what;
    json filing;
    json reads;
    std::string message;
    // Tells where the refusal fell: 0 when the answer to the filing was already wrong, 1 when the
    // first read after one wait was.
    int sleeps;
  } cases[] = {
      {"pending with another intent", answer("pending", other), json(),
       "Write Approval intent does not match this invocation; nothing was encrypted or written", 0},
      {"pending without intent", answer("pending", std::nullopt), json(),
       "Write Approval intent does not match this invocation; nothing was encrypted or written", 0},
      {"an id that is not canonical", answer("approved", intent, "wap_short"), json(),
       "malformed Write Approval identity/deadline", 0},
      {"no expiry", answer("approved", intent, kWap, "", ""), json(), "malformed Write Approval identity/deadline", 0},
      {"the Ask id changes", answer("pending", intent), json::array({answer("approved", intent, id("wap", 'x'))}),
       "malformed Write Approval identity/deadline", 1},
      {"the intent changes while pending", answer("pending", intent), json::array({answer("pending", other)}),
       "Write Approval intent does not match this invocation; nothing was encrypted or written", 1},
  };
  for (const auto& c : cases) {
    WriteRig r;
    r.scriptFiling(c.filing);
    if (!c.reads.is_null()) r.scriptReads(c.reads);
    auto got = r.run(plannedPassword());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), 1) << c.what;
    EXPECT_NE(r.err().find("error: " + c.message + "\n"), std::string::npos) << c.what << r.err();
    // These endings do not offer the Ask for resuming, so its id is not printed as a field.
    EXPECT_EQ(r.err().find("ask_id"), std::string::npos) << c.what;
    EXPECT_EQ(r.sleeps, c.sleeps) << c.what;
    // A refused answer must not lead to a second Ask.
    EXPECT_EQ(r.filings(), 1u) << c.what;
  }
}

// A plain denial means that a person said No; with a reason the system closed the Ask, and the
// detail line repeats that reason. Code 5 covers denials and timeouts, while an Ask already used
// up is a conflict with code 1.
TEST(ApproveWrite, DecidedAsksEndWithTheirReasonAndTheAskId) {
  auto intent = withContext(plannedPassword());
  struct Case {
    std::string state, reason;
    int code;
    // The word is the stable reason for machines, which need not match the state: timed_out
    // becomes no_answer and consumed becomes conflict.
    std::string message, detail, word;
  } cases[] = {
      {"denied", "", 5, "The write Ask " + kWap + " was answered No, so nothing was saved or changed.", "", "denied"},
      {"denied", "vault locked", 5,
       "brevane closed the write Ask " + kWap + " before it was answered, so nothing was saved or changed.",
       "denied by the system (vault locked)", "denied"},
      {"timed_out", "", 5, "The write Ask " + kWap + " got no answer in time, so nothing was saved or changed.", "",
       "no_answer"},
      {"consumed", "", 1, "Ask " + kWap + " is consumed", "", "conflict"},
  };
  for (const auto& c : cases) {
    for (bool asJSON : {false, true}) {
      WriteRig r;
      r.scriptFiling(answer(c.state, intent, kWap, c.reason));
      auto got = r.run(plannedPassword(), asJSON);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.code) << c.state;
      if (asJSON) {
        // The whole of stderr parses as one object because a decided first answer prints no
        // pending line before it.
        auto line = json::parse(r.err());
        EXPECT_EQ(line["message"], c.message);
        EXPECT_EQ(line["reason"], c.word);
        EXPECT_EQ(line["ask_id"], kWap);
        // Without a detail the key is absent, not present and empty.
        EXPECT_EQ(line.contains("detail"), !c.detail.empty());
        EXPECT_EQ(line["hint"],
                  "Nothing was written and no new Ask was filed. Look at what is stored before asking again.");
      } else {
        EXPECT_NE(r.err().find("error: " + c.message + "\n"), std::string::npos) << r.err();
        EXPECT_EQ(r.err().find("detail: ") != std::string::npos, !c.detail.empty()) << r.err();
        if (!c.detail.empty()) {
          EXPECT_NE(r.err().find("detail: " + c.detail + "\n"), std::string::npos) << r.err();
        }
      }
    }
  }
}

// The same state ends a password write with code 1, as the test above shows. For Organize it
// counts as approval and the step proceeds under the Ask's id.
TEST(ApproveWrite, AConsumedAskToOrganizeIsAYes) {
  WriteRig r;
  r.scriptFiling(answer("consumed", client::Organize{}));
  // Called directly and not through run, because here the agent id is empty.
  auto got = approveWrite(r.cap.app, output{&r.cap.app}, *r.c, "", client::Organize{}, r.flags);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->approvalID, kWap);
}

TEST(ApproveWrite, ResumedAskAdoptsMintedIdsOnItsFirstAnswerOnly) {
  // The earlier run had picked its own Secret id, 'e', while this run planned 'b'. On the first
  // answer to a resumed Ask the difference is accepted and 'e' replaces 'b' in the plan.
  auto filedByEarlierRun = withContext(plannedPassword());
  filedByEarlierRun.Secret.SecretID = id("sec", 'e');
  auto changedLater = filedByEarlierRun;
  // A second change, from 'e' to 'f', arrives after the ids were adopted and is refused like any
  // other changed intent.
  changedLater.Secret.SecretID = id("sec", 'f');

  WriteRig r;
  *r.flags.resume = kWap;
  r.scriptReads(json::array({answer("pending", filedByEarlierRun), approved(filedByEarlierRun)}));
  auto got = r.run(plannedPassword());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plan.Secret.SecretID, id("sec", 'e'));
  // Resuming starts with a read in place of a filing, so no new Ask appears.
  EXPECT_EQ(r.filings(), 0u);

  WriteRig later;
  *later.flags.resume = kWap;
  later.scriptReads(json::array({answer("pending", filedByEarlierRun), approved(changedLater)}));
  auto refused = later.run(plannedPassword());
  EXPECT_FALSE(refused.has_value());
  EXPECT_NE(later.err().find("error: Write Approval intent does not match this invocation"), std::string::npos);
}

TEST(ApproveWrite, LostServiceWhilePendingIsResumableWithAsk) {
  WriteRig r;
  r.scriptFiling(answer("pending", withContext(plannedPassword())));
  // The connection is cut on the first read, after the Ask has already been filed.
  r.scriptReads(json({{"drop", true}}));
  auto got = r.run(plannedPassword(), true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), 3);
  auto lines = r.err();
  // Stderr holds the pending line and then the JSON line. The search starts at size - 2 to step
  // over the final newline: in "a\nb\n" it starts at index 2, finds the newline at 1 and returns
  // "b\n".
  auto last = json::parse(lines.substr(lines.rfind('\n', lines.size() - 2) + 1));
  EXPECT_EQ(last["reason"], "unreachable");
  // The id and the hint let the user go on with the same Ask.
  EXPECT_EQ(last["ask_id"], kWap);
  EXPECT_EQ(last["hint"], "retry later: Ask " + kWap + " is still open; run the same command again with --ask " + kWap);
  EXPECT_EQ(r.filings(), 1u);
}

// Neither failure says anything about the Ask itself, so both keep it open and end with code 3. A
// 404 with an HTML page is taken as a sign of the wrong server, not of a missing Ask, and its hint
// therefore asks for the address to be set right first.
TEST(ApproveWrite, AResumedAskThatCannotBeReadStaysResumable) {
  struct Case {
    std::string what;
    json reply;
    std::string code;
    std::string hint;
  } cases[] = {
      {"lost service", json({{"drop", true}}), "server_unreachable",
       "retry later: Ask " + kWap + " is still open; run the same command again with --ask " + kWap},
      {"another server's page", json({{"status", 404}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html/>"}}),
       "error", "Ask " + kWap + " is still open; once BREVANE_SERVER is right, run the same command again with --ask " + kWap},
  };
  for (const auto& c : cases) {
    WriteRig r;
    *r.flags.resume = kWap;
    r.scriptReads(c.reply);
    auto got = r.run(plannedPassword(), true);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), 3) << c.what;
    // Nothing was pending yet, so the error is the only line on stderr.
    auto line = json::parse(r.err());
    EXPECT_EQ(line["error"], c.code) << c.what;
    EXPECT_EQ(line["reason"], "unreachable") << c.what;
    EXPECT_EQ(line["ask_id"], kWap) << c.what;
    EXPECT_EQ(line["hint"], c.hint) << c.what;
    EXPECT_EQ(r.filings(), 0u) << c.what;
  }
}

// A lost reply does not tell whether the Ask was filed, so sending it again could put a second one
// before the person.
TEST(ApproveWrite, AFailedFilingIsNeverRepeated) {
  struct Case {
    std::string what;
    json reply;
    int code;
    std::string reason;
  } cases[] = {
      {"refused", problemReply(422, "validation"), 2, "usage"},
      {"server fault", json({{"status", 503}}), 3, "busy"},
      {"dropped", json({{"drop", true}}), 3, "unreachable"},
  };
  for (const auto& c : cases) {
    WriteRig r;
    r.scriptFiling(c.reply);
    auto got = r.run(plannedPassword());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(r.err().find("reason: " + c.reason), std::string::npos) << c.what << r.err();
    EXPECT_EQ(got.error(), c.code) << c.what << r.err();
    EXPECT_EQ(r.filings(), 1u) << c.what;
    // The client has retries on, so zero here means that filings are exempt from them, even on a
    // 503.
    EXPECT_EQ(r.retries, 0) << c.what;
  }
}

TEST(ApproveWrite, ARotationInFlightEndsTheFiling) {
  // Staged by agent 'm', the same id that run asks as, so the first half of the test meets its own
  // rotation.
  json staged = {{"secret_id", id("sec", 's')}, {"staged_version", 3}, {"staged_by", id("agt", 'm')},
                 {"staged_at", "2026-03-01T11:00:00.25+01:00"}};
  WriteRig own;
  own.scriptFiling(problemReply(409, "rotation_in_flight", staged));
  auto got = own.run(plannedPassword());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), 2);
  // The time keeps the offset it was sent with and its fraction. An offset without a zone name is
  // printed twice, hence "+0100 +0100".
  EXPECT_NE(own.err().find("error: Secret " + id("sec", 's') + " has staged version 3 by " + id("agt", 'm') +
                           " since 2026-03-01 11:00:00.25 +0100 +0100\n"),
            std::string::npos)
      << own.err();
  EXPECT_NE(own.err().find("reason: own_rotation"), std::string::npos);

  WriteRig other;
  // Only the stager changes, and with it the outcome: code 1 and conflict in place of code 2 and
  // own_rotation.
  staged["staged_by"] = id("agt", 'o');
  other.scriptFiling(problemReply(409, "rotation_in_flight", staged));
  auto refused = other.run(plannedPassword());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), 1);
  EXPECT_NE(other.err().find("reason: conflict"), std::string::npos);
  EXPECT_NE(other.err().find("hint: Only the stager or a human can resolve this; do not probe the Target."),
            std::string::npos);
}

TEST(ApproveWrite, ANewCredentialInAGroupThatDoesNotExist) {
  WriteRig r;
  // The resource named in the problem is what this 404 is about: the Group, not the Target or the
  // Ask.
  r.scriptFiling(problemReply(404, "not_found", {{"resource", "credential_group"}}));
  client::TargetCreate plan;
  // The first field is empty and only the name is given; the message takes "Ops" from this plan,
  // as the reply does not contain it.
  plan.Group = client::WriteGroup{"", "Ops"};
  auto got = r.run(plan);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), 2);
  EXPECT_NE(r.err().find("error: save: no Group \"Ops\" in this Account; nothing was asked or saved"),
            std::string::npos)
      << r.err();
}

// Missing fields are still printed, as version 0, "unknown" and "<nil>". A time in UTC ends in
// "+0000 UTC", while other offsets are written twice.
TEST(ReportRotation, Texts) {
  struct Case {
    std::optional<std::int64_t> version;
    std::optional<std::string> by;
    std::optional<std::string> at;
    std::string want;
  } cases[] = {
      {3, id("agt", 'o'), "2026-03-01T12:00:00Z",
       "Secret " + id("sec", 's') + " has staged version 3 by " + id("agt", 'o') + " since 2026-03-01 12:00:00 +0000 UTC"},
      {std::nullopt, std::nullopt, std::nullopt,
       "Secret " + id("sec", 's') + " has staged version 0 by unknown since <nil>"},
      {7, id("agt", 'o'), "2026-03-01T06:30:00.123-05:30",
       "Secret " + id("sec", 's') + " has staged version 7 by " + id("agt", 'o') +
           " since 2026-03-01 06:30:00.123 -0530 -0530"},
  };
  for (const auto& c : cases) {
    Captured cap;
    api::Secret s;
    s.Id = id("sec", 's');
    s.StagedVersion = c.version;
    s.StagedBy = c.by;
    // Left unset when the row has no time, which is what leads to "<nil>".
    if (c.at) s.StagedAt = *util::ParseRFC3339(*c.at);
    // The caller is agent 'm' and no row names it as stager, so the code is 1 each time.
    EXPECT_EQ(reportRotation(output{&cap.app, true}, id("agt", 'm'), s), 1);
    auto line = json::parse(cap.err->data);
    EXPECT_EQ(line["message"], c.want);
    EXPECT_EQ(line["error"], "rotation_in_flight");
  }
}

// Sorts failures by whether the service surely refused. A 409 or 403 problem is a definite no; a
// 429, a 503, a cut connection, a broken 2xx body or a foreign page leaves it open whether the
// Secret was saved, and the report says so.
TEST(FailWriteMutation, RefusedOrUncertain) {
  struct Case {
    std::string what;
    json reply;
    // An empty reason or a code of 0 means that the row does not check that value; the 403 row
    // only has to avoid the uncertain form.
    std::string reason;
    int code;
  } cases[] = {
      {"409 problem", problemReply(409, "conflict"), "conflict", 1},
      {"403 problem", problemReply(403, "no_grant"), "", 0},
      {"429", problemReply(429, "rate_limited"), "outcome_unknown", 1},
      {"503", json({{"status", 503}}), "outcome_unknown", 1},
      {"dropped connection", json({{"drop", true}}), "outcome_unknown", 1},
      {"malformed 2xx", json({{"status", 201}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{\"id\": "}}),
       "outcome_unknown", 1},
      {"foreign 404 page", json({{"status", 404}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html/>"}}),
       "outcome_unknown", 1},
  };
  for (const auto& c : cases) {
    WriteRig r;
    r.dbl.script("POST", "/auth-methods/" + id("am", 'a') + "/secrets", c.reply);
    api::PostAuthMethodsAmSecretsJSONRequestBody body;
    body.Type = "password";
    auto sent = client::CreateSecret(*r.c, {}, id("am", 'a'), body);
    ASSERT_FALSE(sent) << c.what;
    int code = failWriteMutation(output{&r.cap.app, true}, sent.error());
    auto line = json::parse(r.err());
    if (c.reason == "outcome_unknown") {
      EXPECT_EQ(line["error"], "write_outcome_uncertain") << c.what;
      EXPECT_EQ(line["message"], "The write acknowledgement was not reliable; outcome is uncertain") << c.what;
    } else {
      EXPECT_NE(line["error"], "write_outcome_uncertain") << c.what;
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(line["reason"], c.reason) << c.what;
    }
    if (c.code != 0) {
      EXPECT_EQ(code, c.code) << c.what;
    }
    // A create is sent once even though the client has retries on, since a repeat could store the
    // Secret twice.
    EXPECT_EQ(r.sent("POST", "/auth-methods/" + id("am", 'a') + "/secrets").size(), 1u) << c.what;
  }
}

TEST(FailWriteMutation, ThePartialResultsUncertainFormWins) {
  Captured cap;
  // Holds what can be said when the outcome is unknown; the other record says what is known to be
  // done. The output keeps a pointer to the second, which points to the first, so both must
  // outlive it.
  partialResult uncertain{.note = "the key may have been saved", .fields = {{"secret_id", id("sec", 's')}}};
  partialResult partial{.note = "the key was saved", .fields = {{"done", "key"}}, .uncertain = &uncertain};
  output out{&cap.app, true, &partial};
  // An unreachable service is one of the failures that leave the outcome open.
  util::Error lost = client::MakeError(client::UnreachableError{});
  EXPECT_EQ(failWriteMutation(out, lost), 1);
  auto line = json::parse(cap.err->data);
  EXPECT_EQ(line["reason"], "outcome_unknown");
  EXPECT_EQ(line["secret_id"], id("sec", 's'));
  // The uncertain record replaces the plain one entirely; the two sets of fields are not merged.
  EXPECT_FALSE(line.contains("done"));
}

TEST(TerminalWriteDecision, OnlyDecidedStates) {
  Captured cap;
  client::WriteApproval a{.ID = kWap, .State = "approved"};
  // An empty step means that nothing was decided against the write and the caller goes on.
  EXPECT_EQ(terminalWriteDecision(output{&cap.app}, a), step<>{});
  a.State = "timed_out";
  // A timeout ends the command with the same code 5 that the full loop gives.
  EXPECT_EQ(terminalWriteDecision(output{&cap.app}, a), step<>(ended(5)));
}
