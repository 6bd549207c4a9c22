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
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::selfupdate {

void (*testInstallStepHook)(InstallStep) = nullptr;

namespace {

constexpr auto kStagedRunLimit = std::chrono::seconds(30);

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

// A staged file: open for writing, and open once more, read only, holding a shared lock on the file for
// as long as the run needs it. The lock tells a later run's cleanup that the file is in use (a crash
// releases it), and it outlives the writing descriptor, which must be closed before the file can run.
struct stagedFile {
  atomicfile::NewFile file;
  platform::UniqueFd hold;
};

// Locks the new file through a second descriptor; false when a concurrent cleanup took the file between
// its creation and the lock (it holds the file's lock, or has removed the file already). A file system
// without locks gives no hold and no contention: a cleanup there cannot lock, so it removes nothing.
// A file that cannot be opened to be read (a umask that leaves the owner no reading) is not held either.
bool holdStaged(const atomicfile::NewFile& file, platform::UniqueFd& hold) {
  int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  hold = platform::UniqueFd(fd);
  struct stat held {}, written {};
  if (::fstat(hold.fd, &held) != 0 || ::fstat(file.fd.fd, &written) != 0) return false;
  if (held.st_dev != written.st_dev || held.st_ino != written.st_ino) return false;
  if (::flock(hold.fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    hold = platform::UniqueFd();
    return true;
  }
  return ::fstat(hold.fd, &held) == 0 && held.st_nlink > 0;
}

util::Result<stagedFile> createStaged(const std::string& dir, std::string_view goos) {
  for (int attempt = 1;; ++attempt) {
    auto file = createIn(dir, stagedPattern(goos));
    if (!file) return util::Fail(file.error());
    stagedFile staged{std::move(*file), {}};
    if (holdStaged(staged.file, staged.hold)) return staged;
    if (attempt == kStagedTries) {
      return util::Fail(kindError(Kind::Other, util::Sprintf("cannot write %s: staged files keep being removed", dir)));
    }
  }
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

  util::Result<std::string> get(std::string_view path) const {
    std::string url = u.base() + "/" + std::string(path);
    std::shared_ptr<HTTPClient> client = u.HTTP ? u.HTTP : NewCurlClient();
    auto got = client->Get(url, deadline, kDownloadCap);
    if (!got) return util::Fail(kindError(Kind::Network, util::Errorf("fetching %s: %w", url, got.error())));
    if (got->status != 200) {
      return util::Fail(kindError(Kind::Network, util::Error::Typed(statusError{url, got->status},
                                                                    util::Sprintf("fetching %s: HTTP %d", url, got->status))));
    }
    if (got->body.size() > kDownloadCap) {
      return util::Fail(kindError(Kind::Verify, util::Sprintf("fetching %s: larger than %d bytes", url, kDownloadCap)));
    }
    return std::move(got->body);
  }

  util::Result<std::string> signedSums(std::string_view version) const {
    auto sums = get(std::string(version) + "/SHA256SUMS");
    if (!sums) return sums;
    auto sig = get(std::string(version) + "/SHA256SUMS.sig");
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
    auto archive = get(std::string(version) + "/" + name);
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

  util::Status checkStaged(const std::string& staged, std::string_view version) const {
    std::string out;
    auto left = std::chrono::duration_cast<util::Duration>(deadline - std::chrono::steady_clock::now());
    platform::LimitedRun r{.path = staged,
                           .argv = {staged, "version", "--json"},
                           .env = kEmptyEnv,
                           .limit = std::clamp<util::Duration>(left, util::Duration(1), kStagedRunLimit),
                           .output = &out,
                           .ownGroup = true};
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

  util::Status stageAndSwap(const std::string& exe, std::string_view version) const;
};

util::Status swap(const std::string& staged, const std::string& exe, std::string_view goos) {
  if (goos != "windows") {
    if (::rename(staged.c_str(), exe.c_str()) != 0) return util::Fail(util::SysError("rename", staged, errno));
    return {};
  }
  std::string old = exe + ".old";
  ::unlink(old.c_str());
  if (::rename(exe.c_str(), old.c_str()) != 0) return util::Fail(util::SysError("rename", exe, errno));
  if (::rename(staged.c_str(), exe.c_str()) == 0) return {};
  util::Error moved = util::SysError("rename", staged, errno);
  if (::rename(old.c_str(), exe.c_str()) == 0) return util::Fail(moved);
  util::Error restore = util::SysError("rename", old, errno);
  return util::Fail(util::Errorf("%v; and restoring the previous binary from %s failed: %v", moved, old, restore));
}

util::Status run::stageAndSwap(const std::string& exeBytes, std::string_view version) const {
  std::string dir = atomicfile::DirOf(u.Exe);
  auto created = createStaged(dir, u.GOOS);
  if (!created) return util::Fail(created.error());
  atomicfile::NewFile& file = created->file;
  std::string staged = file.path;
  struct removeStaged {
    const std::string& path;
    ~removeStaged() { ::unlink(path.c_str()); }
  } cleanup{staged};

  // The staged program is on disk whole before it is run or takes the executable's place: a crash can
  // then leave the old program or the new one at the executable's path, never a partial file.
  auto written = util::WriteAllTo(file.fd.fd, exeBytes, staged);
  if (written) step(InstallStep::StagedWritten);
  util::Status synced = written ? util::Status{} : util::Status(util::Fail(written.error()));
  if (written && ::fsync(file.fd.fd) != 0) synced = util::Fail(util::SysError("sync", staged, errno));
  if (synced) step(InstallStep::StagedSynced);
  int fd = std::exchange(file.fd.fd, -1);
  util::Status closed = ::close(fd) == 0 ? util::Status{} : util::Status(util::Fail(util::SysError("close", staged, errno)));
  if (!synced || !closed) {
    std::string why = !synced ? synced.error().Message() : "";
    if (!closed) why += (why.empty() ? "" : "\n") + closed.error().Message();
    return util::Fail(kindError(Kind::Other, util::Sprintf("writing %s: %s", staged, why)));
  }
  if (::chmod(staged.c_str(), 0755) != 0) return util::Fail(kindError(Kind::Other, util::SysError("chmod", staged, errno)));
  if (auto ok = checkStaged(staged, version); !ok) return ok;
  step(InstallStep::StagedChecked);
  if (auto ok = swap(staged, u.Exe, u.GOOS); !ok) {
    return util::Fail(kindError(Kind::Permission, util::Errorf("replacing %s: %w", u.Exe, ok.error())));
  }
  step(InstallStep::Swapped);
  (void)atomicfile::SyncDir(dir);
  step(InstallStep::DirSynced);
  return {};
}

}  // namespace

util::Result<std::string> Updater::Latest(Deadline deadline) const {
  auto body = run{*this, deadline}.get("VERSION");
  if (!body) return body;
  std::string version(util::TrimSpace(*body));
  if (IsRelease(version)) return version;
  return util::Fail(kindError(Kind::Network, util::Sprintf("%s/VERSION names %s, which is not a release version",
                                                           base(), quoteHead(version))));
}

void Updater::RemoveAbandoned() const { removeAbandonedStaged(atomicfile::DirOf(Exe), GOOS); }

util::Status Updater::Install(Deadline deadline, std::string_view version) const {
  if (!Newer(version, Current)) {
    return util::Fail(kindError(Kind::Verify, util::Sprintf("refusing %s: not newer than the running %s (updates only move forward)",
                                                            version, Current)));
  }
  // The executable's directory must take a new file before anything is downloaded.
  std::string dir = atomicfile::DirOf(Exe);
  auto probe = createIn(dir, std::string(kStagedPrefix) + "*");
  if (!probe) return util::Fail(probe.error());
  probe->fd = platform::UniqueFd();
  ::unlink(probe->path.c_str());
  RemoveAbandoned();
  run r{*this, deadline};
  auto exe = r.fetchVerified(version);
  if (!exe) return util::Fail(exe.error());
  return r.stageAndSwap(*exe, version);
}

void CleanupOld(std::string_view exe) { ::unlink((std::string(exe) + ".old").c_str()); }

}  // namespace brev::selfupdate
