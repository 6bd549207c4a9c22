/*
 * Checks how the store keeps a claim and a recovery on disk, and how its flow and registration
 * locks behave. The record tests save through `store`, compare the file's exact text and mode,
 * then load it back; the reading tests plant hand-written files with the fixture's file() and see
 * what the loader makes of them. The fixture's directory does not exist until something is
 * written, which the refusal test relies on. One lock test forks a child, so that another process
 * holds the lock.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../common/tempdir.h"
#include "fixture.h"
#include "tokenstore/store.h"
#include "util/encoding.h"
#include "util/timeutil.h"

using namespace brev;
using namespace brev::testutil;
using namespace brev::tokenstore;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result without a check, so pass it only well-formed RFC 3339 literals.
util::Time at(std::string_view rfc3339) { return *util::ParseRFC3339(rfc3339); }

// Bytes count up from 0xF0 and wrap in the cast: index 15 is 0xFF, index 16 is 0x00. The high
// values matter for the encoding checks, as 0xF3 0xF4 0xF5 becomes "8_T1", whose underscore exists
// only in the URL alphabet.
util::Bytes secret(std::size_t n = 32) {
  util::Bytes s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(0xF0 + i);
  return s;
}

RecoveryFiled filed() {
  RecoveryFiled f;
  f.RecoveryID = "rec-1";
  f.Token = "rtok";
  f.AgentID = "ag-2";
  f.PublicKey = "cHVi";
  f.KeyMode = {"fresh_key"};
  f.TenantKeyVersion = 4;
  f.SigningPublicKey = "c2ln";
  f.CompletableAt = at("2030-01-02T03:04:05.5Z");
  f.ExpiresAt = at("2030-01-09T03:04:05+02:00");
  return f;
}

using Flow = brev::tokenstore::testing::StoreFixture;

}  // namespace

TEST_F(Flow, ClaimFileShapeAndRoundTrip) {
  ASSERT_TRUE(store.SaveClaim("tk-1", secret(), at("2030-05-06T07:08:09.123Z"), "https://h"));
  const std::string want = "{\"ticket_id\":\"tk-1\",\"expires_at\":\"2030-05-06T07:08:09.123Z\",\"origin\":\"https://h\","
                           "\"secret\":\"" + util::Base64Encode(secret(), util::B64::RawURL) + "\"}";
  EXPECT_EQ(ReadFile(store.ClaimStatePath()), want);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding;
  // with it there would be 44.
  EXPECT_EQ(util::Base64Encode(secret(), util::B64::RawURL).size(), 43u);
  EXPECT_EQ(ModeOf(store.ClaimStatePath()), 0600);
  auto c = store.LoadClaim();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->TicketID, "tk-1");
  EXPECT_EQ(util::Bytes(c->Secret.begin(), c->Secret.end()), secret());
  EXPECT_TRUE(c->ExpiresAt.Equal(at("2030-05-06T07:08:09.123Z")));
  EXPECT_EQ(c->Origin, "https://h");
  store.ForgetClaim();
  EXPECT_TRUE(store.LoadClaim().error().Is(ErrNoClaim));
}

TEST_F(Flow, ClaimRefusals) {
  // Both saves have already run when the loop body starts, since their results build the list it
  // walks.
  for (auto st : {store.SaveClaim("tk", secret(16), at("2030-01-01T00:00:00Z"), "o"),
                  store.SaveClaim("", secret(), at("2030-01-01T00:00:00Z"), "o")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "a Claim state needs its ticket id and a 32-byte claim secret");
  }
  // No directory means the arguments were refused before anything was written.
  EXPECT_FALSE(Exists(dir));
}

TEST_F(Flow, ClaimReading) {
  const std::string s = util::Base64Encode(secret(), util::B64::RawURL);
  const std::string path = store.ClaimStatePath();
  struct Case {
    std::string content, error;  // empty error: reads
  };
  // Unknown members, names in another case, text after the object and a missing expires_at are
  // accepted. A padded or 31-byte secret or an empty ticket id is malformed, while a wrong type, a
  // bad time or broken JSON gives a reading error with its cause.
  for (const auto& c : std::vector<Case>{
           {"{\"ticket_id\":\"t\",\"secret\":\"" + s + "\",\"extra\":[1,2]}", ""},
           {"{\"TICKET_ID\":\"t\",\"Secret\":\"" + s + "\"} trailing", ""},
           {"{\"ticket_id\":\"t\",\"secret\":\"" + util::Base64Encode(secret(), util::B64::URL) + "\"}",
            path + " is malformed"},
           {"{\"ticket_id\":\"t\",\"secret\":\"" + util::Base64Encode(secret(31), util::B64::RawURL) + "\"}",
            path + " is malformed"},
           {"{\"ticket_id\":\"\",\"secret\":\"" + s + "\"}", path + " is malformed"},
           {"{\"ticket_id\":7,\"secret\":\"" + s + "\"}", "reading " + path + ": "},
           {"{\"ticket_id\":\"t\",\"expires_at\":\"soon\",\"secret\":\"" + s + "\"}", "reading " + path + ": "},
           {"not json", "reading " + path + ": "},
           {"", "reading " + path + ": "},
       }) {
    file("claim.json", c.content);
    auto got = store.LoadClaim();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().Message();
      EXPECT_EQ(got->TicketID, "t");
    } else {
      ASSERT_FALSE(got) << c.content;
      // rfind with position 0 is a starts-with test. An expected text that ends in a space is only
      // a prefix, because the parser's own words follow it; any other must match in full.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
      if (c.error.back() != ' ') {
        EXPECT_EQ(got.error().Message(), c.error);
      }
    }
  }
}

TEST_F(Flow, RecoveryWithoutFilingHoldsThreeMembers) {
  // The empty language and the absent filing are left out of the file rather than written as empty
  // or null, and load back as an empty string and no value.
  ASSERT_TRUE(store.SaveRecovery("https://h/api", "t-1", "", at("2030-01-01T00:00:00Z"), std::nullopt));
  EXPECT_EQ(ReadFile(store.RecoveryStatePath()),
            "{\"server\":\"https://h/api\",\"tenant_id\":\"t-1\",\"asked_at\":\"2030-01-01T00:00:00Z\"}");
  EXPECT_EQ(ModeOf(store.RecoveryStatePath()), 0600);
  auto r = store.LoadRecovery();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Filed);
  EXPECT_EQ(r->Language, "");
}

TEST_F(Flow, RecoveryRoundTrip) {
  RecoveryFiled f = filed();
  ASSERT_TRUE(store.SaveRecovery("https://h/api", "t-1", "de", at("2030-01-01T00:00:00.25+01:00"), f));
  EXPECT_EQ(ReadFile(store.RecoveryStatePath()),
            "{\"server\":\"https://h/api\",\"tenant_id\":\"t-1\",\"language\":\"de\","
            "\"asked_at\":\"2030-01-01T00:00:00.25+01:00\",\"filed\":{\"recovery_id\":\"rec-1\","
            "\"recovery_token\":\"rtok\",\"agent_id\":\"ag-2\",\"public_key\":\"cHVi\",\"key_mode\":\"fresh_key\","
            "\"tenant_key_version\":4,\"signing_public_key\":\"c2ln\",\"completable_at\":\"2030-01-02T03:04:05.5Z\","
            "\"expires_at\":\"2030-01-09T03:04:05+02:00\"}}");
  f.DisplayName = "laptop";
  f.RecoveryKit = "/home/u/kit.pdf";
  ASSERT_TRUE(store.SaveRecovery("https://h/api", "t-1", "de", at("2030-01-01T00:00:00Z"), f));
  auto r = store.LoadRecovery();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Filed);
  EXPECT_EQ(r->Filed->DisplayName, "laptop");
  EXPECT_EQ(r->Filed->RecoveryKit, "/home/u/kit.pdf");
  EXPECT_EQ(r->Filed->KeyMode, "fresh_key");
  EXPECT_EQ(r->Filed->TenantKeyVersion, 4);
  EXPECT_EQ(r->Filed->Token, "rtok");
  // 03:04:05 at +02:00 is 01:04:05 in UTC. Equal accepts the two forms as the same instant, so the
  // offset needs a check of its own: 2 hours are 7200 seconds.
  EXPECT_TRUE(r->Filed->ExpiresAt.Equal(at("2030-01-09T01:04:05Z")));
  EXPECT_EQ(r->Filed->ExpiresAt.offset, 7200);
  EXPECT_EQ(r->Language, "de");
}

TEST_F(Flow, RecoveryRefusalsAndDamage) {
  auto st = store.SaveRecovery("", "t", "", at("2030-01-01T00:00:00Z"), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "a recovery state needs its server and its tenant id");
  EXPECT_FALSE(store.SaveRecovery("s", "", "", at("2030-01-01T00:00:00Z"), std::nullopt));
  EXPECT_TRUE(store.LoadRecovery().error().Is(ErrNoRecovery));

  const std::string path = store.RecoveryStatePath();
  struct Case {
    std::string content, error;
  };
  // A null filing and one without key_mode both read, but a key_mode that is present must be one
  // of the two known words. Unlike in the claim loader, broken JSON is reported here as malformed
  // too.
  for (const auto& c : std::vector<Case>{
           {R"({"server":"s","tenant_id":"t","filed":{"key_mode":"backup_code"}})", ""},
           {R"({"server":"s","tenant_id":"t","filed":{"recovery_id":"r"}})", ""},  // no key_mode: empty
           {R"({"server":"s","tenant_id":"t","filed":null})", ""},
           {R"({"server":"s","tenant_id":"t","filed":{"key_mode":"other"}})",
            path + " is malformed: key_mode is neither backup_code nor fresh_key"},
           {R"({"server":"s","tenant_id":"t","filed":{"key_mode":3}})", path + " is malformed: key_mode: "},
           {R"({"server":"s","tenant_id":"t","filed":{"tenant_key_version":1.5}})", path + " is malformed: "},
           {R"({"server":"s"})", path + " is malformed"},
           {R"({"tenant_id":"t","server":""})", path + " is malformed"},
           {"[1]", path + " is malformed: "},
           {"{", path + " is malformed: "},
       }) {
    file("recovery.json", c.content);
    auto got = store.LoadRecovery();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.content << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
      if (c.error.back() != ' ') {
        EXPECT_EQ(got.error().Message(), c.error);
      }
    }
  }
  // A damaged record is never removed here.
  EXPECT_TRUE(Exists(path));
  store.ForgetRecovery();
  EXPECT_FALSE(Exists(path));
}

TEST_F(Flow, Locks) {
  auto flow = store.LockFlow();
  ASSERT_TRUE(flow) << flow.error().Message();
  auto reg = store.LockRegistration();
  ASSERT_TRUE(reg);  // a different lock
  // reg still holds its lock until the test ends, so this attempt gets the busy error even within
  // one process.
  auto second = store.LockRegistration();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRegistrationBusy));
  EXPECT_EQ(second.error().Message(), "another brev run on this config dir is registering or waiting for its sponsor");
  EXPECT_TRUE(Exists(dir + "/.flow.lock"));
  EXPECT_TRUE(Exists(dir + "/.registration.lock"));
}

TEST_F(Flow, FlowLockWaitsForAnotherProcess) {
  ASSERT_TRUE(store.LockFlow());  // creates the directory; released at once
  // The child sends its byte after its lock attempt, so once the parent has read it the lock is
  // held and the timing below cannot start too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // held lives until _exit, which runs no destructors, so the lock is let go by the end of the
    // process, about 300 ms after the byte was sent.
    auto held = store.LockFlow();
    char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    std::this_thread::sleep_for(300ms);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(store.LockRegistration());  // does not wait on the flow lock
  auto start = std::chrono::steady_clock::now();
  auto mine = store.LockFlow();
  ASSERT_TRUE(mine) << mine.error().Message();
  // Only 150 of the 300 ms are asked for, since part of the child's sleep may pass before the
  // parent takes its start time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ::waitpid(pid, nullptr, 0);
}
