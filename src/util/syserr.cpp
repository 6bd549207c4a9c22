/*
 * Builds system-call errors whose message is for people and whose SysErrno payload lets ErrnoOf
 * find the number again.
 */
#include "util/syserr.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace brev::util {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += reason;
  return Error::Typed(SysErrno{errnum}, std::move(msg));
}

Error ErrnoError(std::string message, int errnum) { return Error::Typed(SysErrno{errnum}, std::move(message)); }

int ErrnoOf(const Error& e) {
  const SysErrno* s = e.As<SysErrno>();
  return s == nullptr ? 0 : s->code;
}

// IsNotExist in the header compares with a literal 2, so a platform with another ENOENT must fail
// to build here.
static_assert(ENOENT == 2);

}  // namespace brev::util
