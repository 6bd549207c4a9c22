// The refusal record: the body of every refusal that the service answers as "application/problem+json",
// with the records nested in it (the Account's approval settings and an approval window).
#pragma once

#include "api/recordtypes.h"

namespace brev::api {

// The records run from the innermost outwards, because a member held by value or in std::optional
// needs its complete type: this one comes before QuietHours, which comes before ApprovalSettings,
// which comes before Problem.
struct QuietHoursWindow {
  List<QuietHoursWindowDays> Days;
  std::string From;
  std::string To;
  // Supplies the declaration of JSONFields() that the table in problem.cpp defines; without it
  // that out-of-class definition wouldn't compile.
  BREV_API_RECORD;
};

struct QuietHours {
  // Has three states: unset, false and true. Testing the optional itself asks only whether a value
  // is there, so an optional holding false still tests as true; read the value with *LocalTime or
  // value_or.
  std::optional<bool> LocalTime;
  std::string Timezone;
  List<QuietHoursWindow> Windows;
  BREV_API_RECORD;
};

struct QuietHoursOverride {
  QuietHoursOverrideKind Kind;
  Time SetAt;
  std::string SetBy;
  Time Until;
  BREV_API_RECORD;
};

struct ApprovalSettings {
  // The initializer gives a freshly declared record a defined number; a plain integer member would
  // otherwise hold an indeterminate value until something assigns it.
  std::int64_t MissingAskLimit = 0;
  // The api:: qualifier is needed because the member has the same name as its type. Inside the
  // class the bare name would change its meaning from type to member, which compilers may reject.
  // The same holds for the other members here and in Problem that are written this way.
  api::PushDetail PushDetail;
  api::QuietHours QuietHours;
  std::optional<api::QuietHoursOverride> QuietHoursOverride;
  bool QuietNow = false;
  std::optional<Time> ResumesAt;
  std::int64_t Version = 0;
  BREV_API_RECORD;
};

struct ApprovalWindowAgent {
  std::string DisplayName;
  std::string Id;
  std::optional<std::string> PublicKey;
  BREV_API_RECORD;
};

struct ApprovalWindowAuthMethod {
  std::string Id;
  std::optional<std::string> Identity;
  std::optional<std::string> Target;
  std::optional<AuthMethodType> Type;
  BREV_API_RECORD;
};

// EndsAt is a required member, while EndedAt, EndCause and EndReason are optional and must be
// tested before they are read. Don't take one time for the other: EndsAt holds a value whether or
// not EndedAt does.
struct ApprovalWindow {
  ApprovalWindowAgent Agent;
  std::optional<ApprovalWindowAnswer> Answer;
  std::optional<std::string> ApprovalId;
  std::optional<ApprovalWindowAuthMethod> AuthMethod;
  std::optional<std::string> BatchId;
  std::int64_t Dispenses = 0;
  std::optional<ApprovalWindowEndCause> EndCause;
  std::optional<ApprovalWindowEndReason> EndReason;
  std::optional<Time> EndedAt;
  Time EndsAt;
  std::optional<std::string> GrantId;
  std::string Id;
  std::optional<Time> LastDispensedAt;
  Time OpenedAt;
  std::string OpenedBy;
  ApprovalWindowOpenedFrom OpenedFrom;
  std::optional<std::string> ReplacedBy;
  std::optional<std::string> ReplacedWindowId;
  ApprovalWindowState State;
  ApprovalWindowWidth Width;
  BREV_API_RECORD;
};

struct ProblemChoice {
  List<std::string> Fields;
  std::optional<std::string> Identity;
  std::optional<std::string> Method;
  BREV_API_RECORD;
};

struct ProblemReservedEnvName {
  std::string Configured;
  bool Derived = false;
  std::string Name;
  BREV_API_RECORD;
};

// A reader can count on Code, Status, Title and Type being plain members, but must test each
// std::optional before using it. Choices and MissingTypes are plain lists with optional entries in
// the table, so they carry no separate mark for a field that was left out.
struct Problem {
  std::optional<ProblemAmong> Among;
  std::optional<api::ApprovalSettings> ApprovalSettings;
  std::optional<api::ApprovalWindow> ApprovalWindow;
  List<ProblemChoice> Choices;
  ProblemCode Code;
  // Being optional keeps "no version given" apart from version 0; Limit and StagedVersion work the
  // same way.
  std::optional<std::int64_t> CurrentVersion;
  std::optional<std::string> Detail;
  std::optional<std::string> Hint;
  std::optional<std::int64_t> Limit;
  std::optional<bool> LockedToLostKey;
  List<std::string> MissingTypes;
  std::optional<ProblemReason> Reason;
  std::optional<std::string> RequestId;
  std::optional<ProblemReservedEnvName> ReservedEnvName;
  std::optional<ProblemResource> Resource;
  std::optional<std::string> SecretId;
  std::optional<Time> StagedAt;
  std::optional<std::string> StagedBy;
  std::optional<std::int64_t> StagedVersion;
  // This is the number carried in the JSON body, kept apart from Response::status, which belongs
  // to the HTTP answer itself. It is 0 until it is assigned.
  std::int64_t Status = 0;
  std::string Title;
  std::string Type;
  BREV_API_RECORD;
};

}  // namespace brev::api
