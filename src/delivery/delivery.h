// Handed-over files: values that must not go to stdout (keys, configuration files, GnuPG homes) become
// files that live only for a while. Every such file is tracked by a record in one directory per config dir,
// the deliveries directory, so that a later command, the background reaper or `brev clean` deletes it at
// its expiry even when the process that wrote it is gone.
//
// Promises: while a handed-over file holds any content, its record exists (the file is created empty, the
// record published, then the content written). Any number of processes share the directory without locks:
// every new name is claimed by an exclusive create or a hard link, and every removal first claims the
// record by renaming it, checks that it is still the record it read, removes what it names and only then
// deletes the record, putting the record back when anything fails. Only names ending in ".meta.json" are
// records; files without one are never touched.
//
// Callers name the deliveries directory by its path; each operation opens it once, through the door of the
// config dir that holds it (configdir::Door), and reaches every name in it through that one descriptor:
// paths are only for messages and for what records say. The reaper, which is given the deliveries
// directory alone, opens that path with the same checks. Every expiry and the "now" of every sweep come from
// the caller. It reads the real clock only for a record's creation time and for the short wait on a GnuPG
// agent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/format.h"
#include "util/jsonrecord.h"
#include "util/timeutil.h"

namespace brev::delivery {

// The deliveries directory of a config dir: its "deliveries".
std::string Dir(std::string_view configDir);

// One record file: one compact JSON object and a LF, members in this order.
struct Record {
  std::string Kind;     // "kind", left out when empty: "" for a plain (or --out) file, "gpg-home" for a home
  std::string Token;    // "token", left out when empty: a home's 32 hex digits, also held by its marker
  std::string GPGConf;  // "gpgconf", left out when empty: a home's absolute gpgconf, to stop its agent
  std::string Path;     // "path": absolute path of the file or home; never empty
  std::optional<util::Time> ExpiresAt;  // "expires_at", null when kept until `brev clean` or a withdrawal
  util::Time CreatedAt;                 // "created_at": wall clock at publication, nanoseconds
  // "file_id", left out when empty: "<device>:<inode>" of the file this record's writer created. Removal
  // deletes a plain file only while that is still the file at Path; records without it act as before.
  std::string FileID;
  // "dir_id", left out when empty: "<device>:<inode>" of the directory the writer created that file in.
  // Removal then acts only through that very directory: when Path no longer leads there (a directory on it
  // moved, removed or swapped for a link) nothing is removed and the record stays, to be reported. Records
  // without it (written before it existed) take a file missing at Path for a file already gone.
  std::string DirID;

