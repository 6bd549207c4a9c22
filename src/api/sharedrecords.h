// The API records that several groups of records share: the machine and origin of an Agent, a wrapped key,
// a Credential Group as named elsewhere. (The Account's settings for Asks, an approval window and the body of a
// refusal are in api/problem.h.)
// The conventions of every record (members, presence, types) are in api/records.h.
#pragma once

#include "api/recordtypes.h"

namespace brev::api {

// The machine an Agent runs on.
struct Fingerprint {
  std::optional<std::string> CliVersion;
  std::optional<std::string> Hostname;
  std::optional<std::string> Os;
  BREV_API_RECORD;
};

// Where an Agent called from, as the service saw it.
struct AgentOrigin {
  std::optional<std::string> City;
  std::optional<std::string> Country;
  std::string Ip;
  std::optional<float> Latitude;
  std::optional<bool> Locatable;
  std::optional<float> Longitude;
  BREV_API_RECORD;
};

// One data key or Tenant key wrapped to one recipient key.
struct Wrap {
  std::string Blob;
  std::string RecipientKeyId;
  std::int64_t RecipientKeyVersion = 0;
  WrapRecipientKind RecipientKind;
  BREV_API_RECORD;
};

// A Credential Group as a Credential names it (organizing and the vault graph).
struct CredentialGroupRef {
  std::string Id;
  std::string Name;
  BREV_API_RECORD;
};

}  // namespace brev::api
