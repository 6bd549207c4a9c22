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

util::Result<std::string> claimRecord(const Held& dir, const std::string& recordName, bool gpgHome) {
  std::string hex = randomHex(8);
  std::string claimed = gpgHome ? ".gpg-cleanup-" + hex + std::string(kRecordSuffix)
                                : std::string(kReapPrefix) + hex + std::string(kReapSuffix);
  if (::renameat(dir.fd.fd, recordName.c_str(), dir.fd.fd, claimed.c_str()) != 0) {
    return Fail(util::SysError("rename", dir.shown(recordName), errno));
  }
  return claimed;
}

namespace {

// Puts the claimed bytes back under the record's name, or the first free suffixed name.
util::Status republish(const Held& dir, const std::string& claimed, const std::string& recordName,
                       const std::optional<std::string>& bytes) {
  if (!bytes) {
    if (::linkat(dir.fd.fd, claimed.c_str(), dir.fd.fd, recordName.c_str(), 0) != 0) {
      return Fail(util::SysError("link", dir.shown(recordName), errno));
    }
    return {};
  }
  std::string base(recordBase(recordName));
  for (int i = 0; i < kNameTries; ++i) {
    auto st = publishRecord(dir, claimed, candidate(base, i) + std::string(kRecordSuffix), *bytes);
    if (st) return {};
    if (!isExist(st.error())) return st;
  }
  return Fail(util::Sprintf("no free name after %d tries", kNameTries));
}

// Keeps a claimed record that could not be put back where sweeps still see it; says where it is.
std::string strand(const Held& dir, const std::string& claimed) {
  if (hasSuffix(claimed, kRecordSuffix)) return "it stays tracked as " + dir.shown(claimed);
  std::string stranded = ".stranded-" + randomHex(8) + std::string(kRecordSuffix);
  if (::renameat(dir.fd.fd, claimed.c_str(), dir.fd.fd, stranded.c_str()) == 0) {
    return "it stays tracked as " + dir.shown(stranded);
  }
  return "it is kept at " + dir.shown(claimed) + ", where no sweep looks: rename it to a name ending in " +
         std::string(kRecordSuffix) + " by hand";
}

util::Status putBack(const Held& dir, const std::string& claimed, const std::string& recordName,
                     const std::optional<std::string>& bytes, std::optional<util::Error> cause) {
  auto st = republish(dir, claimed, recordName, bytes);
  if (st) {
    ::unlinkat(dir.fd.fd, claimed.c_str(), 0);
    if (cause) return Fail(*cause);
    return {};
  }
  util::Error joined = cause ? util::Error::Wrap(cause->Message() + "\n" + st.error().Message(), *cause) : st.error();
  std::string where = strand(dir, claimed);
  return Fail(util::Errorf("delivery record %s could not be put back: %w; %s", dir.shown(recordName), joined, where));
}

}  // namespace

util::Status endClaimed(const Held& dir, const std::string& claimed, const std::string& recordName,
                        const RecordCheck& check, std::string_view pathEnv) {
  auto bytes = readRecordFile(dir, claimed);
  if (!bytes) return putBack(dir, claimed, recordName, std::nullopt, bytes.error());
  auto rec = parseRecord(dir.shown(recordName), *bytes);
  if (!rec || !check(*rec)) {
    auto st = putBack(dir, claimed, recordName, *bytes, std::nullopt);
    if (!st) return st;
    return Fail(errRecordChanged);
  }
  if (auto st = removeMaterial(*rec, dir, recordName, pathEnv); !st && !util::IsNotExist(st.error())) {
    return putBack(dir, claimed, recordName, *bytes, st.error());
  }
  ::unlinkat(dir.fd.fd, claimed.c_str(), 0);
  return {};
}

util::Status reapRecord(const Held& dir, const std::string& recordName, const Record& asRead,
                        std::string_view pathEnv) {
  auto claimed = claimRecord(dir, recordName, asRead.Kind == "gpg-home");
  if (!claimed && util::IsNotExist(claimed.error())) return Fail(errRecordChanged);
  if (!claimed) return Fail(claimed.error());
  return endClaimed(dir, *claimed, recordName, [&](const Record& r) { return sameRecord(r, asRead); }, pathEnv);
}

