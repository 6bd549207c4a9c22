/*
 * Turns an armored PGP key into a GnuPG home that a child process can use. findGPG comes first,
 * because preparePGP needs both program paths; preparePGP then parses the key, makes the home,
 * arms the reaper and runs the import, in that order. From the home's creation on, a failure
 * leaves both home and error set, so a caller has to look at both.
 */
#include "cli/read/runpgp.h"

#include "cli/read/reap.h"
#include "keymaterial/keymaterial.h"
#include "platform/programs.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

util::Duration gpgImportTimeLimit = std::chrono::seconds(30);

util::Result<gpgTools> findGPG(const App& app) {
  std::string path = app.getenv("PATH");
  gpgTools tools;
  for (auto [name, target] : {std::pair{"gpg", &tools.gpg}, std::pair{"gpgconf", &tools.gpgconf}}) {
    auto found = platform::LookPath(name, path);
    if (!found) {
      return util::Fail(util::Sprintf("run: pgp-key requires %s on PATH \u2014 install GnuPG before retrying", name));
    }
    *target = *found;
  }
  return tools;
}

std::vector<std::string> pgpEnviron(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    // Without a "=", find gives npos and the whole entry counts as the name, so a bare GNUPGHOME
    // is dropped too.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (util::EqualFoldASCII(name, "GNUPGHOME") || util::EqualFoldASCII(name, "GPG_AGENT_INFO")) continue;
    out.push_back(e);
  }
  return out;
}

preparedPGP preparePGP(App& app, const std::string& deliveriesDir, const util::SecretString& armoredKey,
                       const gpgTools& tools, std::optional<util::Time> expiry, const std::vector<std::string>& environ) {
  preparedPGP p;
  auto key = keymaterial::ParsePGP(armoredKey);
  if (!key) {
    p.error = key.error();
    return p;
  }
  auto home = delivery::GPGHome(deliveriesDir, tools.gpgconf, expiry);
  if (!home) {
    p.error = home.error();
    return p;
  }
  p.home = *home;
  if (auto st = armReaper(app, deliveriesDir); !st) {
    (void)app.Stderr->Write(util::Sprintf(
        "warning: could not start the keyring delivery reaper: %v \u2014 brev clean or a later invocation still "
        "removes it\n",
        st.error()));
  }
  // --homedir has to name the home, since pgpEnviron has taken GNUPGHOME away, and --no-options
  // keeps gpg from reading an options file.
  auto imported = platform::RunWithLimit(
      {tools.gpg,
       {"gpg", "--batch", "--no-tty", "--no-options", "--homedir", home->FilePath, "--import"},
       pgpEnviron(environ),
       armoredKey,
       gpgImportTimeLimit});
  if (!imported) {
    p.error = util::Errorf("importing PGP key into its temporary keyring: %w \u2014 check that GnuPG supports this key "
                           "format",
                           imported.error());
    return p;
  }
  // Set only after a successful import, so a result with an error has an empty fingerprint.
  p.fingerprint = key->Fingerprint;
  return p;
}

}  // namespace brev::cli
