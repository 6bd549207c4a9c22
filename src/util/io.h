// Byte streams: the seams behind the program's standard streams, so that a run can be captured or fed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/format.h"

namespace brev::util {

struct Writer {
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
  virtual Status Flush() { return {}; }
};

struct Reader {
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of input.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Waits at most `timeout` until a Read would not block (data or end of input is there): true when it
  // would not, false when the time passed first. Nothing is read. A reader in memory never blocks.
  virtual Result<bool> WaitReadable(Duration /*timeout*/) { return true; }
};

// A file descriptor, unbuffered: every Write reaches the descriptor before it returns. A descriptor left
// non-blocking (by another program sharing it) is waited on while it takes no more, as a blocking one is.
struct FdWriter final : Writer {
  explicit FdWriter(int fd) : fd(fd) {}
  Status Write(std::string_view data) override;
  int fd;
};

struct FdReader final : Reader {
  explicit FdReader(int fd) : fd(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  // poll(2) for input; a hung-up or failed descriptor counts as readable (the read tells what it holds),
  // a descriptor that is not open is an error.
  Result<bool> WaitReadable(Duration timeout) override;
  int fd;
};

// Writes all of data to the descriptor of the file at path, again after an interruption; a failure reads
// "write <path>: <reason>" and keeps its errno.
Status WriteAllTo(int fd, std::string_view data, std::string_view path);

// Collects what is written (tests, captured output).
struct StringWriter final : Writer {
  Status Write(std::string_view d) override {
    data.append(d);
    return {};
  }
  std::string data;
};

// Takes every write and keeps nothing (the stdout of a step whose result its caller reports).
struct DiscardWriter final : Writer {
  Status Write(std::string_view) override { return {}; }
};

struct StringReader final : Reader {
  explicit StringReader(std::string d) : data(std::move(d)) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  std::string data;
  std::size_t pos = 0;
};

}  // namespace brev::util
