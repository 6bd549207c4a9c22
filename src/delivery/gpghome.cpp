// Making a temporary GnuPG home: a private directory with an ownership marker and a record, so that
// removal can later prove the home is one of ours before it deletes anything in it.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "atomicfile/atomicfile.h"
#include "delivery/internal.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"

namespace brev::delivery {

using util::Fail;

namespace {

// A new directory "brev-gpg-<random>" in dir, mode 0700, as a resolved absolute path.
util::Result<std::string> resolvedTempDir(const std::string& dir) {
  std::string tmpl;
  for (int attempt = 0;; ++attempt) {
    tmpl = util::JoinPath(dir, std::string(kHomePrefix) + randomHex(8));
    if (::mkdir(tmpl.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 100) return Fail(util::SysError("mkdir", tmpl, errno));
  }
  // Exactly 0700, whatever the umask says.
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(tmpl.c_str());
    return Fail(util::SysError("chmod", tmpl, err));
  }
  char resolved[PATH_MAX];
  if (::realpath(tmpl.c_str(), resolved) == nullptr) {
    int err = errno;
    ::rmdir(tmpl.c_str());
    return Fail(util::SysError("realpath", tmpl, err));
  }
  return std::string(resolved);
}

// The marker and the record of a new home; on failure the home is deleted again.
util::Result<Delivery> publishKeyring(const std::string& dir, const std::string& home, const std::string& gpgconf,
                                      std::optional<util::Time> expiry) {
  std::string token = randomHex(16);
  std::string marker = util::JoinPath(home, kMarkerName);
  auto discard = [&](util::Error e) -> util::Result<Delivery> {
    ::unlink(marker.c_str());
    ::rmdir(home.c_str());
    return Fail(std::move(e));
  };
  auto fd = atomicfile::CreateNew(marker);
  if (!fd) return discard(fd.error());
  if (auto st = writeThrough(std::move(*fd), marker, util::AsBytes(token)); !st) return discard(st.error());
  Record rec = newRecord(home, expiry);
  rec.Kind = "gpg-home";
  rec.Token = token;
  rec.GPGConf = gpgconf;
  std::string recordPath = util::JoinPath(dir, "gpg-" + token + std::string(kRecordSuffix));
  if (auto st = publishNewRecord(recordPath, rec); !st) return discard(st.error());
  return Delivery{home, recordPath, rec.CreatedAt};
}

}  // namespace

util::Result<Delivery> GPGHome(std::string_view dirView, const std::string& gpgconf,
                               std::optional<util::Time> expiry) {
  if (!IsGpgconfPath(gpgconf)) return Fail("gpgconf must be an absolute executable path");
  const std::string dir(dirView);
  if (auto st = atomicfile::PrivateStateDir(dir); !st) return Fail(st.error());
  auto home = resolvedTempDir(dir);
  if (!home) return Fail(home.error());
  return publishKeyring(dir, *home, gpgconf, expiry);
}

}  // namespace brev::delivery
