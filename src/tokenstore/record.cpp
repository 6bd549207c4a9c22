// The record of the tokens stored while a run lasts: a file of the config dir per open record, told of each
// save before the token is stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tokenstore/internal.h"
#include "util/encoding.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

constexpr std::string_view kRecordPrefix = ".run-tokens.";

// The longest line a record holds as a token: no stored token is longer than the token file may be.
constexpr std::size_t kLongestLine = configdir::kSecretBytes;

// The lock by which an open record says it is still read: on its first byte, held by the open file (so a
// second open, in this process or another, sees it) and gone with the process that held it.
struct flock firstByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

bool holdRecord(int fd) {
  struct flock fl = firstByte(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open of the record holds its lock; a failure to tell counts as held (the record stays).
bool heldElsewhere(int fd) {
  struct flock fl = firstByte(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// A record this process may write a token into: a regular file of its own that nobody else may read or
// write.
bool privateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == platform::EffectiveUser() && (st.st_mode & 077) == 0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One record at name: the token appended as a line when a process holds it, the record removed when none
// does. Anything that is not a private regular file of ours is left alone.
void tellRecord(int dirFd, const std::string& name, const std::string& shown, std::string_view token) {
  struct stat there {};
  if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !privateFile(there)) return;
  platform::UniqueFd file(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return;
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0 || !privateFile(opened) || platform::IDOf(opened) != platform::IDOf(there)) {
    return;
  }
  if (!heldElsewhere(file.fd)) {
    (void)platform::RemoveEntryIfSame(dirFd, name, platform::IDOf(opened), shown);
    return;
  }
  if (token.empty()) return;
  util::SecretString line(token);
  line += '\n';
  (void)writeAll(file.fd, line);
}

}  // namespace

namespace detail {

void tellRecords(const Store& s, std::string_view token) {
  const configdir::Door d = door(s);
  auto dir = d.OpenDir("");
  if (!dir) return;
  auto names = platform::EntriesOf(dir->fd);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(kRecordPrefix)) tellRecord(dir->fd, name, d.Path(name), token);
  }
}

}  // namespace detail

util::Result<TokenRecord> Store::RecordTokens() const {
  auto lock = detail::lockToken(*this);
  if (!lock) return util::Fail(lock.error());
  // Records left by processes that are gone go first: they hold tokens nobody reads.
  detail::tellRecords(*this, "");
  const configdir::Door d = detail::door(*this);
  auto dir = d.OpenDir("");
  if (!dir) return util::Fail(dir.error());
  util::SecretBytes random = util::RandomBytes(8);
  std::string name = std::string(kRecordPrefix) + util::HexEncode<std::string>(random);
  std::string shown = d.Path(name);
  auto file = platform::CreateFileAt(dir->fd, name, 0600, shown);
  if (!file) return util::Fail(file.error());
  auto id = platform::IDOfFd(file->fd, shown);
  if (!id) return util::Fail(id.error());
  if (!holdRecord(file->fd)) {
    int err = errno;
    (void)platform::RemoveEntryIfSame(dir->fd, name, *id, shown);
    return util::Fail(util::SysError("lock", shown, err));
  }
  TokenRecord record(std::move(*dir), std::move(name), std::move(shown), *id, std::move(*file));
  if (auto loaded = Load()) record.untold_.push_back(std::move(loaded->Token));
  return record;
}

TokenRecord::TokenRecord(TokenRecord&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::exchange(o.name_, {})),
      shown_(std::move(o.shown_)),
      id_(o.id_),
      file_(std::move(o.file_)),
      read_(o.read_),
      partial_(std::move(o.partial_)),
      untold_(std::move(o.untold_)) {}

std::vector<util::SecretString> TokenRecord::Fresh() {
  std::vector<util::SecretString> told = std::exchange(untold_, {});
  struct stat st {};
  if (file_.fd < 0 || ::fstat(file_.fd, &st) != 0 || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) <= read_) {
    return told;
  }
  util::SecretArray<char, 4096> buf;
  while (read_ < static_cast<std::uint64_t>(st.st_size)) {
    ssize_t n = ::pread(file_.fd, buf.data(), buf.size(), static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read_ += static_cast<std::uint64_t>(n);
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t end; (end = got.find('\n')) != std::string_view::npos; got.remove_prefix(end + 1)) {
      keep(got.substr(0, end));
      if (std::string_view token = util::TrimSpace(partial_); !token.empty()) told.emplace_back(token);
      partial_.clear();
    }
    keep(got);
  }
  return told;
}

void TokenRecord::keep(std::string_view piece) {
  piece = piece.substr(0, kLongestLine - std::min(kLongestLine, partial_.size()));
  partial_.append(piece);
}

void TokenRecord::Close() {
  if (name_.empty()) return;
  (void)platform::RemoveEntryIfSame(dir_.fd, name_, id_, shown_);
  name_.clear();
  dir_ = platform::UniqueFd();
}

}  // namespace brev::tokenstore
