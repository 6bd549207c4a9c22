#include "cli/read/repeatguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <nlohmann/json.hpp>

#include "configdir/configdir.h"
#include "platform/entries.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/syserr.h"

namespace brev::cli {

namespace {

constexpr std::string_view kGuardFile = "repeat-guard.json";
constexpr std::string_view kGuardTempPattern = ".repeat-guard.tmp.*";
// Saves of concurrent commands take turns under this lock; each holds it for one read and one write.
constexpr std::string_view kGuardLock = ".repeat-guard.lock";
constexpr auto kGuardLockWait = std::chrono::seconds(5);
// A guard larger than this is not one this program wrote: it reads as empty and is replaced.
constexpr std::size_t kMaxGuardBytes = configdir::kGuardBytes;

constexpr util::Duration kGetWindow = std::chrono::seconds(60);
constexpr util::Duration kFileWindow = std::chrono::minutes(15);
constexpr util::Duration kRunWindow = std::chrono::seconds(60);
constexpr std::size_t kRunsInWindow = 3;

// The entries of the file; empty when it cannot be read or does not decode. Only a file the config dir's
// door accepts is read: one planted by someone else (a link, a FIFO, another user's file, one others may
// write) reads as empty, and the next save replaces it.
std::vector<repeatEntry> readRepeatState(std::string_view configDir) {
  if (configDir.empty()) return {};
  auto data = configdir::Door{std::string(configDir)}.Read(kGuardFile, kMaxGuardBytes);
  if (!data) return {};
  return decodeRepeatEntries(std::string_view(*data));
}

// Whether the file at p is still the one the get wrote: that very file (its identity) when the entry holds
// it, else at least a regular file of this user's; a link there is never followed.
bool stillThere(const std::string& p, std::string_view id) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (id.empty()) return true;
  auto want = platform::ParseFileID(id);
  return want && *want == platform::IDOf(st);
}

// The end of a get entry's window, with the paths of it whose files are still there.
util::Time getWindowEnd(const repeatEntry& e, std::vector<std::string>* present) {
  if (!e.Paths.empty()) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < e.Paths.size(); ++i) {
      if (stillThere(e.Paths[i], i < e.FileIDs.size() ? e.FileIDs[i] : std::string_view())) kept.push_back(e.Paths[i]);
    }
    bool any = !kept.empty();
    if (present != nullptr) *present = std::move(kept);
    if (!any) return e.At;
    return e.FilesUntil ? *e.FilesUntil : e.At.Add(kFileWindow);
  }
  util::Time end = e.At.Add(kGetWindow);
  if (e.CodeUntil && e.CodeUntil->Before(end)) end = *e.CodeUntil;
  return end;
}

// Whether an entry is still in force at now; entries of unknown verbs never are.
bool stillInForce(const repeatEntry& e, const util::Time& now) {
  if (e.Verb == "get") return now.Before(getWindowEnd(e, nullptr));
  if (e.Verb == "run") return now.Before(e.At.Add(kRunWindow));
  if (e.Verb == "totp") return e.CodeUntil && now.Before(*e.CodeUntil);
  return false;
}

std::int64_t roundedSeconds(util::Duration d) {
  return static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count()));
}

std::string trimmed(std::string_view s) { return std::string(util::TrimSpace(s)); }

}  // namespace

const util::JSONRecordDesc& repeatEntry::JSONFields() {
  using util::JSONOmitEmpty;
  using util::JSONOpt;
  using util::JSONReq;
  static const util::JSONRecordDesc d{
      "repeatEntry",
      {JSONReq<&repeatEntry::Agent>("agent"), JSONReq<&repeatEntry::Key>("key"),
       JSONReq<&repeatEntry::Verb>("verb"), JSONReq<&repeatEntry::At>("at"),
       JSONOmitEmpty<&repeatEntry::Paths>("paths"), JSONOpt<&repeatEntry::FilesUntil>("files_until"),
       JSONOpt<&repeatEntry::CodeUntil>("code_until"), JSONOmitEmpty<&repeatEntry::FileIDs>("file_ids")}};
  return d;
}

