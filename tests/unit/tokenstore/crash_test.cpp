// A run killed in the middle of writing any of the store's secret files leaves the old file or the new one,
// whole; the temporary file it leaves behind is swept once it is an hour old.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <utility>

#include "../common/tempdir.h"
#include "atomicfile/atomicfile.h"
#include "tokenstore/store.h"
#include "util/encoding.h"
#include "util/timeutil.h"

using namespace brev;
using namespace brev::testutil;
using namespace brev::tokenstore;
using atomicfile::Step;

namespace {

Step killAt;
int killHere(Step s) {
  if (s == killAt) ::raise(SIGKILL);
  return 0;
}

struct Writer {
  const char* name;
  std::string file;
  std::function<bool(const Store&, int)> write;       // version 1 or 2
  std::function<int(const Store&)> read;              // which version reads back; 0: none, -1: damaged
  std::size_t staged = 0;                             // staged files the killed run leaves as well
};

util::Bytes key(int v) { return util::Bytes(32, static_cast<std::uint8_t>(v)); }
util::Time when(int v) {
  util::Time t;
  t.sec = 1900000000 + v;
  return t;
}

// The Agent id of version v, as the service mints ids.
std::string agentID(int v) { return "agt_" + std::string(32, static_cast<char>('a' + v)); }

std::vector<Writer> writers() {
  return {
      {"token", "token", [](const Store& s, int v) { return s.Save("tok" + std::to_string(v), v).has_value(); },
       [](const Store& s) {
         auto l = s.Load();
         if (!l) return l.error().Is(ErrNoToken) ? 0 : -1;
         return l->Token == "tok" + std::to_string(l->Generation) ? static_cast<int>(l->Generation) : -1;
       }},
      {"agent pin", "agent", [](const Store& s, int v) { return s.PinAgent(agentID(v)).has_value(); },
       [](const Store& s) {
         auto p = s.PinnedAgent();
         return !p ? 0 : *p == agentID(1) ? 1 : *p == agentID(2) ? 2 : -1;
       }},
      {"signing pin", "signing-key",
       [](const Store& s, int v) { return s.PinSigningKey(SigningPin{"t", v, key(v)}).has_value(); },
       [](const Store& s) {
         auto p = s.PinnedSigningKey();
         if (!p) return p.error().Is(ErrNoSigningPin) ? 0 : -1;
         return p->PublicKey == key(static_cast<int>(p->KeyVersion)) ? static_cast<int>(p->KeyVersion) : -1;
       }},
      {"claim", "claim.json",
       [](const Store& s, int v) { return s.SaveClaim("tk", key(v), when(v), "o").has_value(); },
       [](const Store& s) {
         auto c = s.LoadClaim();
         if (!c) return c.error().Is(ErrNoClaim) ? 0 : -1;
         int v = static_cast<int>(c->ExpiresAt.sec - 1900000000);
         return util::Bytes(c->Secret.begin(), c->Secret.end()) == key(v) ? v : -1;
       }},
      {"recovery", "recovery.json",
       [](const Store& s, int v) {
         RecoveryFiled f;
         f.KeyMode = {"backup_code"};
         f.TenantKeyVersion = v;
         return s.SaveRecovery("srv", "t", "", when(v), f).has_value();
       },
       [](const Store& s) {
         auto r = s.LoadRecovery();
         if (!r) return r.error().Is(ErrNoRecovery) ? 0 : -1;
         int v = static_cast<int>(r->AskedAt.sec - 1900000000);
         return r->Filed && r->Filed->TenantKeyVersion == v ? v : -1;
       }},
      {"agent key", "agent-key",
       [](const Store& s, int v) {
         // Here only the promotion is killed; staging has a test of its own below.
         auto hook = std::exchange(atomicfile::testFaultHook, nullptr);
         auto staged = s.StageKey(key(v));
         atomicfile::testFaultHook = hook;
         return staged && staged->Promote().has_value();
       },
       [](const Store& s) {
         auto k = s.LoadKey();
         if (!k) return k.error().Is(ErrNoKey) ? 0 : -1;
         return k->Key[0] == 1 || k->Key[0] == 2 ? static_cast<int>(k->Key[0]) : -1;
       },
       1},
  };
}

}  // namespace

