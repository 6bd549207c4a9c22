// Errors of system calls: "<op> <path>: <reason>", carrying the errno value so that callers can tell
// a missing file from other failures through any wrapping.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace brev::util {

// The payload of a system-call error (found with As<SysErrno>()).
struct SysErrno {
  int code = 0;
};

// The error of a failed call: "<op> <path>: <reason>" (or "<op>: <reason>" without a path), with the
// reason in lower case as the system states it.
Error SysError(std::string_view op, std::string_view path, int errnum);

// An error with a message of the caller's own that still carries the errno value it stands for, so that
// ErrnoOf and IsNotExist see it as they see SysError's.
Error ErrnoError(std::string message, int errnum);

// The errno value carried by the error or by an error it wraps; 0 when there is none.
int ErrnoOf(const Error& e);

// Whether the error is (or wraps) a system-call error saying that the file does not exist.
inline bool IsNotExist(const Error& e) { return ErrnoOf(e) == 2 /* ENOENT */; }

}  // namespace brev::util
