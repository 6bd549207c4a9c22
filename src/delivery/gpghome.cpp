// Making a temporary GnuPG home: a private directory with an ownership marker and a record, so that
// removal can later prove the home is one of ours before it deletes anything in it.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "delivery/internal.h"
#include "platform/entries.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"
#include "util/utf8.h"

namespace brev::delivery {

using util::Fail;

namespace {

// A new home, made in the deliveries directory held open: its name there, its resolved absolute path, the
// home held open and its identity.
struct NewHome {
  std::string name;
  std::string path;
  platform::UniqueFd fd;
  platform::FileID id;
};

// Deletes what was made of a home, through the descriptors it was made with: the marker, then the home
// while it is still the directory made.
void discardHome(int dirFd, const NewHome& home) {
  ::unlinkat(home.fd.fd, std::string(kMarkerName).c_str(), 0);
  (void)platform::RemoveEntryIfSame(dirFd, home.name, home.id, home.path);
}

// A new directory "brev-gpg-<random>" in the held directory dir, mode 0700, with its resolved path.
util::Result<NewHome> resolvedTempDir(int dirFd, const std::string& dir) {
  NewHome h;
  for (int attempt = 0;; ++attempt) {
    h.name = std::string(kHomePrefix) + randomHex(8);
    if (::mkdirat(dirFd, h.name.c_str(), 0700) == 0) break;
    int err = errno;
    if (err != EEXIST || attempt == 100) return Fail(util::SysError("mkdir", util::JoinPath(dir, h.name), err));
  }
  const std::string made = util::JoinPath(dir, h.name);
  // Until the home is held open, only this user can have put anything in the directory just made: an empty
  // one goes by its name.
  auto unmade = [&](util::Error e) -> util::Result<NewHome> {
    ::unlinkat(dirFd, h.name.c_str(), AT_REMOVEDIR);
    return Fail(std::move(e));
  };
  h.fd = platform::UniqueFd(::openat(dirFd, h.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (h.fd.fd < 0) return unmade(util::SysError("open", made, errno));
  auto id = platform::IDOfFd(h.fd.fd, made);
  if (!id) return unmade(id.error());
  h.id = *id;
  h.path = made;
  auto failed = [&](std::string_view op) -> util::Result<NewHome> {
    int err = errno;
    discardHome(dirFd, h);
    return Fail(util::SysError(op, made, err));
  };
  // Exactly 0700, whatever the umask says.
  if (::fchmod(h.fd.fd, 0700) != 0) return failed("chmod");
  // Its path, resolved through the directory it was made in (a config dir may be reached through a link);
  // removal later acts only when that path still leads to the held directory.
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return failed("realpath");
  h.path = util::JoinPath(resolved, h.name);
  return h;
}

// The marker and the record of a new home; on failure the home is deleted again.
util::Result<Delivery> publishKeyring(const Held& dir, const NewHome& home,
                                      const std::string& gpgconf, std::optional<util::Time> expiry) {
  std::string token = randomHex(16);
  std::string marker = util::JoinPath(home.path, kMarkerName);
  auto discard = [&](util::Error e) -> util::Result<Delivery> {
    discardHome(dir.fd.fd, home);
    return Fail(std::move(e));
  };
  auto fd = platform::CreateFileAt(home.fd.fd, std::string(kMarkerName), 0600, marker);
  if (!fd) return discard(fd.error());
  if (auto st = writeAndClose(std::move(*fd), marker, util::AsBytes(token)); !st) return discard(st.error());
  Record rec = newRecord(home.path, expiry);
  rec.Kind = "gpg-home";
  rec.Token = token;
  // Records are UTF-8 text: a program whose path is not would be recorded changed, and run by no one. Left
  // out, the home's agent is stopped by the gpgconf found on PATH, as for any record without one.
  if (util::ValidUTF8(gpgconf)) rec.GPGConf = gpgconf;
  std::string recordName = "gpg-" + token + std::string(kRecordSuffix);
  if (auto st = publishNewRecord(dir, recordName, rec); !st) return discard(st.error());
  return Delivery{home.path, dir.shown(recordName), rec.CreatedAt, {}};
}

}  // namespace

util::Result<Delivery> GPGHome(std::string_view dirView, const std::string& gpgconf,
                               std::optional<util::Time> expiry) {
  if (!IsGpgconfPath(gpgconf)) return Fail("gpgconf must be an absolute executable path");
  auto held = holdDir(dirView, Reach::Make);
  if (!held) return Fail(held.error());
  auto home = resolvedTempDir(held->fd.fd, held->path);
  if (!home) return Fail(home.error());
  return publishKeyring(*held, *home, gpgconf, expiry);
}

}  // namespace brev::delivery
