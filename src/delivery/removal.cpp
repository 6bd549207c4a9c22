// Removing deliveries: sweeps, clean, withdrawal and renewal. No lock is taken: renaming a record to a
// claim name of its own is the one mutual exclusion between removers, and the check after the claim
// catches a record that was renewed or replaced between reading and claiming.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "atomicfile/atomicfile.h"
#include "delivery/internal.h"
#include "platform/files.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"

namespace brev::delivery {

using util::Fail;

const util::Sentinel errRecordChanged{"the delivery record is no longer the one that was read"};

namespace {

constexpr std::string_view kReapSuffix = ".tmp";
// A claim of a plain record that has not ended after this long belongs to a remover that died.
constexpr util::Duration kLeftClaimAge = std::chrono::minutes(10);

util::Error notExist() { return util::Error::Typed(util::SysErrno{ENOENT}, "file does not exist"); }

}  // namespace

std::string randomHex(std::size_t n) {
  util::SecretBytes b = util::RandomBytes(n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

util::Result<std::string> claimRecord(const std::string& recordPath, bool gpgHome) {
  std::string hex = randomHex(8);
  std::string name = gpgHome ? ".gpg-cleanup-" + hex + std::string(kRecordSuffix)
                             : std::string(kReapPrefix) + hex + std::string(kReapSuffix);
  std::string claimed = util::JoinPath(atomicfile::DirOf(recordPath), name);
  if (::rename(recordPath.c_str(), claimed.c_str()) != 0) {
    return Fail(util::SysError("rename", recordPath, errno));
  }
  return claimed;
}

namespace {

// Puts the claimed bytes back under the record's name, or the first free suffixed name.
util::Status republish(const std::string& claimed, const std::string& recordPath,
                       const std::optional<std::string>& bytes) {
  if (!bytes) {
    if (::link(claimed.c_str(), recordPath.c_str()) != 0) return Fail(util::SysError("link", recordPath, errno));
    return {};
  }
  std::string base(recordPath.substr(0, recordPath.size() - (hasSuffix(recordPath, kRecordSuffix) ? kRecordSuffix.size() : 0)));
  for (int i = 0; i < kNameTries; ++i) {
    auto st = publishRecord(claimed, candidate(base, i) + std::string(kRecordSuffix), *bytes);
    if (st) return {};
    if (!isExist(st.error())) return st;
  }
  return Fail(util::Sprintf("no free name after %d tries", kNameTries));
}

// Keeps a claimed record that could not be put back where sweeps still see it; says where it is.
std::string strand(const std::string& claimed) {
  if (hasSuffix(claimed, kRecordSuffix)) return "it stays tracked as " + claimed;
  std::string stranded =
      util::JoinPath(atomicfile::DirOf(claimed), ".stranded-" + randomHex(8) + std::string(kRecordSuffix));
  if (::rename(claimed.c_str(), stranded.c_str()) == 0) return "it stays tracked as " + stranded;
  return "it is kept at " + claimed + ", where no sweep looks: rename it to a name ending in " +
         std::string(kRecordSuffix) + " by hand";
}

util::Status putBack(const std::string& claimed, const std::string& recordPath,
                     const std::optional<std::string>& bytes, std::optional<util::Error> cause) {
  auto st = republish(claimed, recordPath, bytes);
  if (st) {
    ::unlink(claimed.c_str());
    if (cause) return Fail(*cause);
    return {};
  }
  util::Error joined = cause ? util::Error::Wrap(cause->Message() + "\n" + st.error().Message(), *cause) : st.error();
  std::string where = strand(claimed);
  return Fail(util::Errorf("delivery record %s could not be put back: %w; %s", recordPath, joined, where));
}

}  // namespace

util::Status endClaimed(const std::string& claimed, const std::string& recordPath, const RecordCheck& check,
                        std::string_view pathEnv) {
  auto bytes = readRecordFile(claimed);
  if (!bytes) return putBack(claimed, recordPath, std::nullopt, bytes.error());
  auto rec = parseRecord(recordPath, *bytes);
  if (!rec || !check(*rec)) {
    auto st = putBack(claimed, recordPath, *bytes, std::nullopt);
    if (!st) return st;
    return Fail(errRecordChanged);
  }
  if (auto st = removeMaterial(*rec, atomicfile::DirOf(claimed), pathEnv); !st && !util::IsNotExist(st.error())) {
    return putBack(claimed, recordPath, *bytes, st.error());
  }
  ::unlink(claimed.c_str());
  return {};
}

util::Status reapRecord(const std::string& recordPath, const Record& asRead, std::string_view pathEnv) {
  auto claimed = claimRecord(recordPath, asRead.Kind == "gpg-home");
  if (!claimed && util::IsNotExist(claimed.error())) return Fail(errRecordChanged);
  if (!claimed) return Fail(claimed.error());
  return endClaimed(*claimed, recordPath, [&](const Record& r) { return sameRecord(r, asRead); }, pathEnv);
}

void strandLeftClaims(const std::string& dir, util::Time now) {
  auto names = listFiles(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kReapPrefix) || !hasSuffix(name, kReapSuffix) ||
        name.size() != kReapPrefix.size() + 16 + kReapSuffix.size()) {
      continue;
    }
    std::string path = util::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    util::Time changed{st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec), 0};
    if (now.Sub(changed) < kLeftClaimAge) continue;
    std::string stranded = util::JoinPath(dir, ".stranded-" + randomHex(8) + std::string(kRecordSuffix));
    ::rename(path.c_str(), stranded.c_str());
  }
}