std::vector<repeatEntry> decodeRepeatEntries(std::string_view data) {
  auto entries = util::DecodeJSON<std::vector<repeatEntry>>(data);
  if (!entries) return {};
  return std::move(*entries);
}

std::string repeatKey(const methodGroup& g) {
  auto part = [](std::string_view s) { return util::ToLowerSimple(util::TrimSpace(s)); };
  std::string key = part(g.target);
  for (const std::string& p : {part(g.identity), part(g.method), part(g.field)}) {
    key.push_back('\x1f');
    key += p;
  }
  key.push_back('\x1f');
  key += g.staged ? "true" : "false";
  return key;
}

std::string shortDuration(util::Duration d) {
  if (d.count() < 0) d = util::Duration::zero();
  std::int64_t secs = roundedSeconds(d);
  if (secs < 60) return util::Sprintf("%ds", secs);
  std::int64_t mins = static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count() / 60));
  if (mins < 60) return util::Sprintf("%dm", mins);
  std::int64_t h = mins / 60, m = mins % 60;
  return m == 0 ? util::Sprintf("%dh", h) : util::Sprintf("%dh%dm", h, m);
}

repeatGuard loadRepeatGuard(App& app, std::string_view configDir, std::string_view agentID) {
  repeatGuard g;
  g.app = &app;
  g.agent = std::string(agentID);
  g.configDir = std::string(configDir);
  g.entries = readRepeatState(g.configDir);
  return g;
}

namespace {

// The latest entry of this Agent with the key and verb; of two at the same time the earlier in the file.
const repeatEntry* latest(const repeatGuard& g, std::string_view verb, const std::string& key) {
  const repeatEntry* best = nullptr;
  for (const auto& e : g.entries) {
    if (e.Agent != g.agent || e.Key != key || e.Verb != verb) continue;
    if (best == nullptr || e.At.After(best->At)) best = &e;
  }
  return best;
}

}  // namespace

std::optional<repeatRefusal> repeatGuard::checkGet(const std::vector<methodGroup>& groups) const {
  util::Time now = app->now();
  for (const auto& group : groups) {
    const repeatEntry* e = latest(*this, "get", repeatKey(group));
    if (e == nullptr) continue;
    std::vector<std::string> present;
    util::Time end = getWindowEnd(*e, &present);
    if (!now.Before(end)) continue;
    bool noExpiry = !present.empty() && !e->FilesUntil;
    return repeatRefusal{"get", group, e->At, end, std::move(present), noExpiry};
  }
  return std::nullopt;
}

std::optional<repeatRefusal> repeatGuard::checkTotp(std::int64_t minValidity, const methodGroup& group) const {
  const repeatEntry* e = latest(*this, "totp", repeatKey(group));
  if (e == nullptr || !e->CodeUntil) return std::nullopt;
  util::Duration left = e->CodeUntil->Sub(app->now());
  util::Duration min = std::chrono::seconds(minValidity);
  if (left.count() > 0 && left >= min) return repeatRefusal{"totp", group, e->At, e->CodeUntil->Add(-min), {}, false};
  return std::nullopt;
}

std::optional<repeatRefusal> repeatGuard::checkRun(const std::vector<methodGroup>& groups) const {
  util::Time now = app->now();
  for (const auto& group : groups) {
    std::string key = repeatKey(group);
    std::vector<util::Time> recent;
    for (const auto& e : entries) {
      if (e.Agent == agent && e.Key == key && e.Verb == "run" && now.Sub(e.At) < kRunWindow) recent.push_back(e.At);
    }
    if (recent.size() < kRunsInWindow) continue;
    std::sort(recent.begin(), recent.end(), [](const util::Time& a, const util::Time& b) { return a.Before(b); });
    const util::Time& thirdNewest = recent[recent.size() - kRunsInWindow];
    return repeatRefusal{"run", group, recent.back(), thirdNewest.Add(kRunWindow), {}, false};
  }
  return std::nullopt;
}

