// The device flow's wait, on a fake clock: the App's Sleep advances the App's clock, and the service's
// answers come from a scripted sender.
#include "api/agentrecords.h"
#include "cli/enroll/connect.h"

#include <gtest/gtest.h>

#include "../../client/fake.h"
#include "cli/agent/agentclient.h"
#include "cli/enroll/enroll.h"
#include "../testapp.h"
#include "../../common/tempdir.h"
#include "../../tokenstore/fixture.h"
#include "client/records.h"
#include "e2ee/wrap.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::cli;
using client::testing::Answer;
using client::testing::Broken;
using client::testing::FakeDoer;
using client::testing::Problem;
using client::testing::Scripted;

namespace {

// The smallest success body these tests need; the token "tok" is what they look for in the result.
const std::string kSuccess =
    R"({"agent":{"id":"agt_x","display_name":"a","status":"active"},"agent_token":"tok","tenant":{"id":"tnt_x","display_name":"T"}})";

// A refusal is a problem document with status 400 in which just the code differs, so the flow has
// to decide by that code.
Scripted refused(const std::string& code) {
  return Problem(400, R"({"type":"about:blank","title":"t","status":400,"code":")" + code + R"("})");
}

// One run of the device flow without real time or network. The clock moves only when the flow
// sleeps, so the list of pauses tells exactly when each poll was sent. The lambdas hold a pointer
// to this object, so it must stay where it was built.
struct Flow {
  cli::testing::Captured cap;
  std::shared_ptr<FakeDoer> doer = std::make_shared<FakeDoer>();
  std::unique_ptr<client::Client> c;
  util::Time now = util::Time::FromUnixMilli(1'700'000'000'000);
  std::vector<std::int64_t> slept;  // seconds

  explicit Flow(std::vector<Scripted> script) {
    doer->script.assign(script.begin(), script.end());
    cap.app.Now = [this] { return now; };
    cap.app.Sleep = [this](util::Duration d) {
      slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now = now.Add(d);
    };
    client::Options o;
    o.BaseURL = "https://vault.example/api";
    o.Transport = doer;
    c = std::move(*client::Client::New(std::move(o)));
  }

  // The command name passed last is the one the hint tells the user to run again.
  step<api::EnrollmentSuccess> run(std::int64_t interval, std::int64_t expiresIn, bool json = false) {
    client::DeviceFlowStart start;
    start.DeviceCode = "dc";
    start.Interval = interval;
    start.ExpiresIn = expiresIn;
    return awaitDeviceFlow(cap.app, output{&cap.app, json}, *c, start, "pk", "brev connect");
  }
  std::int64_t total() const {
    std::int64_t t = 0;
    for (auto s : slept) t += s;
    return t;
  }
};

// A pause comes before every poll, the first included, so there are as many pauses as answers. The
// served interval is raised from 1 to 5 or cut from 600 to 120. Each slow_down adds 5 seconds for
// the polls after it, giving 5, 10, 15, and the upper limit holds there too: 118 + 5 = 123 becomes
// 120.
TEST(DeviceFlow, IntervalIsHeldBetween5And120Seconds) {
  struct Case {
    std::int64_t interval;
    std::vector<Scripted> script;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {1, {refused("authorization_pending"), Answer(200, kSuccess)}, {5, 5}},
      {600, {refused("authorization_pending"), Answer(200, kSuccess)}, {120, 120}},
      {118, {refused("slow_down"), Answer(200, kSuccess)}, {118, 120}},
      {5, {refused("slow_down"), refused("slow_down"), Answer(200, kSuccess)}, {5, 10, 15}},
  };
  for (const Case& c : cases) {
    Flow f(c.script);
    step<api::EnrollmentSuccess> got = f.run(c.interval, 900);
    ASSERT_TRUE(got) << c.interval << f.cap.err->data;
    EXPECT_EQ(got->AgentToken, "tok");
    EXPECT_EQ(f.slept, c.want) << c.interval;
  }
}

TEST(DeviceFlow, DeadlineIsTheServedLifetimeHeldTo30MinutesPlusOne) {
  // The deadline is checked before each pause: the last poll lands one interval past it.
  for (auto [expiresIn, polls] : {std::pair<std::int64_t, std::size_t>{0, 13}, {7200, 373}}) {
    // One pending answer is repeated for as long as the flow asks. A lifetime of 0 gives a
    // deadline at 60 seconds; at exactly 60 the wait still goes on, so polls run from 5 to 65,
    // which is 13. A lifetime of 7200 is cut to 1800, the deadline is 1860, and 1860 / 5 + 1 =
    // 373.
    Flow f({refused("authorization_pending")});
    step<api::EnrollmentSuccess> got = f.run(5, expiresIn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), 5);
    EXPECT_EQ(f.doer->seen.size(), polls) << expiresIn;
    EXPECT_NE(f.cap.err->data.find("error: The request to connect this Agent ran out before it was answered.\nhint: "
                                   "run brev connect again for a new code\nreason: no_answer\n"),
              std::string::npos);
  }
}

