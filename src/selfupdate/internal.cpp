/*
 * Writes a file through the atomicfile helpers, handling its directory first and returning early
 * if that fails.
 */
#include "selfupdate/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "util/path.h"
#include "util/syserr.h"

namespace brev::selfupdate::detail {

util::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = atomicfile::PrivateDir(atomicfile::DirOf(path)); !st) return st;
  // A path ending in "brev" gives the pattern ".brev.tmp.*".
  return atomicfile::Write(path, "." + std::string(util::BaseName(path)) + ".tmp.*", data, mode);
}

}  // namespace brev::selfupdate::detail
