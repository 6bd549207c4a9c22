/*
 * Exercises how a secret value reaches a write command: sampled from a random source, generated as
 * a key pair, or read from stdin with a passphrase file beside it. Most tests call
 * prepareSecretInput on a Captured app whose stdin is swapped for a string, a descriptor or a
 * reader that fails the test when touched, and messageOf turns the outcome into one string so
 * tables can hold successes and refusals together. The lower layers, sampleCharacters,
 * readPassphraseFile and validatePairKey, are also called directly with scripted bytes, temporary
 * files and keys made by ssh-keygen and gpg.
 */
#include "cli/write/secretinput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../../sshkey/external_tools.h"
#include "keymaterial/sshkey/sshkey.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;
using brev::testtools::B;
using brev::testtools::RunTool;
using brev::testtools::S;
using brev::testtools::TempDir;
using brev::testtools::WriteFile;

namespace {

// A random source that hands out the given blocks in turn and records how many bytes each read asked for.
struct scriptedRandom {
  // One block answers one read, whatever its size; bytes beyond what the read asked for are lost
  // with the block.
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::size_t> asked;
  RandomSource source() {
    // The lambda holds a pointer to this struct, so the struct must stay in place for as long as
    // the source is used. The size is recorded before the checks below, so failed reads are
    // counted too.
    return [this](std::span<std::uint8_t> out) -> util::Status {
      asked.push_back(out.size());
      // Running out is an error, not a repeat of old bytes, so a sampler that reads more often
      // than the test scripted fails instead of looping.
      if (blocks.empty()) return util::Fail(std::string("random source ran dry"));
      std::vector<std::uint8_t> b = blocks.front();
      blocks.erase(blocks.begin());
      if (b.size() < out.size()) return util::Fail(std::string("short read"));
      std::copy_n(b.begin(), out.size(), out.begin());
      return {};
    };
  }
};

// The shape flag is set apart from the values: generate(0) carries a bad length without claiming
// that the user gave one, which lets a key type get past the shape rule and reach the length rule.
generationOptions generate(std::int64_t length = 32, std::string charset = "", bool shape = false) {
  return {.generate = true, .length = length, .charset = std::move(charset), .shapeGiven = shape, .anyGiven = true};
}

// Success becomes "ok", which lets a table keep wanted successes and wanted messages in the same
// column.
std::string messageOf(const util::Result<secretInput>& r) { return r ? std::string("ok") : r.error().Message(); }

// A pipe; the ends still open are closed when it goes.
struct Pipe {
  // The value -1 marks an end that is not open, and the destructor skips it.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeWriter() {
    ::close(fds[1]);
    // Without this mark the destructor would close the same number again, and by then it could
    // belong to another descriptor.
    fds[1] = -1;
  }
};

// A reader that must never be touched.
struct UntouchableReader final : util::Reader {
  // ADD_FAILURE does not stop the test, so a value must still be returned; 0 bytes reads as the
  // end of input.
  util::Result<std::size_t> Read(std::span<char>) override {
    ADD_FAILURE() << "stdin was read";
    return 0;
  }
  util::Result<bool> WaitReadable(util::Duration) override {
    ADD_FAILURE() << "stdin was probed";
    return true;
  }
};

}  // namespace

TEST(SampleCharacters, DropsTheBytesThatWouldFavourTheFirstCharacters) {
  struct Case {
    std::string_view alphabet;
    // The first byte value that must be thrown away, which is the largest multiple of the alphabet
    // size within 256: 2 * 94 = 188, 4 * 62 = 248 and 2 * 95 = 190. Taking byte 188 modulo 94
    // would give the first character a third chance where later ones have two.
    std::uint8_t firstDropped;
  } cases[] = {{kDefaultAlphabet, 188}, {kAlnumAlphabet, 248}, {kASCIIAlphabet, 190}};
  for (const auto& c : cases) {
    // Every dropped byte, then the last kept one and the first: the dropped block costs a read of its own.
    std::vector<std::uint8_t> dropped;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = c.firstDropped; b <= 255; ++b) dropped.push_back(static_cast<std::uint8_t>(b));
    std::size_t n = dropped.size();
    // All zeros apart from the first byte, so the second character shows that byte 0 maps to the
    // front of the alphabet.
    std::vector<std::uint8_t> kept(n, 0);
    kept[0] = static_cast<std::uint8_t>(c.firstDropped - 1);
    scriptedRandom r{{dropped, kept}};
    auto got = sampleCharacters(r.source(), static_cast<std::int64_t>(n), c.alphabet);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), n);
    // For the default alphabet this is byte 187, and 187 % 94 = 93, the last index.
    EXPECT_EQ(static_cast<char>((*got)[0]), c.alphabet[(c.firstDropped - 1) % c.alphabet.size()]);
    EXPECT_EQ(static_cast<char>((*got)[0]), c.alphabet.back());  // the last kept byte maps to the last character
    EXPECT_EQ(static_cast<char>((*got)[1]), c.alphabet.front());
    // The first read yields nothing usable, so the second asks for the full n again: 68, 8 or 66
    // bytes depending on the alphabet.
    EXPECT_EQ(r.asked, (std::vector<std::size_t>{n, n}));
  }
}

