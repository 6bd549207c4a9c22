#include "selfupdate/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fixture.h"
#include "selfupdate/release.h"

namespace brev::selfupdate {
namespace {

using namespace testing;

constexpr std::string_view kBase = "http://dl.test/dl";

// Serves the files of a directory under kBase; answers named in `replies` win.
struct FakeEndpoint final : HTTPClient {
  fs::path root;
  std::map<std::string, Fetched> replies;
  std::vector<std::string> seen;

  util::Result<Fetched> Get(const std::string& url, Deadline, std::size_t cap) override {
    seen.push_back(url);
    std::string path = url.substr(kBase.size() + 1);
    if (auto it = replies.find(path); it != replies.end()) {
      Fetched f = std::move(it->second);  // each scripted answer is given once
      replies.erase(it);
      if (f.body.size() > cap + 1) f.body.resize(cap + 1);
      return f;
    }
    if (!fs::is_regular_file(root / path)) return Fetched{404, "not found"};
    return Fetched{200, slurp(root / path)};
  }
};

std::string stub(std::string_view answer, int code = 0) {
  return "#!/bin/sh\ncase \"$1\" in\nversion) printf '%s\\n' '" + std::string(answer) + "'; exit " + std::to_string(code) +
         " ;;\nskill) printf -- '---\\nname: brevane\\nnew\\n' ;;\nesac\n";
}

std::string versionJSON(std::string_view v) { return "{\"version\":\"" + std::string(v) + "\",\"commit\":\"0\",\"date\":\"x\"}"; }

struct Install : ::testing::Test {
  TempDir dir;
  fs::path dl = dir.path / "dl";
  fs::path bin = dir.path / "bin";
  Key key = newKey(dir.path, "release");
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();
  Updater u;

  void SetUp() override {
    fs::create_directories(bin);
    put(bin / "brev", "old program\n", 0755);
    endpoint->root = dl;
    u = Updater{.BaseURL = std::string(kBase) + "/", .SigningKey = key.line, .Current = "v1.0.0", .GOOS = "linux",
                .GOARCH = "amd64", .Exe = (bin / "brev").string(), .HTTP = endpoint};
    put(dl / "VERSION", " v1.1.0\n");
  }
  void TearDown() override { testInstallStepHook = nullptr; }

  // A release of version for the updater's system: the program text in the archive (layout "plain" as
  // ./brev or brev.exe, "folder" inside pkg/, "symlink" as a link to it), its SHA256SUMS and signature.
  void release(const std::string& version, const std::string& program, const std::string& layout = "plain") {
    fs::path vdir = dl / version, stage = dir.path / ("stage-" + version);
    fs::remove_all(stage);
    bool windows = u.GOOS == "windows";
    std::string name = windows ? "brev.exe" : "brev";
    fs::path target = layout == "folder" ? stage / "pkg" / name : stage / name;
    if (layout == "symlink") {
      put(stage / "real", program, 0755);
      fs::create_directories(stage);
      fs::create_symlink("real", target);
    } else {
      put(target, program, 0755);
    }
    fs::create_directories(vdir);
    std::string archive = ArchiveName(version, u.GOOS, u.GOARCH);
    if (windows) {
      sh("cd " + q(stage) + " && zip -q -r " + q(vdir / archive) + " .");
    } else {
      sh("cd " + q(stage) + " && tar czf " + q(vdir / archive) + " .");
    }
    sh("cd " + q(vdir) + " && sha256sum " + archive + " > SHA256SUMS");
    sshSign(key, vdir / "SHA256SUMS", "brevane-release");
  }

  std::string archivePath(const std::string& version) const {
    return version + "/" + ArchiveName(version, u.GOOS, u.GOARCH);
  }

