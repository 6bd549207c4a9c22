// Names, records and the two ways of writing a new delivery.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "atomicfile/atomicfile.h"
#include "configdir/configdir.h"
#include "delivery/internal.h"
#include "platform/checkedopen.h"
#include "platform/files.h"
#include "util/io.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"
#include "util/utf8.h"

namespace brev::delivery {

using util::Fail;

const util::JSONRecordDesc& Record::JSONFields() {
  static const util::JSONRecordDesc d{"Record",
                                      {
                                          util::JSONOmitEmpty<&Record::Kind>("kind"),
                                          util::JSONOmitEmpty<&Record::Token>("token"),
                                          util::JSONOmitEmpty<&Record::GPGConf>("gpgconf"),
                                          util::JSONReq<&Record::Path>("path"),
                                          util::JSONNullable<&Record::ExpiresAt>("expires_at"),
                                          util::JSONReq<&Record::CreatedAt>("created_at"),
                                          util::JSONOmitEmpty<&Record::FileID>("file_id"),
                                      }};
  return d;
}

std::string Dir(std::string_view configDir) { return configdir::Door{std::string(configDir)}.Path("deliveries"); }

// Names.

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view recordBase(std::string_view recordPath) {
  std::string_view name = util::BaseName(recordPath);
  if (hasSuffix(name, kRecordSuffix)) name.remove_suffix(kRecordSuffix.size());
  return name;
}

NameKind kindOf(std::string_view name) {
  if (name.starts_with("out-")) return NameKind::Out;
  if (name.starts_with("gpg-") || name.starts_with(".gpg-cleanup-")) return NameKind::GPGHome;
  if (name.starts_with(".stranded-")) return NameKind::Stranded;
  return NameKind::Plain;
}

std::string sanitize(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, size] = util::DecodeRune(s);
    bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '.' ||
                r == '_';
    // A byte that is not valid UTF-8 decodes as U+FFFD of size 1: one "_" each.
    out += keep ? static_cast<char>(r) : '_';
    s.remove_prefix(size);
  }
  if (out.size() > 100) out.resize(100);
  if (out.find_first_not_of('.') == std::string::npos) return "secret";
  return out;
}

std::string inDirName(std::string_view name) {
  std::string s = sanitize(name);
  return kindOf(s) == NameKind::Plain ? s : "_" + s;
}

std::string candidate(std::string_view base, int i) {
  if (i == 0) return std::string(base);
  return std::string(base) + "-" + std::to_string(i + 1);
}

// Exclusive creates and writes.

bool isExist(const util::Error& e) { return util::ErrnoOf(e) == EEXIST; }

util::Status writeThrough(platform::UniqueFd fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  if (auto st = util::WriteAllTo(fd.fd, util::AsText(bytes), path); !st) {
    ::unlink(path.c_str());
    return st;
  }
  if (::close(std::exchange(fd.fd, -1)) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(util::SysError("close", path, err));
  }
  return {};
}

util::Status writeExclusive(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fd = atomicfile::CreateNew(path);
  if (!fd) return Fail(fd.error());
  return writeThrough(std::move(*fd), path, bytes);
}

// Records.

Record newRecord(std::string path, std::optional<util::Time> expiry) {
  Record r;
  r.Path = std::move(path);
  r.ExpiresAt = expiry;
  r.CreatedAt = util::SystemNow().UTC();
  return r;
}

util::Result<std::string> encodeRecord(const Record& r) {
  Record utc = r;
  if (utc.ExpiresAt) utc.ExpiresAt = utc.ExpiresAt->UTC();
  utc.CreatedAt = utc.CreatedAt.UTC();
  auto bytes = util::EncodeJSON(utc);
  if (!bytes) return Fail(bytes.error());
  *bytes += '\n';
  return bytes;
}

util::Status publishRecord(const std::string& tmp, const std::string& recordPath, std::string_view bytes) {
  if (::link(tmp.c_str(), recordPath.c_str()) == 0) return {};
  int err = errno;
  if (err == EEXIST) return Fail(util::SysError("link", recordPath, err));
  // No hard links here: the exclusive create claims the name just as well.
  return writeExclusive(recordPath, util::AsBytes(bytes));
}

util::Status publishNewRecord(const std::string& recordPath, const Record& record) {
  auto bytes = encodeRecord(record);
  if (!bytes) return Fail(bytes.error());
  auto created = atomicfile::CreateTemp(atomicfile::DirOf(recordPath), ".record-*.tmp");
  if (!created) return Fail(created.error());
  const std::string tmp = std::move(created->path);
  if (auto st = writeThrough(std::move(created->fd), tmp, util::AsBytes(*bytes)); !st) return st;
  util::Status st = publishRecord(tmp, recordPath, *bytes);
  ::unlink(tmp.c_str());
  return st;
}

