// Opening files that the user names.
#pragma once

#include <string>
#include <utility>

#include "util/error.h"
#include "util/secret.h"

namespace brev::platform {

// An open file descriptor, closed when it goes.
struct UniqueFd {
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int fd = -1;
};

// Opens a regular file for reading: a final symbolic link is not followed, a FIFO or device does not
// block the open, and anything but a regular file is refused ("open <path>: not a regular file").
util::Result<UniqueFd> OpenRegularFile(const std::string& path);
// The whole content of a regular file opened as OpenRegularFile does, read into wiping memory; a file
// longer than `limit` bytes is refused ("read <path>: file too large").
util::Result<util::SecretString> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace brev::platform
