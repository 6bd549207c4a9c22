// The token readers of the Agent client, the reading of a field's wire entry, and the walk of signing
// links over chains made by the owner side's own signer.
#include "api/accountrecords.h"
#include "api/retrievalrecords.h"
#include "cli/agent/agentclient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <thread>

#include "../../client/double.h"
#include "../../common/tempdir.h"
#include "cli/vault/agentidentity.h"
#include "cli/vault/sealversion.h"
#include "cli/agent/signinglinks.h"
#include "client/client.h"
#include "client/records.h"
#include "cli/agent/signingpin.h"
#include "e2ee/grantattest.h"
#include "e2ee/keyset.h"
#include "e2ee/ownersig.h"
#include "e2ee/wrap.h"
#include "../testapp.h"
#include "util/encoding.h"
#include "util/jsonrecord.h"

using namespace brev;
using namespace brev::cli;

namespace {

// The name is streamed into the assertions because one test runs all its rows in a loop, and a
// bare failure would not tell which row broke.
struct ReaderCase {
  std::string name;
  std::string input;
  std::string want;  // the token, or the error's text
  bool ok;
};

std::string big(std::size_t n) { return std::string(n, 'a'); }

// The limit counts the line without its line end. 4096 bytes followed by CRLF make 4098 bytes of
// input and still pass, while 4097 bytes fail with or without a line feed. Blanks around the token
// are trimmed, so a line of blanks counts as empty input.
TEST(TokenReaders, StdinReadsOneLineOfAtMost4096Bytes) {
  const std::string tooLong = "--token -: the line on stdin is longer than 4096 bytes — not a token";
  const ReaderCase cases[] = {
      {"4096 bytes and CRLF", big(4096) + "\r\n", big(4096), true},
      {"4096 bytes, no line end", big(4096), big(4096), true},
      {"4097 bytes", big(4097) + "\n", tooLong, false},
      {"4097 bytes, no line end", big(4097), tooLong, false},
      {"no final line feed", "tok", "tok", true},
      {"trimmed", "  tok \t\n", "tok", true},
      {"only the first line", "tok\nrest\n", "tok", true},
      {"empty", "", "--token -: stdin is empty — pipe the token in as one line", false},
      {"blank line", " \r\n", "--token -: stdin is empty — pipe the token in as one line", false},
  };
  for (const ReaderCase& c : cases) {
    cli::testing::Captured cap;
    auto in = std::make_shared<util::StringReader>(c.input);
    cap.app.Stdin = in;
    auto got = readTokenStdin(cap.app);
    // This has to stop the test on a mismatch, since the next line dereferences the token or reads
    // the error depending on the outcome the row expects.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? std::string(*got) : got.error().Message(), c.want) << c.name;
  }
}

// The reader may take no more than the line and its line feed. After "tok\n" the position is 4 and
// "value" is still there for whoever reads stdin next; reading ahead in blocks would swallow it.
TEST(TokenReaders, StdinLeavesWhatFollowsTheLine) {
  cli::testing::Captured cap;
  auto in = std::make_shared<util::StringReader>("tok\nvalue");
  cap.app.Stdin = in;
  ASSERT_EQ(std::string(readTokenStdin(cap.app).value()), "tok");
  EXPECT_EQ(in->data.substr(in->pos), "value");
}

// A position of 0 afterwards shows that the terminal check comes before the first read, so nothing
// typed is consumed.
TEST(TokenReaders, TerminalIsRefusedBeforeAnyRead) {
  cli::testing::Captured cap;
  auto in = std::make_shared<util::StringReader>("tok\n");
  cap.app.Stdin = in;
  cap.app.StdinIsTerminal = [] { return true; };
  auto got = readTokenStdin(cap.app);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("--token -: stdin is a terminal, which would echo the token"));
  EXPECT_EQ(in->pos, 0U);

  // With no terminal probe set and a null stdin the reader still returns an error with its own
  // message, so an app without either needs no special handling by the caller.
  cap.app.StdinIsTerminal = nullptr;
  cap.app.Stdin = nullptr;
  EXPECT_EQ(readTokenStdin(cap.app).error().Message(), "--token -: no stdin to read the token from");
}

