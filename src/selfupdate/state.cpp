#include "selfupdate/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "configdir/configdir.h"
#include "selfupdate/internal.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/path.h"
#include "util/secret.h"
#include "util/syserr.h"

namespace brev::selfupdate {

namespace {

constexpr std::string_view kDisabledText =
    "auto-update disabled by `brev update --disable`; `brev update --enable` turns it back on\n";

constexpr std::string_view kUpdateDir = "update";
constexpr std::string_view kStateFile = "update/state.json";
constexpr std::string_view kStateLock = "update/state.lock";
constexpr std::string_view kRunLock = "update/lock";
constexpr std::string_view kNotice = "update/notice";
constexpr std::string_view kStateNotice = "update/state.notice";
constexpr std::string_view kDisabled = "update/disabled";

// The update directory, made when missing, and refused when someone else could have put files in it.
util::Status updateDir(const configdir::Door& door) {
  auto dir = door.MakeDir(kUpdateDir);
  if (!dir) return util::Fail(dir.error());
  return {};
}

// A file of the update directory as text; what the door refuses comes back as its error.
util::Result<std::string> readText(const configdir::Door& door, std::string_view rel) {
  auto text = door.Read(rel, configdir::kStateBytes);
  if (!text) return util::Fail(text.error());
  return std::string(text->data(), text->size());
}

// Writes text to a file of the update directory: a temporary file beside it, renamed over it.
util::Status writeText(const configdir::Door& door, std::string_view rel, std::string_view text, bool sync = true) {
  std::string pattern = "." + std::string(util::BaseName(rel)) + ".tmp.*";
  return door.Write(rel, pattern, text, configdir::WriteHow{.mode = 0600, .sync = sync});
}

std::optional<Result> resultOf(std::string_view text) {
  for (Result r : {Result::None, Result::UpToDate, Result::UpdateAvailable, Result::Updated, Result::Failed}) {
    if (String(r) == text) return r;
  }
  return std::nullopt;
}

struct loaded {
  State state;
  std::string notice;
};

util::Result<loaded> loadState(const configdir::Door& door) {
  auto text = readText(door, kStateFile);
  if (!text) {
    if (util::IsNotExist(text.error())) return loaded{};
    // What someone else put in its place (a link, a FIFO, their file, a flood) is no state of brev's: it
    // is reset as a file that does not decode is, and the next write replaces it.
    if (configdir::Refused(text.error())) return loaded{State{}, std::string(kStateResetNotice)};
    return util::Fail(text.error());
  }
  auto decoded = detail::decodeState(*text);
  if (!decoded) return loaded{State{}, std::string(kStateResetNotice)};
  return loaded{decoded->first, decoded->second};
}

util::Status saveState(const configdir::Door& door, const State& s) {
  return writeText(door, kStateFile, detail::encodeState(s), false);
}

// Renames the file away before reading it, so that one process alone takes it. Whatever stands there is
// taken away; only a file the door accepts is read (a link, a FIFO or another user's file is dropped
// unread).
std::optional<std::string> takeFile(const configdir::Door& door, std::string_view rel) {
  util::SecretBytes random = util::RandomBytes(16);
  std::string taken = "update/.notice.taken." + util::Base32Encode(random, false);
  if (!door.Rename(rel, taken)) return std::nullopt;
  auto text = readText(door, taken);
  (void)door.Remove(taken);
  if (!text) return std::nullopt;
  // Every notice brev leaves begins so; anything else there (another file of the config dir renamed onto
  // this name, say) is no notice, and is not shown.
  if (!text->starts_with("brev: ")) return std::nullopt;
  if (text->ends_with('\n')) text->pop_back();
  return std::move(*text);
}

}  // namespace

std::string detail::encodeState(const State& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!s.LastCheck.IsZero()) {
    if (auto t = util::FormatRFC3339Nano(s.LastCheck)) doc["last_check"] = *t;
  }
  if (!s.Latest.empty()) doc["latest"] = s.Latest;
  if (s.Result != Result::None) doc["result"] = std::string(String(s.Result));
  if (!s.Error.empty()) doc["error"] = s.Error;
  // The error text comes from outside (paths, archive and transport errors) and need not be UTF-8: its
  // invalid bytes are written as U+FFFD rather than failing the write.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::pair<State, std::string>> detail::decodeState(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  State s;
  std::string notice;
  auto text_of = [&](const char* name, std::string& into) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::string lastCheck, result;
  if (!text_of("last_check", lastCheck) || !text_of("latest", s.Latest) || !text_of("result", result) ||
      !text_of("error", s.Error) || !text_of("notice", notice)) {
    return std::nullopt;
  }
  if (!lastCheck.empty()) {
    auto t = util::ParseRFC3339(lastCheck);
    if (!t) return std::nullopt;
    s.LastCheck = *t;
  }
  auto r = resultOf(result);
  if (!r) return std::nullopt;  // "unknown update result %q": the whole file is unreadable
  s.Result = *r;
  return std::pair{s, notice};
}

