// The on-disk memory of self-update, in the directory "update" of the config dir: the record of the last
// check ("state.json", edited under "state.lock"), the lock of an update run ("lock"), the one-time notices
// a background run leaves for the next command ("notice", "state.notice"), and the switch-off marker
// ("disabled"). Processes sharing a config dir meet only through these files: every write is a temporary
// file renamed over its target, and a notice is taken by a rename, so each is shown by one process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filelock/filelock.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace brev::selfupdate {

// What the last update run ended with.
enum class Result { None = 0, UpToDate, UpdateAvailable, Updated, Failed };
// "", "up_to_date", "update_available", "updated", "failed".
std::string_view String(Result r);

struct State {
  util::Time LastCheck{};  // when a check last ran or was claimed; zero when never
  std::string Latest;      // the newest release version the last successful lookup found
  selfupdate::Result Result = selfupdate::Result::None;
  std::string Error;       // the text of the last run's failure
};

// Another update run holds the update lock.
inline constexpr util::Sentinel ErrUpdateBusy{"another brev update is in progress"};

// The notice left when "state.json" could not be read and was reset.
inline constexpr std::string_view kStateResetNotice = "brev: update state unreadable, reset";

// <config dir>/update.
std::string Dir(std::string_view configDir);

// Runs edit on the current state under "state.lock" (waited for up to 1 second) and stores the result
// when edit reports a change or a notice is pending. A state file that does not decode is read as the
// zero state and its reset is announced once through "state.notice"; a "notice" member found in the file
// is moved there too. A lock that stays held, an unreadable file or a failed write is returned as the
// error (with the edited state when the edit ran).
util::Result<State> EditState(std::string_view configDir, const std::function<bool(State&)>& edit);
// EditState with an edit that changes nothing.
util::Result<State> ReadState(std::string_view configDir);

// Writes text and a line feed to "notice", replacing any notice not yet taken.
util::Status LeaveNotice(std::string_view configDir, std::string_view text);
// Takes the pending notices ("state.notice", then "notice") once, each by renaming it away before it is
// read; their texts joined by a line feed, or nothing when none was pending.
std::optional<std::string> TakeNotice(std::string_view configDir);

// Whether the switch-off marker exists.
bool Disabled(std::string_view configDir);
// off writes the marker; !off removes it (a missing marker is no error).
util::Status SetDisabled(std::string_view configDir, bool off);
// Whether a value of BREVANE_NO_AUTO_UPDATE turns the automatic update off: anything but "", "0", "false".
bool EnvDisables(std::string_view value);

// Takes the update lock with one try; ErrUpdateBusy when another run holds it.
util::Result<filelock::Release> Lock(std::string_view configDir);

}  // namespace brev::selfupdate