  Deadline soon() const { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

  // The failure of Install, with its kind.
  std::pair<Kind, std::string> failure(const std::string& version = "v1.1.0") {
    auto st = u.Install(soon(), version);
    if (st) return {Kind::Other, "<no failure>"};
    const Error* e = st.error().As<Error>();
    return {e ? e->kind : Kind::Other, st.error().Message()};
  }

  void expectUntouched() {
    EXPECT_EQ(slurp(bin / "brev"), "old program\n");
    for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "brev") << "left behind";
  }
};

TEST_F(Install, ANewerSignedReleaseReplacesTheExecutable) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  auto latest = u.Latest(soon());
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(*latest, "v1.1.0");
  std::vector<InstallStep> steps;
  static std::vector<InstallStep>* record;
  record = &steps;
  testInstallStepHook = [](InstallStep s) { record->push_back(s); };
  auto st = u.Install(soon(), "v1.1.0");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(slurp(bin / "brev"), stub(versionJSON("v1.1.0")));
  struct stat sb {};
  ::stat((bin / "brev").c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  // The staged program is flushed before it is run and swapped in; the directory after the swap.
  EXPECT_EQ(steps, (std::vector<InstallStep>{InstallStep::StagedWritten, InstallStep::StagedSynced,
                                              InstallStep::StagedChecked, InstallStep::Swapped, InstallStep::DirSynced}));
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
}

// A run removes the staged files that earlier runs left (a kill between staging and the swap leaves one),
// never one that a run still holds: here a second run starts while the first has its staged program
// checked. The first still holds its own staged file afterwards, but the executable is no longer the file
// it started from (the second run installed its release there), so it leaves it alone.
TEST_F(Install, StagedFilesOfDeadRunsGoThoseOfLiveRunsStay) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  put(bin / ".brev-update-123", "left by a kill", 0755);
  static const Updater* second;
  static int checked;
  static util::Result<Installed> inner;
  second = &u;
  checked = 0;
  testInstallStepHook = [](InstallStep s) {
    if (s != InstallStep::StagedChecked || checked++ != 0) return;
    inner = second->Install(std::chrono::steady_clock::now() + std::chrono::seconds(60), "v1.1.0");
  };
  auto st = u.Install(soon(), "v1.1.0");
  ASSERT_TRUE(inner.has_value()) << inner.error().Message();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), u.Exe + " changed after this brev started (replaced or removed); only the brev installed "
                                          "there can update it");
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(slurp(bin / "brev"), stub(versionJSON("v1.1.0")));
  for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "brev") << "left behind";
}

TEST_F(Install, ArchiveLayoutsAndChecksumForms) {
  // A link named brev is no program; ./brev is.
  release("v1.1.0", stub(versionJSON("v1.1.0")), "symlink");
  EXPECT_EQ(failure(), std::pair(Kind::Verify, std::string("brev_v1.1.0_linux_amd64.tar.gz: no brev in the archive")));
  expectUntouched();
  // Upper-case digits and the binary-mode mark match.
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  std::string sums = slurp(dl / "v1.1.0/SHA256SUMS");
  std::string digest = sums.substr(0, 64);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(dl / "v1.1.0/SHA256SUMS", "junk line\n" + digest + " *brev_v1.1.0_linux_amd64.tar.gz\r\n");
  sshSign(key, dl / "v1.1.0/SHA256SUMS", "brevane-release");
  auto st = u.Install(soon(), "v1.1.0");
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

TEST_F(Install, WindowsArchivesAreZipWithBrevExeAtTheTop) {
  u.GOOS = "windows";
  release("v1.1.0", stub(versionJSON("v1.1.0")), "folder");
  EXPECT_EQ(failure(), std::pair(Kind::Verify, std::string("brev_v1.1.0_windows_amd64.zip: no brev.exe in the archive")));
  expectUntouched();
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  auto st = u.Install(soon(), "v1.1.0");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(slurp(bin / "brev"), stub(versionJSON("v1.1.0")));
  EXPECT_EQ(slurp(bin / "brev.old"), "old program\n");
  CleanupOld(u.Exe);
  EXPECT_FALSE(fs::exists(bin / "brev.old"));
  CleanupOld(u.Exe);  // nothing there: no failure
}

TEST_F(Install, AWindowsSwapThatFailsPutsTheExecutableBack) {
  u.GOOS = "windows";
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  static std::string staged;
  static fs::path binDir;
  binDir = bin;
  // Once the executable moved aside the staged program disappears, so its rename fails.
  testInstallStepHook = [](InstallStep s) {
    if (s != InstallStep::MovedAside) return;
    for (const auto& e : fs::directory_iterator(binDir)) {
      if (e.path().filename().string().starts_with(".brev-update-")) fs::remove(e.path());
    }
  };
  auto [kind, message] = failure();
  EXPECT_EQ(kind, Kind::Permission);
  EXPECT_TRUE(message.starts_with("replacing " + u.Exe + ": ")) << message;
  EXPECT_EQ(slurp(bin / "brev"), "old program\n");
  EXPECT_FALSE(fs::exists(bin / "brev.old"));
}

TEST_F(Install, LatestReadsOnlyAReleaseVersion) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"latest", "http://dl.test/dl/VERSION names \"latest\", which is not a release version"},
      {std::string(100, 'x'), "http://dl.test/dl/VERSION names \"" + std::string(40, 'x') + "\u2026\", which is not a release version"},
      {"v1.2", "http://dl.test/dl/VERSION names \"v1.2\", which is not a release version"},
  };
  for (const Case& c : cases) {
    endpoint->replies["VERSION"] = Fetched{200, c.body};
    auto r = u.Latest(soon());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().As<Error>()->kind, Kind::Network);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  endpoint->replies["VERSION"] = Fetched{500, "oops"};
  auto r = u.Latest(soon());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fetching http://dl.test/dl/VERSION: HTTP 500");
  ASSERT_NE(r.error().As<statusError>(), nullptr);
  EXPECT_EQ(r.error().As<statusError>()->code, 500);
}

