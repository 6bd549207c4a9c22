/*
 * Checks how the store writes, reads back, refuses and forgets the small pin files of a config
 * dir: the one-line tenant, agent, server and owner pins, and the four-field signing pin. Tests
 * either go through the store's own calls or plant raw content with file(), then compare results,
 * error sentinels, exact messages and what is left on disk. The later tests cover changes to the
 * signing pin that depend on what is stored: advancing it under a lock, and writing it only if it
 * still reads as it did before.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "../common/tempdir.h"
#include "fixture.h"
#include "tokenstore/store.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::testutil;
using namespace brev::tokenstore;

namespace {

// A length other than 32 gives a key the store has to refuse; different fills stand for different
// keys.
util::Bytes pub(std::uint8_t fill, std::size_t n = 32) { return util::Bytes(n, fill); }
SigningPin pin(std::string tenant, std::int64_t version, std::uint8_t fill = 1) {
  return SigningPin{std::move(tenant), version, pub(fill)};
}

using Pins = brev::tokenstore::testing::StoreFixture;

// Ids as the service mints them: the kind, "_" and 32 characters of a-z and 2-7.
const std::string kTenant = "tnt_" + std::string(32, 'a');
const std::string kAgent = "agt_" + std::string(32, 'a');
const std::string kOther = "agt_" + std::string(32, 'b');

}  // namespace

// Surrounding blanks are trimmed before a value is checked and written, so the file holds the bare
// id without a line feed. A value that trims to nothing is refused.
TEST_F(Pins, OneLinePinsAreTrimmed) {
  ASSERT_TRUE(store.PinTenant("  " + kTenant + " \n"));
  EXPECT_EQ(ReadFile(store.TenantPinPath()), kTenant);
  EXPECT_EQ(ModeOf(store.TenantPinPath()), 0600);
  EXPECT_EQ(store.PinnedTenant().value(), kTenant);
  ASSERT_TRUE(store.PinAgent(kAgent));
  ASSERT_TRUE(store.PinServer("https://h"));
  EXPECT_EQ(store.PinnedAgent().value(), kAgent);
  EXPECT_EQ(store.PinnedServer().value(), "https://h");

  struct Refusal {
    util::Status st;
    const char* text;
  };
  // All four calls run while the braced list is built, before the first check in the loop body.
  for (const auto& r : {Refusal{store.PinTenant(" \t"), "refusing to pin an empty tenant pin"},
                        Refusal{store.PinAgent(""), "refusing to pin an empty agent pin"},
                        Refusal{store.PinServer("\n"), "refusing to pin an empty server pin"},
                        Refusal{store.PinOwner(" "), "refusing to pin an empty owner mark"}}) {
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().Message(), r.text);
  }
  // The refused blank left the earlier tenant pin in place, and the refused owner mark created no
  // file.
  EXPECT_EQ(store.PinnedTenant().value(), kTenant);
  EXPECT_FALSE(Exists(store.OwnerPinPath()));
}

// A pin file holding anything but its id or origin (another file of the config dir renamed onto its name, say)
// is unreadable, and what it holds is neither returned nor repeated; nor is such a value ever written as a pin.
TEST_F(Pins, APinHoldingSomethingElseIsUnreadableAndNotRepeated) {
  const std::string secret = "c2PhelK1DLNwTF98AUlcuK2xhNXotn5lJx0jdSOuhtP=";
  for (std::string name : {"tenant", "agent", "server", "owner"}) file(name, secret + "\n");
  for (const auto& got : {store.PinnedTenant(), store.PinnedAgent(), store.PinnedServer()}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrPinUnreadable));
    // Searching for the first 8 characters alone also catches a message that quotes only a
    // shortened piece of the content.
    EXPECT_EQ(got.error().Message().find(secret.substr(0, 8)), std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(store.PinnedTenant().error().Message(),
            "the tenant pin " + store.TenantPinPath() + " is unreadable: it does not hold a Tenant id");
  // The owner file holds exactly this text, so a plain comparison would say yes; a mark that is
  // not an id owns nothing.
  EXPECT_FALSE(store.OwnsTenant(secret));
  // An id of another kind is no pin of this one.
  file("tenant", kAgent + "\n");
  EXPECT_TRUE(store.PinnedTenant().error().Is(ErrPinUnreadable));

  // Each value is non-blank but of the wrong form for its pin, such as an agent id offered as the
  // tenant pin.
  for (const auto& st :
       {store.PinTenant(kAgent), store.PinAgent(secret), store.PinServer(secret), store.PinOwner("a")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().find(secret.substr(0, 8)), std::string::npos);
  }
  EXPECT_EQ(store.PinTenant(kAgent).error().Message(), "refusing to pin a tenant pin that is not a Tenant id");
  // Still the planted line with its line feed, so the refused PinAgent did not touch the file.
  EXPECT_EQ(ReadFile(store.AgentPinPath()), secret + "\n");
}

// A missing file and a blank one both mean "no pin", each pin with its own sentinel. A path that
// exists but cannot be read must stay a different error, or a damaged setup would pass for a fresh
// one.
TEST_F(Pins, MissingOrBlankPins) {
  EXPECT_TRUE(store.PinnedTenant().error().Is(ErrNoTenantPin));
  EXPECT_TRUE(store.PinnedServer().error().Is(ErrNoServerPin));
  file("agent", "\n");
  EXPECT_TRUE(store.PinnedAgent().error().Is(ErrNoAgentPin));
  EXPECT_EQ(store.PinnedAgent().error().Message(), "no agent id pinned");
  // A directory under the pin's name exists, yet cannot be read as a file.
  ASSERT_EQ(::mkdir(store.ServerPinPath().c_str(), 0700), 0);
  auto unreadable = store.PinnedServer();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(ErrNoServerPin));
}

TEST_F(Pins, OwnerMark) {
  EXPECT_FALSE(store.OwnsTenant(kAgent));
  file("owner", kAgent + "\n");
  EXPECT_TRUE(store.OwnsTenant(kAgent));
  // Only the file's content is trimmed; the id asked about must match exactly, so a trailing space
  // is a mismatch.
  EXPECT_FALSE(store.OwnsTenant(kAgent + " "));
  EXPECT_FALSE(store.OwnsTenant(kOther));
  store.ForgetOwner();
  EXPECT_FALSE(store.OwnsTenant(kAgent));
}

// Tenant, owner and signing pins go, while the token and the agent key stay. The lock file that
// PinSigningKey created stays too, which is why the listing expects it.
TEST_F(Pins, ForgetRegistrationRemovesWhatIsThere) {
  ASSERT_TRUE(store.PinTenant(kTenant));
  ASSERT_TRUE(store.PinOwner(kAgent));
  ASSERT_TRUE(store.PinSigningKey(pin("t", 1)));
  file("token", "x");
  file("agent-key", "y");
  store.ForgetRegistration();
  EXPECT_EQ(List(dir), (std::vector<std::string>{".signing-key.lock", "agent-key", "token"}));
}

// The line is "v1", tenant, version and base64 key, parted by single spaces. The tenant is trimmed
// first: " t-9 " is written as "t-9", as its blanks would otherwise add empty fields.
TEST_F(Pins, SigningPinIsWrittenAsFourFields) {
  ASSERT_TRUE(store.PinSigningKey(SigningPin{" t-9 ", 12, pub(7)}));
  EXPECT_EQ(ReadFile(store.SigningPinPath()), "v1 t-9 12 " + util::Base64Encode(pub(7)));
  EXPECT_EQ(ModeOf(store.SigningPinPath()), 0600);
  auto got = store.PinnedSigningKey();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TenantID, "t-9");
  EXPECT_EQ(got->KeyVersion, 12);
  EXPECT_EQ(got->PublicKey, pub(7));
}

TEST_F(Pins, SigningPinRefusals) {
  struct Case {
    SigningPin p;
    std::string text;
  };
  // Whitespace inside a tenant id would shift the fields of the pin line, so "t 1" is refused just
  // like a blank id. Versions start at 1 and the key must be exactly 32 bytes.
  for (const auto& c : std::vector<Case>{
           {pin("t 1", 1), "refusing to pin a vault key without a tenant id"},
           {pin("t\r1", 1), "refusing to pin a vault key without a tenant id"},
           {pin("  ", 1), "refusing to pin a vault key without a tenant id"},
           {pin("t", 0), "refusing to pin a vault key under vault key version 0"},
           {pin("t", -2), "refusing to pin a vault key under vault key version -2"},
           {SigningPin{"t", 1, pub(1, 31)}, "refusing to pin a vault key of 31 bytes, want 32"},
       }) {
    auto st = store.PinSigningKey(c.p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
  }
  // No row got as far as writing, so one file left by any of them would fail here.
  EXPECT_FALSE(Exists(store.SigningPinPath()));
}

TEST_F(Pins, DamagedSigningPins) {
  const std::string key = util::Base64Encode(pub(1));
  const std::string prefix = "the vault fingerprint this machine holds is unreadable: ";
  struct Case {
    std::string content, fault;
  };
  // The version must be in its plain decimal form: a leading zero, a plus sign, 0 and a number too
  // large for 64 bits are all refused. The field count is strict as well: a fifth field or a
  // doubled space, which makes an empty field, means the line is no v1 pin at all.
  for (const auto& c : std::vector<Case>{
           {"v1 t 05 " + key, "its vault key version is not a positive number"},
           {"v1 t +5 " + key, "its vault key version is not a positive number"},
           {"v1 t 0 " + key, "its vault key version is not a positive number"},
           {"v1 t 99999999999999999999 " + key, "its vault key version is not a positive number"},
           {"v1 t 5 " + key + " extra", "not a v1 vault fingerprint"},
           {"v2 t 5 " + key, "not a v1 vault fingerprint"},
           {"v1  t 5 " + key, "not a v1 vault fingerprint"},
           {"v1 t 5 " + util::Base64Encode(pub(1, 31)), "its key is not 32 bytes of base64"},
           {"v1 t 5 !!!", "its key is not 32 bytes of base64"},
       }) {
    file("signing-key", c.content);
    auto got = store.PinnedSigningKey();
    ASSERT_FALSE(got) << c.content;
    EXPECT_TRUE(got.error().Is(ErrSigningPinUnreadable));
    EXPECT_EQ(got.error().Message(), prefix + c.fault) << c.content;
  }
  // Blanks around the whole line are tolerated, unlike the doubled space inside it.
  file("signing-key", "\n v1 t 5 " + key + " \n");
  EXPECT_TRUE(store.PinnedSigningKey());
  EXPECT_TRUE(store.ClearSigningPin());
  EXPECT_TRUE(store.PinnedSigningKey().error().Is(ErrNoSigningPin));
  EXPECT_TRUE(store.ClearSigningPin());  // nothing to clear is no error
}

// The pin moves only from the exact pin the caller started at to a higher version of the same
// tenant; the other outcomes depend on what is stored by then.
TEST_F(Pins, AdvanceSigningPin) {
  const SigningPin from = pin("t", 3, 1), to = pin("t", 5, 2);
  // Refused before anything is locked or read.
  auto same = store.AdvanceSigningPin(from, pin("t", 3, 2));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "refusing to move the vault fingerprint from vault key version 3 to 3");
  // The config dir does not exist yet, so a refused call that had gone on to create the lock file
  // would show here.
  EXPECT_FALSE(Exists(dir));
  EXPECT_FALSE(store.AdvanceSigningPin(from, pin("u", 5)));
  EXPECT_TRUE(store.AdvanceSigningPin(from, to).error().Is(ErrNoSigningPin));

  struct Case {
    SigningPin stored;
    bool moved;      // ErrSigningPinMoved
    bool advanced;   // the file now holds `to`
  };
  // The move asked for is version 3 with fill 1 to version 5 with fill 2. A stored version of 5 or
  // more for the tenant counts as done and is returned as it is, even with another key. Version 4,
  // version 3 with another key, or another tenant is neither the start nor the goal, so the pin
  // has moved.
  for (const auto& c : std::vector<Case>{
           {pin("t", 3, 1), false, true},
           {pin("t", 5, 9), false, false},  // another run got there: the stored pin is returned
           {pin("t", 6, 9), false, false},
           {pin("t", 4, 1), true, false},
           {pin("t", 3, 9), true, false},
           {pin("u", 3, 1), true, false},
       }) {
    // Plain pinning overwrites without comparing versions, so each row can set its own start, even
    // going from 6 down to 4.
    ASSERT_TRUE(store.PinSigningKey(c.stored));
    auto got = store.AdvanceSigningPin(from, to);
    // Read back from disk, so that the returned pin and the stored one are checked separately.
    auto now = store.PinnedSigningKey().value();
    if (c.moved) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrSigningPinMoved));
      EXPECT_EQ(now.KeyVersion, c.stored.KeyVersion);
      EXPECT_EQ(now.PublicKey, c.stored.PublicKey);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      const SigningPin& want = c.advanced ? to : c.stored;
      EXPECT_EQ(got->KeyVersion, want.KeyVersion);
      EXPECT_EQ(got->PublicKey, want.PublicKey);
      EXPECT_EQ(now.KeyVersion, want.KeyVersion);
      EXPECT_EQ(now.PublicKey, want.PublicKey);
    }
  }
}

TEST_F(Pins, SigningPinLockBusy) {
  ASSERT_TRUE(store.PinSigningKey(pin("t", 3, 1)));
  // A successful acquire yields a function; calling it further down releases the lock.
  auto held = filelock::TryAcquire(dir + "/.signing-key.lock");
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  auto got = store.AdvanceSigningPin(pin("t", 3, 1), pin("t", 4, 2));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSigningPinBusy));
  // The call keeps trying for at least two seconds before it gives up, so this test takes that
  // long. The steady clock keeps a change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(store.PinnedSigningKey()->KeyVersion, 3);
  (*held)();
  EXPECT_TRUE(store.AdvanceSigningPin(pin("t", 3, 1), pin("t", 4, 2)));
}

// A held lock becomes the caller's own busy sentinel, replacing the lock's error instead of
// wrapping it. Other failures keep their text behind the name of the action and must not look
// busy, since waiting would not cure them.
TEST(LockError, Mapping) {
  auto busy = lockError(util::Errorf("try: %w", util::Error(filelock::ErrLockHeld)), ErrFlowBusy, "lock owner flow");
  EXPECT_TRUE(busy.Is(ErrFlowBusy));
  EXPECT_FALSE(busy.Is(filelock::ErrLockHeld));
  auto other = lockError(util::Error("open x: permission denied"), ErrFlowBusy, "lock owner flow");
  EXPECT_EQ(other.Message(), "lock owner flow: open x: permission denied");
  EXPECT_FALSE(other.Is(ErrFlowBusy));
}

// A pin confirmed by a person is written only while the file still reads as it did before the question, so
// a walk that advanced the pin meanwhile is never overwritten with an older key.
TEST_F(Pins, ConfirmedPinIsWrittenOnlyOverTheFileItWasAskedAbout) {
  const SigningPin served = pin("t", 4, 4);
  struct Case {
    const char* name;
    // Empty covers three states alike: no file, an unreadable file, and a pin of another Account.
    std::optional<SigningPin> asked;   // the pin of this Account read before the question
    std::optional<std::string> now;    // the file when the answer comes; nullopt: no file
    bool written;
  };
  auto line = [](const SigningPin& p) {
    return "v1 " + p.TenantID + " " + std::to_string(p.KeyVersion) + " " + util::Base64Encode(p.PublicKey);
  };
  // With no pin asked about, the write may replace nothing, garbage or another Account's pin, but
  // not a pin of this Account that turned up since. With one asked about, both version and key
  // must still match: version 3 with fill 9 in place of fill 3 blocks the write, and so does a
  // missing file.
  const Case cases[] = {
      {"unchanged pin", pin("t", 3, 3), line(pin("t", 3, 3)), true},
      {"advanced meanwhile", pin("t", 3, 3), line(pin("t", 5, 5)), false},
      {"another key meanwhile", pin("t", 3, 3), line(pin("t", 3, 9)), false},
      {"removed meanwhile", pin("t", 3, 3), std::nullopt, false},
      {"still no pin", std::nullopt, std::nullopt, true},
      {"still unreadable", std::nullopt, std::string("garbage"), true},
      {"still another Account's", std::nullopt, line(pin("u", 7, 7)), true},
      {"a pin of this Account appeared", std::nullopt, line(pin("t", 5, 5)), false},
  };
  for (const Case& c : cases) {
    // Removes what the row before left, so a row without a file really starts without one.
    ASSERT_TRUE(store.ClearSigningPin());
    if (c.now) file("signing-key", *c.now);
    auto st = store.PinSigningKeyIfUnchanged(c.asked, served);
    EXPECT_EQ(st.has_value(), c.written) << c.name;
    if (!c.written) {
      EXPECT_TRUE(st.error().Is(ErrSigningPinMoved)) << c.name;
      // Compared as raw text: a refused write must leave the file exactly as it was found.
      if (c.now) EXPECT_EQ(ReadFile(store.SigningPinPath()), *c.now) << c.name;
      else EXPECT_FALSE(Exists(store.SigningPinPath())) << c.name;
    } else {
      EXPECT_EQ(store.PinnedSigningKey()->KeyVersion, 4) << c.name;
    }
  }
}
