// The refusal record: the body of every refusal that the service answers as "application/problem+json",
// with the records nested in it (the Account's approval settings and an approval window).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/jsonrecord.h"
#include "util/timeutil.h"

namespace brev::api {

struct QuietHoursWindow {
  std::optional<std::vector<std::string>> Days;
  std::string From;
  std::string To;
  static const util::JSONRecordDesc& JSONFields();
};

struct QuietHours {
  std::optional<bool> LocalTime;
  std::string Timezone;
  std::optional<std::vector<QuietHoursWindow>> Windows;
  static const util::JSONRecordDesc& JSONFields();
};

struct QuietHoursOverride {
  std::string Kind;
  util::Time SetAt;
  std::string SetBy;
  util::Time Until;
  static const util::JSONRecordDesc& JSONFields();
};

struct ApprovalSettings {
  std::int64_t MissingAskLimit = 0;
  std::string PushDetail;
  api::QuietHours QuietHours;
  std::optional<api::QuietHoursOverride> QuietHoursOverride;
  bool QuietNow = false;
  std::optional<util::Time> ResumesAt;
  std::int64_t Version = 0;
  static const util::JSONRecordDesc& JSONFields();
};

struct ApprovalWindowAgent {
  std::string DisplayName;
  std::string Id;
  std::optional<std::string> PublicKey;
  static const util::JSONRecordDesc& JSONFields();
};

struct ApprovalWindowAuthMethod {
  std::string Id;
  std::optional<std::string> Identity;
  std::optional<std::string> Target;
  std::optional<std::string> Type;
  static const util::JSONRecordDesc& JSONFields();
};

// An approval window as the service reports it; carried, never read by the program.
struct ApprovalWindow {
  ApprovalWindowAgent Agent;
  std::optional<std::string> Answer;
  std::optional<std::string> ApprovalId;
  std::optional<ApprovalWindowAuthMethod> AuthMethod;
  std::optional<std::string> BatchId;
  std::int64_t Dispenses = 0;
  std::optional<std::string> EndCause;
  std::optional<std::string> EndReason;
  std::optional<util::Time> EndedAt;
  util::Time EndsAt;
  std::optional<std::string> GrantId;
  std::string Id;
  std::optional<util::Time> LastDispensedAt;
  util::Time OpenedAt;
  std::string OpenedBy;
  std::string OpenedFrom;
  std::optional<std::string> ReplacedBy;
  std::optional<std::string> ReplacedWindowId;
  std::string State;
  std::string Width;
  static const util::JSONRecordDesc& JSONFields();
};

// One candidate of an ambiguous selection.
struct ProblemChoice {
  std::optional<std::vector<std::string>> Fields;
  std::optional<std::string> Identity;
  std::optional<std::string> Method;
  static const util::JSONRecordDesc& JSONFields();
};

struct ProblemReservedEnvName {
  std::string Configured;
  bool Derived = false;
  std::string Name;
  static const util::JSONRecordDesc& JSONFields();
};

struct Problem {
  std::optional<std::string> Among;
  std::optional<api::ApprovalSettings> ApprovalSettings;
  std::optional<api::ApprovalWindow> ApprovalWindow;
  std::optional<std::vector<ProblemChoice>> Choices;
  std::string Code;
  std::optional<std::int64_t> CurrentVersion;
  std::optional<std::string> Detail;
  std::optional<std::string> Hint;
  std::optional<std::int64_t> Limit;
  std::optional<bool> LockedToLostKey;
  std::optional<std::vector<std::string>> MissingTypes;
  std::optional<std::string> Reason;
  std::optional<std::string> RequestId;
  std::optional<ProblemReservedEnvName> ReservedEnvName;
  std::optional<std::string> Resource;
  std::optional<std::string> SecretId;
  std::optional<util::Time> StagedAt;
  std::optional<std::string> StagedBy;
  std::optional<std::int64_t> StagedVersion;
  std::int64_t Status = 0;
  std::string Title;
  std::string Type;
  static const util::JSONRecordDesc& JSONFields();
};

}  // namespace brev::api