TEST(SampleCharacters, ReadsBlocksOfAtMost256AndOnlyWhatIsStillMissing) {
  // 300 characters: a block of 256 with 6 dropped bytes, then the 50 still missing with 6 dropped again, then
  // the last 6.
  std::vector<std::uint8_t> first(256, 7);
  // Indexes 0, 40 up to 200 get 250, which is at or above the limit of 248 for 62 characters, so
  // 250 of the 256 bytes are kept.
  for (int i = 0; i < 6; ++i) first[static_cast<std::size_t>(i * 40)] = 250;
  std::vector<std::uint8_t> second(50, 1);
  // Indexes 0, 8 up to 40 are dropped, leaving 44 characters; 250 + 44 = 294, so 6 are still
  // missing.
  for (int i = 0; i < 6; ++i) second[static_cast<std::size_t>(i * 8)] = 255;
  scriptedRandom r{{first, second, std::vector<std::uint8_t>(6, 2)}};
  auto got = sampleCharacters(r.source(), 300, kAlnumAlphabet);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 300u);
  EXPECT_EQ(r.asked, (std::vector<std::size_t>{256, 50, 6}));
  // The last block is all 2s, and index 2 of the alphabet is 'c'.
  EXPECT_EQ(static_cast<char>(got->back()), 'c');
}

TEST(SampleCharacters, RefusesBoundsAndPassesTheSourcesFailureOn) {
  // This source has no blocks, and its record must stay empty to the end of the bounds checks: bad
  // bounds are refused before any random byte is asked for.
  scriptedRandom r;
  // Zero, one above the largest length, and a negative length.
  for (std::int64_t n : {0, 65537, -1}) {
    EXPECT_EQ(sampleCharacters(r.source(), n, kAlnumAlphabet).error().Message(), "invalid generation bounds");
  }
  EXPECT_EQ(sampleCharacters(r.source(), 1, "").error().Message(), "invalid generation bounds");
  // One byte has 256 values, so it could not reach a 257th character. The last line of this test
  // shows that 256 is still accepted.
  EXPECT_EQ(sampleCharacters(r.source(), 1, std::string(257, 'a')).error().Message(), "invalid generation bounds");
  EXPECT_TRUE(r.asked.empty());
  // Three bytes are asked for and the block has two; the source's own message must come through
  // unchanged.
  scriptedRandom shortRead{{{1, 2}}};
  EXPECT_EQ(sampleCharacters(shortRead.source(), 3, kAlnumAlphabet).error().Message(), "short read");
  EXPECT_TRUE(sampleCharacters(cryptoRandom(), 1, std::string(256, 'x')));
}

