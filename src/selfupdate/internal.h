// Small file helpers shared by the files of the package.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace brev::selfupdate::detail {

// The whole content of the file at path; a missing file gives an error that util::IsNotExist knows.
util::Result<std::string> readWhole(const std::string& path);

// Writes data to path through "." + the file's name + ".tmp." + random in the same directory: written,
// flushed to disk, given mode, renamed over path. The directory and its parents are created (0700) first.
// The temporary file is removed on any failure.
util::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace brev::selfupdate::detail
