#include "selfupdate/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "e2ee/primitives.h"
#include "platform/entries.h"
#include "platform/files.h"
#include "platform/lazylib.h"
#include "platform/programs.h"
#include "selfupdate/archive.h"
#include "selfupdate/internal.h"
#include "selfupdate/release.h"
#include "util/build_settings.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/io.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::selfupdate {

void (*testInstallStepHook)(InstallStep) = nullptr;

namespace {

constexpr auto kStagedRunLimit = std::chrono::seconds(30);

// The small files of a release are read only as far as a real one can reach; the archive alone may take
// the download cap.
constexpr std::size_t kVersionCap = 1024;        // "v" and three numbers of at most 9 digits
constexpr std::size_t kSumsCap = 64 * 1024;      // a line of about 100 bytes per published file
constexpr std::size_t kSignatureCap = 8 * 1024;  // an armored Ed25519 SSH signature is about 300 bytes

void step(InstallStep s) {
  if (testInstallStepHook != nullptr) testInstallStepHook(s);
}

util::Error kindError(Kind kind, util::Error cause) {
  std::string text = cause.Message();
  return util::Error::Typed(Error{kind}, std::move(text), std::move(cause));
}
util::Error kindError(Kind kind, std::string text) { return kindError(kind, util::Error(std::move(text))); }

// A new file in dir named from pattern ("*" replaced by a random part), open for writing; a refusal of the
// directory is a permission failure. Its mode is 0600 as the umask leaves it: the staged program becomes
// 0755 once whole, and the executable's directory may be on a file system that refuses a mode change.
util::Result<atomicfile::NewFile> createIn(const std::string& dir, std::string_view pattern) {
  auto file = atomicfile::CreateTemp(dir, pattern, atomicfile::Perm::LessUmask);
  if (file) return file;
  int e = util::ErrnoOf(file.error());
  Kind kind = (e == EACCES || e == EPERM || e == EROFS) ? Kind::Permission : Kind::Other;
  return util::Fail(kindError(kind, util::Errorf("cannot write %s: %w", dir, file.error())));
}

// The environment a program started with nothing of ours still needs to start at all: none on Linux.
const std::vector<std::string> kEmptyEnv;

// ---- staged files

constexpr std::string_view kStagedPrefix = ".brev-update-";
// Attempts at a staged file that a concurrent cleanup took between its creation and its lock.
constexpr int kStagedTries = 3;

// The name pattern of staged files and directory probes, and whether a name is one the pattern made (the
// random part of a temporary name is decimal digits).
std::string stagedPattern(std::string_view goos) { return std::string(kStagedPrefix) + (goos == "windows" ? "*.exe" : "*"); }
bool stagedName(std::string_view name, std::string_view goos) {
  if (!name.starts_with(kStagedPrefix)) return false;
  name.remove_prefix(kStagedPrefix.size());
  if (goos == "windows" && name.ends_with(".exe")) name.remove_suffix(4);
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the name in the open directory holds the file (a symbolic link there is not followed, so a link
// never does).
bool nameHolds(int dirFd, const std::string& name, const platform::FileInfo& file) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.device &&
         st.st_ino == file.inode;
}

// A staged file: open for writing, and open once more, read only, as `program`: the descriptor through
// which the file gets its mode, runs, and is compared with its name before the swap, so that nothing
// put in its place by name is changed, run or installed. `program` holds a shared lock on the file for as
// long as the run needs it: the lock tells a later run's cleanup that the file is in use (a crash releases
// it), and it outlives the writing descriptor, which must be closed before the file can run.
struct stagedFile {
  atomicfile::NewFile file;
  std::string name;  // in the executable's directory
  platform::UniqueFd program;
  platform::FileInfo id;
};

// Opens the new file read only and locks it; false when it is no longer there to take (a concurrent
// cleanup took it between its creation and the lock: it holds the file's lock or has removed it already;
// or something else stands at its name). A file system without locks gives no lock and no contention: a
// cleanup there cannot lock, so it removes nothing.
util::Result<bool> holdStaged(int dirFd, stagedFile& staged) {
  int fd = ::openat(dirFd, staged.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return util::Fail(util::SysError("open", staged.file.path, errno));
  }
  staged.program = platform::UniqueFd(fd);
  auto held = platform::LookAtOpen(staged.program.fd);
  auto written = platform::LookAtOpen(staged.file.fd.fd);
  if (!held || !written) return util::Fail(!held ? held.error() : written.error());
  if (!held->sameFile(*written)) return false;
  staged.id = *held;
  if (::flock(staged.program.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat st {};
  return ::fstat(staged.program.fd, &st) == 0 && st.st_nlink > 0;
}

util::Result<stagedFile> createStaged(int dirFd, const std::string& dir, std::string_view goos) {
  for (int attempt = 1;; ++attempt) {
    auto file = createIn(dir, stagedPattern(goos));
    if (!file) return util::Fail(file.error());
    stagedFile staged{.file = std::move(*file)};
    staged.name = std::string(util::BaseName(staged.file.path));
    auto held = holdStaged(dirFd, staged);
    if (!held) return util::Fail(kindError(Kind::Other, util::Errorf("cannot write %s: %w", dir, held.error())));
    if (*held) return staged;
    if (attempt == kStagedTries) {
      return util::Fail(kindError(Kind::Other, util::Sprintf("cannot write %s: staged files keep being removed", dir)));
    }
  }
}

// Refuses an executable's directory where another user could put a program of theirs in place of the
// staged one or of the executable: one that a user other than root owns (who may change its mode at will),
// or one its group or others may write without the sticky bit (which keeps them from renaming or removing
// this user's files there). Group writing is no refusal when the group is this user's own primary group:
// with a group of its own per user, that is what a umask of 002 makes.
util::Status checkInstallDir(int dirFd, const std::string& dir) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return util::Fail(kindError(Kind::Other, util::SysError("stat", dir, errno)));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return util::Fail(kindError(
        Kind::Permission, util::Sprintf("%s belongs to another user (uid %d), who could swap the new brev for a program of theirs",
                                        dir, static_cast<long long>(st.st_uid))));
  }
  mode_t writers = st.st_gid == ::getegid() ? S_IWOTH : (S_IWGRP | S_IWOTH);
  if ((st.st_mode & writers) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return util::Fail(kindError(
        Kind::Permission,
        util::Sprintf("%s can be written by other users, who could swap the new brev for a program of theirs; run "
                      "`chmod go-w %s` (or `chmod +t %s`) to update there",
                      dir, util::ShellWord(dir), util::ShellWord(dir))));
  }
  return {};
}

// Removes the entry if it is a staged file that no run holds any more: a regular file of this user,
// looked at and removed through the open directory, never through a link.
void removeIfAbandoned(int dirFd, const char* name) {
  struct stat seen {}, opened {};
  if (::fstatat(dirFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) return;
  platform::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0 || ::fstat(fd.fd, &opened) != 0) return;
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return;
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return;
  ::unlinkat(dirFd, name, 0);
}

// Removes the staged files that earlier runs left in dir: a crash or a kill between staging and the swap
// leaves one behind, as large as the program. A file a running update still holds stays, and so does
// anything brev did not name so. Every failure leaves the file where it is.
void removeAbandonedStaged(const std::string& dir, std::string_view goos) {
  platform::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return;
  auto names = platform::EntriesOf(dirFd.fd);
  if (!names) return;
  for (const std::string& name : *names) {
    if (stagedName(name, goos)) removeIfAbandoned(dirFd.fd, name.c_str());
  }
}

}  // namespace

std::string_view String(Kind k) {
  switch (k) {
    case Kind::Network: return "network";
    case Kind::Verify: return "verify";
    case Kind::Permission: return "permission";
    case Kind::Other: break;
  }
  return "other";
}

util::Error ExeChanged(std::string_view exe) {
  return util::Error(util::Sprintf(
      "%s changed after this brev started (replaced or removed); only the brev installed there can update it", exe));
}

std::string Updater::base() const {
  std::string b = BaseURL.empty() ? std::string(util::kBuildDownloadURL) : BaseURL;
  if (b.ends_with('/')) b.pop_back();
  return b;
}

std::string Updater::key() const { return SigningKey.empty() ? std::string(util::kBuildReleaseKey) : SigningKey; }

namespace {

struct run {
  const Updater& u;
  Deadline deadline;

