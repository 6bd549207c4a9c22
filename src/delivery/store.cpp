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

// The held directory.

std::string Held::shown(std::string_view name) const { return util::JoinPath(path, name); }

util::Result<Held> holdDir(std::string_view dirView, Reach how) {
  const std::string dir(dirView);
  if (how == Reach::Reaper) {
    auto fd = platform::OpenChecked(dir, platform::Expect{.kind = platform::Expect::Dir});
    if (!fd) return Fail(fd.error());
    return Held{std::move(*fd), dir};
  }
  const configdir::Door door{atomicfile::DirOf(dir)};
  const std::string name(util::BaseName(dir));
  auto fd = how == Reach::Make ? door.MakeDir(name) : door.OpenDir(name);
  if (!fd) return Fail(fd.error());
  return Held{std::move(*fd), dir};
}

// Exclusive creates and writes.

bool isExist(const util::Error& e) { return util::ErrnoOf(e) == EEXIST; }

util::Status writeAndClose(platform::UniqueFd fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  if (auto st = util::WriteAllTo(fd.fd, util::AsText(bytes), path); !st) return st;
  if (::close(std::exchange(fd.fd, -1)) != 0) return Fail(util::SysError("close", path, errno));
  return {};
}

util::Status writeExclusive(const Held& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  const std::string path = dir.shown(name);
  auto fd = platform::CreateFileAt(dir.fd.fd, name, 0600, path);
  if (!fd) return Fail(fd.error());
  auto st = writeAndClose(std::move(*fd), path, bytes);
  if (!st) ::unlinkat(dir.fd.fd, name.c_str(), 0);
  return st;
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

util::Status publishRecord(const Held& dir, const std::string& tmp, const std::string& recordName,
                           std::string_view bytes) {
  if (::linkat(dir.fd.fd, tmp.c_str(), dir.fd.fd, recordName.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == EEXIST) return Fail(util::SysError("link", dir.shown(recordName), err));
  // No hard links here: the exclusive create claims the name just as well.
  return writeExclusive(dir, recordName, util::AsBytes(bytes));
}

util::Status publishNewRecord(const Held& dir, const std::string& recordName, const Record& record) {
  auto bytes = encodeRecord(record);
  if (!bytes) return Fail(bytes.error());
  std::string tmp;
  for (int i = 0;; ++i) {
    tmp = atomicfile::TempName(".record-*.tmp");
    auto st = writeExclusive(dir, tmp, util::AsBytes(*bytes));
    if (st) break;
    if (!isExist(st.error()) || i == kNameTries) return st;
  }
  util::Status st = publishRecord(dir, tmp, recordName, *bytes);
  ::unlinkat(dir.fd.fd, tmp.c_str(), 0);
  return st;
}

util::Result<Record> parseRecord(std::string_view name, std::string_view bytes) {
  auto r = util::DecodeJSON<Record>(bytes);
  if (!r) return Fail(util::Errorf("parsing %s: %w", name, r.error()));
  if (r->Path.empty()) return Fail(util::Sprintf("parsing %s: record has no path", name));
  return r;
}

util::Result<std::string> readRecordFile(const Held& dir, const std::string& name) {
  // Checked as every file of the config dir is: a regular file of this user's that no one else may write.
  const platform::Expect record{.maxBytes = kMaxRecordBytes, .fix = configdir::kFix};
  auto file = platform::OpenBelow(dir.fd.fd, dir.path, name, record);
  if (!file) return Fail(file.error());
  auto bytes = platform::ReadOpened(*file, dir.shown(name), kMaxRecordBytes, record.fix);
  if (!bytes) return Fail(bytes.error());
  return std::string(*bytes);  // a record names a file and its expiry; it holds no secret
}

util::Result<Record> readRecordIn(const Held& dir, const std::string& name) {
  auto bytes = readRecordFile(dir, name);
  if (!bytes) return Fail(bytes.error());
  return parseRecord(dir.shown(name), *bytes);
}

util::Result<Record> ReadRecord(const std::string& path) {
  auto dir = holdDir(atomicfile::DirOf(path), Reach::Open);
  if (!dir) return Fail(dir.error());
  return readRecordIn(*dir, std::string(util::BaseName(path)));
}

bool sameRecord(const Record& a, const Record& b) {
  bool expiries = a.ExpiresAt.has_value() == b.ExpiresAt.has_value() &&
                  (!a.ExpiresAt || a.ExpiresAt->Equal(*b.ExpiresAt));
  return a.Kind == b.Kind && a.Token == b.Token && a.GPGConf == b.GPGConf && a.Path == b.Path &&
         a.CreatedAt.Equal(b.CreatedAt) && expiries && a.FileID == b.FileID && a.DirID == b.DirID;
}

util::Result<std::vector<std::string>> listFiles(const Held& dir) {
  // A descriptor of its own: the walk must not move the held one's position.
  platform::UniqueFd opened(::openat(dir.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.fd < 0) return Fail(util::SysError("open", dir.path, errno));
  DIR* d = ::fdopendir(opened.fd);
  if (d == nullptr) return Fail(util::SysError("open", dir.path, errno));
  opened.fd = -1;  // the stream owns it now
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
util::Status fill(MadeFile& f, int dirFd, const Held& dir, const std::string& recordName,
                  std::span<const std::uint8_t> content) {
  auto st = writeAndClose(std::move(f.fd), f.path, content);
  if (st) return {};
  takeBack(f, dirFd);
  ::unlinkat(dir.fd.fd, recordName.c_str(), 0);
  return st;
}

}  // namespace

util::Result<Delivery> DeliverWithMode(std::string_view dirView, std::string_view name,
                                       std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                       mode_t mode) {
  auto held = holdDir(dirView, Reach::Make);
  if (!held) return Fail(held.error());
  auto dirID = platform::IDOfFd(held->fd.fd, held->path);
  if (!dirID) return Fail(dirID.error());
  const int dirFd = held->fd.fd;
  const std::string base = inDirName(name);
  for (int i = 0; i < kNameTries; ++i) {
    std::string fileName = candidate(base, i);
    std::string file = held->shown(fileName);
    std::string recordName = fileName + std::string(kRecordSuffix);
    auto made = makeFile(dirFd, *dirID, fileName, file, mode);
    if (!made && isExist(made.error())) continue;
    if (!made) return Fail(made.error());
    Record rec = recordOf(*made, expiry);
    if (auto st = publishNewRecord(*held, recordName, rec); !st) {
      takeBack(*made, dirFd);
      // The record name is taken although the file name was free: a stray record.
      if (isExist(st.error())) continue;
      return Fail(st.error());
    }
    if (auto st = fill(*made, dirFd, *held, recordName, content); !st) return Fail(st.error());
    return Delivery{file, held->shown(recordName), rec.CreatedAt, rec.FileID};
  }
  return Fail(util::Sprintf("no free file name for %q after %d tries", base, kNameTries));
}

util::Result<Delivery> DeliverAtWithMode(std::string_view dirView, std::string_view path,
                                         std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                         mode_t mode) {
  auto held = holdDir(dirView, Reach::Make);
  if (!held) return Fail(held.error());
  auto deliveriesID = platform::IDOfFd(held->fd.fd, held->path);
  if (!deliveriesID) return Fail(deliveriesID.error());
  auto abs = platform::CleanAbsolutePath(path);
  if (!abs) return Fail(abs.error());
  // The file is made, and later removed, through the directory it goes in, opened once.
  auto parent = platform::OpenParent(*abs);
  if (!parent) return Fail(util::SysError("open", *abs, util::ErrnoOf(parent.error())));
  auto parentID = platform::IDOfFd(parent->fd.fd, *abs);
  if (!parentID) return Fail(parentID.error());
  // No file handed over in the deliveries directory may read as a record there.
  if (*parentID == *deliveriesID && readsAsRecord(parent->name)) {
    return Fail(util::Sprintf("%s would be read as one of brev's delivery records: choose another --out name", *abs));
  }
  const int dirFd = parent->fd.fd;
  auto made = makeFile(dirFd, *parentID, parent->name, *abs, mode);
  if (!made) return Fail(made.error());
  const std::string base = "out-" + sanitize(util::BaseName(*abs));
  Record rec = recordOf(*made, expiry);
  for (int i = 0; i < kNameTries; ++i) {
    std::string recordName = candidate(base, i) + std::string(kRecordSuffix);
    auto st = publishNewRecord(*held, recordName, rec);
    if (!st && isExist(st.error())) continue;
    if (!st) {
      takeBack(*made, dirFd);
      return Fail(st.error());
    }
    if (auto wst = fill(*made, dirFd, *held, recordName, content); !wst) return Fail(wst.error());
    return Delivery{*abs, held->shown(recordName), rec.CreatedAt, rec.FileID};
  }
  takeBack(*made, dirFd);
  return Fail(util::Sprintf("no free delivery record name for %q after %d tries", base, kNameTries));
}

}  // namespace brev::delivery
