// Owner recovery: the way back for an agent-owned Tenant whose owner Agent lost its key, was paused, revoked
// itself or deleted the Tenant. The Claimant's mailbox proves control; a fresh owner Agent (new key pair, new
// token) on a config dir of its own takes the Tenant over after a 24-hour delay in which the live owner can
// still cancel. The verbs start, request, status and complete use a tokenless client whose every request is
// one attempt; cancel uses the live owner's Agent client. Every verb that reads or changes the recovery state
// holds the flow lock for its short step, never while it sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace brev::cli {

// The tokenless recovery client of this run, the API origin it talks to and the config dir's store.
struct recoveryConn {
  std::unique_ptr<client::Client> client;
  std::string origin;
  tokenstore::Store store;
};
// Opens this run's recovery connection; a failure has been reported and the command has ended.
step<recoveryConn> recoveryClient(App& app, const output& out, std::int64_t timeoutSeconds);

// Empty when this config dir pins no Tenant or pins this one; otherwise why recovery must not run here.
std::string recoveryConfigRefusal(const tokenstore::Store& store, std::string_view tenantID);

// Reports a failed recovery call at a stage ("start", "verify", "request").
int recoverFailure(const output& out, std::string_view stage, const util::Error& err);

// The flags of `recover request`, as given.
struct recoverRequestFlags {
  std::int64_t timeout = 0;
  std::string code, kit, backupCode, newKit, name;
  bool nameGiven = false;
  bool withoutBackupCode = false;
};
int recoverRequest(App& app, const output& out, const recoverRequestFlags& f);
int recoverComplete(App& app, const output& out, util::Duration wait, std::int64_t timeoutSeconds);
// --token is the live owner's (a literal value refused); --timeout holds for every request.
int recoverStatus(App& app, const output& out, const serviceFlags& service);

// Sleeps, at most 60 seconds at a time, until completableAt or until `wait` is over (a wait of 0 tests
// nothing: the service decides). 0 when due; otherwise recovery_not_due was reported (exit 3).
int waitUntilCompletable(App& app, const output& out, const util::Time& completableAt, util::Duration wait);

// The hint that starts a recovery over for a Tenant.
std::string restartHint(std::string_view tenantID);

}  // namespace brev::cli
