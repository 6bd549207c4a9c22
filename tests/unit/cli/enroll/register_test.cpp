// The Recovery Kit, one-line values and the pending registration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../../common/tempdir.h"
#include "cli/enroll/recoverykit.h"
#include "cli/enroll/registration.h"
#include "e2ee/backupcode.h"
#include "../testapp.h"
#include "util/strings.h"

namespace brev::cli {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;

// Meant for literals that parse, as the result is used without a check.
util::Time at(std::string_view rfc3339) { return *util::ParseRFC3339(rfc3339); }

TEST(RecoveryKit, TextIsSixteenFixedLines) {
  util::SecretString text = recoveryKitText("tnt_a", "agt_b", "agent@mail.example", "BV1-CODE",
                                            at("2026-12-09T10:00:00Z"));
  EXPECT_EQ(std::string(text),
            "brevane Recovery Kit\n"
            "====================\n"
            "\n"
            "Tenant: tnt_a\n"
            "Mailbox: agent@mail.example\n"
            "Owner Agent: agt_b\n"
            "Backup Code: BV1-CODE\n"
            "Created: 2026-12-09\n"
            "\n"
            "This Backup Code opens this Tenant's encrypted data if the owner Agent's key\n"
            "is ever lost. The service never saw this code and cannot recover it.\n"
            "\n"
            "Lose both the Agent's key and this code, and the encrypted data is gone for\n"
            "good, for the service and for anyone: the mathematics allows no way back.\n"
            "\n"
            "Keep this file in durable storage you control, not only on this machine.\n");
  // The text ends in a newline, so every search finds one and the loop ends on an empty rest. The
  // position found equals the length of the line, which may be 76 bytes at most.
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    EXPECT_LE(nl, 76u) << rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
}

TEST(RecoveryKit, CreationDateIsTheDateInUTC) {
  // 23:30 on 31 December five hours behind UTC is already 1 January there.
  util::SecretString text = recoveryKitText("t", "a", "m", "c", at("2026-12-31T23:30:00-05:00"));
  EXPECT_NE(std::string_view(text).find("\nCreated: 2027-01-01\n"), std::string_view::npos);
}

TEST(RecoveryKit, ReservationRefusesBlankExistingAndMissingPaths) {
  TempDir dir;
  // The file is empty and still counts as taken: what matters is that the path exists, not what it
  // holds.
  testutil::WriteFile(dir / "taken", "");
  // The use picks the command and option named in the error. Messages are compared by their start,
  // since the end may be the system's own text. A path of blanks is treated like no path at all.
  struct Case {
    std::string path;
    kitUse use;
    std::string message;  // the start of the error's text
  } cases[] = {
      {"", kitUse::Register, "register: --recovery-kit is required to complete a registration"},
      {"   ", kitUse::Register, "register: --recovery-kit is required to complete a registration"},
      {" ", kitUse::RecoverRequest, "recover request: --without-backup-code needs --new-recovery-kit <path>"},
      {dir / "taken", kitUse::Register, "register: --recovery-kit: open " + (dir / "taken") + ": file exists"},
      {dir / "nodir/kit", kitUse::RecoverRequest, "recover request: --new-recovery-kit: open " + (dir / "nodir/kit")},
      // Its path is recorded as UTF-8 text: one that is not would come back changed.
      {dir / "kit\xff", kitUse::Register,
       "register: --recovery-kit: \"" + dir.path + "/kit\\xff\" is not a path of valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto kit = reserveRecoveryKit(c.path, c.use);
    ASSERT_FALSE(kit) << c.path;
    EXPECT_TRUE(kit.error().Message().starts_with(c.message)) << kit.error().Message();
  }
  // A refusal leaves no trace: the existing file is unchanged, the missing directory is not
  // created, and the path that is not UTF-8 is turned down before a file appears.
  EXPECT_EQ(ReadFile(dir / "taken"), "");
  EXPECT_FALSE(Exists(dir / "nodir"));
  EXPECT_FALSE(Exists(dir / "kit\xff"));
}

TEST(RecoveryKit, RelativePathIsReservedAsItsAbsoluteForm) {
  TempDir dir;
  std::string before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  auto kit = reserveRecoveryKit(" kit.txt", kitUse::Register);
  // The old directory is restored before the result is tested, so a failure here cannot leave the
  // later tests running inside a temporary directory about to be deleted.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(kit) << kit.error().Message();
  // The leading blank is part of the file name and is kept; only a path of nothing but blanks is
  // refused. The expected directory is resolved first, because the temporary path may run through
  // a symbolic link while the working directory is reported without it.
  EXPECT_EQ(kit->path, std::filesystem::canonical(dir.path).string() + "/ kit.txt");
  EXPECT_EQ(testutil::ModeOf(kit->path), 0600);
  EXPECT_EQ(ReadFile(kit->path), "");
  // The working directory has changed since the reservation, so this finds the file only because
  // the absolute path was recorded.
  kit->release();
  EXPECT_FALSE(Exists(kit->path));
}

TEST(RecoveryKit, WriteReadsTheCodeBackAndReleaseRemovesIt) {
  TempDir dir;
  auto code = e2ee::NewBackupCode();
  ASSERT_TRUE(code);
  auto kit = reserveRecoveryKit(dir / "kit", kitUse::Register);
  ASSERT_TRUE(kit);
  util::SecretString text = recoveryKitText("tnt_a", "agt_b", "m", code->Text, at("2026-12-09T10:00:00Z"));
  // The code's entropy goes in beside the text so that what landed in the file can be checked
  // against the real code.
  ASSERT_TRUE(kit->write(text, code->Entropy));
  EXPECT_EQ(ReadFile(dir / "kit"), std::string(text));
  // A successful write closes the descriptor, and -1 marks that.
  EXPECT_EQ(kit->file.fd, -1);
  // release() removes the file even after a good write, so a caller that means to keep the kit
  // must not call it. A second call does nothing.
  kit->release();
  kit->release();
  EXPECT_FALSE(Exists(dir / "kit"));
}

TEST(RecoveryKit, ReadBackFindsTheCodeLineOnlyWhenItHoldsThisCode) {
  TempDir dir;
  auto mine = e2ee::NewBackupCode();
  auto other = e2ee::NewBackupCode();
  ASSERT_TRUE(mine && other);
  // Blanks around the code line are allowed, and so is a last line without a newline. A line with
  // another code does not end the search, as the third case shows, where the right one comes
  // second. Another code alone, an unreadable one or none at all fails the write.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"Backup Code: " + std::string(mine->Text) + "\n", true},
      {"  \tBackup Code: " + std::string(mine->Text) + "  \n", true},
      {"Backup Code: " + std::string(other->Text) + "\nBackup Code: " + std::string(mine->Text), true},
      {"Backup Code: " + std::string(other->Text) + "\n", false},
      {"Backup Code: not a code\n", false},
      {"nothing here\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case takes a new file name, because a reservation refuses a path that exists.
    auto kit = reserveRecoveryKit(dir / std::to_string(n++), kitUse::Register);
    ASSERT_TRUE(kit);
    auto st = kit->write(c.text, mine->Entropy);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(ErrKitReadBack));
    }
  }
}

