// Opening files that the user names.
#pragma once

#include <string>
#include <utility>

#include "util/error.h"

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

}  // namespace brev::platform