void repeatGuard::recordGet(const std::vector<methodGroup>& groups,
                            const std::vector<std::optional<repeatHandOver>>& delivered) {
  util::Time now = app->now();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    repeatEntry e{agent, repeatKey(groups[i]), "get", now};
    if (i < delivered.size() && delivered[i]) {
      const repeatHandOver& d = *delivered[i];
      e.Paths = d.paths;
      if (!e.Paths.empty() && d.expiresAt) e.FilesUntil = d.expiresAt;
      bool known = false;
      for (const auto& id : d.fileIDs) known = known || !id.empty();
      if (known && d.fileIDs.size() == d.paths.size()) e.FileIDs = d.fileIDs;
      if (d.codeExpiresIn) e.CodeUntil = now.Add(std::chrono::seconds(*d.codeExpiresIn));
    }
    added.push_back(std::move(e));
  }
  save();
}

void repeatGuard::recordTotp(std::int64_t seconds, const methodGroup& group) {
  util::Time now = app->now();
  repeatEntry e{agent, repeatKey(group), "totp", now};
  e.CodeUntil = now.Add(std::chrono::seconds(seconds));
  added.push_back(std::move(e));
  save();
}

void repeatGuard::recordRun(const std::vector<methodGroup>& groups) {
  util::Time now = app->now();
  for (const auto& g : groups) added.push_back(repeatEntry{agent, repeatKey(g), "run", now});
  save();
}

util::Status repeatGuard::checkLock() const {
  if (configDir.empty()) return {};
  if (auto st = configdir::Door{configDir}.CheckLock(kGuardLock); !st) {
    return util::Fail(util::Errorf("repeat guard: %w", st.error()));
  }
  return {};
}

namespace {

// Drops the oldest entries (by the time of their hand-over) until the list, encoded, is no larger than a
// read of the file takes; how many were dropped. The order of the rest stays.
std::size_t fitReadBound(std::vector<repeatEntry>& entries) {
  std::vector<std::size_t> sizes;
  std::size_t total = 2;  // "[" and "]"
  for (const auto& e : entries) {
    auto one = util::EncodeJSON(e);
    sizes.push_back(one ? one->size() + 1 : 0);  // and its comma
    total += sizes.back();
  }
  if (total <= kMaxGuardBytes) return 0;
  std::vector<std::size_t> byAge(entries.size());
  for (std::size_t i = 0; i < byAge.size(); ++i) byAge[i] = i;
  std::stable_sort(byAge.begin(), byAge.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].At.Before(entries[b].At); });
  std::vector<bool> dropped(entries.size(), false);
  std::size_t count = 0;
  for (std::size_t i : byAge) {
    if (total <= kMaxGuardBytes) break;
    dropped[i] = true;
    total -= sizes[i];
    ++count;
  }
  std::vector<repeatEntry> kept;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(entries[i]));
  entries = std::move(kept);
  return count;
}

// Writes the encoded guard; a directory planted at its name is set aside first (it could never be replaced
// by a rename, and the guard would be off for good), and stderr says so.
util::Status writeGuard(App& app, const configdir::Door& door, std::string_view encoded) {
  const configdir::WriteHow how{.sync = false};
  auto st = door.Write(kGuardFile, kGuardTempPattern, encoded, how);
  if (st || util::ErrnoOf(st.error()) != EISDIR) return st;
  auto aside = door.SetAside(kGuardFile);
  if (!aside) return st;
  if (app.Stderr) (void)app.Stderr->Write("warning: " + configdir::SetAsideNote(door.Path(kGuardFile), *aside) + "\n");
  return door.Write(kGuardFile, kGuardTempPattern, encoded, how);
}

}  // namespace

