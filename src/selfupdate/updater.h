// Installing a release in place of the running executable: the newest published version is read, and a
// newer one is downloaded, verified (the signed checksum list, the archive's digest), taken out of its
// archive, staged beside the executable, run once to see that it reports the expected version, and only
// then swapped in. Nothing here prints; every failure is an Error with a kind that the caller turns into
// a reason and a notice. The caller holds the update lock and gives the run one deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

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

// The default client over libcurl (loaded on first use): 300 seconds a request, at most 10 redirects.
std::shared_ptr<HTTPClient> NewCurlClient();

// The settings of one update run.
struct Updater {
  std::string BaseURL;     // the download base; empty: the build's download endpoint
  std::string SigningKey;  // the release signing key; empty: the build's release key
  std::string Current;     // the running version
  std::string GOOS;        // the operating-system word of this build
  std::string GOARCH;      // the architecture word of this build
  std::string Exe;         // the executable to replace
  std::shared_ptr<HTTPClient> HTTP;  // empty: NewCurlClient()

  // The newest published release version ("<base>/VERSION", white space trimmed).
  util::Result<std::string> Latest(Deadline deadline) const;
  // Installs version in place of Exe: on success Exe is the new release, already run once. Whatever
  // fails, Exe is untouched (or, on Windows, restored from "<Exe>.old"). Staged files that killed runs
  // left in Exe's directory are removed first; a run holds its own locked until it is gone.
  util::Status Install(Deadline deadline, std::string_view version) const;
  // Removes the staged files that killed runs left in Exe's directory, as Install does first: an update
  // run that finds nothing newer cleans up too. A file a running update holds stays; failures are ignored.
  void RemoveAbandoned() const;

  std::string base() const;
  std::string key() const;
};

// Removes "<exe>.old", which a Windows swap leaves behind; every failure is ignored.
void CleanupOld(std::string_view exe);

// Test seam: called after each step of staging and swapping, in order.
enum class InstallStep { StagedWritten, StagedSynced, StagedChecked, Swapped, DirSynced };
extern void (*testInstallStepHook)(InstallStep);

}  // namespace brev::selfupdate