TEST(GeneratedPassword, AlphabetsAndTheLongestLength) {
  Captured c;
  auto def = prepareSecretInput(c.app, "password", "", "", generate(65536));
  ASSERT_TRUE(def) << def.error().Message();
  ASSERT_EQ(def->value.size(), 65536u);
  std::set<char> seen(def->value.begin(), def->value.end());
  EXPECT_FALSE(seen.contains(' '));
  for (char ch : seen) EXPECT_NE(kDefaultAlphabet.find(ch), std::string_view::npos) << ch;
  // The chance that one given character is missing after that many draws is about e to the power
  // of -700, so real randomness does not make this check flaky.
  EXPECT_EQ(seen.size(), kDefaultAlphabet.size());  // 65536 draws reach all 94 characters

  auto ascii = prepareSecretInput(c.app, "password", "", "", generate(65536, "ascii", true));
  ASSERT_TRUE(ascii);
  // The space is what tells the ascii set from the default one: 95 characters against 94.
  EXPECT_NE(std::find(ascii->value.begin(), ascii->value.end(), ' '), ascii->value.end());

  auto alnum = prepareSecretInput(c.app, "password", "", "", generate(1, "alnum", true));
  ASSERT_TRUE(alnum);
  EXPECT_EQ(alnum->value.size(), 1u);
  // Only keys bring a passphrase and a public half; a generated password leaves both unset.
  EXPECT_TRUE(alnum->phrase.empty());
  EXPECT_FALSE(alnum->pub);
}

// Several rows break more than one rule, and the message wanted is that of the rule checked first.
// The api-key row also has length 0 and an unknown charset, yet the type is what gets refused; the
// row with charset "ASCII" also has a passphrase, yet the charset is reported.
TEST(GeneratedInput, RefusalsInTheirOrder) {
  // Named rather than braced inside the table (see SuppliedInput.RefusalsAndTheSizeLimits).
  const generationOptions passphraseFile{.generate = true, .length = 32, .passphraseFileGiven = true};
  struct Case {
    std::string type, passphrase, file;
    generationOptions gen;
    std::string want;
  } cases[] = {
      {"api-key", "", "", generate(0, "bad", true),
       "--generate supports passwords, pgp-key and ssh-key only; API keys, TOTP seeds and Config files must be "
       "supplied by the Target"},
      {"config-file", "", "", generate(), "--generate supports passwords, pgp-key and ssh-key only; API keys, TOTP "
                                          "seeds and Config files must be supplied by the Target"},
      {"ssh-key", "", "", generate(12, "", true), "--length and --charset apply only to generated passwords"},
      {"password", "", "", generate(0), "--length must be between 1 and 65536"},
      {"password", "", "", generate(65537), "--length must be between 1 and 65536"},
      {"ssh-key", "", "", generate(0), "--length must be between 1 and 65536"},
      {"password", "x", "", generate(8, "ASCII", true), "--charset must be alnum or ascii"},
      {"password", "none", "", generate(), "passphrase options apply only to PGP/SSH keys"},
      {"password", "", "", passphraseFile,
       "passphrase options apply only to PGP/SSH keys"},
      {"ssh-key", "", "/some/file", generate(),
       "generated keys accept only --passphrase none or --passphrase generate; never pass a literal passphrase"},
      {"pgp-key", "hunter2", "", generate(),
       "generated keys accept only --passphrase none or --passphrase generate; never pass a literal passphrase"},
  };
  for (const auto& c : cases) {
    Captured cap;
    // The reader fails the test on any contact, so each of these refusals must come before stdin
    // is looked at.
    cap.app.Stdin = std::make_shared<UntouchableReader>();
    EXPECT_EQ(messageOf(prepareSecretInput(cap.app, c.type, c.passphrase, c.file, c.gen)), c.want) << c.type;
  }
}

TEST(GeneratedInput, StdinMustBeEmpty) {
  // One byte is waiting, which is enough to count as a supplied value.
  Pipe data;
  ASSERT_EQ(::write(data.fds[1], "x", 1), 1);
  Pipe emptied;
  // With no writer left, a read reports the end of input at once, as /dev/null does.
  emptied.closeWriter();
  Pipe silent;  // its writer stays open and says nothing
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  // The table only borrows the descriptors; the Pipe objects close theirs at the end of the test
  // and devnull is closed after the loop. The silent pipe offers neither data nor an end, so its
  // message can come only from a wait that gives up.
  struct Case {
    int fd;
    std::string want;
  } cases[] = {
      {data.fds[0], "--generate and a supplied stdin value are mutually exclusive"},
      {emptied.fds[0], "ok"},
      {devnull, "ok"},
      {silent.fds[0],
       "--generate requires empty stdin, but stdin stayed open without data: run the command with < /dev/null"},
  };
  for (const auto& c : cases) {
    Captured cap;
    cap.app.Stdin = std::make_shared<util::FdReader>(c.fd);
    EXPECT_EQ(messageOf(prepareSecretInput(cap.app, "password", "", "", generate())), c.want);
  }
  ::close(devnull);
  // A descriptor that cannot be read is not an empty stdin.
  util::FdReader closed(1 << 20);
  // The number 1 << 20 is 1048576, far above the descriptors opened here, so the probe meets an
  // error and must not take it for the end of input.
  EXPECT_EQ(probeEmptyStdin(closed).error().Message(), "--generate requires empty nonterminal stdin");
  // On a terminal nothing is probed.
  Captured term;
  term.app.Stdin = std::make_shared<UntouchableReader>();
  term.app.StdinIsTerminal = [] { return true; };
  EXPECT_EQ(messageOf(prepareSecretInput(term.app, "password", "", "", generate())), "ok");
}

