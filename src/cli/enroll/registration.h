// The state a registration carries from one run of `register` to the next, and the pieces every
// registration step shares: the pending registration file `registration` and the collect mark
// `registration.collecting` of a config dir, one-line values read from the command line, a file or stdin,
// the reports of a mailed code, and the mapping of the service's refusals of the registration calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::cli {

// A sponsored registration's wait, present once its code step made a sponsor link.
struct sponsoredWait {
  util::SecretString pickupToken;  // collects the born Tenant
  std::string link;                // the sponsor link handed to the human
  util::Time expiresAt;            // when the link lapses
  std::string tenantID;
  std::string agentID;
  std::string recoveryKit;  // the written Kit's absolute path
};

// One pending registration, as the redeem made it.
struct pendingRegistration {
  std::string server;     // the API origin the registration was opened with
  std::string pendingID;  // the service's id of it
  std::string mailbox;    // trimmed
  std::string language;   // empty: none given at the redeem
  util::Time codeExpiresAt;
  util::Time expiresAt;
  std::optional<sponsoredWait> sponsored;
};

// The text of the registration file: compact JSON, no trailing newline.
util::Result<util::SecretString> encodeRegistration(const pendingRegistration& reg);
// A registration file's text read back; the decoder's failure when it is not one.
util::Result<pendingRegistration> decodeRegistration(std::string_view content);

// The pending registration files of one config dir.
struct registrationState {
  std::string dir;

  std::string path() const;      // <dir>/registration
  std::string markPath() const;  // <dir>/registration.collecting

  // Writes the file atomically with mode 0600 (compact JSON, no trailing newline), making the config dir
  // (0700) when missing.
  util::Status save(const pendingRegistration& reg) const;
  // Removes the file; errors are ignored.
  void forget() const;
  // Reads and decodes the file; any failure (missing, unreadable, not JSON) is returned.
  util::Result<pendingRegistration> peek() const;
  // The pending registration of this origin; on failure it was reported and the exit code is returned.
  std::expected<pendingRegistration, int> loadFor(const output& out, std::string_view origin) const;

  // The collect mark: written and flushed (with its directory) before each sponsored collect.
  util::Status markCollecting() const;
  bool collectingMarked() const;
  void clearCollecting() const;
};

// Test builds: called with the config dir once the collect mark's directory was flushed.
extern void (*testCollectMarkSynced)(const std::string& dir);

// The client of the calls made without a token (registration, and recovery before it completes): no token,
// no renewal, every request sent once, the App's sleep; timeoutSeconds 0 keeps the default per-request
// time-out.
util::Result<std::unique_ptr<client::Client>> tokenlessClient(const App& app, const std::string& baseURL,
                                                              std::int64_t timeoutSeconds);

// A one-line value of a flag such as "--invite": the text itself, "@<file>", or "-" for one line of stdin.
// Trimmed; 1 to 1024 bytes and one line, else "<flag>: no value, or not one line".
util::Result<util::SecretString> readRegistrationValue(App& app, std::string_view flag, std::string_view value);

// Reports a failure of a registration call at the step "redeem", "resend" or "verify" and returns the exit
// code; an invite found invalid at "resend" or "verify" removes the pending registration first.
int registrationFailure(const output& out, const std::string& configDir, std::string_view step,
                        const util::Error& err);

// Reports a mailed code: one JSON object, or the mailbox, the code's expiry and the next command.
int codeSent(const output& out, const pendingRegistration& reg, std::string_view next);

// Asks for a new code and stores its expiry. In prompt mode a line on stderr says so and 0 lets the prompt
// go on; otherwise codeSent reports it.
int resendCode(const output& out, client::Client& c, const registrationState& state, pendingRegistration& reg,
               bool promptMode);

// The next command after a mailed code.
inline constexpr std::string_view kNextCodeStep = "brev register --code <code> --recovery-kit <path>";

}  // namespace brev::cli
