// Handing over the opened fields of a retrieval: each field goes to stdout or into a short-lived file of the
// delivery store, the reaper is started when a file has an expiry, notes go to stderr, and the result is
// printed as text lines or one JSON object. A hand-over that fails half-way takes back the files it
// already wrote, so nothing is left that the person did not see reported.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/retrievalrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/vault/decrypt.h"
#include "delivery/delivery.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::cli {

// One login as handed over.
struct deliveredMethod {
  const api::Retrieval* retrieval = nullptr;
  std::string nameAsked;
  std::vector<std::string> types;                                // the opened field types, sorted
  std::vector<util::SecretString> values;                        // per type: the value, or its file's path
  std::map<std::string, util::SecretString> secretsJSON;         // output name -> the field's JSON form
  std::vector<std::string> notes;                                // stderr lines
  std::vector<delivery::Delivery> written;                       // the files written for this login
  std::optional<util::Time> expiresAt;                           // the files' expiry; none with a TTL of 0
  std::optional<std::int64_t> codeExpiresIn;  // a one-time code handed over: its seconds of validity

  // The Credential's name: the Target's, or the name asked for when the service sent none.
  std::string credential() const;
  // The login's name, "default" when the Identity has none.
  std::string login() const;
};

// How get hands fields over, from its flags.
struct deliveryOpts {
  std::string outPath;                       // --out: every field to this one file
  bool toStdout = false;                     // --stdout: every field to stdout
  util::Duration ttl = std::chrono::minutes(15);  // --ttl; 0: no expiry
  bool ttlGiven = false;                     // whether --ttl was on the command line
  std::string configDir;                     // the deliveries directory is its "deliveries"
  // Told what was handed over once the output is out; may be empty.
  std::function<void(const std::vector<deliveredMethod>&)> recorder;

  // Whether a field of this type goes to a file.
  bool toFile(std::string_view type) const;
};

// One Credential of a --with call, as opened.
struct handedGroup {
  const api::Retrieval* retrieval = nullptr;
  const openedTable* opened = nullptr;
  std::string nameAsked;
};

// now + ttl in UTC, rounded up to the next whole second.
util::Time deliveryExpiry(util::Time now, util::Duration ttl);
// How a field type is named in output: "file" for "config-file".
std::string outputName(std::string_view type);
// A failed file write of a field: "<verb>: writing the <output name> file: <error>", or "writing the file"
// for a file field, whose output name is already "file".
std::string fileWriteFailure(std::string_view verb, std::string_view type, const util::Error& err);
// The file name of a field in the deliveries directory: "<credential>-<login>-<type>", sanitized, with the
// credential and login cut so that the whole stays within 100 bytes and ends in "-<type>" (a name already
// taken then gets "-2", "-3", ... after it).
std::string deliveryBaseName(const deliveredMethod& m, std::string_view type);
// 0400 for a configuration file, 0600 for every other field.
mode_t deliveryFileMode(std::string_view type);

// Routes and writes one login: the login ready to print, or the command has ended (its own files are
// withdrawn then).
step<deliveredMethod> prepareDelivery(App& app, const output& out, const api::Retrieval& retrieval,
                                      const openedTable& opened, std::string_view nameAsked,
                                      const deliveryOpts& opts);
// Hands one login over; returns the exit code.
int deliverRetrieval(App& app, const output& out, const api::Retrieval& retrieval, const openedTable& opened,
                     std::string_view nameAsked, const deliveryOpts& opts);
// Hands over the logins of a --with call, all or none; returns the exit code.
int deliverGroups(App& app, const output& out, const std::vector<handedGroup>& groups, const deliveryOpts& opts);

// Takes back the files written for one login; a file that cannot be withdrawn is a warning.
void withdrawDelivered(App& app, const deliveredMethod& m);
// Starts the reaper when a login wrote a file with an expiry; a failure is a warning.
void armDeliveryReaper(App& app, const std::string& configDir, const std::vector<deliveredMethod>& logins);

}  // namespace brev::cli
