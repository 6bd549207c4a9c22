// What a path or an open file is, as the checks on files the user names need it: its kind, its
// permission bits and its identity on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace brev::platform {

struct FileInfo {
  bool regular = false;  // a regular file (not a directory, link, device, FIFO or socket)
  bool symlink = false;
  std::uint32_t mode = 0;  // the permission bits (07777)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool sameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

// The path itself, a final symbolic link not followed (lstat).
util::Result<FileInfo> LookAt(const std::string& path);
// An open file (fstat).
util::Result<FileInfo> LookAtOpen(int fd);
// Reads until the buffer is full or the file ends; the number of bytes read.
util::Result<std::size_t> ReadFull(int fd, std::span<std::uint8_t> buf);

}  // namespace brev::platform
