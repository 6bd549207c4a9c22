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
#include "platform/entries.h"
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
                                          util::JSONOmitEmpty<&Record::DirID>("dir_id"),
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
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  if (out.find_first_not_of('.') == std::string::npos) return "secret";
  return out;
}

std::string FileName(std::string_view outside, std::string_view suffix) {
  std::string tail = sanitize(suffix);
  std::string s = sanitize(outside);
  std::size_t room = kMaxNameBytes > tail.size() ? kMaxNameBytes - tail.size() : 0;
  if (s.size() > room) s.resize(room);
  return s + tail;
}

bool readsAsRecord(std::string_view name) { return hasSuffix(name, kRecordSuffix) || name.starts_with(kReapPrefix); }

std::string inDirName(std::string_view name) {
  std::string s = sanitize(name);
  if (kindOf(s) != NameKind::Plain || s.starts_with(kReapPrefix)) s = "_" + s;
  if (hasSuffix(s, kRecordSuffix)) s += "_";
  return s;
}

std::string candidate(std::string_view base, int i) {
  if (i == 0) return std::string(base);
  return std::string(base) + "-" + std::to_string(i + 1);
}

// Exclusive creates and writes.

bool isExist(const util::Error& e) { return util::ErrnoOf(e) == EEXIST; }

util::Status writeAndClose(platform::UniqueFd fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  if (auto st = util::WriteAllTo(fd.fd, util::AsText(bytes), path); !st) return st;
  if (::close(std::exchange(fd.fd, -1)) != 0) return Fail(util::SysError("close", path, errno));
  return {};
}

util::Status writeThrough(platform::UniqueFd fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  auto st = writeAndClose(std::move(fd), path, bytes);
  if (!st) ::unlink(path.c_str());
  return st;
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
         a.CreatedAt.Equal(b.CreatedAt) && expiries && a.FileID == b.FileID && a.DirID == b.DirID;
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
    // A directory is no file of a record, but one named like a record was put there by someone: listed,
    // so that reading it is refused and reported.
    if (!isDir || hasSuffix(name, kRecordSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Deliveries.

namespace {

// A handed-over file just made: its name in the directory it was made in, its path, the open file and the
// identities that go into its record.
struct MadeFile {
  std::string name;
  std::string path;
  platform::UniqueFd fd;
  platform::FileID dirID;
  platform::FileID fileID;
};

// Makes name in the held directory; an error of the create comes back unwrapped. A file whose identity
// cannot be read stays, empty and untracked, as a crash would leave it: a removal by name alone could take
// whatever someone put in its place.
util::Result<MadeFile> makeFile(int dirFd, platform::FileID dirID, std::string name, std::string path, mode_t mode) {
  auto fd = platform::CreateFileAt(dirFd, name, mode, path);
  if (!fd) return Fail(fd.error());
  auto id = platform::IDOfFd(fd->fd, path);
  if (!id) return Fail(id.error());
  return MadeFile{std::move(name), std::move(path), std::move(*fd), dirID, *id};
}

Record recordOf(const MadeFile& f, std::optional<util::Time> expiry) {
  Record rec = newRecord(f.path, expiry);
  rec.FileID = platform::FormatFileID(f.fileID);
  rec.DirID = platform::FormatFileID(f.dirID);
  return rec;
}

// Deletes the file made, through the directory it was made in, only while it is still that file.
void takeBack(MadeFile& f, int dirFd) {
  f.fd = platform::UniqueFd();
  (void)platform::RemoveEntryIfSame(dirFd, f.name, f.fileID, f.path);
}

// Writes the content into the file made; on failure deletes the file and then its record.
util::Status fill(MadeFile& f, int dirFd, const std::string& record, std::span<const std::uint8_t> content) {
  auto st = writeAndClose(std::move(f.fd), f.path, content);
  if (st) return {};
  takeBack(f, dirFd);
  ::unlink(record.c_str());
  return st;
}

// The deliveries directory, held open for the names made in it, and its identity.
util::Result<platform::UniqueFd> holdDir(const std::string& dir, platform::FileID& id) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return Fail(util::SysError("open", dir, errno));
  auto got = platform::IDOfFd(fd.fd, dir);
  if (!got) return Fail(got.error());
  id = *got;
  return fd;
}

}  // namespace

util::Result<Delivery> DeliverWithMode(std::string_view dirView, std::string_view name,
                                       std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                       mode_t mode) {
  const std::string dir(dirView);
  if (auto st = atomicfile::PrivateStateDir(dir); !st) return Fail(st.error());
  platform::FileID dirID;
  auto held = holdDir(dir, dirID);
  if (!held) return Fail(held.error());
  const int dirFd = held->fd;
  const std::string base = inDirName(name);
  for (int i = 0; i < kNameTries; ++i) {
    std::string fileName = candidate(base, i);
    std::string file = util::JoinPath(dir, fileName);
    std::string record = file + std::string(kRecordSuffix);
    auto made = makeFile(dirFd, dirID, fileName, file, mode);
    if (!made && isExist(made.error())) continue;
    if (!made) return Fail(made.error());
    Record rec = recordOf(*made, expiry);
    if (auto st = publishNewRecord(record, rec); !st) {
      takeBack(*made, dirFd);
      // The record name is taken although the file name was free: a stray record.
      if (isExist(st.error())) continue;
      return Fail(st.error());
    }
    if (auto st = fill(*made, dirFd, record, content); !st) return Fail(st.error());
    return Delivery{file, record, rec.CreatedAt};
  }
  return Fail(util::Sprintf("no free file name for %q after %d tries", base, kNameTries));
}

util::Result<Delivery> DeliverAtWithMode(std::string_view dirView, std::string_view path,
                                         std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                         mode_t mode) {
  const std::string dir(dirView);
  if (auto st = atomicfile::PrivateStateDir(dir); !st) return Fail(st.error());
  platform::FileID deliveriesID;
  if (auto held = holdDir(dir, deliveriesID); !held) return Fail(held.error());
  auto abs = platform::CleanAbsolutePath(path);
  if (!abs) return Fail(abs.error());
  // The file is made, and later removed, through the directory it goes in, opened once.
  auto parent = platform::OpenParent(*abs);
  if (!parent) return Fail(util::SysError("open", *abs, util::ErrnoOf(parent.error())));
  auto parentID = platform::IDOfFd(parent->fd.fd, *abs);
  if (!parentID) return Fail(parentID.error());
  // No file handed over in the deliveries directory may read as a record there.
  if (*parentID == deliveriesID && readsAsRecord(parent->name)) {
    return Fail(util::Sprintf("%s would be read as one of brev's delivery records: choose another --out name", *abs));
  }
  const int dirFd = parent->fd.fd;
  auto made = makeFile(dirFd, *parentID, parent->name, *abs, mode);
  if (!made) return Fail(made.error());
  const std::string base = "out-" + sanitize(util::BaseName(*abs));
  Record rec = recordOf(*made, expiry);
  for (int i = 0; i < kNameTries; ++i) {
    std::string record = util::JoinPath(dir, candidate(base, i) + std::string(kRecordSuffix));
    auto st = publishNewRecord(record, rec);
    if (!st && isExist(st.error())) continue;
    if (!st) {
      takeBack(*made, dirFd);
      return Fail(st.error());
    }
    if (auto wst = fill(*made, dirFd, record, content); !wst) return Fail(wst.error());
    return Delivery{*abs, record, rec.CreatedAt};
  }
  takeBack(*made, dirFd);
  return Fail(util::Sprintf("no free delivery record name for %q after %d tries", base, kNameTries));
}

}  // namespace brev::delivery
