// Installing a release in place of the running executable: the newest published version is read, and a
// newer one is downloaded, verified (the signed checksum list, the archive's digest), taken out of its
// archive, staged beside the executable, run once to see that it reports the expected version, and only
// then swapped in. Nothing here prints; every failure is an Error with a kind that the caller turns into
// a reason and a notice. The caller holds the update lock and gives the run one deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileinfo.h"
#include "platform/files.h"
#include "util/error.h"
#include "util/format.h"

namespace brev::selfupdate {

// Downloads and the staged executable are capped at this many bytes (inclusive).
inline constexpr std::size_t kDownloadCap = 268435456;

using Deadline = std::chrono::steady_clock::time_point;

// What went wrong, for the caller's reason and notice: "network" (retry later), "verify" (what was
// published failed a check; nothing was replaced), "permission" (the executable cannot be replaced),
// "other".
enum class Kind { Network, Verify, Permission, Other };
std::string_view String(Kind k);

// The payload of every failure of an install run (found with As<Error>()); the error's text is its
// cause's text, and the cause stays reachable through the chain.
struct Error {
  Kind kind = Kind::Other;
};

// A final answer other than 200 (inside an Error of kind "network"): "fetching <url>: HTTP <code>".
struct statusError {
  std::string url;
  int code = 0;
};

// One answer of the download endpoint; body holds at most cap + 1 bytes.
struct Fetched {
  int status = 0;
  std::string body;
};

// The HTTP client of the downloads. Get follows redirects (at most 10), bounds the request by the
// deadline, and reads at most cap + 1 body bytes, counting them as they stream. An error means no
// answer came.
struct HTTPClient {
  virtual ~HTTPClient() = default;
  virtual util::Result<Fetched> Get(const std::string& url, Deadline deadline, std::size_t cap) = 0;
};

// Who waits for the downloads and wants to hear when one stalls: tell(url, after, limit) is called once per
// download that has received nothing for `after`, limit being the most that download may take. Empty: nobody.
struct StallNotice {
  util::Duration after{};
  std::function<void(const std::string& url, util::Duration after, util::Duration limit)> tell;
};

// The default client over libcurl (loaded on first use): 300 seconds a request, at most 10 redirects.
std::shared_ptr<HTTPClient> NewCurlClient(StallNotice stalled = {});

// The failure of a run whose executable path no longer holds the file the run started from (replaced,
// removed or moved meanwhile): whatever stands there now is left to whoever put it there.
util::Error ExeChanged(std::string_view exe);

// A release just installed: its program, open read only, so that it can be run (for the skill text) as the
// file that was verified, whatever its path holds by then.
struct Installed {
  platform::UniqueFd program;
};

// The settings of one update run.
struct Updater {
  std::string BaseURL;     // the download base; empty: the build's download endpoint
  std::string SigningKey;  // the release signing key; empty: the build's release key
  std::string Current;     // the running version
  std::string GOOS;        // the operating-system word of this build
  std::string GOARCH;      // the architecture word of this build
  std::string Exe;         // the executable to replace
  std::shared_ptr<HTTPClient> HTTP;  // empty: NewCurlClient()
  // The file Exe held when the run started: the new release takes its place only while Exe still holds
  // it. Empty: the file Exe holds when Install starts.
  std::optional<platform::FileInfo> ExeFile;

  // The newest published release version ("<base>/VERSION", white space trimmed).
  util::Result<std::string> Latest(Deadline deadline) const;
  // Installs version in place of Exe: on success Exe is the new release, already run once. Whatever
  // fails, Exe is untouched (or, on Windows, restored from "<Exe>.old"). A directory that other users may
  // change is refused before anything is downloaded. Staged files that killed runs left in Exe's directory
  // are removed first; a run holds its own locked until it is gone. The staged program is given its mode
  // and run through a descriptor of the very file written, and it takes Exe's place only while its name
  // still holds that file and Exe still holds the file the run started from.
  util::Result<Installed> Install(Deadline deadline, std::string_view version) const;
  // Removes the staged files that killed runs left in Exe's directory, as Install does first: an update
  // run that finds nothing newer cleans up too. A file a running update holds stays; failures are ignored.
  void RemoveAbandoned() const;

  std::string base() const;
  std::string key() const;
};

// Removes "<exe>.old", which a Windows swap leaves behind; every failure is ignored.
void CleanupOld(std::string_view exe);

// Test seam: called after each step of staging and swapping, in order (MovedAside only by the Windows
// swap, once the executable is "<Exe>.old").
enum class InstallStep { StagedWritten, StagedSynced, StagedChecked, MovedAside, Swapped, DirSynced };
extern void (*testInstallStepHook)(InstallStep);

}  // namespace brev::selfupdate
