// The record of the tokens stored while a run lasts: a file of the config dir per open record, told of each
// save before the token is stored, sealed to a key that only the process holding the record knows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "e2ee/hpke.h"
#include "e2ee/primitives.h"
#include "tokenstore/internal.h"
#include "util/encoding.h"
#include "util/io.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::tokenstore {

namespace {

constexpr std::string_view kRecordPrefix = ".run-tokens.";

// A record begins with one line: this tag and the standard base64 of the X25519 public key that the tokens
// are sealed to. The private key never leaves the memory of the process that opened the record.
constexpr std::string_view kHeaderTag = "brev-run-tokens-v1 ";
constexpr std::size_t kHeaderSize = kHeaderTag.size() + (e2ee::kX25519KeySize + 2) / 3 * 4 + 1;

// The HPKE info of a token sealed into a record; nothing else is sealed under it.
constexpr std::string_view kSealInfo = "brev run token record v1";

// The longest token a record takes: no stored token is longer than the token file may be.
constexpr std::size_t kLongestToken = configdir::kSecretBytes;
// The longest line a record holds: the base64 of the longest token sealed.
constexpr std::size_t kLongestLine = (e2ee::kHPKEEncSize + kLongestToken + e2ee::kGCMTagSize + 2) / 3 * 4;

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

// The public key a record's header names; none when the header is not one (the record is then passed over).
std::optional<util::Bytes> recordKey(int fd) {
  std::array<char, kHeaderSize> header{};
  ssize_t n;
  do {
    n = ::pread(fd, header.data(), header.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(header.size())) return std::nullopt;
  return detail::recordHeaderKey(std::string_view(header.data(), header.size()));
}

// One record at name: the token sealed to its key and appended as a line when a process holds it, the
// record removed when none does. Anything that is not a private regular file of ours is left alone.
void tellRecord(int dirFd, const std::string& name, const std::string& shown, std::string_view token) {
  struct stat there {};
  if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !privateFile(there)) return;
  platform::UniqueFd file(
      ::openat(dirFd, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
  auto key = recordKey(file.fd);
  if (!key) return;
  if (auto entry = detail::sealRecordEntry(*key, token)) (void)util::WriteAllTo(file.fd, *entry, shown);
}

}  // namespace

namespace detail {

std::string recordHeader(std::span<const std::uint8_t> publicKey) {
  return std::string(kHeaderTag) + util::Base64Encode<std::string>(publicKey) + '\n';
}

std::optional<util::Bytes> recordHeaderKey(std::string_view header) {
  if (header.size() != kHeaderSize || !header.starts_with(kHeaderTag) || !header.ends_with('\n')) {
    return std::nullopt;
  }
  header.remove_prefix(kHeaderTag.size());
  header.remove_suffix(1);
  auto key = util::Base64Decode<util::Bytes>(header);
  if (!key || key->size() != e2ee::kX25519KeySize) return std::nullopt;
  return key;
}

std::optional<std::string> sealRecordEntry(std::span<const std::uint8_t> publicKey, std::string_view token) {
  if (token.size() > kLongestToken) return std::nullopt;
  auto sender = e2ee::HPKESetupBaseS(publicKey, util::AsBytes(kSealInfo));
  if (!sender) return std::nullopt;
  auto sealed = sender->context.Seal({}, util::AsBytes(token));
  if (!sealed) return std::nullopt;
  util::Bytes entry = std::move(sender->enc);
  entry.insert(entry.end(), sealed->begin(), sealed->end());
  // A line feed before as well: an entry cut short by a crash never swallows the next one.
  return '\n' + util::Base64Encode<std::string>(entry) + '\n';
}

std::optional<util::SecretString> openRecordEntry(std::span<const std::uint8_t> privateKey, std::string_view line) {
  auto entry = util::Base64Decode<util::Bytes>(line);
  if (!entry || entry->size() < e2ee::kHPKEEncSize + e2ee::kGCMTagSize) return std::nullopt;
  auto bytes = std::span<const std::uint8_t>(*entry);
  auto context = e2ee::HPKESetupBaseR(bytes.first(e2ee::kHPKEEncSize), privateKey, util::AsBytes(kSealInfo));
  if (!context) return std::nullopt;
  auto token = context->Open({}, bytes.subspan(e2ee::kHPKEEncSize));
  if (!token) return std::nullopt;
  return util::SecretString(util::AsText(*token));
}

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
  // The key the savers seal to: its public half heads the file, its private half stays in this process.
  auto keys = e2ee::X25519Generate();
  if (!keys) {
    (void)platform::RemoveEntryIfSame(dir->fd, name, *id, shown);
    return util::Fail(util::Errorf("making the key of %s: %w", shown, keys.error()));
  }
  if (auto st = util::WriteAllTo(file->fd, detail::recordHeader(keys->publicKey), shown); !st) {
    (void)platform::RemoveEntryIfSame(dir->fd, name, *id, shown);
    return util::Fail(st.error());
  }
  TokenRecord record(std::move(*dir), std::move(name), std::move(shown), *id, std::move(*file),
                     std::move(keys->privateKey));
  record.read_ = kHeaderSize;
  if (auto loaded = Load()) record.untold_.push_back(std::move(loaded->Token));
  return record;
}

TokenRecord::TokenRecord(TokenRecord&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::exchange(o.name_, {})),
      shown_(std::move(o.shown_)),
      id_(o.id_),
      file_(std::move(o.file_)),
      key_(std::move(o.key_)),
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
      // A line that does not open under the record's key (torn, planted, garbled) is passed over.
      if (!partial_.empty()) {
        if (auto token = detail::openRecordEntry(key_, partial_); token && !util::TrimSpace(*token).empty()) {
          told.emplace_back(util::TrimSpace(*token));
        }
      }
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
