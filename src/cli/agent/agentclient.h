// The service client of every command that acts as the Agent. It decides which access token goes out
// (--token, BREVANE_TOKEN, or the token stored in the config dir), presents a stored token only to the API
// origin pinned in the config dir, stores every successor token the service hands out for a stored token,
// and prints the pending-recovery warning at most once per run. An override token is never stored, never
// renewed and never checked against the pin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "client/records.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/io.h"
#include "util/secret.h"

namespace brev::cli {

// The longest token a file or a stdin line may hold.
inline constexpr std::size_t kMaxTokenBytes = 4096;

// The refusal of a literal --token value, for every command but run, and for run (whose stdin is its
// child's).
inline constexpr std::string_view kLiteralTokenRefusal =
    "a literal --token value puts the access token in argv and shell history, so it is not accepted: use "
    "BREVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line on stdin)";
inline constexpr std::string_view kLiteralTokenRefusalRun =
    "a literal --token value puts the access token in argv and shell history, so it is not accepted: use "
    "BREVANE_TOKEN or --token @<file> (mode 0600)";

// One line of the reader (at most 4096 bytes without its line end), trimmed; every failure is a message
// beginning "--token -:". The terminal test comes first: a terminal is refused before anything is read.
util::Result<util::SecretString> readTokenStdin(const App& app);
// The whole named file (at most 4096 bytes), trimmed, which must hold one line; every failure is a
// message beginning "--token @<file>:". Also reads the "@<file>" arguments of other commands.
util::Result<util::SecretString> readTokenFile(const std::string& name);

struct resolvedToken {
  util::SecretString token;  // empty: no flag value
  bool literal = false;      // a literal value, which callers refuse
};
// The --token value, trimmed: empty is no token; "-" reads stdin; "@<file>" reads the file named by the
// rest (not trimmed again); anything else is a literal.
util::Result<resolvedToken> resolveTokenFlag(const App& app, std::string_view flagValue);

// The token (empty when the flag is absent or blank), or the command has ended.
using tokenFlag = step<util::SecretString>;
// Resolves --token; a value that cannot be read ends as a usage failure with the reader's message, a
// literal one with the caller's refusal (exit 2).
tokenFlag agentTokenRefusing(App& app, const output& out, std::string_view flagValue, std::string_view refusal);

// The override in use: the flag's token trimmed when not empty, else BREVANE_TOKEN trimmed; empty means
// the stored token is used.
util::SecretString tokenOverride(const App& app, std::string_view flagToken);

// The service client of one command run, acting as the Agent.
using agentClient = std::unique_ptr<client::Client>;

// The Agent client on the API base in use: the override token, or the stored one after the API-origin pin
// check, with token renewal for a stored token. timeoutSeconds 0 keeps the client's default. A failure has
// been reported and the command has ended.
step<agentClient> newAgentClient(App& app, const output& out, std::string_view token, std::int64_t timeoutSeconds);
// The same on a given base URL; noRotate switches the pin check and the renewal off (server set).
step<agentClient> agentClientAt(App& app, const output& out, const std::string& baseURL, std::string_view token,
                                std::int64_t timeoutSeconds, bool noRotate);

// The opened Agent of one command run, and the token --token gave (empty when the flag was absent).
struct openedAgent {
  util::SecretString token;
  agentClient client;
};
// Resolves --token (a literal value refused with `refusal`) and opens the Agent client with --timeout; a
// failure has been reported and the command has ended.
step<openedAgent> openAgent(App& app, const output& out, const serviceFlags& flags,
                            std::string_view refusal = kLiteralTokenRefusal);

// 0 when the stored token may be presented to baseURL; otherwise the refusal was reported (exit 1). A
// machine without a pin adopts the origin in use while BREVANE_SERVER is unset.
int checkServerPin(App& app, const output& out, const tokenstore::Store& store, const std::string& baseURL);

// Stores a successor of the stored token: with a generation only over an older one, without one only while
// the stored token is still the one presented. Failures are warnings; a token that moved from the
// keychain to the file is announced.
void saveRenewedToken(App& app, const tokenstore::Store& store, const tokenstore::Loaded& loaded,
                      std::string_view previous, std::string_view successor, std::int64_t generation);

// The pending-recovery warning, once per run; the time is shown in the local zone when it reads.
void warnPendingRecoveryAt(App& app, std::string_view when);
// The same from a whoami answer that carries a pending recovery.
void warnPendingRecovery(App& app, const client::AgentSelf* self);

// A hint with the advice about a split connection in front of it when the other secret lives on the file
// rung and the OS keychain cannot be reached.
std::string halfStateHint(bool otherOnFileRung, const std::function<util::Status()>& keychainUnreachable,
                          std::string_view hint);
std::string halfStateHint(bool otherOnFileRung, const tokenstore::Store& store, std::string_view hint);

}  // namespace brev::cli