TEST_F(Install, NothingIsDownloadedForAnOlderReleaseOrAnUnwritableDirectory) {
  for (std::string v : {"v1.0.0", "v0.9.9"}) {
    EXPECT_EQ(failure(v), std::pair(Kind::Verify, "refusing " + v + ": not newer than the running v1.0.0 (updates only move forward)"));
  }
  u.Exe = "/sys/brev";  // a directory that refuses new files even to root
  auto [kind, message] = failure();
  EXPECT_EQ(kind, Kind::Permission);
  EXPECT_TRUE(message.starts_with("cannot write /sys: ")) << message;
  EXPECT_TRUE(endpoint->seen.empty());
}

TEST_F(Install, PublishedFilesThatFailAreRefused) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  std::string sums = slurp(dl / "v1.1.0/SHA256SUMS");
  std::string archive = slurp(dl / archivePath("v1.1.0"));
  struct Case {
    std::string name;
    std::map<std::string, Fetched> replies;
    Kind kind;
    std::string message;
  } cases[] = {
      {"no signature", {{"v1.1.0/SHA256SUMS.sig", {404, ""}}}, Kind::Verify,
       "v1.1.0 publishes no SHA256SUMS.sig \u2014 refusing an unsigned release"},
      {"signature unreachable", {{"v1.1.0/SHA256SUMS.sig", {500, ""}}}, Kind::Network,
       "fetching http://dl.test/dl/v1.1.0/SHA256SUMS.sig: HTTP 500"},
      {"no checksum list", {{"v1.1.0/SHA256SUMS", {404, ""}}}, Kind::Network,
       "fetching http://dl.test/dl/v1.1.0/SHA256SUMS: HTTP 404"},
      {"list changed after signing", {{"v1.1.0/SHA256SUMS", {200, sums + "\n"}}}, Kind::Verify,
       "v1.1.0/SHA256SUMS: signature: does not verify: "},
      {"archive changed", {{archivePath("v1.1.0"), {200, archive + "x"}}}, Kind::Verify,
       "brev_v1.1.0_linux_amd64.tar.gz does not match its SHA256SUMS entry"},
      {"archive missing", {{archivePath("v1.1.0"), {404, ""}}}, Kind::Network, "fetching "},
  };
  for (const Case& c : cases) {
    endpoint->replies = c.replies;
    auto [kind, message] = failure();
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    expectUntouched();
  }
}

TEST_F(Install, AChecksumListWithoutTheArchiveIsRefused) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  std::string sums = slurp(dl / "v1.1.0/SHA256SUMS");
  // A 63-character digest does not count.
  put(dl / "v1.1.0/SHA256SUMS", sums.substr(1));
  sshSign(key, dl / "v1.1.0/SHA256SUMS", "brevane-release");
  EXPECT_EQ(failure(), std::pair(Kind::Verify, std::string("v1.1.0/SHA256SUMS lists no brev_v1.1.0_linux_amd64.tar.gz")));
  expectUntouched();
}

