#include "util/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/syserr.h"

namespace brev::util {

namespace {

// Waits until the descriptor takes more; an error or a hang-up there counts as ready (the write tells which).
Status awaitWritable(int fd) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, -1) >= 0) return {};
    if (errno == EINTR) continue;
    int e = errno;
    return Fail(Error::Typed(SysErrno{e}, std::string("poll: ") + std::strerror(e)));
  }
}

}  // namespace

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor another program left non-blocking: wait for room, as a blocking write would.
      if (errno == EAGAIN) {
        if (auto st = awaitWritable(fd); !st) return st;
        continue;
      }
      // The system's own wording, with its errno kept so that a broken pipe can be told apart.
      int e = errno;
      return Fail(Error::Typed(SysErrno{e}, std::string("write: ") + std::strerror(e)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteAllTo(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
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
    int e = errno;
    return Fail(Error::Typed(SysErrno{e}, std::string("read: ") + std::strerror(e)));
  }
}

Result<bool> FdReader::WaitReadable(Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  int wait = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;  // the full wait again: a signal here is rare and the wait a backstop
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (n == 0) return false;
    if (p.revents & POLLNVAL) return Fail(std::string("poll: descriptor not open"));
    return true;
  }
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data.size() - pos);
  std::memcpy(buf.data(), data.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace brev::util
