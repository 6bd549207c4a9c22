// The repeat guard: keeps an Agent from fetching again what it already holds. Every hand-over by get,
// every one-time code and every run is recorded in repeat-guard.json in the config dir; before a new
// hand-over is asked for, a repeat of the same Credential is refused while the earlier one is still
// usable (exit 2, reason already_delivered), and the refusal says what to reuse instead.
//
// The guard is advisory state: a check reads without a lock, so two commands checking at once may both pass.
// Each save takes the guard's lock file, reads the file again, merges what this command added, drops what
// has ended, and replaces the file whole by a rename: a reader never sees a part of it, and no save loses
// the entries of another. A file that cannot be read or decoded reads as empty; a save that fails (the lock
// not taken within seconds among them) only warns. A file the get wrote counts, for a refusal that sends the
// agent back to it, only while it is still the very file written (its identity), never one put in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/read/withgroup.h"
#include "util/jsonrecord.h"
#include "util/timeutil.h"

namespace brev::cli {

// One recorded hand-over, one element of the file.
struct repeatEntry {
  std::string Agent;
  std::string Key;
  std::string Verb;  // "get", "totp" or "run"
  util::Time At{};
  std::vector<std::string> Paths;       // files the get wrote; left out when empty
  std::optional<util::Time> FilesUntil;  // when those files expire
  std::optional<util::Time> CodeUntil;   // when the one-time code handed over stops being current
  // "<device>:<inode>" of each file of Paths, in their order, as its delivery record holds it; left out
  // when empty. A path counts as the hand-over's file only while that very file is still there.
  std::vector<std::string> FileIDs;
  static const util::JSONRecordDesc& JSONFields();
};

// The entries of the text of repeat-guard.json; none when it does not decode.
std::vector<repeatEntry> decodeRepeatEntries(std::string_view data);

// A refused repeat.
struct repeatRefusal {
  std::string verb;
  methodGroup group;
  util::Time at{};     // the last hand-over
  util::Time until{};  // when a repeat passes
  std::vector<std::string> paths;  // files of the earlier hand-over that still exist
  bool noExpiry = false;           // those files have no expiry

  // Prints the refusal (text block, or one JSON line with --json), records already_delivered and
  // returns 2.
  int refuse(App& app, const output& out) const;
};

// What one Credential's hand-over left behind, as the guard records it: the files written, their
// expiry, and the seconds a one-time code handed over stays current.
struct repeatHandOver {
  std::vector<std::string> paths;
  std::optional<util::Time> expiresAt;
  std::optional<std::int64_t> codeExpiresIn;
  std::vector<std::string> fileIDs;  // of paths, in their order: the files' identities (empty: unknown)
};

// The key of what a call asked for: target, login, method and field, each trimmed and lower-cased
// code point by code point, and the staged flag, joined by the byte 0x1F.
std::string repeatKey(const methodGroup& g);

// Durations in refusals: "45s", "3m", "1h30m", "2h" (negative counts as 0).
std::string shortDuration(util::Duration d);

// One command's view of repeat-guard.json.
struct repeatGuard {
  App* app = nullptr;
  std::string configDir;  // empty when there is no config dir: nothing is read or saved
  std::string agent;  // the current Agent id
  std::vector<repeatEntry> entries;  // what the file held when loaded (pruned after each save)
  std::vector<repeatEntry> added;    // recorded by this command and not yet saved

  std::optional<repeatRefusal> checkGet(const std::vector<methodGroup>& groups) const;
  std::optional<repeatRefusal> checkTotp(std::int64_t minValidity, const methodGroup& group) const;
  std::optional<repeatRefusal> checkRun(const std::vector<methodGroup>& groups) const;

  // delivered: per group, in the order of groups, what its hand-over left (absent: nothing known).
  void recordGet(const std::vector<methodGroup>& groups, const std::vector<std::optional<repeatHandOver>>& delivered);
  void recordTotp(std::int64_t seconds, const methodGroup& group);
  void recordRun(const std::vector<methodGroup>& groups);
  // The guard's lock file, checked as every save takes it (not taken): a command calls it before it asks
  // the service for anything, so that a lock file brev must refuse ends the command before a hand-over
  // whose entry could not be saved. No config dir, or no lock file yet, passes.
  util::Status checkLock() const;
  // Merges what this command added into the file; a failure warns on stderr. The file never grows past
  // what a read takes back: the oldest entries in force make way, and stderr says how many. A directory
  // planted where the file goes is set aside (stderr says where), so that the guard goes on working.
  void save();
};

// The guard of the config dir for an Agent; configDir may be empty (an empty guard).
repeatGuard loadRepeatGuard(App& app, std::string_view configDir, std::string_view agentID);

}  // namespace brev::cli
