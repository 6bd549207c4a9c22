// The `register` command's pieces shared by its files: the run of one step, the code step's birth of a
// Tenant (keys, Recovery Kit, pins, one POST /registrations), and the sponsored variant with its wait.
// Every registration call is made without a token and tried once; the registration lock is held for the
// whole step, the prompt and the sponsor's wait included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/accountrecords.h"
#include "api/sharedrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/enroll/recoverykit.h"
#include "cli/enroll/registration.h"
#include "client/client.h"
#include "client/records.h"
#include "e2ee/keyset.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::cli {

// Everything made on this machine for one birth; the private key and the entropy are wiped on every way
// out (their buffers wipe themselves).
struct birthKeys {
  std::string tenantID;
  std::string agentID;
  util::SecretBytes agentPrivate;
  util::Bytes agentPublic;
  util::SecretString backupCode;
  util::SecretBytes entropy;
  e2ee::FirstKeySet set;
  std::string keyFingerprint;
  std::string signingFingerprint;

  util::Status seal();
};

util::Result<birthKeys> newBirthKeys(std::string_view tenantID, std::string_view agentID);

// The verify answer, the proof kept in wiping memory.
struct verifiedRegistration {
  util::SecretString proof;
  std::string tenantID;
  std::string principalID;
};

// One code step, from a code at hand to an owned Tenant (or a sponsor link).
struct registrationBirth {
  App* app = nullptr;
  output out;
  client::Client* c = nullptr;
  tokenstore::Store store;
  registrationState state;
  pendingRegistration reg;  // its language already replaced by the code step's --language
  recoveryKit kit;
  std::string name;  // the trimmed --name, possibly empty
  std::string baseURL;
  std::string origin;
  bool sponsored = false;
  bool noWait = false;

  int prompt();
  // A value: the code was refused and reported, and the prompt asks again.
  step<> verifyAndBirth(std::string_view code, bool fromPrompt);
  int birth(const verifiedRegistration& v);
  int birthUnaccompanied(const verifiedRegistration& v, birthKeys& keys);
  util::Status pinRegistration(std::string_view tenantID, std::string_view agentID,
                               std::span<const std::uint8_t> signingPublic) const;
  api::PostRegistrationsJSONRequestBody birthBody(const verifiedRegistration& v, const birthKeys& keys) const;
  api::Fingerprint fingerprint() const;
  int storeBirth(const tokenstore::StagedKey& staged, const birthKeys& keys, client::RegistrationSuccess& answer);
  int outcomeUnknown(const util::Error& err, std::string_view tenantID) const;
  int tokenNotStored(const util::Error& err, std::string_view tenantID) const;
  // Removes the staged key file, the pins and the Kit; the pending registration stays.
  void undo(const tokenstore::StagedKey* staged);

  // The sponsored branch.
  int mintSponsored(const verifiedRegistration& v, birthKeys& keys);
  int handOver(const client::SponsoredMint& mint, std::string_view tenantID);
};

api::TenantKeyBirthSet birthSet(const e2ee::FirstKeySet& set);
bool refusedBeforeBirth(const util::Error& err);
int birthRefused(const output& out, const util::Error& err);
// The registered Agent as its --json answer shows it (an empty object if it cannot be encoded).
nlohmann::ordered_json registeredAgentJSON(const api::Agent& agent);

// The sponsored wait: collects every 15 seconds until the Tenant is collected or the registration ends.
struct sponsorWaiter {
  App* app = nullptr;
  output out;
  client::Client* c = nullptr;
  tokenstore::Store store;
  registrationState state;
  pendingRegistration reg;  // with its sponsored member

  int wait();
};

// Empty when the config dir may take a registration, else why not.
std::string registrationTarget(const tokenstore::Store& store);

}  // namespace brev::cli