TEST(Crash, KilledWritesLeaveOldOrNewAndTheirTemporariesAreSwept) {
  for (const Writer& w : writers()) {
    for (Step step : {Step::Created, Step::Written, Step::Synced, Step::Closed, Step::Renamed, Step::DirSynced}) {
      TempDir tmp;
      Store store{tmp / "conf", nullptr};
      ASSERT_TRUE(w.write(store, 1)) << w.name;
      int status = InChild([&] {
        killAt = step;
        atomicfile::testFaultHook = killHere;
        w.write(store, 2);
        return 0;
      });
      ASSERT_TRUE(WIFSIGNALED(status)) << w.name << " step " << static_cast<int>(step);
      int got = w.read(store);
      bool renamed = step == Step::Renamed || step == Step::DirSynced;
      EXPECT_EQ(got, renamed ? 2 : 1) << w.name << " step " << static_cast<int>(step);
      EXPECT_EQ(ModeOf(tmp / "conf/" + w.file), 0600) << w.name;

      // Whatever was left under a temporary name is swept once an hour old, and not before.
      std::vector<std::string> leftovers;
      for (const auto& n : List(tmp / "conf")) {
        if (n.find(".tmp.") != std::string::npos || n.rfind("agent-key.staged", 0) == 0) leftovers.push_back(n);
      }
      EXPECT_EQ(leftovers.size(), (renamed ? 0u : 1u) + w.staged) << w.name << " step " << static_cast<int>(step);
      pruneStaleTemps(tmp / "conf", util::SystemNow());
      for (const auto& n : leftovers) EXPECT_TRUE(Exists(tmp / "conf/" + n)) << n;
      for (const auto& n : leftovers) Age(tmp / "conf/" + n, 3600);
      pruneStaleTemps(tmp / "conf", util::SystemNow());
      for (const auto& n : leftovers) EXPECT_FALSE(Exists(tmp / "conf/" + n)) << n;
    }
  }
}

// Keys written once and never replaced: the keys held for a sponsor or a recovery, and a new connection's
// staged key. A run killed at any step of writing one leaves no key or the whole key, never a damaged one
// where a reader looks, leaves the Agent key alone, and what it left under a temporary name is swept.
TEST(Crash, KilledHoldsAndStagingsLeaveNoKeyOrTheWholeKey) {
  struct Fresh {
    const char* name;
    std::function<bool(const Store&)> write;
    std::function<int(const Store&)> read;  // 1: the whole key, 0: none, -1: damaged
  };
  auto heldRead = [](util::Result<util::SecretBytes> k, const util::Sentinel& none) {
    if (!k) return k.error().Is(none) ? 0 : -1;
    return util::Bytes(k->begin(), k->end()) == key(7) ? 1 : -1;
  };
  const std::vector<Fresh> writes = {
      {"held for a sponsor", [](const Store& s) { return s.HoldKeyForSponsor(key(7)).has_value(); },
       [&](const Store& s) { return heldRead(s.HeldKey(), ErrNoHeldKey); }},
      {"held for a recovery", [](const Store& s) { return s.HoldKeyForRecovery(key(7)).has_value(); },
       [&](const Store& s) { return heldRead(s.HeldRecoveryKey(), ErrNoHeldRecoveryKey); }},
      {"staged", [](const Store& s) { return s.StageKey(key(7)).has_value(); },
       [](const Store& s) {
         // A staged key is read by a person recovering by hand: it is whole once its write returned.
         auto names = List(s.ConfigDir);
         for (const auto& n : names) {
           if (n.rfind("agent-key.staged", 0) != 0) continue;
           std::string text = ReadFile(s.ConfigDir + "/" + n);
           return text == util::Base64Encode(key(7)) ? 1 : -1;
         }
         return 0;
       }},
  };
  for (const Fresh& w : writes) {
    for (Step step : {Step::Created, Step::Written, Step::Synced, Step::Closed, Step::Renamed, Step::DirSynced}) {
      SCOPED_TRACE(std::string(w.name) + " step " + std::to_string(static_cast<int>(step)));
      TempDir tmp;
      Store store{tmp / "conf", nullptr};
      auto agentKey = store.StageKey(key(1));
      ASSERT_TRUE(agentKey && agentKey->Promote());
      int status = InChild([&] {
        killAt = step;
        atomicfile::testFaultHook = killHere;
        w.write(store);
        return 0;
      });
      ASSERT_TRUE(WIFSIGNALED(status));
      int got = w.read(store);
      bool renamed = step == Step::Renamed || step == Step::DirSynced;
      EXPECT_EQ(got, renamed ? 1 : 0);
      auto agent = store.LoadKey();
      ASSERT_TRUE(agent);
      EXPECT_EQ(agent->Key[0], 1);

      std::vector<std::string> leftovers;
      for (const auto& n : List(tmp / "conf")) {
        if (n.find(".tmp.") != std::string::npos || n.rfind("agent-key.staged", 0) == 0) leftovers.push_back(n);
      }
      for (const auto& n : leftovers) Age(tmp / "conf/" + n, 3600);
      pruneStaleTemps(tmp / "conf", util::SystemNow());
      for (const auto& n : leftovers) EXPECT_FALSE(Exists(tmp / "conf/" + n)) << n;
    }
  }
}
