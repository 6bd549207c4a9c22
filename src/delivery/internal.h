// The pieces of the delivery store shared by its files (and tested on their own).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery.h"
#include "platform/files.h"

namespace brev::delivery {

inline constexpr std::string_view kRecordSuffix = ".meta.json";
inline constexpr std::string_view kMarkerName = ".brev-gpg-delivery";
inline constexpr std::string_view kHomePrefix = "brev-gpg-";
inline constexpr int kNameTries = 100;
inline constexpr std::string_view kReapPrefix = ".reap-";
inline constexpr std::size_t kMaxNameBytes = 100;

// What a name in the deliveries directory reads as (a candidate file name, or a record's name less its
// ".meta.json").
enum class NameKind { Plain, Out, GPGHome, Stranded };
NameKind kindOf(std::string_view name);

// A file name made of A-Z a-z 0-9 "-" "." "_" only (one "_" per other code point or invalid byte), cut to
// 100 bytes; "secret" when nothing but dots is left.
std::string sanitize(std::string_view s);
// Whether a file of that name in the deliveries directory would be read as a record: its name ends in
// ".meta.json", or it reads as a removal claim, which a sweep turns into a record when it is left behind.
bool readsAsRecord(std::string_view name);
// sanitize, with "_" in front when the result would read as an --out, home, stranded record or claim, and
// "_" behind when it would end like a record: no handed-over file is ever read as a record.
std::string inDirName(std::string_view name);
// The i-th name tried for base (from 0): base, then "<base>-2" ... "<base>-100".
std::string candidate(std::string_view base, int i);

// A record file's name less ".meta.json".
std::string_view recordBase(std::string_view recordPath);
bool hasSuffix(std::string_view s, std::string_view suffix);

// The deliveries directory held open for one operation: every name in it is reached through fd, never by
// path; path only names it in messages and records.
struct Held {
  platform::UniqueFd fd;
  std::string path;
  // The path of a name in it, for messages and records.
  std::string shown(std::string_view name) const;
};
// How holdDir reaches the deliveries directory: through the door of the config dir that holds it (made
// 0700 with the config dir when missing, or only opened), or, for the reaper, which is given the deliveries
// directory alone, by the same checked open of that one path.
enum class Reach { Make, Open, Reaper };
// Opens the deliveries directory dir, checked as a directory of the config dir: never through a link, this
// user's, written by no one else. A missing one is an error IsNotExist accepts.
util::Result<Held> holdDir(std::string_view dir, Reach how);

// Writes the bytes and closes; on failure returns the error (path only names the file in it).
util::Status writeAndClose(platform::UniqueFd fd, const std::string& path, std::span<const std::uint8_t> bytes);
// A new file name in the held directory holding the bytes, or nothing; a taken name gives the EEXIST error.
util::Status writeExclusive(const Held& dir, const std::string& name, std::span<const std::uint8_t> bytes);
// Whether the error says that a name was taken.
bool isExist(const util::Error& e);

// A plain record of path with the expiry, created now.
Record newRecord(std::string path, std::optional<util::Time> expiry);
// The record's bytes: compact JSON and a LF.
util::Result<std::string> encodeRecord(const Record& r);
// Publishes the record under the name recordName of the held directory, or nothing; a taken name gives an
// error that isExist accepts.
util::Status publishNewRecord(const Held& dir, const std::string& recordName, const Record& record);
// Puts bytes under recordName by a hard link from the file tmp there, or by an exclusive create where
// links fail.
util::Status publishRecord(const Held& dir, const std::string& tmp, const std::string& recordName,
                           std::string_view bytes);
// The bytes of the record file name in the held directory: a regular file of this user's that neither group
// nor others may write (no link followed, no FIFO waited on) of at most kMaxRecordBytes, refused as
// platform::OpenBelow refuses, with the config dir's fix (another user's gives "open <path>: owned by another
// user (uid N) — move it out of the config dir", errno EPERM).
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;
util::Result<std::string> readRecordFile(const Held& dir, const std::string& name);
util::Result<Record> parseRecord(std::string_view name, std::string_view bytes);
// readRecordFile, then parseRecord: ReadRecord of a name in the held directory.
util::Result<Record> readRecordIn(const Held& dir, const std::string& name);
// The same record: every member equal, times as instants.
bool sameRecord(const Record& a, const Record& b);

// The removal machinery. Records and claims are names in the held deliveries directory.
extern const util::Sentinel errRecordChanged;
// n random bytes as 2n lowercase hex digits.
std::string randomHex(std::size_t n);
using RecordCheck = std::function<bool(const Record&)>;
// Renames the record to a claim name of its own and returns that name.
util::Result<std::string> claimRecord(const Held& dir, const std::string& recordName, bool gpgHome);
// pathEnv, here and below: the PATH under which a GnuPG home's gpgconf is looked up (empty: none).
util::Status endClaimed(const Held& dir, const std::string& claimed, const std::string& recordName,
                        const RecordCheck& check, std::string_view pathEnv);
util::Status reapRecord(const Held& dir, const std::string& recordName, const Record& asRead,
                        std::string_view pathEnv);
// Deletes what a record of the held deliveries directory names: its file, or its GnuPG home after the proof
// of ownership. recordName, the record's name there, is what a refusal tells a person to delete.
util::Status removeMaterial(const Record& record, const Held& dir, const std::string& recordName,
                            std::string_view pathEnv);
// Renames claims of plain records older than ten minutes before now to stranded records.
void strandLeftClaims(const Held& dir, util::Time now);

// The names in the held directory that are not directories (and directories named like a record, which only
// someone else puts there), in byte order.
util::Result<std::vector<std::string>> listFiles(const Held& dir);

}  // namespace brev::delivery
