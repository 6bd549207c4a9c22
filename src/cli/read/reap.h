// The background reaper of handed-over files: a detached copy of the program, `__reap <dir> <token>`, that
// deletes deliveries as they fall due while it holds the deliveries directory's lease.
#pragma once

#include <string>

#include "cli/core/app.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace brev::cli {

// Makes sure a reaper watches the deliveries directory: takes the lease and starts one, or leaves the
// work to the live reaper that holds the lease (it looks again within a minute). When the reaper cannot
// be started the lease is given back. Errors are for a warning: the next command's sweep or `brev clean`
// still removes the files.
util::Status armReaper(const App& app, const std::string& deliveriesDir);

// Starts "<this program> __reap <absolute dir> <token>" detached, with an empty environment and no
// standard streams, through the App's StartReaper when one is set.
util::Status startReaper(const App& app, const std::string& deliveriesDir, const std::string& token);

// How long the reaper sleeps before its next pass: until the next expiry, at most 60 seconds; a minute
// when the pass failed (no next expiry known); nothing when the time has passed.
util::Duration reaperPause(const std::optional<util::Time>& next, util::Time now);

}  // namespace brev::cli