  static const util::JSONRecordDesc& JSONFields();
};

// One delivery as its writer keeps it, to renew or withdraw it later.
struct Delivery {
  std::string FilePath;  // the file or home
  std::string MetaPath;  // its record
  util::Time CreatedAt;  // the record's created_at, exactly
  std::string FileID;    // the record's file_id: "<device>:<inode>" of the file made (empty for a home)
};

// The name of a handed-over file made of a part from outside (names the service chose) and a suffix of the
// caller's own: the outside part is sanitized and cut first, so that the suffix always stays whole and the
// name within 100 bytes. A name that fits is the plain join of the two.
std::string FileName(std::string_view outside, std::string_view suffix);

// A new file in dir named after `name` (sanitized, and never ending like a record; "-2" to "-100" appended while a name is taken), mode
// set exactly (not through the umask), with its record "<file>.meta.json". Creates dir (0700) first, or
// refuses it as the config dir's door refuses a directory of the config dir (a link, another user's, open
// to others' writes; or the config dir itself so refused).
// Errors of the system come back unwrapped; after 100 taken names "no free file name for %q after %d
// tries". A failure leaves neither file nor record.
util::Result<Delivery> DeliverWithMode(std::string_view dir, std::string_view name, std::span<const std::uint8_t> content,
                                       std::optional<util::Time> expiry, mode_t mode);

// A new file at `path` (made absolute; an existing file is never replaced: its already-exists error comes
// back unwrapped), tracked by a record "out-<name>[-<n>].meta.json" in dir. A failure deletes only the
// file this call created.
util::Result<Delivery> DeliverAtWithMode(std::string_view dir, std::string_view path,
                                         std::span<const std::uint8_t> content, std::optional<util::Time> expiry,
                                         mode_t mode);

// The record at path, a regular file of this user's. A read error (a vanished record, another user's file
// included) comes back unchanged; a record that does not parse or has no path gives "parsing <path>: ...".
util::Result<Record> ReadRecord(const std::string& path);

// What a walk over the directory removed (the records' paths, in the order removed) and the first error it
// met; the walk goes on after an error, so the list is complete either way.
struct Removal {
  std::vector<std::string> removed;
  std::optional<util::Error> error;
};

// Removes every record whose expiry is not after now, with what it names. A missing directory removes
// nothing and is no error. A removal claim left behind by a process that died (ten minutes old) is kept
// as a stranded record, so that its file still goes at its expiry.
//
// What a record may make it remove is bounded: a directory that the config dir's door refuses is not
// read at all (its refusal is the error); another user's record is left alone (its read error is kept);
// a record that does not say which file its writer made removes only a name in dir itself; a GnuPG home
// must prove to be ours (a "brev-gpg-" directory directly in dir, it and its marker this user's). Its
// agent is stopped by the gpgconf that pathEnv (a PATH value) finds, as when the home was made, or, when
// pathEnv finds none, by the record's own only when it is a regular file of root's or this user's that
// neither group nor others may write.
Removal Sweep(std::string_view dir, util::Time now, std::string_view pathEnv = {});
// Removes every record, expired or not; `now` only ages left-behind claims as for Sweep.
Removal Clean(std::string_view dir, util::Time now, std::string_view pathEnv = {});

// Removes the delivery that a deliver call or GPGHome returned, if its record still names it. A record
// already gone, or now belonging to another delivery, is success. Bounded as Sweep is.
util::Status Withdraw(const std::string& filePath, const std::string& recordPath, util::Time createdAt,
                      std::string_view pathEnv = {});

// Sets a new expiry in the record of that delivery, replacing the record atomically. A record gone, or
// naming another file or creation time, is an error that IsNotExist recognizes.
util::Status Renew(const std::string& filePath, const std::string& recordPath, util::Time createdAt,
                   util::Time newExpiry);

// GnuPG homes.

// Whether p can be the gpgconf that stops a home's agent: absolute, last element "gpgconf" or
// "gpgconf.exe".
bool IsGpgconfPath(std::string_view p);

// A new, empty GnuPG home "brev-gpg-<random>" in dir (0700, its path resolved), with its ownership marker
// and its record "gpg-<token>.meta.json"; a failure deletes what was made.
util::Result<Delivery> GPGHome(std::string_view dir, const std::string& gpgconf, std::optional<util::Time> expiry);

// How long gpgconf may take to stop a home's agent before it is killed (5 seconds; tests shorten it).
extern util::Duration gpgconfTimeLimit;

// The reaper's lease: the file "reaper-v2.lock" in the deliveries directory, holding the holder's token
// and refreshed (its modification time) on every pass. A lease not refreshed for 180 seconds is stale and
// taken over by the next command that needs a reaper.
struct Lease {
  std::string Dir;
  std::string Token;
  // Set when taking the lease found a directory at the lease's name (planted: brev makes none there) and
  // set it aside where it stands: the path it now has, for the taker to tell. Empty otherwise.
  std::string SetAside;

  std::string path() const;
  // Refreshes the lease if it still holds this token in a directory checked as the door checks it; false
  // when it was lost.
  bool Hold(util::Time now) const;
  // Deletes the lease file if it still holds this token; a lease taken over is left to its new holder, and
  // nothing is deleted in a directory the door's checks refuse.
  util::Status Release() const;
  // Gives the lease up, then takes it again when a removal pass finds work still ahead (or fails), so that
  // a delivery written while the reaper was leaving is still removed on time.
  util::Result<std::optional<Lease>> HandOff(util::Time now) const;
};

// Takes the lease of dir (made 0700 first): a new lease, or none when a live reaper holds it.
util::Result<std::optional<Lease>> ArmReaper(std::string_view dir, util::Time now);

// One removal pass of the reaper: removes the due records (a failed removal stays for a later sweep) and
// returns the earliest expiry still ahead, or none. Unreadable records and records without expiry are
// passed over. A missing directory gives none; one that the door's checks refuse, its refusal.
// Bounded as Sweep is, with no PATH: a home's agent is stopped only by a gpgconf of its record's that this
// user trusts.
util::Result<std::optional<util::Time>> ReapDue(std::string_view dir, util::Time now);

}  // namespace brev::delivery