TEST(RegistrationValue, IsOneLineOfOneTo1024Bytes) {
  TempDir dir;
  testutil::WriteFile(dir / "invite", "  brv_reginv_x \n");
  testutil::WriteFile(dir / "two", "a\nb\n");
  // The value is given directly, as "-" for standard input or as "@" and a file name, and is
  // trimmed in all three forms. The limit of 1024 bytes includes 1024 itself. A carriage return
  // inside counts as a second line. Standard input gives its first line and the rest is ignored,
  // while a file with two lines is refused.
  struct Case {
    std::string value;
    std::string stdinText;
    std::string want;  // empty: refused
    std::string error;
  } cases[] = {
      {std::string(1024, 'a'), "", std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "", "", "--code: no value, or not one line"},
      {" 123456 ", "", "123456", ""},
      {"12\r34", "", "", "--code: no value, or not one line"},
      {"-", "424242\nrest\n", "424242", ""},
      {" - ", "\n", "", "--code: no value, or not one line"},
      {"-", std::string(1025, 'b') + "\n", "", "--code: no value, or not one line"},
      {"-", std::string(1024, 'b'), std::string(1024, 'b'), ""},
      {"@" + (dir / "invite"), "", "brv_reginv_x", ""},
      {"@" + (dir / "two"), "", "", "--code: @<file>: " + (dir / "two") + " holds more than one line"},
      {"@", "", "", "--code: @<file>: no file named after the @"},
  };
  for (const Case& c : cases) {
    // The app and its input are new for every case, so text left unread by one cannot leak into
    // the next.
    testing::Captured cap;
    cap.app.Stdin = std::make_shared<util::StringReader>(c.stdinText);
    auto got = readRegistrationValue(cap.app, "--code", c.value);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(std::string(*got), c.want);
    }
  }
  testing::Captured none;
  // A missing input stream is an error that names the option, unlike an empty line, which is
  // reported as no value.
  none.app.Stdin = nullptr;
  auto got = readRegistrationValue(none.app, "--invite", "-");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "--invite -: no stdin to read from");
}