TEST(DeviceFlow, ThreeTransportFailuresInARowEndTheWait) {
  // Four polls fail here, but the pending answer in the middle sets the count back to zero, so
  // there are never three in a row and the flow lives to see the success.
  Flow goesOn({Broken("connection refused"), Broken("connection refused"), refused("authorization_pending"),
               Broken("connection refused"), Broken("connection refused"), Answer(200, kSuccess)});
  EXPECT_TRUE(goesOn.run(5, 900));
  EXPECT_EQ(goesOn.cap.err->data.find("warning: poll failed ("), 0U);

  // The third failure ends the wait at once with exit code 3, although most of the 900 seconds are
  // left.
  Flow ends({Broken("connection refused"), Broken("connection refused"), Broken("connection refused")});
  step<api::EnrollmentSuccess> got = ends.run(5, 900);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), 3);
  EXPECT_EQ(ends.doer->seen.size(), 3U);
}

// A poll whose answer was lost may have succeeded at the service and used up the code. A later
// "invalid" then does not prove that the connection failed, so the result is reported as unknown
// with exit code 1. Without a lost poll the same refusal simply means a bad code: usage, exit code
// 2.
TEST(DeviceFlow, SpentCodeAfterALostAnswerIsAnUnknownOutcome) {
  Flow lost({Broken("connection reset"), refused("enrollment_token_invalid")});
  step<api::EnrollmentSuccess> got = lost.run(5, 900);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), 1);
  EXPECT_NE(lost.cap.err->data.find("an earlier poll failed in transit"), std::string::npos);
  EXPECT_NE(lost.cap.err->data.find("reason: outcome_unknown"), std::string::npos);

  Flow plain({refused("authorization_pending"), refused("enrollment_token_invalid")});
  EXPECT_EQ(plain.run(5, 900).error(), 2);
  EXPECT_NE(plain.cap.err->data.find("reason: usage"), std::string::npos);
}

// ---- Enrolment pieces on an in-memory keyring.

using tokenstore::testing::MemKeyring;

// One machine's config directory and keychain, held in a temporary directory and in memory.
// Members are initialised in the order they are declared, so tmp and dir must stay above cap,
// whose environment is built from dir.
struct Machine {
  testutil::TempDir tmp;
  std::string dir = tmp / "conf";
  std::shared_ptr<MemKeyring> kr = std::make_shared<MemKeyring>();
  cli::testing::Captured cap;

  Machine() : cap(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir}, {"BREVANE_SERVER", "https://vault.example/api"}}) {
    cap.app.Keyring = kr;
  }
  // Every call gives a new store over the same directory and keyring, so a test sees what the code
  // under test left behind and not what an earlier store object remembers.
  tokenstore::Store store() const { return tokenstore::Store{dir, kr}; }
};

TEST(StorageNotice, SaysWhereTheTokenAndTheKeyAre) {
  tokenstore::Store with{"/c", std::make_shared<MemKeyring>()}, without{"/c", nullptr};
  // The two modes say where each item ended up, and the store says whether a keychain exists at
  // all. Together they pick the reason: with no keychain both items are in files, with one a file
  // means a refusal. When both are in files despite a keychain, the key is named as the cause and
  // the token as kept beside it. Nothing is printed when both are in the keychain.
  struct Case {
    const tokenstore::Store* store;
    tokenstore::Mode token, key;
    std::string want;
  };
  const Case cases[] = {
      {&without, tokenstore::ModeFile, tokenstore::ModeFile,
       "notice: no OS keychain available \u00b7 access token: /c/token, key: /c/agent-key (files are 0600 in a 0700 dir)\n"},
      {&with, tokenstore::ModeKeychain, tokenstore::ModeKeychain, ""},
      {&with, tokenstore::ModeFile, tokenstore::ModeKeychain,
       "notice: the OS keychain refused the access token \u00b7 access token: /c/token, key: OS keychain (the file is "
       "0600 in a 0700 dir)\n"},
      {&with, tokenstore::ModeFile, tokenstore::ModeFile,
       "notice: the OS keychain refused the key, and the access token is kept beside it \u00b7 access token: /c/token, "
       "key: /c/agent-key (files are 0600 in a 0700 dir)\n"},
      {&with, tokenstore::ModeKeychain, tokenstore::ModeFile,
       "notice: the OS keychain refused the agent key \u00b7 access token: OS keychain, key: /c/agent-key (the file is "
       "0600 in a 0700 dir)\n"},
  };
  for (const Case& c : cases) {
    util::StringWriter w;
    writeStorageNotice(w, *c.store, c.token, c.key);
    EXPECT_EQ(w.data, c.want);
  }
}