util::Result<Record> parseRecord(std::string_view name, std::string_view bytes) {
  auto r = util::DecodeJSON<Record>(bytes);
  if (!r) return Fail(util::Errorf("parsing %s: %w", name, r.error()));
  if (r->Path.empty()) return Fail(util::Sprintf("parsing %s: record has no path", name));
  return r;
}

util::Result<std::string> readRecordFile(const std::string& path) {
  // Checked as every file of the config dir is: a regular file of this user's that no one else may write.
  const platform::Expect record{.maxBytes = kMaxRecordBytes, .fix = {}};
  auto file = platform::OpenChecked(path, record);
  if (!file) return Fail(file.error());
  auto bytes = platform::ReadOpened(*file, path, kMaxRecordBytes, record.fix);
  if (!bytes) return Fail(bytes.error());
  return std::string(*bytes);  // a record names a file and its expiry; it holds no secret
}

util::Result<Record> ReadRecord(const std::string& path) {
  auto bytes = readRecordFile(path);
  if (!bytes) return Fail(bytes.error());
  return parseRecord(path, *bytes);
}

bool sameRecord(const Record& a, const Record& b) {
  bool expiries = a.ExpiresAt.has_value() == b.ExpiresAt.has_value() &&
                  (!a.ExpiresAt || a.ExpiresAt->Equal(*b.ExpiresAt));
  return a.Kind == b.Kind && a.Token == b.Token && a.GPGConf == b.GPGConf && a.Path == b.Path &&
         a.CreatedAt.Equal(b.CreatedAt) && expiries && a.FileID == b.FileID;
}

util::Result<std::vector<std::string>> listFiles(const std::string& dir) {
  // Opened as a directory of the config dir is, and checked on the open directory itself.
  auto opened = platform::OpenChecked(dir, platform::Expect{.kind = platform::Expect::Dir});
  if (!opened) return Fail(opened.error());
  DIR* d = ::fdopendir(opened->fd);
  if (d == nullptr) return Fail(util::SysError("open", dir, errno));
  opened->fd = -1;  // the stream owns it now
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Deliveries.

namespace {

std::string fileID(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

util::Result<Delivery> DeliverWithMode(std::string_view dirView, std::string_view name,
                                       std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                       mode_t mode) {
  const std::string dir(dirView);
  if (auto st = atomicfile::PrivateStateDir(dir); !st) return Fail(st.error());
  const std::string base = inDirName(name);
  for (int i = 0; i < kNameTries; ++i) {
    std::string file = util::JoinPath(dir, candidate(base, i));
    std::string record = file + std::string(kRecordSuffix);
    auto fd = atomicfile::CreateNew(file, mode);
    if (!fd && isExist(fd.error())) continue;
    if (!fd) return Fail(fd.error());
    Record rec = newRecord(file, expiry);
    rec.FileID = fileID(fd->fd);
    if (auto st = publishNewRecord(record, rec); !st) {
      *fd = platform::UniqueFd();
      ::unlink(file.c_str());
      // The record name is taken although the file name was free: a stray record.
      if (isExist(st.error())) continue;
      return Fail(st.error());
    }
    if (auto st = writeThrough(std::move(*fd), file, content); !st) {
      ::unlink(record.c_str());
      return Fail(st.error());
    }
    return Delivery{file, record, rec.CreatedAt};
  }
  return Fail(util::Sprintf("no free file name for %q after %d tries", base, kNameTries));
}

util::Result<Delivery> DeliverAtWithMode(std::string_view dirView, std::string_view path,
                                         std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                         mode_t mode) {
  const std::string dir(dirView);
  if (auto st = atomicfile::PrivateStateDir(dir); !st) return Fail(st.error());
  auto abs = platform::CleanAbsolutePath(path);
  if (!abs) return Fail(abs.error());
  const std::string base = "out-" + sanitize(util::BaseName(*abs));
  auto fd = atomicfile::CreateNew(*abs, mode);
  if (!fd) return Fail(fd.error());
  Record rec = newRecord(*abs, expiry);
  rec.FileID = fileID(fd->fd);
  for (int i = 0; i < kNameTries; ++i) {
    std::string record = util::JoinPath(dir, candidate(base, i) + std::string(kRecordSuffix));
    auto st = publishNewRecord(record, rec);
    if (!st && isExist(st.error())) continue;
    if (!st) {
      *fd = platform::UniqueFd();
      ::unlink(abs->c_str());
      return Fail(st.error());
    }
    if (auto wst = writeThrough(std::move(*fd), *abs, content); !wst) {
      ::unlink(record.c_str());
      return Fail(wst.error());
    }
    return Delivery{*abs, record, rec.CreatedAt};
  }
  *fd = platform::UniqueFd();
  ::unlink(abs->c_str());
  return Fail(util::Sprintf("no free delivery record name for %q after %d tries", base, kNameTries));
}

}  // namespace brev::delivery
