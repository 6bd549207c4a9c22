// Deleting what a record names. A plain file is one deletion, of the very file its writer created. A
// GnuPG home may have a gpg-agent holding sockets in it, and is deleted only when it proves to be one of
// ours: a directory (not a link) named "brev-gpg-...", holding a marker file with the record's token.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "delivery/internal.h"
#include "platform/programs.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"

namespace brev::delivery {

using util::Fail;

util::Duration gpgconfTimeLimit = std::chrono::seconds(5);

bool IsGpgconfPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  std::string_view last = util::BaseName(p);
  return last == "gpgconf" || last == "gpgconf.exe";
}

namespace {

// A system error as text only: nothing in the removal of a home may read as "already gone" by accident.
util::Error textError(std::string_view op, std::string_view path, int err) {
  return util::Error(util::SysError(op, path, err).Message());
}

// A plain file: deleted only while it is still the regular file the writer created (when the record
// says which one that was). Anything else there now is left alone, and the record goes as for a file
// already gone.
util::Status removePlainFile(const Record& rec) {
  if (!rec.FileID.empty()) {
    struct stat st {};
    if (::lstat(rec.Path.c_str(), &st) != 0) return Fail(util::SysError("lstat", rec.Path, errno));
    std::string id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                     std::to_string(static_cast<unsigned long long>(st.st_ino));
    if (!S_ISREG(st.st_mode) || id != rec.FileID) return {};
  }
  if (::unlink(rec.Path.c_str()) == 0) return {};
  int err = errno;
  // An empty directory goes too, as a plain removal of a path does.
  if ((err == EISDIR || err == EPERM) && rec.FileID.empty() && ::rmdir(rec.Path.c_str()) == 0) return {};
  return Fail(util::SysError("remove", rec.Path, err));
}

// An open directory, never reached through a link.
platform::UniqueFd openDirNoFollow(int at, const std::string& name) {
  return platform::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

util::Result<std::vector<std::string>> entriesOf(int dirFd) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(util::SysError("dup", "", errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    return Fail(util::SysError("opendir", "", err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Deletes the entry `name` of the open directory with everything below it. A link is deleted itself,
// never followed, even when it replaced a directory after the look; an entry already gone is no error.
util::Status removeEntry(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Fail(textError("remove", shown, errno));
  platform::UniqueFd sub = openDirNoFollow(dirFd, name);
  if (sub.fd < 0) {
    if (errno == ENOENT) return {};
    // No longer a directory: whatever took its place is removed as an entry.
    if (errno == ENOTDIR || errno == ELOOP) return removeEntry(dirFd, name, shown);
    return Fail(textError("open", shown, errno));
  }
  auto names = entriesOf(sub.fd);
  if (!names) return Fail(util::Error(names.error().Message()));
  for (const std::string& n : *names) {
    if (auto st = removeEntry(sub.fd, n, shown + "/" + n); !st) return st;
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(textError("remove", shown, errno));
  }
  return {};
}

struct OwnedHome {
  platform::UniqueFd parent;
  platform::UniqueFd home;
  std::string name;
};

// The proof of ownership, in its fixed order; the first failure is the answer.
util::Result<OwnedHome> provenOwned(const Record& rec, const struct stat& st) {
  OwnedHome h;
  h.name = std::string(util::BaseName(rec.Path));
  const util::Error notOwned("refusing to remove a keyring without its owned directory");
  if (!S_ISDIR(st.st_mode) || !h.name.starts_with(kHomePrefix) || rec.Token.size() != 32) return Fail(notOwned);
  h.parent = platform::UniqueFd(::open(atomicfile::DirOf(rec.Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (h.parent.fd >= 0) h.home = openDirNoFollow(h.parent.fd, h.name);
  if (h.home.fd < 0) return Fail(notOwned);
  platform::UniqueFd marker(::openat(h.home.fd, std::string(kMarkerName).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat ms {};
  if (marker.fd < 0 || ::fstat(marker.fd, &ms) != 0 || !S_ISREG(ms.st_mode)) {
    return Fail(util::Error("keyring ownership marker missing"));
  }
  char buf[64];
  ssize_t n = ::read(marker.fd, buf, sizeof buf);
  if (n < 0 || std::string_view(buf, static_cast<size_t>(n)) != rec.Token) {
    return Fail(util::Error("keyring ownership marker mismatch"));
  }
  if (!IsGpgconfPath(rec.GPGConf)) {
    return Fail(util::Error("keyring has no absolute gpgconf path; its Delivery stays tracked"));
  }
  return h;
}

util::Status stopAgent(const Record& rec) {
  auto st = platform::RunWithLimit(
      {rec.GPGConf, {"gpgconf", "--homedir", rec.Path, "--kill", "gpg-agent"}, {}, {}, gpgconfTimeLimit});
  // The cause is kept as text: a gpgconf that is missing must not read as a home already gone.
  if (!st) return Fail(util::Error(util::Sprintf("stopping keyring's gpg-agent: %v", st.error())));
  return {};
}

bool agentSocketsLeft(int homeFd) {
  auto names = entriesOf(homeFd);
  if (!names) return false;
  for (const std::string& n : *names) {
    if (n.starts_with("S.")) return true;
  }
  return false;
}

void awaitAgentExit(int homeFd) {
  auto start = std::chrono::steady_clock::now();
  while (agentSocketsLeft(homeFd) && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Deletes every entry but the marker, then the marker, then the home. When the home itself cannot go, the
// marker is written again so that the next attempt can still prove ownership.
util::Status emptyHome(const Record& rec, OwnedHome& h) {
  auto names = entriesOf(h.home.fd);
  if (!names) return Fail(util::Error(util::Sprintf("listing %s: %v", rec.Path, names.error())));
  for (const std::string& n : *names) {
    if (n == kMarkerName) continue;
    if (auto st = removeEntry(h.home.fd, n, util::JoinPath(rec.Path, n)); !st) return st;
  }
  std::string marker(kMarkerName);
  ::unlinkat(h.home.fd, marker.c_str(), 0);
  if (::unlinkat(h.parent.fd, h.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  int err = errno;
  platform::UniqueFd again(
      ::openat(h.home.fd, marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (again.fd >= 0) {
    ssize_t n = ::write(again.fd, rec.Token.data(), rec.Token.size());
    (void)n;
  }
  return Fail(textError("remove", rec.Path, err));
}

util::Status removeKeyring(const Record& rec) {
  struct stat st {};
  if (::lstat(rec.Path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // already removed
    return Fail(textError("lstat", rec.Path, errno));
  }
  auto home = provenOwned(rec, st);
  if (!home) return Fail(home.error());
  if (auto s = stopAgent(rec); !s) return s;
  awaitAgentExit(home->home.fd);
  return emptyHome(rec, *home);
}

}  // namespace

util::Status removeMaterial(const Record& record) {
  if (record.Kind.empty()) return removePlainFile(record);
  if (record.Kind == "gpg-home") return removeKeyring(record);
  return Fail(util::Sprintf("unknown Delivery kind %q", record.Kind));
}

}  // namespace brev::delivery
