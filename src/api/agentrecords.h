// The API records of the Agent, its enrolment and the organizing of Credentials into Groups.
// The conventions of every record (members, presence, types) are in api/records.h.
#pragma once

#include "api/recordtypes.h"
#include "api/sharedrecords.h"

namespace brev::api {

struct EffectiveCountry {
  std::string Country;
  EffectiveCountrySource Source;
  BREV_API_RECORD;
};

struct ExcludedCountry {
  std::string Country;
  bool Dormant = false;
  BREV_API_RECORD;
};

struct AgentObservedOrigin {
  std::optional<std::string> Asn;
  std::optional<std::string> City;
  std::optional<std::string> Country;
  std::optional<Time> FirstSeenAt;
  // The one member that is not optional: an origin can be recorded by its address with no place,
  // network or time attached.
  std::string Ip;
  std::optional<Time> LastSeenAt;
  // Latitude and Longitude are separate optionals, so each is tested before use. 0 is a valid
  // coordinate and cannot stand for an unknown one.
  std::optional<float> Latitude;
  std::optional<bool> Locatable;
  std::optional<float> Longitude;
  BREV_API_RECORD;
};

// One Agent as the service describes it.
struct Agent {
  List<std::string> AllowedCountries;
  std::optional<Time> ApprovalWindowUntil;
  std::optional<AgentCreateAnswer> CreateAnswer;
  std::optional<Time> CreateAnswerUntil;
  std::string DisplayName;
  List<EffectiveCountry> EffectiveCountries;
  List<ExcludedCountry> ExcludedCountries;
  // Optional here but required in the enrolment body below. The api:: keeps the type reachable
  // beside the member of the same name.
  std::optional<api::Fingerprint> Fingerprint;
  std::string Id;
  std::optional<Bytes> KeyAttestation;
  std::optional<std::string> KeyPin;
  std::optional<std::int64_t> KeyVersion;
  std::optional<Time> LastSeenAt;
  List<AgentObservedOrigin> ObservedOrigins;
  std::optional<Time> OrganizingUntil;
  std::optional<std::string> PublicKey;
  // A test of the optional itself tells presence, not the flag: an Agent with ReadOnly set to
  // false still tests as true.
  std::optional<bool> ReadOnly;
  std::optional<std::int64_t> SigningPinVersion;
  AgentStatus Status;
  std::optional<std::string> StatusReason;
  std::optional<AgentTrust> Trust;
  std::optional<Time> TrustedUntil;
  BREV_API_RECORD;
};

struct PostAgentEnrollmentDeviceJSONRequestBody {
  std::optional<std::string> AgentKeyProof;
  api::Fingerprint Fingerprint;
  std::string PublicKey;
  std::optional<std::string> SuggestedName;
  BREV_API_RECORD;
};

// A poll carries the public key as well as the device code. The code is a SecretString, as is the
// encoded body it ends up in.
struct PostAgentEnrollmentDevicePollJSONRequestBody {
  util::SecretString DeviceCode;
  std::string PublicKey;
  BREV_API_RECORD;
};

struct EnrollmentSuccessTenant {
  std::string DisplayName;
  std::optional<std::string> Id;
  BREV_API_RECORD;
};

// AgentToken is the one SecretString among these members; the proof, the key version and the
// Tenant's name are ordinary values.
struct EnrollmentSuccess {
  api::Agent Agent;
  util::SecretString AgentToken;
  std::optional<std::string> SigningKeyProof;
  std::optional<std::int64_t> SigningKeyVersion;
  EnrollmentSuccessTenant Tenant;
  BREV_API_RECORD;
};

struct CredentialGroup {
  std::string Id;
  std::string Name;
  std::int64_t Targets = 0;
  BREV_API_RECORD;
};

struct OrganizingCredential {
  std::optional<std::string> GroupId;  // null: in no Group
  std::string Id;
  List<std::string> Matchers;
  std::string Name;
  BREV_API_RECORD;
};

struct PostAgentOrganizingGroupsJSONRequestBody {
  std::string Name;
  BREV_API_RECORD;
};

struct PatchAgentOrganizingGroupsGrpJSONRequestBody {
  std::string Name;
  BREV_API_RECORD;
};

// GroupId is the whole body: the Credential is named by the {tgt} segment of the request path, not
// here.
struct PutAgentOrganizingTargetsTgtGroupJSONRequestBody {
  std::optional<std::string> GroupId;  // null takes the Credential out of its Group
  BREV_API_RECORD;
};

}  // namespace brev::api