  util::Result<std::string> get(std::string_view path, std::size_t cap) const {
    std::string url = u.base() + "/" + std::string(path);
    std::shared_ptr<HTTPClient> client = u.HTTP ? u.HTTP : NewCurlClient();
    auto got = client->Get(url, deadline, cap);
    if (!got) return util::Fail(kindError(Kind::Network, util::Errorf("fetching %s: %w", url, got.error())));
    if (got->status != 200) {
      return util::Fail(kindError(Kind::Network, util::Error::Typed(statusError{url, got->status},
                                                                    util::Sprintf("fetching %s: HTTP %d", url, got->status))));
    }
    if (got->body.size() > cap) {
      return util::Fail(kindError(Kind::Verify, util::Sprintf("fetching %s: larger than %d bytes", url, cap)));
    }
    return std::move(got->body);
  }

  util::Result<std::string> signedSums(std::string_view version) const {
    auto sums = get(std::string(version) + "/SHA256SUMS", kSumsCap);
    if (!sums) return sums;
    auto sig = get(std::string(version) + "/SHA256SUMS.sig", kSignatureCap);
    if (!sig) {
      const statusError* status = sig.error().As<statusError>();
      if (status != nullptr && status->code == 404) {
        return util::Fail(kindError(
            Kind::Verify, util::Sprintf("%s publishes no SHA256SUMS.sig \u2014 refusing an unsigned release", version)));
      }
      return sig;
    }
    if (auto ok = VerifySSHSig(u.key(), kReleaseNamespace, *sums, *sig); !ok) {
      return util::Fail(kindError(Kind::Verify, util::Errorf("%s/SHA256SUMS: %w", version, ok.error())));
    }
    return sums;
  }