TEST(SuppliedInput, RefusalsAndTheSizeLimits) {
  // Exactly the largest accepted size; the table adds one more byte to get 65537 and a refusal.
  std::string max(65536, 'v');
  // Named rather than braced inside the table: GCC 12's optimiser takes a braced member of an array element
  // for one that may be destroyed uninitialised (a false -Wmaybe-uninitialized).
  const generationOptions supplied{}, shapeOnly{.length = 8, .shapeGiven = true};
  // The limits are tried from both sides: 0 and 65537 bytes are refused, 1 and 65536 accepted. The
  // byte 0xff never occurs in UTF-8, so it tests the encoding rule at a harmless length. A key
  // must also come with a passphrase choice, and "generate" is not one when the key itself is
  // supplied.
  struct Case {
    std::string what, input, type, passphrase;
    bool terminal;
    generationOptions gen;
    std::string want;
  } cases[] = {
      {"shape without generate", "v", "password", "", false, shapeOnly,
       "--length and --charset require --generate"},
      {"terminal", "v", "password", "", true, supplied, "pipe the supplied value on stdin; terminal input would echo it"},
      {"empty", "", "password", "", false, supplied, "stdin must contain 1–65536 bytes of UTF-8"},
      {"one too many", max + "v", "password", "", false, supplied, "stdin must contain 1–65536 bytes of UTF-8"},
      {"not UTF-8", "ab\xff", "password", "", false, supplied, "stdin must contain 1–65536 bytes of UTF-8"},
      {"the most", max, "password", "", false, supplied, "ok"},
      {"one byte", "v", "api-key", "", false, supplied, "ok"},
      {"passphrase on a password", "v", "password", "none", false, supplied,
       "passphrase options are only valid for PGP/SSH key writes"},
      {"key without passphrase choice", "k", "ssh-key", "", false, supplied,
       "key writes require exactly one of --passphrase none or --passphrase-file <private-file>; never pass a "
       "literal passphrase"},
      {"generate on a supplied key", "k", "ssh-key", "generate", false, supplied,
       "key writes require exactly one of --passphrase none or --passphrase-file <private-file>; never pass a "
       "literal passphrase"},
      {"not a key", "k", "ssh-key", "none", false, supplied,
       "key and passphrase do not form a usable SSH key; nothing was written"},
      {"not a PGP key", "k", "pgp-key", "none", false, supplied,
       "key and passphrase do not form a usable PGP key; nothing was written"},
  };
  for (const auto& c : cases) {
    Captured cap;
    cap.app.Stdin = std::make_shared<util::StringReader>(c.input);
    cap.app.StdinIsTerminal = [t = c.terminal] { return t; };
    EXPECT_EQ(messageOf(prepareSecretInput(cap.app, c.type, c.passphrase, "", c.gen)), c.want) << c.what;
  }
  Captured keep;
  keep.app.Stdin = std::make_shared<util::StringReader>("value\n");
  auto in = prepareSecretInput(keep.app, "password", "", "", {});
  ASSERT_TRUE(in);
  EXPECT_EQ(S(in->value), "value\n");  // taken as it is, the final newline included
}

TEST(SuppliedInput, AReadErrorIsTheOneFailureThatIsNotUsage) {
  // Only Read is replaced; WaitReadable keeps the base class behaviour.
  struct FailingReader final : util::Reader {
    util::Result<std::size_t> Read(std::span<char>) override { return util::Fail(std::string("read: EIO")); }
  };
  Captured cap;
  cap.app.Stdin = std::make_shared<FailingReader>();
  auto in = prepareSecretInput(cap.app, "password", "", "", {});
  ASSERT_FALSE(in);
  // Callers can tell this failure by its error value, while the message leaves out the reader's
  // own "read: EIO".
  EXPECT_TRUE(in.error().Is(errCannotReadStdin));
  EXPECT_EQ(in.error().Message(), "cannot read stdin");
}