namespace {

using Selector = std::function<bool(const Record&)>;

// A record that does not read: a plain one takes its file with it; the others name nothing this walk
// may delete, and say so.
std::optional<util::Error> dropUnreadable(const std::string& dir, const std::string& recordPath,
                                          std::vector<std::string>& removed) {
  std::string base(recordBase(recordPath));
  switch (kindOf(base)) {
    case NameKind::Plain: {
      if (!base.empty()) {
        std::string file = util::JoinPath(dir, base);
        if (::unlink(file.c_str()) == 0) removed.push_back(file);
      }
      ::unlink(recordPath.c_str());
      return std::nullopt;
    }
    case NameKind::Out:
      return util::Error(util::Sprintf("the record %s of a handed-over file is unreadable and names a file outside its "
                                       "directory: delete that file and this record by hand",
                                       recordPath));
    case NameKind::GPGHome:
      return util::Error(
          util::Sprintf("keyring Delivery record %s is unreadable \u2014 remove its keyring and record by hand", recordPath));
    case NameKind::Stranded:
      return util::Error(util::Sprintf("delivery record %s is unreadable and its name says nothing of its file; delete "
                                       "that file and this record by hand",
                                       recordPath));
  }
  return std::nullopt;
}

Removal reap(std::string_view dirView, util::Time now, const Selector& selected, std::string_view pathEnv) {
  const std::string dir(dirView);
  Removal out;
  auto keep = [&](util::Error e) {
    if (!out.error) out.error = std::move(e);
  };
  // Nothing is read from, or removed through, a directory that someone else could have filled.
  if (auto st = platform::CheckStateDir(dir, platform::StateDir::Inside); !st) {
    out.error = st.error();
    return out;
  }
  strandLeftClaims(dir, now);
  auto names = listFiles(dir);
  if (!names) {
    if (!util::IsNotExist(names.error())) out.error = names.error();
    return out;
  }
  for (const std::string& name : *names) {
    if (!hasSuffix(name, kRecordSuffix)) continue;
    std::string recordPath = util::JoinPath(dir, name);
    auto bytes = readRecordFile(recordPath);
    if (!bytes && util::IsNotExist(bytes.error())) continue;  // another process removed it
    if (!bytes) {
      // Not a file brev wrote (a link, another user's, one others may write, a FIFO, a directory, one too
      // large): nothing it names is acted on, and it stays for the person to see.
      keep(bytes.error());
      continue;
    }
    auto rec = parseRecord(recordPath, *bytes);
    if (!rec) {
      if (auto e = dropUnreadable(dir, recordPath, out.removed)) keep(*e);
      continue;
    }
    if (!selected(*rec)) continue;
    auto st = reapRecord(recordPath, *rec, pathEnv);
    if (st) {
      out.removed.push_back(rec->Path);
    } else if (!st.error().Is(errRecordChanged)) {
      keep(st.error());
    }
  }
  return out;
}

}  // namespace

Removal Sweep(std::string_view dir, util::Time now, std::string_view pathEnv) {
  return reap(dir, now, [&](const Record& r) { return r.ExpiresAt && !r.ExpiresAt->After(now); }, pathEnv);
}

Removal Clean(std::string_view dir, util::Time now, std::string_view pathEnv) {
  return reap(dir, now, [](const Record&) { return true; }, pathEnv);
}

util::Status Withdraw(const std::string& filePath, const std::string& recordPath, util::Time createdAt,
                      std::string_view pathEnv) {
  const std::string dir = atomicfile::DirOf(recordPath);
  if (auto st = platform::CheckStateDir(dir, platform::StateDir::Inside); !st) return st;
  auto claimed = claimRecord(recordPath, kindOf(recordBase(recordPath)) == NameKind::GPGHome);
  if (!claimed && util::IsNotExist(claimed.error())) return {};  // already gone
  if (!claimed) return Fail(claimed.error());
  auto st = endClaimed(*claimed, recordPath,
                       [&](const Record& r) { return r.Path == filePath && r.CreatedAt.Equal(createdAt); }, pathEnv);
  // A record that belongs to another delivery now stays where it is.
  if (!st && st.error().Is(errRecordChanged)) return {};
  return st;
}

util::Status Renew(const std::string& filePath, const std::string& recordPath, util::Time createdAt,
                   util::Time newExpiry) {
  if (auto st = platform::CheckStateDir(atomicfile::DirOf(recordPath), platform::StateDir::Inside); !st) return st;
  auto rec = ReadRecord(recordPath);
  if (!rec) return Fail(rec.error());
  if (rec->Path != filePath || !rec->CreatedAt.Equal(createdAt)) {
    return Fail(util::Errorf("delivery record %s names another file: %w", recordPath, notExist()));
  }
  rec->ExpiresAt = newExpiry.UTC();
  auto bytes = encodeRecord(*rec);
  if (!bytes) return Fail(bytes.error());
  return atomicfile::Write(recordPath, ".record-*.tmp", *bytes, 0600);
}

}  // namespace brev::delivery