void repeatGuard::save() {
  if (configDir.empty() || added.empty()) return;
  auto warn = [&](const util::Error& err) {
    if (app->Stderr) (void)app->Stderr->Write(util::Sprintf("warning: repeat guard state not saved: %v\n", err));
  };
  // The re-read and the write under one lock, so that no command's entries are lost to another's save.
  const configdir::Door door{configDir};
  auto lock = door.Lock(kGuardLock, kGuardLockWait);
  if (!lock) return warn(lock.error());
  util::Time now = app->now();
  // Read again: entries other commands saved since the load survive.
  std::vector<repeatEntry> all = readRepeatState(configDir);
  for (auto& e : added) all.push_back(std::move(e));
  added.clear();
  std::vector<repeatEntry> kept;
  for (auto& e : all)
    if (stillInForce(e, now)) kept.push_back(std::move(e));
  // Never more than a read takes back: a larger file would read as foreign, and the next save wipe it.
  if (std::size_t dropped = fitReadBound(kept); dropped > 0 && app->Stderr) {
    (void)app->Stderr->Write(util::Sprintf(
        "warning: the repeat guard %s is full: its %d oldest entries still in force were dropped, so those "
        "Credentials may be handed over again before their time\n",
        door.Path(kGuardFile), dropped));
  }
  entries = std::move(kept);

  auto encoded = util::EncodeJSON(entries);
  if (!encoded) return warn(encoded.error());
  if (auto st = writeGuard(*app, door, *encoded); !st) warn(st.error());
}

namespace {

std::string refusedWhat(const methodGroup& g) {
  std::string what = g.target;
  if (!g.identity.empty()) what += " --login " + g.identity;
  if (!g.field.empty()) what += " --field " + g.field;
  return trimmed(what);
}

}  // namespace

int repeatRefusal::refuse(App& app, const output& out) const {
  util::Time now = app.now();
  std::string what = refusedWhat(group);
  std::string ago = shortDuration(now.Sub(at));
  std::string left = shortDuration(until.Sub(now));
  std::string target = shellWord(trimmed(group.target));

  std::string message;
  std::vector<std::string> hints;
  if (verb == "get") {
    message = util::Sprintf("not handed over again: %s was handed over by `brev get` %s ago", what, ago);
    if (paths.empty()) {
      hints.push_back("use the value from that call's output");
    } else if (noExpiry) {
      hints.push_back(util::Sprintf(
          "its file is still at %s (no auto-delete: --ttl 0; brev clean removes it); reuse that path",
          util::Join(paths, ", ")));
    } else {
      hints.push_back(util::Sprintf("its file is still at %s (deleted in %s); reuse that path", util::Join(paths, ", "),
                                    left));
    }
    hints.push_back(util::Sprintf("for several steps with one hand-over: brev run %s -- sh -c '…'", target));
    hints.push_back("to fetch anyway (rotated, file gone, code expired): add --again");
  } else if (verb == "run") {
    message = util::Sprintf("not handed over again: %s was run %d times within %s", what,
                            static_cast<int>(kRunsInWindow), shortDuration(kRunWindow));
    hints.push_back("put the steps into one call: brev run " + target + " -- sh -c 'step1 && step2'");
    hints.push_back(util::Sprintf("the next run passes in %s; to run anyway: add --again", left));
  } else {
    message = util::Sprintf("not handed over again: the one-time code for %s from %s ago is still current", what, ago);
    hints.push_back(util::Sprintf("the server would hand back the same code; a fresh one in %s", left));
    hints.push_back("to fetch anyway: add --again");
  }

  app.noteEnd("already_delivered");
  std::string text;
  if (!out.json) {
    text = "error: " + lineSafe(message) + "\n";
    for (const auto& h : hints) text += "  " + lineSafe(h) + "\n";
    text += "reason: already_delivered\n";
  } else {
    nlohmann::ordered_json j;
    j["error"] = "repeat_refused";
    j["reason"] = "already_delivered";
    j["message"] = message;
    j["hint"] = util::Join(hints, "; ");
    j["last_dispensed_at"] = util::FormatRFC3339(at.UTC()).value_or("");
    j["credential"] = group.target;
    if (!group.identity.empty()) j["login"] = group.identity;
    if (!group.field.empty()) j["field"] = group.field;
    j["retry_after_seconds"] = roundedSeconds(until.Sub(now));
    if (!paths.empty()) j["delivery_paths"] = paths;
    text = util::JSONCompact(j) + "\n";
  }
  if (app.Stderr) (void)app.Stderr->Write(text);
  return 2;
}

}  // namespace brev::cli