// A file is judged more strictly than stdin: "a\nb" is an error here, while stdin hands out its
// first line and leaves the rest. A carriage return inside the text counts as a second line too,
// but a CRLF at the end is dropped.
TEST(TokenReaders, FileHoldsOneLineOfAtMost4096Bytes) {
  testutil::TempDir tmp;
  // The path is fixed before the table is built because the expected messages contain it. Each row
  // then writes its own input to that same file.
  const std::string path = tmp / "tok";
  const ReaderCase cases[] = {
      {"4096 bytes", big(4096), big(4096), true},
      {"4097 bytes", big(4097), "--token @<file>: " + path + " is larger than 4096 bytes — not a token", false},
      {"final line feed", "tok\n", "tok", true},
      {"CRLF", "tok\r\n", "tok", true},
      {"two lines", "a\nb", "--token @<file>: " + path + " holds more than one line — it must hold the token alone, on one line", false},
      {"carriage return inside", "a\rb", "--token @<file>: " + path + " holds more than one line — it must hold the token alone, on one line", false},
      {"empty", " \n", "--token @<file>: " + path + " is empty", false},
  };
  for (const ReaderCase& c : cases) {
    testutil::WriteFile(path, c.input);
    auto got = readTokenFile(path);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? std::string(*got) : got.error().Message(), c.want) << c.name;
  }
  // An empty name gets its own message instead of the text of a failed open, which the missing
  // file below gets.
  EXPECT_EQ(readTokenFile("").error().Message(), "--token @<file>: no file named after the @");
  EXPECT_EQ(readTokenFile(tmp / "missing").error().Message(),
            "--token @<file>: open " + (tmp / "missing") + ": no such file or directory");
}

// Only the blanks outside the value are dropped. With "  @<dir>/ spaced  " the leading and
// trailing pairs go, and the blank that begins the file's name stays, otherwise the file would not
// be found.
TEST(TokenReaders, FlagValueIsTrimmedBeforeItIsLookedAt) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / " spaced", "tok\n");
  cli::testing::Captured cap;
  // Blanks before "@" are dropped; what follows it is the file name as it stands.
  auto got = resolveTokenFlag(cap.app, "  @" + (tmp.path + "/ spaced") + "  ");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->token), "tok");
  // literal is true only for a token spelled out in the flag's value itself. One read through "@"
  // leaves it false, and agentTokenRefusing turns down the literal kind.
  EXPECT_FALSE(got->literal);
  EXPECT_TRUE(resolveTokenFlag(cap.app, "  tok_literal ").value().literal);
  // A blank value is no error: it resolves to an empty token, so callers have to check for
  // emptiness themselves.
  EXPECT_TRUE(resolveTokenFlag(cap.app, " \t").value().token.empty());
}

// The function reports the failure itself and returns only the ending, here exit code 2. A caller
// that printed the error as well would show it twice.
TEST(AgentTokenRefusing, EndsAsUsageFailures) {
  cli::testing::Captured cap;
  output out{&cap.app, false};
  tokenFlag literal = agentTokenRefusing(cap.app, out, "tok_literal", kLiteralTokenRefusal);
  EXPECT_EQ(literal, tokenFlag(ended(2)));
  EXPECT_EQ(cap.err->data, "error: " + std::string(kLiteralTokenRefusal) + "\nreason: usage\n");

  cli::testing::Captured cap2;
  // The refusal text passed in is meant for literal tokens only. A value that cannot be read as a
  // file keeps the message of the file reader, although the same refusal is handed over.
  tokenFlag missing = agentTokenRefusing(cap2.app, output{&cap2.app, false}, "@", kLiteralTokenRefusal);
  EXPECT_EQ(missing, tokenFlag(ended(2)));
  EXPECT_EQ(cap2.err->data, "error: --token @<file>: no file named after the @\nreason: usage\n");
}

// The flag wins over BREVANE_TOKEN, and both are trimmed: " flag_tok " gives "flag_tok", and the
// padded variable gives "env_tok". An empty flag falls back to the variable, and with neither one
// the result is empty.
TEST(TokenOverride, FlagThenEnvironment) {
  cli::testing::Captured withEnv(std::map<std::string, std::string>{{"BREVANE_TOKEN", "  env_tok \n"}});
  EXPECT_EQ(std::string(tokenOverride(withEnv.app, " flag_tok ")), "flag_tok");
  EXPECT_EQ(std::string(tokenOverride(withEnv.app, "")), "env_tok");
  cli::testing::Captured none;
  EXPECT_TRUE(tokenOverride(none.app, "  ").empty());
}