  util::Result<std::string> fetchVerified(std::string_view version) const {
    auto sums = signedSums(version);
    if (!sums) return sums;
    std::string name = ArchiveName(version, u.GOOS, u.GOARCH);
    auto want = lookupSum(*sums, name);
    if (!want) return util::Fail(kindError(Kind::Verify, util::Sprintf("%s/SHA256SUMS lists no %s", version, name)));
    auto archive = get(std::string(version) + "/" + name, kDownloadCap);
    if (!archive) return archive;
    if (util::HexEncode(e2ee::SHA256(util::AsBytes(*archive))) != *want) {
      return util::Fail(kindError(Kind::Verify, util::Sprintf("%s does not match its SHA256SUMS entry", name)));
    }
    auto exe = extract(*archive, u.GOOS);
    if (!exe) {
      // A machine without the archive library is no fault of the release.
      Kind kind = exe.error().Is(platform::ErrLibraryUnavailable) ? Kind::Other : Kind::Verify;
      return util::Fail(kindError(kind, util::Errorf("%s: %w", name, exe.error())));
    }
    return exe;
  }

  // Runs the staged program, through its descriptor, as `version --json`.
  util::Status checkStaged(const stagedFile& staged, std::string_view version) const {
    std::string out;
    auto left = std::chrono::duration_cast<util::Duration>(deadline - std::chrono::steady_clock::now());
    platform::LimitedRun r{.path = staged.file.path,
                           .argv = {staged.file.path, "version", "--json"},
                           .env = kEmptyEnv,
                           .limit = std::clamp<util::Duration>(left, util::Duration(1), kStagedRunLimit),
                           .output = &out,
                           .ownGroup = true,
                           .programFd = staged.program.fd};
    if (auto ran = platform::RunWithLimit(r); !ran) {
      return util::Fail(kindError(Kind::Verify, util::Errorf("the downloaded %s does not run: %w", version, ran.error())));
    }
    std::string reported;
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
      auto it = doc.find("version");
      if (it != doc.end() && it->is_string()) reported = it->get<std::string>();
    }
    if (reported != version) {
      return util::Fail(kindError(Kind::Verify, util::Sprintf("the downloaded binary reports %q, not %s",
                                                              util::TrimSpace(reported), version)));
    }
    return {};
  }
};

// The executable's directory, open, and which file the executable is: the swap is made there, and only
// while the executable still is that file.
struct installPlace {
  std::string dir;
  std::string exeName;
  platform::UniqueFd dirFd;
  platform::FileInfo exeFile;
};

// Just before the swap: the staged name must still hold the file that was written and checked, and the
// executable's path the file this run started from. A staged file replaced by another is a verify failure
// (something tampers with the directory); an executable replaced, removed or moved since the run started
// is left to whoever put it there.
util::Status checkBeforeSwap(const installPlace& at, const stagedFile& staged, const std::string& exe) {
  if (!nameHolds(at.dirFd.fd, staged.name, staged.id)) {
    return util::Fail(kindError(Kind::Verify, util::Sprintf("the new brev staged as %s was replaced by another file before it "
                                                            "was installed",
                                                            staged.file.path)));
  }
  if (!nameHolds(at.dirFd.fd, at.exeName, at.exeFile)) return util::Fail(kindError(Kind::Other, ExeChanged(exe)));
  return {};
}

util::Status swap(const installPlace& at, const std::string& staged, const std::string& exe, std::string_view goos) {
  int d = at.dirFd.fd;
  std::string stagedName(util::BaseName(staged));
  if (goos != "windows") {
    if (::renameat(d, stagedName.c_str(), d, at.exeName.c_str()) != 0) return util::Fail(util::SysError("rename", staged, errno));
    return {};
  }
  std::string old = exe + ".old", oldName = at.exeName + ".old";
  ::unlinkat(d, oldName.c_str(), 0);
  if (::renameat(d, at.exeName.c_str(), d, oldName.c_str()) != 0) return util::Fail(util::SysError("rename", exe, errno));
  step(InstallStep::MovedAside);
  if (::renameat(d, stagedName.c_str(), d, at.exeName.c_str()) == 0) return {};
  util::Error moved = util::SysError("rename", staged, errno);
  if (::renameat(d, oldName.c_str(), d, at.exeName.c_str()) == 0) return util::Fail(moved);
  util::Error restore = util::SysError("rename", old, errno);
  return util::Fail(util::Errorf("%v; and restoring the previous binary from %s failed: %v", moved, old, restore));
}

// Writes the staged program whole and flushed, closes its writing descriptor (a file open for writing
// cannot run) and gives it its mode through the program's descriptor.
util::Status writeStaged(stagedFile& staged, const std::string& exeBytes) {
  const std::string& path = staged.file.path;
  auto written = util::WriteAllTo(staged.file.fd.fd, exeBytes, path);
  if (written) step(InstallStep::StagedWritten);
  util::Status synced = written ? util::Status{} : util::Status(util::Fail(written.error()));
  if (written && ::fsync(staged.file.fd.fd) != 0) synced = util::Fail(util::SysError("sync", path, errno));
  if (synced) step(InstallStep::StagedSynced);
  int fd = std::exchange(staged.file.fd.fd, -1);
  util::Status closed = ::close(fd) == 0 ? util::Status{} : util::Status(util::Fail(util::SysError("close", path, errno)));
  if (!synced || !closed) {
    std::string why = !synced ? synced.error().Message() : "";
    if (!closed) why += (why.empty() ? "" : "\n") + closed.error().Message();
    return util::Fail(kindError(Kind::Other, util::Sprintf("writing %s: %s", path, why)));
  }
  if (::fchmod(staged.program.fd, 0755) != 0) return util::Fail(kindError(Kind::Other, util::SysError("chmod", path, errno)));
  return {};
}

util::Result<Installed> stageAndSwapAt(const run& r, const installPlace& at, const std::string& exeBytes,
                                       std::string_view version) {
  const Updater& u = r.u;
  auto created = createStaged(at.dirFd.fd, at.dir, u.GOOS);
  if (!created) return util::Fail(created.error());
  stagedFile& staged = *created;
  // On every way out the staged name goes, while it still holds the staged file (after the swap nothing is
  // there any more; whatever else was put there is not brev's to remove).
  struct removeStaged {
    const installPlace& at;
    const stagedFile& staged;
    ~removeStaged() {
      if (nameHolds(at.dirFd.fd, staged.name, staged.id)) ::unlinkat(at.dirFd.fd, staged.name.c_str(), 0);
    }
  } cleanup{at, staged};

  // The staged program is on disk whole before it is run or takes the executable's place: a crash can
  // then leave the old program or the new one at the executable's path, never a partial file.
  if (auto ok = writeStaged(staged, exeBytes); !ok) return util::Fail(ok.error());
  if (auto ok = r.checkStaged(staged, version); !ok) return util::Fail(ok.error());
  step(InstallStep::StagedChecked);
  if (auto ok = checkBeforeSwap(at, staged, u.Exe); !ok) return util::Fail(ok.error());
  if (auto ok = swap(at, staged.file.path, u.Exe, u.GOOS); !ok) {
    return util::Fail(kindError(Kind::Permission, util::Errorf("replacing %s: %w", u.Exe, ok.error())));
  }
  step(InstallStep::Swapped);
  (void)atomicfile::SyncDir(at.dir);
  step(InstallStep::DirSynced);
  return Installed{std::move(staged.program)};
}

// The executable's directory, opened and checked.
util::Result<installPlace> openPlace(const Updater& u) {
  installPlace at{.dir = atomicfile::DirOf(u.Exe), .exeName = std::string(util::BaseName(u.Exe))};
  at.dirFd = platform::UniqueFd(::open(at.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.dirFd.fd < 0) {
    int e = errno;
    Kind kind = (e == EACCES || e == EPERM) ? Kind::Permission : Kind::Other;
    return util::Fail(kindError(kind, util::Errorf("cannot write %s: %w", at.dir, util::SysError("open", at.dir, e))));
  }
  if (auto ok = checkInstallDir(at.dirFd.fd, at.dir); !ok) return util::Fail(ok.error());
  return at;
}

// Which file the executable is: the one the run started from, or else the one there now.
util::Status findExe(const Updater& u, installPlace& at) {
  if (u.ExeFile) {
    at.exeFile = *u.ExeFile;
    return {};
  }
  struct stat st {};
  if (::fstatat(at.dirFd.fd, at.exeName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::Fail(kindError(Kind::Other, ExeChanged(u.Exe)));
  }
  at.exeFile.device = st.st_dev;
  at.exeFile.inode = st.st_ino;
  return {};
}

}  // namespace

util::Result<std::string> Updater::Latest(Deadline deadline) const {
  auto body = run{*this, deadline}.get("VERSION", kVersionCap);
  if (!body) return body;
  std::string version(util::TrimSpace(*body));
  if (IsRelease(version)) return version;
  return util::Fail(kindError(Kind::Network, util::Sprintf("%s/VERSION names %s, which is not a release version",
                                                           base(), quoteHead(version))));
}

void Updater::RemoveAbandoned() const { removeAbandonedStaged(atomicfile::DirOf(Exe), GOOS); }

util::Result<Installed> Updater::Install(Deadline deadline, std::string_view version) const {
  if (!Newer(version, Current)) {
    return util::Fail(kindError(Kind::Verify, util::Sprintf("refusing %s: not newer than the running %s (updates only move forward)",
                                                            version, Current)));
  }
  auto at = openPlace(*this);
  if (!at) return util::Fail(at.error());
  // The executable's directory must take a new file before anything is downloaded.
  auto probe = createIn(at->dir, std::string(kStagedPrefix) + "*");
  if (!probe) return util::Fail(probe.error());
  probe->fd = platform::UniqueFd();
  ::unlink(probe->path.c_str());
  if (auto ok = findExe(*this, *at); !ok) return util::Fail(ok.error());
  RemoveAbandoned();
  run r{*this, deadline};
  auto exe = r.fetchVerified(version);
  if (!exe) return util::Fail(exe.error());
  return stageAndSwapAt(r, *at, *exe, version);
}

void CleanupOld(std::string_view exe) { ::unlink((std::string(exe) + ".old").c_str()); }

}  // namespace brev::selfupdate