// Each test gets a temporary directory of its own, and the helpers write files into it and read
// them back as passphrases.
class PassphraseFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The default mode 0600 is the widest that is accepted, so a test that leaves it out is not
  // refused for its permissions.
  std::string file(const std::string& name, std::string_view content, mode_t mode = 0600) {
    std::string p = dir / name;
    WriteFile(p, content, mode);
    return p;
  }
  // The "ok:" prefix keeps a file's content from being mistaken for an error message.
  static std::string read(const std::string& path) {
    auto r = readPassphraseFile(path);
    return r ? "ok:" + S(*r) : r.error().Message();
  }
};

TEST_F(PassphraseFileTest, Refusals) {
  const std::string notPrivate = "passphrase input must be a private regular file (0600 or stricter), not a symlink";
  const std::string badSize = "passphrase file must contain 1–65536 UTF-8 bytes; use --passphrase none for an empty passphrase";
  // The target is itself private and of a good size, so the link to it can be refused only for
  // being a link.
  std::string target = file("target", "secret");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");
  // Links, directories, FIFOs, missing paths and files open to group or others share one message.
  // Mode 0400 passes because it is stricter than 0600, and its final newline stays in the
  // passphrase.
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir / "link", notPrivate},
      {dir / "dir", notPrivate},
      {dir / "fifo", notPrivate},
      {dir / "missing", notPrivate},
      {file("shared", "secret", 0644), notPrivate},
      {file("group", "secret", 0640), notPrivate},
      {file("empty", ""), badSize},
      {file("long", std::string(65537, 'p')), badSize},
      {file("binary", "\xff\xfe"), badSize},
      {file("longest", std::string(65536, 'p')), "ok:" + std::string(65536, 'p')},
      {file("owner-only", "six666\n", 0400), "ok:six666\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path), c.want) << c.path;
}