// Each download is read as far as a real one can reach: the version text, the checksum list and its
// signature are small; only the archive may take the whole download cap. At its cap a file is read (and
// then judged: none of these bodies is right); one byte more is refused before anything looks at it.
TEST_F(Install, EachDownloadIsTakenUpToItsCapAndOneByteMoreIsRefused) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  struct Case {
    std::string path;
    std::size_t cap;
    std::string atCap;  // the failure of a body of cap bytes
  } cases[] = {
      {"VERSION", 1024, "http://dl.test/dl/VERSION names \"xxxx"},
      {"v1.1.0/SHA256SUMS", 65536, "v1.1.0/SHA256SUMS: signature: does not verify: "},
      {"v1.1.0/SHA256SUMS.sig", 8192, "v1.1.0/SHA256SUMS: signature: not an armored SSH signature"},
      {archivePath("v1.1.0"), kDownloadCap, "brev_v1.1.0_linux_amd64.tar.gz does not match its SHA256SUMS entry"},
  };
  for (const Case& c : cases) {
    for (std::size_t size : {c.cap + 1, c.cap}) {
      endpoint->replies[c.path] = Fetched{200, std::string(size, 'x')};
      util::Error failed("<no failure>");
      if (c.path == "VERSION") {
        auto r = u.Latest(soon());
        if (!r) failed = r.error();
      } else {
        auto r = u.Install(soon(), "v1.1.0");
        if (!r) failed = r.error();
      }
      std::string message = failed.Message();
      if (size > c.cap) {
        EXPECT_EQ(message, "fetching http://dl.test/dl/" + c.path + ": larger than " + std::to_string(c.cap) + " bytes");
        ASSERT_NE(failed.As<Error>(), nullptr) << c.path;
        EXPECT_EQ(failed.As<Error>()->kind, Kind::Verify) << c.path;
      } else {
        EXPECT_TRUE(message.starts_with(c.atCap)) << c.path << ": " << message.substr(0, 200);
      }
      expectUntouched();
    }
  }
}

TEST_F(Install, AStagedProgramThatMisreportsIsRefused) {
  struct Case {
    std::string name, program, message;
  } cases[] = {
      {"other version", stub(versionJSON("v1.0.9")), "the downloaded binary reports \"v1.0.9\", not v1.1.0"},
      {"trailing space", stub(versionJSON("v1.1.0 ")), "the downloaded binary reports \"v1.1.0\", not v1.1.0"},
      {"not JSON", stub("v1.1.0"), "the downloaded binary reports \"\", not v1.1.0"},
      {"exit 1", stub(versionJSON("v1.1.0"), 1), "the downloaded v1.1.0 does not run: exit status 1"},
      {"not a program", "\x7f" "ELF garbage", "the downloaded v1.1.0 does not run: "},
  };
  for (const Case& c : cases) {
    release("v1.1.0", c.program);
    auto [kind, message] = failure();
    EXPECT_EQ(kind, Kind::Verify) << c.name;
    EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    expectUntouched();
  }
}

TEST_F(Install, TheStagedProgramRunsWithAnEmptyEnvironment) {
  ::setenv("BREV_UPDATER_TEST_LEAK", "leaked", 1);
  std::string program = "#!/bin/sh\nprintf '{\"version\":\"v1.1.0%s\"}\\n' \"$BREV_UPDATER_TEST_LEAK\"\n";
  release("v1.1.0", program);
  auto st = u.Install(soon(), "v1.1.0");
  ::unsetenv("BREV_UPDATER_TEST_LEAK");
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace
}  // namespace brev::selfupdate

namespace brev::selfupdate {
namespace {

TEST_F(Install, AStagedProgramThatHangsIsKilledAtTheDeadline) {
  release("v1.1.0", "#!/bin/sh\nwhile :; do :; done\n");
  auto st = u.Install(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500), "v1.1.0");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<Error>()->kind, Kind::Verify);
  EXPECT_TRUE(st.error().Message().starts_with("the downloaded v1.1.0 does not run: did not end within ")) << st.error().Message();
  expectUntouched();
}

}  // namespace
}  // namespace brev::selfupdate