TEST(RegistrationState, FileIsCompactOrderedPrivateAndReadsPastUnknownMembers) {
  TempDir dir;
  registrationState state{dir / "cfg"};
  // The fourth value, the language, is empty and the saved text has no member for it. The half
  // second in the code's expiry has to survive, so it is written as 15:00.5Z.
  pendingRegistration reg{"http://127.0.0.1:9", "rpd_1", "a@b", "", at("2026-12-09T10:15:00.5Z"),
                          at("2026-12-10T10:00:00Z"), std::nullopt};
  reg.sponsored = sponsoredWait{util::SecretString("brv_regpickup_p"), "http://127.0.0.1:9/sponsor/s",
                                at("2026-12-16T10:00:00Z"), "tnt_t", "agt_a", "/k"};
  // The config directory does not exist yet; save() creates it, open to its owner alone, and gives
  // the file mode 0600, as it holds the pickup token.
  ASSERT_TRUE(state.save(reg));
  EXPECT_EQ(ReadFile(state.path()),
            R"({"server":"http://127.0.0.1:9","pending_id":"rpd_1","mailbox":"a@b",)"
            R"("code_expires_at":"2026-12-09T10:15:00.5Z","expires_at":"2026-12-10T10:00:00Z",)"
            R"("sponsored":{"pickup_token":"brv_regpickup_p","link":"http://127.0.0.1:9/sponsor/s",)"
            R"("expires_at":"2026-12-16T10:00:00Z","tenant_id":"tnt_t","agent_id":"agt_a","recovery_kit":"/k"}})");
  EXPECT_EQ(testutil::ModeOf(state.path()), 0600);
  EXPECT_EQ(testutil::ModeOf(dir / "cfg"), 0700);
  // This text has a member nobody knows, "later", and none for the sponsor. Reading must pass over
  // the first and report the second as absent, so files with other sets of members still load.
  testutil::WriteFile(state.path(), R"({"later":1,"server":"s","pending_id":"p","mailbox":"m","language":"de",)"
                                    R"("code_expires_at":"2026-12-09T10:15:00Z","expires_at":"2026-12-10T10:00:00Z"})");
  auto back = state.peek();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->language, "de");
  EXPECT_FALSE(back->sponsored);
  // Once forgotten, the state is gone from disk and peek() fails instead of returning an empty
  // registration.
  state.forget();
  EXPECT_FALSE(state.peek());
}

// The hook below captures nothing, so it records what it sees in this variable.
std::vector<std::string> syncedDirs;

TEST(RegistrationState, CollectMarkIsAnEmptyPrivateFileThatSurvivesItsOwnRewrite) {
  TempDir dir;
  registrationState state{dir.path};
  EXPECT_FALSE(state.collectingMarked());
  // The directory is flushed once the mark exists, so that its name survives a crash.
  syncedDirs.clear();
  // A directory is noted only if the mark exists when the hook runs. A flush made before the file
  // was created would leave the list empty and fail the comparison below.
  testCollectMarkSynced = [](const std::string& d) {
    if (Exists(d + "/registration.collecting")) syncedDirs.push_back(d);
  };
  ASSERT_TRUE(state.markCollecting());
  // The hook is shared by the whole process, so it is taken out before the next call; the list
  // thus covers the first marking alone.
  testCollectMarkSynced = nullptr;
  EXPECT_EQ(syncedDirs, std::vector<std::string>{dir.path});
  // Marking again over an existing mark succeeds, and the checks below show it still empty and
  // with mode 0600. Clearing may be repeated in the same way.
  ASSERT_TRUE(state.markCollecting());
  EXPECT_TRUE(state.collectingMarked());
  EXPECT_EQ(testutil::ModeOf(state.markPath()), 0600);
  EXPECT_EQ(ReadFile(state.markPath()), "");
  state.clearCollecting();
  state.clearCollecting();
  EXPECT_FALSE(state.collectingMarked());
}

}  // namespace
}  // namespace brev::cli
