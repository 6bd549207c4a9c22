/*
 * Checks how an agent key moves from a staged or held file to its final place, the keychain or the
 * key file, and how it is read back. Tests on `store` use the in-memory keyring, whose injected
 * failures force the fallback to the file; `fileOnly` has no keyring. Loading looks at the
 * keychain before the file, so a leftover entry there can hide a newer key, and promoting a held
 * key depends on that order when it reads the key back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "../common/tempdir.h"
#include "atomicfile/atomicfile.h"
#include "fixture.h"
#include "tokenstore/store.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::testutil;
using namespace brev::tokenstore;
using brev::tokenstore::testing::MemKeyring;

namespace {

// Bytes count up from fill, so keys with different fills differ in each byte, and n lets a test
// ask for a wrong length.
util::Bytes keyOf(std::uint8_t fill, std::size_t n = 32) {
  util::Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

std::string text(const util::Bytes& k) { return util::Base64Encode(k); }

bool same(const util::SecretBytes& a, const util::Bytes& b) { return util::Bytes(a.begin(), a.end()) == b; }

using AgentKey = brev::tokenstore::testing::StoreFixture;

}  // namespace

TEST_F(AgentKey, StageRefusesAWrongSizeAndWritesNothing) {
  auto s = store.StageKey(keyOf(1, 31));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "agent private key is 31 bytes, want 32");
  EXPECT_FALSE(Exists(dir));
}

TEST_F(AgentKey, StagedFileThenPromotion) {
  auto k = keyOf(7);
  auto s = fileOnly.StageKey(k);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string path = s->Path();
  EXPECT_EQ(path.rfind(dir + "/agent-key.staged", 0), 0u);
  EXPECT_EQ(ReadFile(path), text(k));
  // 32 bytes make 11 groups of three, the last one short, and each group takes 4 characters: 44
  // with padding and no line feed after it.
  EXPECT_EQ(ReadFile(path).size(), 44u);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir), 0700);
  auto mode = s->Promote();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "file");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(fileOnly.KeyFilePath()), text(k));
  EXPECT_EQ(ModeOf(fileOnly.KeyFilePath()), 0600);
  auto loaded = fileOnly.LoadKey();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(same(loaded->Key, k));
  EXPECT_EQ(loaded->Mode, "file");
}

TEST_F(AgentKey, DiscardRemovesOnlyTheStagedFile) {
  auto s = store.StageKey(keyOf(1));
  ASSERT_TRUE(s);
  s->Discard();
  EXPECT_FALSE(Exists(s->Path()));
  s->Discard();  // again: nothing to do
  EXPECT_EQ(List(dir), std::vector<std::string>{});
}

TEST_F(AgentKey, PromotionWithARefusingStoreGoesToTheFile) {
  kr->entries[{"brevane", "agent-key"}] = "stale";
  // Only Set fails, so the stale entry can still be deleted. It has to go: the keychain is read
  // first, and a leftover entry would hide the new key in the file.
  kr->setFails = "refused";
  auto s = store.StageKey(keyOf(3));
  ASSERT_TRUE(s);
  auto mode = s->Promote();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "file");
  EXPECT_EQ(ReadFile(store.KeyFilePath()), text(keyOf(3)));
  EXPECT_FALSE(kr->at("agent-key"));
}

TEST_F(AgentKey, PromotionToTheKeychainRemovesTheFile) {
  file("agent-key", text(keyOf(1)));
  auto s = store.StageKey(keyOf(2));
  ASSERT_TRUE(s);
  auto mode = s->Promote();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "keychain");
  EXPECT_FALSE(Exists(store.KeyFilePath()));
  EXPECT_EQ(kr->at("agent-key"), text(keyOf(2)));
  auto loaded = store.LoadKey();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Mode, "keychain");
  EXPECT_TRUE(same(loaded->Key, keyOf(2)));
}

TEST_F(AgentKey, LoadRules) {
  auto none = fileOnly.LoadKey();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoKey));
  // Whitespace after the key text is ignored, and a file of nothing but whitespace counts as no
  // key rather than a damaged one.
  file("agent-key", text(keyOf(5)) + "\n  ");
  auto ok = fileOnly.LoadKey();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(same(ok->Key, keyOf(5)));
  file("agent-key", " \n");
  none = fileOnly.LoadKey();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoKey));
  // Valid base64 of the wrong length: the message counts the 24 decoded bytes, not the 32
  // characters in the file.
  file("agent-key", text(keyOf(5, 24)));
  auto shortKey = fileOnly.LoadKey();
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "agent key in " + fileOnly.KeyFilePath() + " is 24 bytes, want 32");
  // A damaged keychain entry is not bypassed by a good file.
  file("agent-key", text(keyOf(5)));
  kr->entries[{"brevane", "agent-key"}] = "not*base64";
  auto bad = store.LoadKey();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "agent key in keychain entry brevane/agent-key is not valid base64: illegal base64 data at input byte 3");
}

TEST_F(AgentKey, HoldingTwiceKeepsTheFirst) {
  ASSERT_TRUE(store.HoldKeyForRecovery(keyOf(1)));
  EXPECT_EQ(ModeOf(store.HeldRecoveryKeyPath()), 0600);
  auto again = store.HoldKeyForRecovery(keyOf(2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "an agent key already waits for a recovery in " + store.HeldRecoveryKeyPath());
  auto held = store.HeldRecoveryKey();
  ASSERT_TRUE(held);
  EXPECT_TRUE(same(*held, keyOf(1)));
  EXPECT_FALSE(store.HoldKeyForSponsor(keyOf(1, 16)));
  EXPECT_FALSE(Exists(store.HeldKeyPath()));
}

TEST_F(AgentKey, AHoldRacingAnotherNeverReplacesIt) {
  // Another run creates the held key between this hold's check and its rename.
  static std::string planted;
  // The hook captures nothing, so it reaches the path through a static.
  planted = store.HeldKeyPath();
  atomicfile::testFaultHook = [](atomicfile::Step s) {
    // Closed comes after the temporary file is complete and before its rename, so the planted file
    // appears when the earlier check has already passed. The hold must then fail at its last step
    // without overwriting it.
    if (s == atomicfile::Step::Closed) WriteFile(planted, "the other run's key");
    return 0;
  };
  auto st = store.HoldKeyForSponsor(keyOf(1));
  // Cleared before the first assertion, because ASSERT_FALSE returns from the test on failure and
  // the hook would stay set for later tests.
  atomicfile::testFaultHook = nullptr;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "an agent key already waits for a sponsor in " + store.HeldKeyPath());
  EXPECT_EQ(ReadFile(store.HeldKeyPath()), "the other run's key");
  for (const auto& n : List(dir)) EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;
}

TEST_F(AgentKey, AHeldKeyThatCannotBeInspectedIsNotAbsent) {
  WriteFile(tmp / "plainfile", "x");
  Store broken{tmp / "plainfile", nullptr};  // the config dir is a file: inspecting fails with ENOTDIR
  auto st = broken.HoldKeyForSponsor(keyOf(1));
  ASSERT_FALSE(st);
  // The plain file makes creating the directory fail, and that cause is reported; it is not taken
  // for a key already waiting.
  EXPECT_EQ(st.error().Message(), "creating config dir: mkdir " + tmp / "plainfile" + ": not a directory");
}

TEST_F(AgentKey, NothingHeld) {
  auto a = store.HeldKey();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrNoHeldKey));
  auto b = store.HeldRecoveryKey();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrNoHeldRecoveryKey));
  EXPECT_EQ(b.error().Message(), "no agent key is waiting for a recovery");
  auto p = store.PromoteHeldKey();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrNoHeldKey));
  // Forgetting with nothing held, and no directory yet, must simply return.
  store.ForgetHeldKey();
  store.ForgetHeldRecoveryKey();
}

TEST_F(AgentKey, PromotedHeldKeyMustReadBack) {
  ASSERT_TRUE(store.HoldKeyForSponsor(keyOf(9)));
  auto mode = store.PromoteHeldKey();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "keychain");
  EXPECT_FALSE(Exists(store.HeldKeyPath()));
  EXPECT_EQ(kr->at("agent-key"), text(keyOf(9)));

  // The keychain keeps an older key it will neither replace nor delete: the new key lands in the file,
  // the read-back finds the old one first, and the held copy stays for another try.
  kr->entries[{"brevane", "agent-key"}] = text(keyOf(1));
  // Both calls have to fail for this case. With Set alone refused, the old entry would be deleted,
  // the key in the file would read back and the promotion would succeed.
  kr->setFails = "refused";
  kr->deleteFails = "refused";
  ASSERT_TRUE(store.HoldKeyForRecovery(keyOf(2)));
  auto failed = store.PromoteHeldRecoveryKey();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "the promoted agent key does not read back; the held copy is kept at " + store.HeldRecoveryKeyPath());
  EXPECT_TRUE(Exists(store.HeldRecoveryKeyPath()));
  store.ForgetHeldRecoveryKey();
  EXPECT_FALSE(Exists(store.HeldRecoveryKeyPath()));
}

// A keychain entry that is not base64 is refused with the standard decoder's own error: the offset it names
// is where the decoder stopped, which for text that ends inside a group of four is that group's start.
TEST_F(AgentKey, KeyTextThatIsNotBase64NamesTheDecodersOffset) {
  struct Case {
    std::string value;
    // For text that ends inside a group, this is the end position less the characters gathered for
    // that group: "hello" gives 5 - 1 = 4. Skipped line feeds still move the end, so "AAAAA\n"
    // gives 6 - 1 = 5 and "ab\nc" gives 4 - 3 = 1.
    int offset;
  };
  // A '=' in the first or second place of a group is named itself, at 0 and 1. "ab=" lacks its
  // second '=' and names the end, 3, while "ab=x" names the lone '=' at 2. Text after a finished
  // group is named where it starts, past line feeds: 4 and 6.
  for (const Case& c : std::vector<Case>{
           {"not*base64", 3},
           {"abc", 0},
           {"hello", 4},
           {"AAAAA\n", 5},
           {"ab\nc", 1},
           {"=abc", 0},
           {"a===", 1},
           {"ab=", 3},
           {"ab=x", 2},
           {"abc=x", 4},
           {"ab==\n\nAAAA", 6},
       }) {
    kr->entries[{"brevane", "agent-key"}] = c.value;
    auto bad = store.LoadKey();
    ASSERT_FALSE(bad) << c.value;
    EXPECT_EQ(bad.error().Message(),
              "agent key in keychain entry brevane/agent-key is not valid base64: illegal base64 data at input byte " +
                  std::to_string(c.offset))
        << c.value;
  }
  // Line feeds inside the entry are no fault of the text: the key reads.
  kr->entries[{"brevane", "agent-key"}] = text(keyOf(3)) + "\n";
  auto ok = store.LoadKey();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(same(ok->Key, keyOf(3)));
}
