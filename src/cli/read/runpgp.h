// A PGP key handed to run's child as a temporary GnuPG home: GnuPG's own gpg imports the key into a private
// directory of the delivery store, which the child then finds through GNUPGHOME.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/core/app.h"
#include "delivery/delivery.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::cli {

// The two GnuPG programs, as absolute paths.
struct gpgTools {
  std::string gpg;
  std::string gpgconf;
};

// Finds gpg, then gpgconf, on the App's PATH (only absolute entries are searched). Not found:
// "run: pgp-key requires <name> on PATH — install GnuPG before retrying", which run ends as a usage failure.
util::Result<gpgTools> findGPG(const App& app);

// How long gpg may take to import a key before it is killed (30 seconds; tests shorten it).
extern util::Duration gpgImportTimeLimit;

struct preparedPGP {
  std::optional<delivery::Delivery> home;  // present whenever a home was made, also on an import failure
  std::string fingerprint;                 // the key's primary fingerprint, upper-case hex
  std::optional<util::Error> error;
};

// Makes a GnuPG home in the deliveries directory with the armored key imported, its record (with the
// expiry) published before the key reaches it. `environ` is the child environment (without the program's
// token); the import sees it without the caller's GnuPG settings. A key that does not open without a
// passphrase makes nothing; an import that fails (or outlives its limit) returns the home with the error,
// for the caller to withdraw. A reaper that cannot be started is a warning on stderr.
preparedPGP preparePGP(App& app, const std::string& deliveriesDir, const util::SecretString& armoredKey,
                       const gpgTools& tools, std::optional<util::Time> expiry, const std::vector<std::string>& environ);

// The environment without GNUPGHOME and GPG_AGENT_INFO (names compared without regard to case).
std::vector<std::string> pgpEnviron(const std::vector<std::string>& entries);

}  // namespace brev::cli
