// Taking the executable out of a release archive, through libarchive loaded on first use.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace brev::selfupdate {

// The executable inside a release archive: for "windows" the first entry named exactly "brev.exe" of a
// ZIP archive; for any other system the first regular-file entry named "brev" (or "./brev") of a gzip
// compressed tar archive. Fails with "no brev.exe in the archive", "no brev in the archive", "binary
// larger than the download cap", or the archive reader's failure; without libarchive, with an error
// naming it.
util::Result<std::string> extract(std::string_view archive, std::string_view goos);

// The shared library of libarchive, loaded by the first extraction; tests point it elsewhere. Read once.
extern const char* libarchiveName;

}  // namespace brev::selfupdate