TEST(Enrollment, AKeychainKeyThatCannotBeReplacedStopsBeforeTheToken) {
  Machine m;
  auto old = e2ee::GenerateKeyPair().value();
  // The keychain already holds another key and will let it be neither overwritten nor deleted, so
  // it would go on answering with the old one.
  m.kr->entries[{"brevane", "agent-key"}] = util::Base64Encode(old.privateKey);
  m.kr->setFails = "keychain is read-only";
  m.kr->deleteFails = "keychain is read-only";
  auto e = newEnrollment(m.cap.app, output{&m.cap.app, false});
  ASSERT_TRUE(e) << m.cap.err->data;
  auto key = stageEnrollmentKey((*e)->store).value();
  // promote() has to notice that the key the machine now loads is not the staged one. It fails
  // before the token is stored, because a token beside the wrong key would look like a working
  // connection.
  step<tokenstore::Mode> promoted = (*e)->promote(key);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error(), 1);
  EXPECT_EQ(m.cap.err->data,
            "error: connected, but the key this machine now loads (from the keychain) is not the one this connection "
            "registered — the OS keychain kept an older key and brev could not replace it; no access token was "
            "stored, and connecting again will fail the same way\n"
            "hint: delete the keychain entry with service \"brevane\", account \"agent-key\" by hand (secret-tool "
            "clear service brevane account agent-key), then run `brev connect`\n"
            "reason: unexpected\n");
  // Both places are checked, the file and the keychain, since a token left in either would
  // contradict the message.
  EXPECT_FALSE(m.store().TokenOnFileRung());
  EXPECT_FALSE(m.kr->at("agent-token"));
}

TEST(Enrollment, AConnectionHiddenInAnUnreachableKeychainIsRefusedFirst) {
  Machine m;
  // The pinned Tenant is the trace on disk of an earlier connection. With the keychain unreadable,
  // its token can be neither found nor ruled out, so a new enrolment is refused instead of
  // replacing it.
  ASSERT_TRUE(m.store().PinTenant("tnt_" + std::string(32, 'a')));
  m.kr->getFails = "no session bus";
  auto e = newEnrollment(m.cap.app, output{&m.cap.app, false});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), 1);
  EXPECT_NE(m.cap.err->data.find("this machine is already connected, most likely in that keychain"), std::string::npos);
  EXPECT_NE(m.cap.err->data.find("hint: run brev connect from a login that can reach the OS keychain"), std::string::npos);

  // The same machine from the login that reaches the keychain.
  m.kr->getFails.reset();
  // The pin is still there, but the keychain now answers that it has no token, so nothing is
  // hidden and enrolment may start.
  EXPECT_TRUE(newEnrollment(m.cap.app, output{&m.cap.app, false}));
}

// ---- The API-origin pin and the override token.

TEST(ServerPin, OriginsCompareWithoutCaseDefaultPortOrPath) {
  Machine m;
  ASSERT_TRUE(m.store().PinServer("https://vault.example"));
  // These differ from the pin in the case of host or scheme, in a spelled-out port 443, which is
  // the https default, or in the path; none of that changes the origin.
  for (std::string url : {"https://VAULT.example:443/api", "HTTPS://vault.example/", "https://vault.example/other"}) {
    EXPECT_EQ(checkServerPin(m.cap.app, output{&m.cap.app, false}, m.store(), url), 0) << url;
  }
  // Another port is another origin, so the check refuses it with exit code 1.
  EXPECT_EQ(checkServerPin(m.cap.app, output{&m.cap.app, false}, m.store(), "https://vault.example:8443/api"), 1);
}

TEST(ServerPin, TheHintNamesTheDefaultWhenThePinIsTheDefault) {
  Machine m;
  // When the pin is the built-in default, unsetting the variable is enough to get back to it. The
  // hint shows the default as an origin, without its /api path, just as the pin is kept.
  m.cap.app.DefaultServer = "https://vault.example/api";
  ASSERT_TRUE(m.store().PinServer("https://vault.example"));
  EXPECT_EQ(checkServerPin(m.cap.app, output{&m.cap.app, false}, m.store(), "https://other.example/api"), 1);
  EXPECT_NE(m.cap.err->data.find("hint: unset BREVANE_SERVER (the default is https://vault.example) — or, if this Agent "
                                 "has really moved, run brev server set <url> once"),
            std::string::npos)
      << m.cap.err->data;
}

TEST(AgentClient, AnOverrideTokenOpensNoStore) {
  cli::testing::Captured cap(std::map<std::string, std::string>{{"BREVANE_TOKEN", " env_tok "},
                                                                 {"BREVANE_SERVER", "https://vault.example/api"}});
  cap.app.HomeConfigDir = "";  // no config dir at all: opening the store would fail
  step<agentClient> c = newAgentClient(cap.app, output{&cap.app, false}, "", 0);
  ASSERT_TRUE(c) << cap.err->data;
  // The blanks around the value in the environment are trimmed off.
  EXPECT_EQ((*c)->Token(), "env_tok");
  // The token came from the environment and no store is open, so there is nowhere to keep a
  // successor: rotation is held back and no callback is set for one.
  EXPECT_TRUE((*c)->options().SuppressRotation);
  EXPECT_FALSE((*c)->options().OnSuccessor);
}

}  // namespace
