#include "util/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brev::util {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Fail(std::string("read: ") + std::strerror(errno));
  }
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data.size() - pos);
  std::memcpy(buf.data(), data.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace brev::util