namespace brev::selfupdate {
namespace {

// A directory where other users could swap a program of theirs for the staged one (or for the executable)
// is refused before anything is downloaded; the sticky bit, or group writing by this user's own primary
// group, keeps an update possible.
TEST_F(Install, ADirectoryOthersMayChangeIsRefusedBeforeAnyDownload) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  struct Case {
    mode_t mode;
    gid_t group;
    bool refused;
  } cases[] = {
      {0777, ::getegid(), true},
      {0757, ::getegid(), true},
      {0775, ::getegid() + 1, true},
      {0775, ::getegid(), false},
      {01777, ::getegid(), false},
      {01775, ::getegid() + 1, false},
  };
  for (const Case& c : cases) {
    put(bin / "brev", "old program\n", 0755);
    if (::getegid() != 0 && c.group != ::getegid()) continue;  // only root may give the directory away
    ASSERT_EQ(::chown(bin.c_str(), static_cast<uid_t>(-1), c.group), 0);
    ASSERT_EQ(::chmod(bin.c_str(), c.mode), 0);
    endpoint->seen.clear();
    auto st = u.Install(soon(), "v1.1.0");
    if (c.refused) {
      ASSERT_FALSE(st.has_value()) << std::oct << c.mode;
      EXPECT_EQ(st.error().As<Error>()->kind, Kind::Permission);
      EXPECT_EQ(st.error().Message(), bin.string() + " can be written by other users, who could swap the new brev for a program "
                                                     "of theirs; run `chmod go-w " + bin.string() + "` (or `chmod +t " +
                                          bin.string() + "`) to update there");
      EXPECT_TRUE(endpoint->seen.empty());
      expectUntouched();
    } else {
      ASSERT_TRUE(st.has_value()) << std::oct << c.mode << ": " << st.error().Message();
      EXPECT_EQ(slurp(bin / "brev"), stub(versionJSON("v1.1.0")));
    }
  }
  if (::geteuid() == 0) {
    put(bin / "brev", "old program\n", 0755);
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    ASSERT_EQ(::chown(bin.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    auto st = u.Install(soon(), "v1.1.0");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().As<Error>()->kind, Kind::Permission);
    EXPECT_EQ(st.error().Message(),
              bin.string() + " belongs to another user (uid 65534), who could swap the new brev for a program of theirs");
    expectUntouched();
  }
}

// Whatever takes the staged file's name (here a link to a private file, before the mode is set), the mode is
// set on the file brev wrote, that file is what runs, and nothing else is installed.
TEST_F(Install, TheStagedFileIsHandledThroughItsDescriptorAndCheckedBeforeTheSwap) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  static fs::path binDir, secret;
  binDir = bin;
  secret = dir.path / "secret";
  put(secret, "private\n", 0600);
  testInstallStepHook = [](InstallStep s) {
    if (s != InstallStep::StagedSynced) return;
    for (const auto& e : fs::directory_iterator(binDir)) {
      if (!e.path().filename().string().starts_with(".brev-update-")) continue;
      fs::create_symlink(secret, binDir / "link");
      fs::rename(binDir / "link", e.path());
    }
  };
  auto [kind, message] = failure();
  EXPECT_EQ(kind, Kind::Verify);
  EXPECT_TRUE(message.starts_with("the new brev staged as " + bin.string() + "/.brev-update-")) << message;
  EXPECT_TRUE(message.ends_with(" was replaced by another file before it was installed")) << message;
  struct stat sb {};
  ASSERT_EQ(::stat(secret.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(bin / "brev"), "old program\n");
}

// An executable replaced (or removed) while the release downloads and stages is not overwritten.
TEST_F(Install, AnExecutableThatChangedMeanwhileIsLeftAlone) {
  release("v1.1.0", stub(versionJSON("v1.1.0")));
  static fs::path exe;
  exe = bin / "brev";
  testInstallStepHook = [](InstallStep s) {
    if (s != InstallStep::StagedChecked) return;
    put(exe.string() + ".new", "newer program\n", 0755);
    fs::rename(exe.string() + ".new", exe);
  };
  auto [kind, message] = failure();
  EXPECT_EQ(kind, Kind::Other);
  EXPECT_EQ(message, u.Exe + " changed after this brev started (replaced or removed); only the brev installed there can "
                             "update it");
  EXPECT_EQ(slurp(bin / "brev"), "newer program\n");
  for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "brev") << "left behind";
}

}  // namespace
}  // namespace brev::selfupdate
