// A Credential addressed by its name: the checks on what the service answers for a name, which login is
// meant, a field held twice, which field (Auth Method) can hold a Secret type, which method type a new
// field is born in, and the endings for a name or Group that does not exist. Shared by save, rotate,
// delete and always-ask; every ending here goes through the output contract and returns its exit code.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/write/writematerial.h"
#include "client/graphwrites.h"
#include "client/writeintent.h"
#include "util/error.h"

namespace brev::cli {

struct agentWriter;

// What one save asks for.
struct saveRequest {
  std::string name;        // the Credential's name, in Normalize form
  std::string login;       // --login in Normalize form; once a login is picked, its name as the service wrote it
  std::string field;       // the --field word as typed ("file", not "config-file")
  std::string secretType;  // the Secret type of the word
  std::string group;       // --group in Normalize form; empty when not given
  std::vector<std::string> addresses;  // the --address values, normalised, distinct, sorted
  bool totpFile = false;   // --totp-file names a file: the one-time code's seed is saved with the password
};

// One run of a command that addresses a Credential by name.
struct saving {
  std::string verb;  // the command word in the several-logins message; empty means "save"
  App* app = nullptr;
  output out;
  agentWriter* writer = nullptr;  // opened for sealing by the command, which closes it
  writerFlags flags;
  saveRequest request;
  writeMaterial* material = nullptr;  // read by the command, which clears it
  // A copy of app whose stdout discards what is written to it: the write steps save shares with the
  // id-level commands print their ids there, so that only save's report reaches stdout. Their failures
  // still end through out.
  App* silent = nullptr;

  // The login the request means: with a login given, the first whose name equals it under simple case
  // folding (none when none does); without one, the only login, or none when there is none. Several
  // logins and no --login end as ambiguous (the exit code comes back as the error).
  std::expected<const client::CredentialLogin*, int> pickLogin(const client::Credential& c) const;

  // The method type a new field is born in: "password+totp" with a --totp-file, else the Secret type. A
  // one-time code alone founds no field: that ends as a usage error (the exit code comes back).
  std::expected<std::string, int> methodFor() const;

  // save: looks the name up and makes the one write it calls for, or ends the command (save.cpp).
  int run();
  // --group names the Group a new Credential is born in; on one that exists it is refused, nothing asked.
  int groupOnExisting() const;
  // save's five writes and its report (savewrite.cpp); each returns the command's exit code.
  int newCredential();
  int sendNewCredential(const client::TargetCreate& intent, std::string_view approvalID);
  int newLogin(const client::Credential& c);
  int newMethod(const client::Credential& c, const client::CredentialLogin& login);
  int graphCreate(std::string_view kind, std::string_view outcome, const client::GraphCreate& plan);
  int addToMethod(const client::CredentialMethod& method);
  int change(const client::CredentialSecret& secret, const client::CredentialMethod& method);
  int report(std::string_view outcome, const std::optional<client::WriteGroup>& group) const;
};

// The service's answer for a name holds together: canonical "tgt", "idn" and "am" ids, valid names, and
// method types that hold at least one Secret type. The Secrets and the addresses are not checked.
bool validCredential(const client::Credential& c);

// Ends as ambiguous: the login holds the field twice. Returns the exit code (2).
int fieldTwice(const output& out, std::string_view verb, std::string_view credential, std::string_view login,
               std::string_view field);

// The first field of the login whose method type holds the Secret type; none when no field does.
const client::CredentialMethod* holderOf(const client::CredentialLogin& login, std::string_view secretType);

// The service refused because the Group does not exist: reported as such ({exit code, true}); any other
// error, or no Group: {0, false}, for the caller to report.
std::pair<int, bool> unknownGroup(const output& out, const util::Error& err,
                                  const std::optional<client::WriteGroup>& group);

// Ends as not found with the message and the hint to look with brev list. Returns the exit code (2).
int notFoundName(const output& out, std::string_view message);

// The login a command that addresses a Credential by name means (saving::pickLogin with the command word);
// none ends as not found with "no login <login> in <name> that this Agent may <agentMay>". The login, or
// the exit code of the ending.
std::expected<const client::CredentialLogin*, int> pickNamedLogin(const output& out, std::string_view verb,
                                                                  const client::Credential& c, std::string_view login,
                                                                  std::string_view agentMay);

// The login's Secrets of the Secret type in the answer's order; with an empty type every Secret but the
// passphrases (which are used up opening their keys).
std::vector<const client::CredentialSecret*> loginSecrets(const client::CredentialLogin& login,
                                                          std::string_view secretType);

}  // namespace brev::cli