// Splits the look from the open, so that the path can be changed between the two steps.
TEST_F(PassphraseFileTest, AFileSwappedAfterTheLookIsRefused) {
  std::string path = file("pass", "first");
  auto looked = platform::LookAt(path);
  ASSERT_TRUE(looked);
  // Both files exist at the same moment, so they have different inodes; the rename then puts the
  // second one under the path that was looked at.
  std::string other = file("other", "second");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(readLookedPassphraseFile(path, *looked).error().Message(), "passphrase file changed while opening");

  // A FIFO swapped in never blocks the open.
  looked = platform::LookAt(path);
  ASSERT_TRUE(looked);
  // mkfifo fails on a path that exists, so the old file has to go first.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  EXPECT_EQ(readLookedPassphraseFile(path, *looked).error().Message(), "cannot open passphrase file");

  // The control case: with no swap between look and open, the content is returned.
  auto fresh = platform::LookAt(file("fresh", "third"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(S(readLookedPassphraseFile(dir / "fresh", *fresh).value()), "third");
}

TEST_F(PassphraseFileTest, ToolMadeSSHKeyOpensOnlyWithTheExactBytes) {
  BREV_REQUIRE_TOOL("ssh-keygen");
  std::string key = dir / "id";
  // The option -N sets the passphrase and -a 2 keeps the key derivation to two rounds, so opening
  // the key stays quick.
  auto made = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-a", "2", "-N", "six666", "-C", "", "-f", key},
                      dir.path.string());
  ASSERT_EQ(made.code, 0) << made.err;
  std::string pem = testtools::ReadFile(key);

  struct Case {
    // The two files differ by one newline. It is not trimmed, so the first one holds a wrong
    // passphrase.
    std::string passphraseFile;
    std::string want;
  } cases[] = {
      {file("with-newline", "six666\n"), "key and passphrase do not form a usable SSH key; nothing was written"},
      {file("exact", "six666"), "ok"},
  };
  for (const auto& c : cases) {
    Captured cap;
    cap.app.Stdin = std::make_shared<util::StringReader>(pem);
    auto in = prepareSecretInput(cap.app, "ssh-key", "", c.passphraseFile, {});
    EXPECT_EQ(messageOf(in), c.want) << c.passphraseFile;
    if (in) {
      EXPECT_EQ(S(in->phrase), "six666");
      EXPECT_EQ(S(in->value), pem);
      // An OpenSSH private key carries no expiry date, so there is none to report.
      EXPECT_FALSE(in->expiry);
    }
  }
}

TEST_F(PassphraseFileTest, GpgMadePGPKeyGivesItsExpiry) {
  BREV_REQUIRE_TOOL("gpg");
  BREV_REQUIRE_TOOL("gpgconf");
  std::string home = dir / "gnupg";
  std::filesystem::create_directory(home);
  // gpg complains about a home directory that others can enter.
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  // A low iteration count makes each passphrase derivation in the agent cheap.
  WriteFile(home + "/gpg-agent.conf", "s2k-count 65536\n");
  // Batch mode with loopback pinentry lets gpg take the passphrase from the command line, so no
  // prompt can stall the test.
  auto gpg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--no-tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, dir.path.string());
  };
  auto made = gpg({"--passphrase", "pgp pass", "--quick-gen-key", "Someone <someone@example.org>", "ed25519", "sign",
                   "20400601T000000"});
  ASSERT_EQ(made.code, 0) << made.err;
  auto exported = gpg({"--passphrase", "pgp pass", "--armor", "--export-secret-keys", "someone@example.org"});
  // gpg starts an agent that would outlive the temporary home. It is stopped before the export is
  // checked, so a failed export does not leave it running.
  RunTool({"gpgconf", "--homedir", home, "--kill", "gpg-agent"}, dir.path.string());
  ASSERT_EQ(exported.code, 0) << exported.err;

  auto expiry = validatePairKey("pgp-key", B(exported.out), B("pgp pass"));
  ASSERT_TRUE(expiry) << expiry.error().Message();
  // The outer result says whether the key opens, the inner optional whether it expires; hence the
  // double dereference below.
  ASSERT_TRUE(*expiry);
  EXPECT_EQ(*util::FormatRFC3339(**expiry), "2040-06-01T00:00:00Z");
  EXPECT_EQ(validatePairKey("pgp-key", B(exported.out), B("pgp pass\n")).error().Message(),
            "key and passphrase do not form a usable PGP key; nothing was written");
}

// Runs generated keys through the check that supplied keys face, then wipes them. For a generated
// pgp-key an empty passphrase option gives an unprotected key, just as "none" does.
TEST(GeneratedKeyPair, OpensWithItsGeneratedPassphrase) {
  struct Case {
    std::string type, passphrase;
  } cases[] = {{"ssh-key", "generate"}, {"ssh-key", "none"}, {"pgp-key", "generate"}, {"pgp-key", ""}};
  for (const auto& c : cases) {
    Captured cap;
    auto in = prepareSecretInput(cap.app, c.type, c.passphrase, "", generate());
    ASSERT_TRUE(in) << c.type << ": " << in.error().Message();
    ASSERT_TRUE(in->pub);
    EXPECT_FALSE(in->pub->PublicKey.empty());
    EXPECT_FALSE(in->pub->Fingerprint.empty());
    EXPECT_FALSE(in->expiry);  // generated keys do not expire
    if (c.passphrase == "generate") {
      ASSERT_EQ(in->phrase.size(), 32u);
      for (auto b : in->phrase) EXPECT_NE(kDefaultAlphabet.find(static_cast<char>(b)), std::string_view::npos);
    } else {
      EXPECT_TRUE(in->phrase.empty());
    }
    EXPECT_TRUE(validatePairKey(c.type, in->value, in->phrase));
    if (c.type == "ssh-key") {
      // The fingerprint is worked out again from the private key, which shows that the reported
      // public half belongs to it.
      auto fp = sshkey::Fingerprint(util::AsText(in->value), in->phrase);
      ASSERT_TRUE(fp);
      EXPECT_EQ(*fp, in->pub->Fingerprint);
    }
    in->clear();
    // Checks the bytes still in the buffers after clear; all_of is also true for an empty range,
    // as with the phrase of an unprotected key.
    EXPECT_TRUE(std::all_of(in->value.begin(), in->value.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(in->phrase.begin(), in->phrase.end(), [](auto b) { return b == 0; }));
  }
}