// The second call has a different time and still prints nothing, so the first time reported is the
// one shown. A time that does not parse goes into the text as it stands instead of suppressing the
// warning.
TEST(PendingRecoveryWarning, PrintedOncePerRun) {
  cli::testing::Captured cap;
  warnPendingRecoveryAt(cap.app, "not a time");
  warnPendingRecoveryAt(cap.app, "2030-01-01T00:00:00Z");
  EXPECT_EQ(cap.err->data,
            "warning: a recovery of this Account was requested; it can complete from not a time. If neither you nor "
            "the person you work for started it, ask the person you work for first, then cancel it: brev recover "
            "cancel. Details: brev recover status\n");
}

// ---- Wire entries.

api::Retrieval retrievalWith(std::map<std::string, std::string> secrets) {
  api::Retrieval r;
  // The map is created even when no secrets are given, so retrievalWith({}) stands for a reply
  // with an empty map and not for one that lacks it.
  r.Secrets.emplace();
  // Each value is stored as raw text without being parsed, which lets the tests pass duplicate
  // members, wrong types or something that is not an object.
  for (auto& [k, v] : secrets) (*r.Secrets)[k] = util::RawJSON{util::SecretString(v)};
  return r;
}

// One bad member must not cost the rest of the entry. The number in dek_wrap, the null code and
// the text in expires_in each read as absent, while ciphertext beside them is kept.
TEST(WireEntry, MembersOfTheWrongTypeStayAbsent) {
  api::Retrieval r = retrievalWith({
      {"password", R"({"ciphertext":"Y3Q=","dek_wrap":7,"SIGNATURE":"c2ln","code":null,"expires_in":"x"})"},
      {"totp", R"({"code":"123456","expires_in":30,"code":"654321"})"},
      {"api-key", R"("not an object")"},
  });
  wireEntry pw = readWireEntry(r, "password").value();
  EXPECT_EQ(pw.Ciphertext, "Y3Q=");
  EXPECT_FALSE(pw.DekWrap);
  EXPECT_EQ(pw.Signature, "c2ln");  // names match without regard to case
  EXPECT_FALSE(pw.Code);
  EXPECT_FALSE(pw.ExpiresIn);
  wireEntry totp = readWireEntry(r, "totp").value();
  EXPECT_EQ(totp.Code, "654321");  // a member given twice keeps its later value
  EXPECT_EQ(totp.ExpiresIn, 30);
  // An entry that is not an object still reads successfully, with all its members absent. Callers
  // therefore have to look at the members and cannot rely on an error here.
  wireEntry key = readWireEntry(r, "api-key").value();
  EXPECT_FALSE(key.Ciphertext || key.DekWrap || key.Signature || key.Code || key.ExpiresIn);
}

// ---- The walk of signing links.

struct Chain {
  // The links are signed over this id, so walking the chain under another Tenant's id fails even
  // though the keys and links are untouched.
  std::string tenantID = "tnt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // The maps are keyed by vault key version, counted from 1, and keep the true keys. Tests break
  // only the served list, so the pinned key they start from stays right.
  std::map<std::int64_t, util::SecretBytes> privateKeys;
  std::map<std::int64_t, util::Bytes> signingKeys, tenantKeys;
  std::vector<api::TenantSigningKey> served;

  // Makes versions 1 up to the given number, each with a fresh key pair, and marks only the last
  // one active.
  explicit Chain(std::int64_t versions) {
    for (std::int64_t v = 1; v <= versions; ++v) {
      auto kp = e2ee::GenerateKeyPair().value();
      privateKeys[v] = kp.privateKey;
      tenantKeys[v] = kp.publicKey;
      signingKeys[v] = e2ee::SigningPublicKey(kp.privateKey).value();
      api::TenantSigningKey k;
      k.KeyVersion = v;
      k.Active = v == versions;
      k.SigningPublicKey = util::Base64Encode(signingKeys[v]);
      k.TenantPublicKey = util::Base64Encode(tenantKeys[v]);
      // link(v) reads the keys of versions v - 1 and v from the maps, so it has to run after the
      // assignments above. Version 1 has no predecessor and carries no link.
      if (v > 1) k.SigningLink = util::Base64Encode(link(v));
      served.push_back(k);
    }
  }
  util::Bytes link(std::int64_t v) const {
    // The private key of version v - 1 signs both signing keys and the new Tenant public key.
    // Trust in one version thereby extends to the next, and replacing a covered key breaks the
    // link.
    e2ee::SigningLinkFields f{tenantID, v - 1, signingKeys.at(v - 1), v, signingKeys.at(v), tenantKeys.at(v)};
    return e2ee::SignSigningLink(privateKeys.at(v - 1), f).value();
  }
  // Versions count from 1 and the vector from 0, so at(4) is served[3]. This holds only until an
  // entry is erased, after which later versions sit one place lower.
  api::TenantSigningKey& at(std::int64_t v) { return served[static_cast<std::size_t>(v - 1)]; }
};