std::string_view String(Result r) {
  switch (r) {
    case Result::UpToDate: return "up_to_date";
    case Result::UpdateAvailable: return "update_available";
    case Result::Updated: return "updated";
    case Result::Failed: return "failed";
    case Result::None: break;
  }
  return "";
}

std::string Dir(std::string_view configDir) { return configdir::Door{std::string(configDir)}.Path(kUpdateDir); }

util::Result<State> EditState(std::string_view configDir, const std::function<bool(State&)>& edit) {
  const configdir::Door door{std::string(configDir)};
  if (auto st = updateDir(door); !st) return util::Fail(st.error());
  auto lock = door.Lock(kStateLock, std::chrono::seconds(1));
  if (!lock) return util::Fail(lock.error());
  auto current = loadState(door);
  if (!current) return util::Fail(current.error());
  State s = current->state;
  bool changed = edit(s);
  if (changed || !current->notice.empty()) {
    if (auto st = saveState(door, s); !st) return util::Fail(st.error());
  }
  if (!current->notice.empty()) {
    if (auto st = writeText(door, kStateNotice, current->notice + "\n"); !st) return util::Fail(st.error());
  }
  return s;
}

util::Result<State> ReadState(std::string_view configDir) {
  return EditState(configDir, [](State&) { return false; });
}

util::Status LeaveNotice(std::string_view configDir, std::string_view text) {
  const configdir::Door door{std::string(configDir)};
  if (auto st = updateDir(door); !st) return st;
  return writeText(door, kNotice, std::string(text) + "\n");
}

std::optional<std::string> TakeNotice(std::string_view configDir) {
  const configdir::Door door{std::string(configDir)};
  std::optional<std::string> out;
  if (!door.OpenDir(kUpdateDir)) return out;
  for (std::string_view rel : {kStateNotice, kNotice}) {
    auto text = takeFile(door, rel);
    if (!text) continue;
    out = out ? *out + "\n" + *text : *text;
  }
  return out;
}

bool Disabled(std::string_view configDir) {
  // Only a marker of this user's counts: one planted by someone else is passed over.
  return configdir::Door{std::string(configDir)}.Open(kDisabled, configdir::kLeaseBytes).has_value();
}

util::Status SetDisabled(std::string_view configDir, bool off) {
  const configdir::Door door{std::string(configDir)};
  if (off) {
    if (auto st = updateDir(door); !st) return st;
    return writeText(door, kDisabled, kDisabledText);
  }
  return door.Remove(kDisabled);
}

bool EnvDisables(std::string_view value) { return !(value.empty() || value == "0" || value == "false"); }

util::Result<filelock::Release> Lock(std::string_view configDir) {
  const configdir::Door door{std::string(configDir)};
  if (auto st = updateDir(door); !st) return util::Fail(st.error());
  auto held = door.Lock(kRunLock, util::Duration::zero());
  if (!held && held.error().Is(filelock::ErrLockHeld)) return util::Fail(ErrUpdateBusy);
  return held;
}

}  // namespace brev::selfupdate
