// Opening the writer on config dirs made of files, with no service anywhere: every outcome here happens
// before any request.
#include "cli/agent/agentwriter.h"

#include <gtest/gtest.h>

#include "../../common/tempdir.h"
#include "cli/agent/agentclient.h"
#include "e2ee/keyset.h"
#include "e2ee/wrap.h"
#include "../testapp.h"
#include "util/encoding.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;

namespace {

// Nothing listens here: a request would fail loudly.
constexpr const char* kServer = "http://127.0.0.1:9/api";

// A config directory as the client finds it on disk. The two switches leave out the Agent key or
// the signing pin, and the key pair stays in memory so that tests can compare it with what the
// writer loaded.
struct machine {
  testutil::TempDir dir;
  std::string agentID = "agt_" + std::string(32, 'a');
  std::string tenantID = "tnt_" + std::string(32, 't');
  e2ee::X25519KeyPair agentKey = e2ee::GenerateKeyPair().value();

  machine(bool key = true, bool signingPin = true) {
    testutil::WriteFile(dir / "token", "tok_stored\n1\n");
    if (key) testutil::WriteFile(dir / "agent-key", util::Base64Encode(agentKey.privateKey) + "\n");
    testutil::WriteFile(dir / "tenant", tenantID + "\n");
    testutil::WriteFile(dir / "agent", agentID + "\n");
    testutil::WriteFile(dir / "server", "http://127.0.0.1:9\n");
    if (signingPin) {
      auto tenantKey = e2ee::GenerateKeyPair().value();
      auto signing = e2ee::SigningPublicKey(tenantKey.privateKey).value();
      // The pin names the same Tenant as the tenant file and stands at version 2, which is the
      // version the sealing test expects back.
      testutil::WriteFile(dir / "signing-key", "v1 " + tenantID + " 2 " + util::Base64Encode(signing) + "\n");
    }
    // The list also names files that may have been left out. chmod just fails for those and its
    // result is ignored, so one list serves each combination.
    for (const char* f : {"token", "agent-key", "tenant", "agent", "server", "signing-key"}) ::chmod((dir / f).c_str(), 0600);
  }
  // Marks this Agent as owner of its Tenant. It has to be called before the writer is opened.
  void markOwner() { testutil::WriteFile(dir / "owner", agentID + "\n"); }

  Captured app() const {
    return Captured(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir.path}, {"BREVANE_SERVER", kServer}});
  }
};

struct flagsFor {
  FlagSet fs{"save"};
  writerFlags w;
  flagsFor(std::vector<std::string> args, bool alwaysAsk = false) {
    // The flags must be registered before the arguments are parsed. With alwaysAsk the set also
    // takes --always-ask, and the refusal on an owner machine then names three flags instead of
    // two.
    w = addWriterFlags(fs, alwaysAsk);
    EXPECT_TRUE(parseInterspersed(fs, args));
  }
};

// An empty buffer passes as well, since all_of over nothing is true. Where the key must still have
// its length, the size has to be checked separately.
bool allZero(const util::SecretBytes& b) {
  return std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
}

}  // namespace

// A sealing writer holds the Agent's private key from opening to close, which overwrites it with
// zeros. Anything that needs the key has to run before close.
TEST(OpenAgentWriter, SealingWriterKeepsTheKeyUntilClose) {
  machine m;
  Captured c = m.app();
  flagsFor f({});
  auto w = openAgentWriter(c.app, output{&c.app}, "save", writerKind::writeSeal, f.w);
  ASSERT_TRUE(w) << c.err->data;
  EXPECT_EQ(w->who.agentID, m.agentID);
  EXPECT_EQ(w->who.tenantID, m.tenantID);
  ASSERT_TRUE(w->who.signingPin);
  EXPECT_EQ(w->who.signingPin->KeyVersion, 2);
  EXPECT_EQ(w->who.privateKey, m.agentKey.privateKey);
  EXPECT_FALSE(w->owner);
  ASSERT_TRUE(w->client);
  w->close();
  EXPECT_TRUE(allZero(w->who.privateKey));
  EXPECT_EQ(c.err->data, "");
}

