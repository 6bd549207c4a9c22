#include "selfupdate/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "platform/files.h"
#include "selfupdate/internal.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/secret.h"
#include "util/syserr.h"

namespace brev::selfupdate {

namespace {

constexpr std::string_view kDisabledText =
    "auto-update disabled by `brev update --disable`; `brev update --enable` turns it back on\n";

std::string statePath(std::string_view dir) { return Dir(dir) + "/state.json"; }
std::string stateLockPath(std::string_view dir) { return Dir(dir) + "/state.lock"; }
std::string noticePath(std::string_view dir) { return Dir(dir) + "/notice"; }
std::string stateNoticePath(std::string_view dir) { return Dir(dir) + "/state.notice"; }
std::string disabledPath(std::string_view dir) { return Dir(dir) + "/disabled"; }

// The update directory, made when missing, and refused when someone else could have put files in it.
util::Status updateDir(std::string_view configDir) { return atomicfile::PrivateStateDir(Dir(configDir)); }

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

util::Result<loaded> loadState(std::string_view dir) {
  auto text = detail::readWhole(statePath(dir));
  if (!text) {
    if (util::IsNotExist(text.error())) return loaded{};
    return util::Fail(text.error());
  }
  auto decoded = detail::decodeState(*text);
  if (!decoded) return loaded{State{}, std::string(kStateResetNotice)};
  return loaded{decoded->first, decoded->second};
}

util::Status saveState(std::string_view dir, const State& s) {
  return atomicfile::WriteUnsynced(statePath(dir), ".state.json.tmp.*", detail::encodeState(s), 0600);
}

// Renames the file away before reading it, so that one process alone takes it.
std::optional<std::string> takeFile(std::string_view dir, const std::string& path) {
  util::SecretBytes random = util::RandomBytes(16);
  std::string taken = Dir(dir) + "/.notice.taken." + util::Base32Encode(random, false);
  if (::rename(path.c_str(), taken.c_str()) != 0) return std::nullopt;
  auto text = detail::readWhole(taken);
  ::unlink(taken.c_str());
  if (!text) return std::nullopt;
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

std::string Dir(std::string_view configDir) { return std::string(configDir) + "/update"; }

util::Result<State> EditState(std::string_view configDir, const std::function<bool(State&)>& edit) {
  if (auto st = updateDir(configDir); !st) return util::Fail(st.error());
  auto lock = filelock::Acquire(stateLockPath(configDir), std::chrono::seconds(1));
  if (!lock) return util::Fail(lock.error());
  auto current = loadState(configDir);
  if (!current) return util::Fail(current.error());
  State s = current->state;
  bool changed = edit(s);
  if (changed || !current->notice.empty()) {
    if (auto st = saveState(configDir, s); !st) return util::Fail(st.error());
  }
  if (!current->notice.empty()) {
    if (auto st = detail::writeAtomic(stateNoticePath(configDir), current->notice + "\n", 0600); !st) {
      return util::Fail(st.error());
    }
  }
  return s;
}

util::Result<State> ReadState(std::string_view configDir) {
  return EditState(configDir, [](State&) { return false; });
}

util::Status LeaveNotice(std::string_view configDir, std::string_view text) {
  if (auto st = updateDir(configDir); !st) return st;
  return detail::writeAtomic(noticePath(configDir), std::string(text) + "\n", 0600);
}

std::optional<std::string> TakeNotice(std::string_view configDir) {
  std::optional<std::string> out;
  if (!platform::CheckStateDir(Dir(configDir), platform::StateDir::Inside)) return out;
  for (const std::string& path : {stateNoticePath(configDir), noticePath(configDir)}) {
    auto text = takeFile(configDir, path);
    if (!text) continue;
    out = out ? *out + "\n" + *text : *text;
  }
  return out;
}

bool Disabled(std::string_view configDir) {
  struct stat st {};
  return ::lstat(disabledPath(configDir).c_str(), &st) == 0;
}

util::Status SetDisabled(std::string_view configDir, bool off) {
  std::string path = disabledPath(configDir);
  if (off) {
    if (auto st = updateDir(configDir); !st) return st;
    return detail::writeAtomic(path, kDisabledText, 0600);
  }
  if (auto st = platform::CheckStateDir(Dir(configDir), platform::StateDir::Inside); !st) return st;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Fail(util::SysError("remove", path, errno));
  return {};
}

bool EnvDisables(std::string_view value) { return !(value.empty() || value == "0" || value == "false"); }

util::Result<filelock::Release> Lock(std::string_view configDir) {
  if (auto st = updateDir(configDir); !st) return util::Fail(st.error());
  auto held = filelock::TryAcquire(Dir(configDir) + "/lock");
  if (!held && held.error().Is(filelock::ErrLockHeld)) return util::Fail(ErrUpdateBusy);
  return held;
}

}  // namespace brev::selfupdate
