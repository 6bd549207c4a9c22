// Deleting what a record names. A plain file is one deletion, of the very file its writer created, or,
// for a record that does not say which file that was, of a name in the deliveries directory itself. A
// GnuPG home may have a gpg-agent holding sockets in it, and is deleted only when it proves to be one of
// ours: a directory (not a link) named "brev-gpg-..." directly in the deliveries directory, this user's,
// holding a marker file of this user's with the record's token. Its agent is stopped by a gpgconf this
// user trusts, never merely by the one a record names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "delivery/internal.h"
#include "platform/entries.h"
#include "platform/programs.h"
#include "util/format.h"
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

// Whether the open directory is the held deliveries directory itself (however either path is spelled).
bool isHeld(int dirFd, const Held& dir) {
  struct stat a {}, b {};
  return ::fstat(dirFd, &a) == 0 && ::fstat(dir.fd.fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory that holds a record's path, open, and the entry's name there. A path in the held deliveries
// directory, as brev writes it, is taken through the held descriptor: nothing there is looked up by path
// again. Any other (an --out file's directory, or the deliveries directory spelled another way) is opened as
// platform::OpenParent opens it, and the caller checks what it finds.
struct Holder {
  platform::UniqueFd own;  // open here, when it is not the held directory
  int fd = -1;
  std::string name;
};

util::Result<Holder> holderOf(const Held& dir, const std::string& path) {
  std::string name(util::BaseName(path));
  if (atomicfile::DirOf(path) == dir.path && !name.empty() && name != "." && name != "..") {
    return Holder{platform::UniqueFd(), dir.fd.fd, std::move(name)};
  }
  auto parent = platform::OpenParent(path);
  if (!parent) return Fail(parent.error());
  Holder h{std::move(parent->fd), -1, std::move(parent->name)};
  h.fd = h.own.fd;
  return h;
}

// Whether the directory that holds path is the held deliveries directory. A directory that is gone gives an
// error IsNotExist accepts; one that is not that directory, another error.
util::Status leadsToHeld(const Held& dir, const std::string& path) {
  auto parent = holderOf(dir, path);
  if (!parent) return Fail(parent.error());
  if (!isHeld(parent->fd, dir)) {
    return Fail(util::Error(atomicfile::DirOf(path) + " is not the deliveries directory"));
  }
  return {};
}

// What brev knows of the file a record names, for a person to find it by: its identity when recorded, when
// it was written and until when it was meant to live.
std::string knownOf(const Record& rec) {
  std::string known = rec.FileID.empty() ? std::string() : "the file with device:inode " + rec.FileID + ", ";
  known += "written " + util::FormatRFC3339(rec.CreatedAt.UTC()).value_or("at an unknown time");
  if (rec.ExpiresAt) known += " and due " + util::FormatRFC3339(rec.ExpiresAt->UTC()).value_or("at an unknown time");
  return known;
}

// The advice for a file brev will not remove by its path, because that path may now lead to a file that is
// not the one brev made: what brev knows of it, and how to stop tracking it (its record lies in the
// deliveries directory, which only brev writes). No path that may lead elsewhere is named as one to delete.
std::string notByPath(const Record& rec, const Held& dir, const std::string& recordName) {
  return util::Sprintf("brev's file was %s; delete nothing by that path unless you know it is still that file, "
                       "and to stop tracking it delete its record in %s: %s",
                       knownOf(rec), dir.path, recordName);
}

// A plain file of a record that does not say which file its writer made: only a name directly in the
// deliveries directory is removed (an empty directory there too, as a plain removal of a path does).
util::Status removeNamedInDir(const Record& rec, const Held& dir, const std::string& recordName) {
  std::string name(util::BaseName(rec.Path));
  auto there = leadsToHeld(dir, rec.Path);
  if (!there && util::IsNotExist(there.error())) return {};  // its directory is gone, and the file with it
  if (!there || name.empty() || name == "." || name == "..") {
    return Fail(util::Error(util::Sprintf(
        "refusing to remove %s: it lies outside the deliveries directory and its record does not say which file "
        "brev made \u2014 %s",
        rec.Path, notByPath(rec, dir, recordName))));
  }
  if (::unlinkat(dir.fd.fd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if ((err == EISDIR || err == EPERM) && ::unlinkat(dir.fd.fd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  return Fail(util::SysError("remove", rec.Path, err));
}

// The path of a record no longer leads to the directory its file was made in: a directory on it was moved,
// removed or swapped for a link, and the name there may now be someone else's file.
util::Error dirMoved(const Record& rec, const Held& dir, const std::string& recordName) {
  return util::Error(util::Sprintf(
      "not removing %s: the directory brev wrote it in is no longer at that path (moved, removed or replaced by a "
      "link), so that path may now lead to another file \u2014 %s",
      rec.Path, notByPath(rec, dir, recordName)));
}

// A plain file: deleted only while it is still the regular file the writer created, through the directory
// it was made in, opened once (the held deliveries directory for a file handed over there). Anything else at
// its name there now is left alone, and the record goes as for a file already gone; a path that leads to
// another directory removes nothing and keeps the record.
util::Status removePlainFile(const Record& rec, const Held& dir, const std::string& recordName) {
  if (rec.FileID.empty()) return removeNamedInDir(rec, dir, recordName);
  auto fileID = platform::ParseFileID(rec.FileID);
  auto dirID = platform::ParseFileID(rec.DirID);
  if (!fileID || (!rec.DirID.empty() && !dirID)) {
    Record unknown = rec;
    unknown.FileID.clear();  // not shown: it does not read as an identity
    return Fail(util::Error(util::Sprintf(
        "not removing %s: its record does not say in a readable form which file brev made \u2014 %s", rec.Path,
        notByPath(unknown, dir, recordName))));
  }
  auto parent = holderOf(dir, rec.Path);
  if (!parent) {
    int err = util::ErrnoOf(parent.error());
    if (err != ENOENT && err != ENOTDIR) return Fail(parent.error());
    // A record from before directories were recorded: a path that leads nowhere is a file already gone.
    if (!dirID) return Fail(util::SysError("lstat", rec.Path, ENOENT));
    return Fail(dirMoved(rec, dir, recordName));
  }
  if (dirID) {
    auto held = platform::IDOfFd(parent->fd, rec.Path);
    if (!held) return Fail(held.error());
    if (*held != *dirID) return Fail(dirMoved(rec, dir, recordName));
  }
  const bool inDeliveries = isHeld(parent->fd, dir);
  const int at = inDeliveries ? dir.fd.fd : parent->fd;
  auto removed = platform::RemoveEntryIfSame(at, parent->name, *fileID, rec.Path);
  if (!removed) return Fail(removed.error());
  // Only brev writes in the deliveries directory: something else at the name of a file it handed over
  // there was put in its place by someone, and stays, with its record, for clean to report. (At an --out
  // path the user may well have replaced the file with their own: that record goes as for a file gone.)
  if (*removed == platform::EntryRemoval::Replaced && inDeliveries) {
    return Fail(util::Error(util::Sprintf(
        "not removing %s: it is no longer the file brev handed over \u2014 move it out of the config dir, then "
        "delete its record in %s: %s",
        rec.Path, dir.path, recordName)));
  }
  return {};
}

// An open directory, never reached through a link.
platform::UniqueFd openDirNoFollow(int at, const std::string& name) {
  return platform::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  auto names = platform::EntriesOf(sub.fd);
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
  int parent = -1;  // the held deliveries directory
  platform::UniqueFd home;
  std::string name;
  std::string gpgconf;  // the program that stops its agent
};

// Whether a record's gpgconf may be run: a regular file (not a link) of root's or this user's that
// neither its group nor others may change.
bool trustedProgram(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

// The gpgconf that stops a home's agent: the one PATH finds, as when the home was made; without PATH
// (the reaper has no environment), the record's own, only when it is a program this user trusts.
util::Result<std::string> agentStopper(const Record& rec, std::string_view pathEnv) {
  if (!pathEnv.empty()) {
    if (auto found = platform::LookPath("gpgconf", pathEnv)) return *found;
  }
  if (!IsGpgconfPath(rec.GPGConf)) {
    return Fail(util::Error("keyring has no absolute gpgconf path; its Delivery stays tracked"));
  }
  if (!trustedProgram(rec.GPGConf)) {
    return Fail(util::Error(util::Sprintf(
        "keyring's gpgconf %s is not a program of root's or yours that only its owner may change, and none is on "
        "PATH; its Delivery stays tracked",
        rec.GPGConf)));
  }
  return rec.GPGConf;
}

// The proof of ownership, in its fixed order; the first failure is the answer. st is what stands at the
// record's path, in the directory parentFd holds.
util::Result<OwnedHome> provenOwned(const Record& rec, const struct stat& st, int parentFd, const Held& dir,
                                    std::string_view pathEnv) {
  OwnedHome h;
  h.name = std::string(util::BaseName(rec.Path));
  const util::Error notOwned("refusing to remove a keyring without its owned directory");
  if (!S_ISDIR(st.st_mode) || !h.name.starts_with(kHomePrefix) || rec.Token.size() != 32) return Fail(notOwned);
  if (isHeld(parentFd, dir)) {
    h.parent = dir.fd.fd;
    h.home = openDirNoFollow(h.parent, h.name);
  }
  struct stat hs {};
  if (h.home.fd < 0 || ::fstat(h.home.fd, &hs) != 0 || hs.st_uid != ::geteuid()) return Fail(notOwned);
  platform::UniqueFd marker(::openat(h.home.fd, std::string(kMarkerName).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat ms {};
  if (marker.fd < 0 || ::fstat(marker.fd, &ms) != 0 || !S_ISREG(ms.st_mode) || ms.st_uid != ::geteuid()) {
    return Fail(util::Error("keyring ownership marker missing"));
  }
  char buf[64];
  ssize_t n = ::read(marker.fd, buf, sizeof buf);
  if (n < 0 || std::string_view(buf, static_cast<size_t>(n)) != rec.Token) {
    return Fail(util::Error("keyring ownership marker mismatch"));
  }
  auto gpgconf = agentStopper(rec, pathEnv);
  if (!gpgconf) return Fail(gpgconf.error());
  h.gpgconf = *gpgconf;
  return h;
}

util::Status stopAgent(const Record& rec, const OwnedHome& h) {
  auto st = platform::RunWithLimit(
      {h.gpgconf, {"gpgconf", "--homedir", rec.Path, "--kill", "gpg-agent"}, {}, {}, gpgconfTimeLimit});
  // The cause is kept as text: a gpgconf that is missing must not read as a home already gone.
  if (!st) return Fail(util::Error(util::Sprintf("stopping keyring's gpg-agent: %v", st.error())));
  return {};
}

bool agentSocketsLeft(int homeFd) {
  auto names = platform::EntriesOf(homeFd);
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

// Deletes the emptied home's own entry, only while it is still the directory that was emptied.
util::Status removeHomeEntry(const Record& rec, const OwnedHome& h) {
  auto id = platform::IDOfFd(h.home.fd, rec.Path);
  if (!id) return Fail(textError("stat", rec.Path, util::ErrnoOf(id.error())));
  auto gone = platform::RemoveEntryIfSame(h.parent, h.name, *id, rec.Path);
  if (!gone) return Fail(textError("remove", rec.Path, util::ErrnoOf(gone.error())));
  if (*gone == platform::EntryRemoval::Replaced) {
    return Fail(util::Error("refusing to remove a keyring without its owned directory"));
  }
  return {};
}

// Deletes every entry but the marker, then the marker, then the home. When the home itself cannot go, the
// marker is written again so that the next attempt can still prove ownership.
util::Status emptyHome(const Record& rec, OwnedHome& h) {
  auto names = platform::EntriesOf(h.home.fd);
  if (!names) return Fail(util::Error(util::Sprintf("listing %s: %v", rec.Path, names.error())));
  for (const std::string& n : *names) {
    if (n == kMarkerName) continue;
    if (auto st = removeEntry(h.home.fd, n, util::JoinPath(rec.Path, n)); !st) return st;
  }
  std::string marker(kMarkerName);
  ::unlinkat(h.home.fd, marker.c_str(), 0);
  auto gone = removeHomeEntry(rec, h);
  if (gone) return {};
  platform::UniqueFd again(
      ::openat(h.home.fd, marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (again.fd >= 0) {
    ssize_t n = ::write(again.fd, rec.Token.data(), rec.Token.size());
    (void)n;
  }
  return gone;
}

util::Status removeKeyring(const Record& rec, const Held& dir, std::string_view pathEnv) {
  // What stands at the record's path, looked at through the directory that holds it, link not followed.
  auto parent = holderOf(dir, rec.Path);
  if (!parent) {
    if (util::IsNotExist(parent.error())) return {};  // already removed
    return Fail(textError("lstat", rec.Path, util::ErrnoOf(parent.error())));
  }
  struct stat st {};
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};  // already removed
    return Fail(textError("lstat", rec.Path, errno));
  }
  auto home = provenOwned(rec, st, parent->fd, dir, pathEnv);
  if (!home) return Fail(home.error());
  if (auto s = stopAgent(rec, *home); !s) return s;
  awaitAgentExit(home->home.fd);
  return emptyHome(rec, *home);
}

}  // namespace

util::Status removeMaterial(const Record& record, const Held& dir, const std::string& recordName,
                            std::string_view pathEnv) {
  if (record.Kind.empty()) return removePlainFile(record, dir, recordName);
  if (record.Kind == "gpg-home") return removeKeyring(record, dir, pathEnv);
  // Not shown: a record brev did not write says nothing a message should repeat.
  return Fail(util::Sprintf("the delivery record %s names a kind of delivery brev does not know \u2014 delete it "
                            "by hand",
                            dir.shown(recordName)));
}

}  // namespace brev::delivery