// Only sealing needs the key and the pin. The other two kinds open without a pin, and their key is
// already zero although it keeps its 32 bytes.
TEST(OpenAgentWriter, OtherKindsNeverHoldAUsableKeyAndNeedNoSigningPin) {
  machine m(true, false);
  for (writerKind kind : {writerKind::writeResolve, writerKind::writeDelete}) {
    Captured c = m.app();
    flagsFor f({});
    auto w = openAgentWriter(c.app, output{&c.app}, "delete", kind, f.w);
    ASSERT_TRUE(w) << c.err->data;
    EXPECT_EQ(w->who.privateKey.size(), 32u);
    EXPECT_TRUE(allZero(w->who.privateKey));
    EXPECT_FALSE(w->owner);
  }
}

// The missing pin is reported with exit code 1 and reason integrity. Had a request gone out first,
// the output would speak of an unreachable service.
TEST(OpenAgentWriter, SavingWithoutSigningPinEndsBeforeTheService) {
  machine m(true, false);
  Captured c = m.app();
  flagsFor f({});
  auto w = openAgentWriter(c.app, output{&c.app}, "save", writerKind::writeSeal, f.w);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), 1);
  EXPECT_EQ(c.err->data,
            "error: saving needs the vault fingerprint on this machine\n"
            "hint: Run brev pin-signing-key and compare its fingerprint with the one in the unlocked browser.\n"
            "reason: integrity\n");
}

TEST(OpenAgentWriter, OwnerMachineRefusesTheAskFlagsOnceTheClientIsOpen) {
  struct Case {
    std::vector<std::string> args;
    bool alwaysAsk;
    std::string want;  // empty: opens
  } cases[] = {
      {{"--no-wait"}, false, "error: save: this Agent owns its Tenant, which has no approvals; drop --no-wait and --ask\n"},
      {{"--ask", "wap_" + std::string(32, 'q')}, true,
       "error: save: this Agent owns its Tenant, which has no approvals; drop --no-wait, --ask and --always-ask\n"},
      {{"--always-ask"}, true,
       "error: save: this Agent owns its Tenant, which has no approvals; drop --no-wait, --ask and --always-ask\n"},
      // Without them an owner-marked writer asks the service for its Tenant key, and nobody listens here.
      {{}, true, "error: "},
  };
  // Each case ends in a failure, including the one without flags, because an owner's writer goes
  // on to the service and gets no answer. What differs is the reason printed.
  for (const auto& k : cases) {
    machine m;
    m.markOwner();
    Captured c = m.app();
    flagsFor f(k.args, k.alwaysAsk);
    auto w = openAgentWriter(c.app, output{&c.app}, "save", writerKind::writeSeal, f.w);
    ASSERT_FALSE(w);
    // This value marks the case without flags. Its exact text is not compared, only that it
    // reports an unreachable service and says nothing about ownership.
    if (k.want == "error: ") {
      EXPECT_EQ(c.err->data.find("owns its Tenant"), std::string::npos) << c.err->data;
      EXPECT_NE(c.err->data.find("reason: unreachable"), std::string::npos) << c.err->data;
      continue;
    }
    EXPECT_EQ(w.error(), 2);
    EXPECT_EQ(c.err->data, k.want + "reason: usage\n");
  }
  // A client that cannot open ends first, with its own failure.
  machine m;
  m.markOwner();
  // The ftp address keeps the client from opening. That failure is reported first, so the
  // --no-wait given here never gets to be refused.
  Captured c(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", m.dir.path}, {"BREVANE_SERVER", "ftp://x/api"}});
  flagsFor f({"--no-wait"});
  auto w = openAgentWriter(c.app, output{&c.app}, "save", writerKind::writeSeal, f.w);
  ASSERT_FALSE(w);
  EXPECT_EQ(c.err->data.find("owns its Tenant"), std::string::npos) << c.err->data;
}

// A literal token is refused with exit code 2 even though a usable token is stored on the machine.
// Without an Agent key a sealing writer ends with exit code 4.
TEST(OpenAgentWriter, LiteralTokenAndMissingKey) {
  machine m;
  Captured c = m.app();
  flagsFor f({"--token", "tok_literal"});
  auto w = openAgentWriter(c.app, output{&c.app}, "delete", writerKind::writeDelete, f.w);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), 2);
  EXPECT_EQ(c.err->data, "error: " + std::string(kLiteralTokenRefusal) + "\nreason: usage\n");

  machine keyless(false);
  Captured k = keyless.app();
  flagsFor g({});
  auto none = openAgentWriter(k.app, output{&k.app}, "save", writerKind::writeSeal, g.w);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), 4) << k.err->data;
  EXPECT_NE(k.err->data.find("error: no Agent key stored: this machine cannot open what it is handed\n"),
            std::string::npos)
      << k.err->data;
}