// The walk starts from the caller's key for version 2, checks the links 2 to 3 and 3 to 4, and
// stops at the target although the list goes on to version 5.
TEST(SigningLinks, EveryLinkUpToTheTargetIsVerified) {
  Chain c(5);
  auto walked = walkSigningLinks(c.tenantID, 2, c.signingKeys[2], c.served, 4);
  ASSERT_TRUE(walked) << walked.error().Message();
  EXPECT_EQ(walked->KeyVersion, 4);
  EXPECT_EQ(walked->PublicKey, c.signingKeys[4]);
  EXPECT_EQ(walked->TenantID, c.tenantID);
}

TEST(SigningLinks, BrokenChainsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Chain&)> breakIt;
    std::string want;
  };
  // The duplicate is version 5, beyond the target of 4, so the whole list is checked for repeats
  // and not just the part walked. When the key of version 3 is swapped, the link from 2 to 3
  // fails, because that link covers the key it introduces.
  const Case cases[] = {
      {"version 3 missing", [](Chain& c) { c.served.erase(c.served.begin() + 2); },
       "the server lists no vault key for vault key version 3"},
      {"a version listed twice", [](Chain& c) { c.served.push_back(c.at(5)); },
       "the server listed vault key version 5 twice"},
      {"no link", [](Chain& c) { c.at(4).SigningLink = ""; }, "vault key version 4 carries no link from version 3"},
      {"link not base64", [](Chain& c) { c.at(3).SigningLink = "%%"; },
       "the entry for vault key version 3 is not in a format this build understands"},
      {"short key", [](Chain& c) { c.at(4).TenantPublicKey = util::Base64Encode(util::Bytes(31, 1)); },
       "the entry for vault key version 4 is not in a format this build understands"},
      {"link by another key", [](Chain& c) { c.at(4).SigningLink = c.at(3).SigningLink; },
       "the link from vault key version 3 to 4 does not verify under the key trusted for version 3"},
      {"key swapped after its link", [](Chain& c) { c.at(3).SigningPublicKey = c.at(5).SigningPublicKey; },
       "the link from vault key version 2 to 3 does not verify under the key trusted for version 2"},
  };
  for (const Case& tc : cases) {
    // Each row gets its own chain, because breakIt changes the served list and the damage would
    // otherwise add up.
    Chain c(5);
    tc.breakIt(c);
    auto walked = walkSigningLinks(c.tenantID, 2, c.signingKeys[2], c.served, 4);
    ASSERT_FALSE(walked) << tc.name;
    EXPECT_EQ(walked.error().Message(), tc.want) << tc.name;
  }
  Chain c(3);
  // The target has to be strictly above the pinned version. Asking for the pinned version itself
  // is an error and not an empty walk, so callers compare the two first.
  EXPECT_EQ(walkSigningLinks(c.tenantID, 3, c.signingKeys[3], c.served, 3).error().Message(),
            "vault key version 3 is not above the pinned version 3");
  // A chain of another Tenant does not verify.
  EXPECT_FALSE(walkSigningLinks("tnt_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1, c.signingKeys[1], c.served, 3));
}

// The totp entry holds a genuine signature by version 4, yet the answer is 2, so entries are left
// out by field name as well. Text that is not base64, or base64 that holds no signature, is passed
// over without failing the others.
TEST(SigningLinks, HighestSignerSkipsTotpAndUnreadableSignatures) {
  Chain c(4);
  auto sig = [&](std::int64_t v) {
    e2ee::SignedVersion sv{c.tenantID, "sec_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, "password", util::Bytes{1, 2, 3}};
    return util::Base64Encode(e2ee::SignSecretVersion(c.privateKeys[v], v, e2ee::kOriginWrite, sv).value());
  };
  api::Retrieval r = retrievalWith({
      {"password", R"({"signature":")" + sig(2) + R"("})"},
      {"totp", R"({"signature":")" + sig(4) + R"("})"},
      {"api-key", R"({"signature":"not base64!"})"},
      {"ssh-key", R"({"signature":"AAAA"})"},
  });
  EXPECT_EQ(highestSigner(r), 2);
  // Without a readable signature the result is 0. followSigningLinksTo takes 0 as nothing to
  // follow and sends no request.
  EXPECT_EQ(highestSigner(retrievalWith({})), 0);
}

}  // namespace

// ---- Following the links: the pin on disk and in the writer.

namespace {

// One run of the client, with its own output, its own writer and its own count of key requests.
// Several followers on the same directory stand for runs that share one pin on disk.
struct Follower {
  cli::testing::Captured cap;
  agentWriter writer;
  int fetches = 0;

  Follower(const std::string& dir, const Chain& chain, std::int64_t pinned)
      : cap(std::map<std::string, std::string>{{"BREVANE_CONFIG_DIR", dir}}) {
    writer.who.tenantID = chain.tenantID;
    // This sets only the pin in memory. The test has to write the same pin to the store itself,
    // and the version must exist in the chain, since at() throws for one that does not.
    writer.who.signingPin = tokenstore::SigningPin{chain.tenantID, pinned, chain.signingKeys.at(pinned)};
  }
  // The returned function refers to this follower and to the chain, so both must outlive it. It
  // copies the served list on each call, so a chain broken beforehand is what the walk sees.
  signingKeysFunc keys(const Chain& chain) {
    return [this, &chain](const api::Context&) {
      ++fetches;
      return util::Result<std::vector<api::TenantSigningKey>>(chain.served);
    };
  }
};

}  // namespace

TEST(FollowSigningLinks, AdvancesThePinOnDiskAndInTheWriter) {
  testutil::TempDir tmp;
  Chain chain(4);
  // The store and the follower's app use the same directory, so what the client writes can be read
  // back here.
  tokenstore::Store store{tmp.path, nullptr};
  ASSERT_TRUE(store.PinSigningKey({chain.tenantID, 2, chain.signingKeys[2]}));
  Follower f(tmp.path, chain, 2);
  ASSERT_TRUE(followSigningLinksTo(f.cap.app, f.writer, 4, f.keys(chain)));
  EXPECT_EQ(f.writer.who.signingPin->KeyVersion, 4);
  EXPECT_EQ(store.PinnedSigningKey()->PublicKey, chain.signingKeys[4]);
  EXPECT_TRUE(f.cap.err->data.starts_with("notice: the vault key was changed — the vault fingerprint moved from vault "
                                          "key version 2 to 4 ("));
  // Nothing newer than the pin: no request.
  ASSERT_TRUE(followSigningLinksTo(f.cap.app, f.writer, 4, f.keys(chain)));
  // Target 4 equals the pin by now and 0 lies below it. Both return before the key function is
  // called, which leaves the count at the single fetch of the first call.
  ASSERT_TRUE(followSigningLinksTo(f.cap.app, f.writer, 0, f.keys(chain)));
  EXPECT_EQ(f.fetches, 1);
}

TEST(FollowSigningLinks, ABrokenChainIsKeptForOpeningAndMovesNothing) {
  testutil::TempDir tmp;
  Chain chain(4);
  // Index 2 is version 3, the step between the pin at 2 and the target at 4.
  chain.served.erase(chain.served.begin() + 2);
  tokenstore::Store store{tmp.path, nullptr};
  ASSERT_TRUE(store.PinSigningKey({chain.tenantID, 2, chain.signingKeys[2]}));
  Follower f(tmp.path, chain, 2);
  // The call succeeds in spite of the broken chain. The cause is kept in chainBroken, so a caller
  // that checks only the status would miss it.
  ASSERT_TRUE(followSigningLinksTo(f.cap.app, f.writer, 4, f.keys(chain)));
  EXPECT_EQ(f.writer.who.chainBroken, "the server lists no vault key for vault key version 3");
  EXPECT_EQ(f.writer.who.signingPin->KeyVersion, 2);
  EXPECT_EQ(store.PinnedSigningKey()->KeyVersion, 2);
}

TEST(FollowSigningLinks, RunsAdvancingAtOnceNeverMoveThePinBack) {
  testutil::TempDir tmp;
  Chain chain(5);
  tokenstore::Store store{tmp.path, nullptr};
  ASSERT_TRUE(store.PinSigningKey({chain.tenantID, 2, chain.signingKeys[2]}));
  // Two runs following the same change at once: one moves the pin, the other adopts it.
  Follower a(tmp.path, chain, 2), b(tmp.path, chain, 2);
  // Each thread writes only its own status and uses its own follower, and the shared chain is only
  // read. The results may be looked at only after both joins.
  util::Status ra, rb;
  std::thread ta([&] { ra = followSigningLinksTo(a.cap.app, a.writer, 4, a.keys(chain)); });
  std::thread tb([&] { rb = followSigningLinksTo(b.cap.app, b.writer, 4, b.keys(chain)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_EQ(a.writer.who.signingPin->KeyVersion, 4);
  EXPECT_EQ(b.writer.who.signingPin->KeyVersion, 4);
  EXPECT_EQ(store.PinnedSigningKey()->KeyVersion, 4);

  // A run that started from version 2 and follows only to 3 finds the pin further along.
  Follower late(tmp.path, chain, 2);
  // This writer still believes in version 2 while the disk holds 4. Storing the target 3 would
  // take the pin back, so the call fails with ErrSigningPinMoved and leaves 4 in place.
  auto st = followSigningLinksTo(late.cap.app, late.writer, 3, late.keys(chain));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(tokenstore::ErrSigningPinMoved));
  EXPECT_NE(st.error().Message().find("another run moved it to vault key version 4 while this one followed the change "
                                      "to version 3"),
            std::string::npos);
  EXPECT_EQ(store.PinnedSigningKey()->KeyVersion, 4);
  output out{&late.cap.app, false};
  // The moved pin ends the command with exit code 3 and the advice to run it again, since a new
  // run starts from the pin now on disk.
  EXPECT_EQ(out.fail(st.error()), 3);
  EXPECT_NE(late.cap.err->data.find("hint: run the same command again\nreason: changed\n"), std::string::npos);
}

TEST(FollowWriterSigningLinks, ThePinReachesTheVersionOfTheWriterGrantFromTheService) {
  testutil::TempDir tmp;
  Chain chain(3);
  tokenstore::Store store{tmp.path, nullptr};
  ASSERT_TRUE(store.PinSigningKey({chain.tenantID, 2, chain.signingKeys[2]}));
  Follower f(tmp.path, chain, 2);

  // A writer Grant issued under Tenant key version 3, behind one that does not decode.
  e2ee::GrantAttestation grant{chain.tenantID, 3, chain.tenantKeys[3], "grant_" + std::string(32, 'g'),
                               "agt_" + std::string(32, 'a'), 1, e2ee::GenerateKeyPair().value().publicKey,
                               "tgt_" + std::string(32, 't'), "", "write", 0, {}};
  auto issued = e2ee::IssueGrantAttestation(chain.privateKeys[3], grant);
  ASSERT_TRUE(issued) << issued.error().Message();
  client::WriterCoverage coverage;
  // The entry that does not decode comes first on purpose of the check: it must be passed over, so
  // that version 3 is still found in the second one.
  coverage.WriterGrants = {{"grant_" + std::string(32, 'h'), "not base64!", ""},
                           {grant.GrantID, util::Base64Encode(issued->attestation), ""}};

  client::testing::HttpDoubleProcess dbl;
  // The body is made with the client's own encoder, so the double answers in the form the client
  // expects to parse.
  nlohmann::json keys = nlohmann::json::parse(util::EncodeJSON(client::SigningKeyList{chain.served}).value());
  dbl.script("GET", "/vault/signing-keys",
             {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", keys.dump()}});
  client::Options o;
  o.BaseURL = dbl.url;
  o.Token = "tok";
  auto c = client::Client::New(o).value();

  ASSERT_TRUE(followWriterSigningLinks(f.cap.app, f.writer, coverage, *c));
  EXPECT_EQ(f.writer.who.signingPin->KeyVersion, 3);
  EXPECT_EQ(store.PinnedSigningKey()->PublicKey, chain.signingKeys[3]);
  // At the version the credentials need, nothing more is asked of the service.
  ASSERT_TRUE(followWriterSigningLinks(f.cap.app, f.writer, coverage, *c));
  // The first call fetched the keys to get from version 2 to 3. The second found the pin already
  // at 3, so the count stays at one request.
  EXPECT_EQ(dbl.requests().size(), 1u);
}