void strandLeftClaims(const Held& dir, util::Time now) {
  auto names = listFiles(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kReapPrefix) || !hasSuffix(name, kReapSuffix) ||
        name.size() != kReapPrefix.size() + 16 + kReapSuffix.size()) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    util::Time changed{st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec), 0};
    if (now.Sub(changed) < kLeftClaimAge) continue;
    std::string stranded = ".stranded-" + randomHex(8) + std::string(kRecordSuffix);
    ::renameat(dir.fd.fd, name.c_str(), dir.fd.fd, stranded.c_str());
  }
}

namespace {

using Selector = std::function<bool(const Record&)>;

// A record that does not read: a plain one takes its file with it; the others name nothing this walk
// may delete, and say so.
std::optional<util::Error> dropUnreadable(const Held& dir, const std::string& recordName,
                                          std::vector<std::string>& removed) {
  std::string base(recordBase(recordName));
  const std::string recordPath = dir.shown(recordName);
  switch (kindOf(base)) {
    case NameKind::Plain: {
      if (!base.empty() && ::unlinkat(dir.fd.fd, base.c_str(), 0) == 0) removed.push_back(dir.shown(base));
      ::unlinkat(dir.fd.fd, recordName.c_str(), 0);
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
  Removal out;
  auto keep = [&](util::Error e) {
    if (!out.error) out.error = std::move(e);
  };
  // Nothing is read from, or removed through, a directory that someone else could have filled.
  auto dir = holdDir(dirView, Reach::Open);
  if (!dir) {
    if (!util::IsNotExist(dir.error())) out.error = dir.error();
    return out;
  }
  strandLeftClaims(*dir, now);
  auto names = listFiles(*dir);
  if (!names) {
    out.error = names.error();
    return out;
  }
  for (const std::string& name : *names) {
    if (!hasSuffix(name, kRecordSuffix)) continue;
    auto bytes = readRecordFile(*dir, name);
    if (!bytes && util::IsNotExist(bytes.error())) continue;  // another process removed it
    if (!bytes) {
      // Not a file brev wrote (a link, another user's, one others may write, a FIFO, a directory, one too
      // large): nothing it names is acted on, and it stays for the person to see.
      keep(bytes.error());
      continue;
    }
    auto rec = parseRecord(dir->shown(name), *bytes);
    if (!rec) {
      if (auto e = dropUnreadable(*dir, name, out.removed)) keep(*e);
      continue;
    }
    if (!selected(*rec)) continue;
    auto st = reapRecord(*dir, name, *rec, pathEnv);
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
  auto dir = holdDir(atomicfile::DirOf(recordPath), Reach::Open);
  if (!dir && util::IsNotExist(dir.error())) return {};  // already gone, with its directory
  if (!dir) return Fail(dir.error());
  const std::string recordName(util::BaseName(recordPath));
  auto claimed = claimRecord(*dir, recordName, kindOf(recordBase(recordName)) == NameKind::GPGHome);
  if (!claimed && util::IsNotExist(claimed.error())) return {};  // already gone
  if (!claimed) return Fail(claimed.error());
  auto st = endClaimed(*dir, *claimed, recordName,
                       [&](const Record& r) { return r.Path == filePath && r.CreatedAt.Equal(createdAt); }, pathEnv);
  // A record that belongs to another delivery now stays where it is.
  if (!st && st.error().Is(errRecordChanged)) return {};
  return st;
}

util::Status Renew(const std::string& filePath, const std::string& recordPath, util::Time createdAt,
                   util::Time newExpiry) {
  auto dir = holdDir(atomicfile::DirOf(recordPath), Reach::Open);
  if (!dir) return Fail(dir.error());
  const std::string recordName(util::BaseName(recordPath));
  auto rec = readRecordIn(*dir, recordName);
  if (!rec) return Fail(rec.error());
  if (rec->Path != filePath || !rec->CreatedAt.Equal(createdAt)) {
    return Fail(util::Errorf("delivery record %s names another file: %w", recordPath, notExist()));
  }
  rec->ExpiresAt = newExpiry.UTC();
  auto encoded = encodeRecord(*rec);
  if (!encoded) return Fail(encoded.error());
  return atomicfile::WriteAt(dir->fd.fd, dir->path, recordName, ".record-*.tmp", *encoded,
                             atomicfile::WriteHow{.mode = 0600});
}

}  // namespace brev::delivery
