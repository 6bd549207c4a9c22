#include "api/problem.h"

namespace brev::api {

using util::JSONOpt;
using util::JSONReq;

const util::JSONRecordDesc& QuietHoursWindow::JSONFields() {
  static const util::JSONRecordDesc d{"QuietHoursWindow",
                                      {JSONReq<&QuietHoursWindow::Days>("days"), JSONReq<&QuietHoursWindow::From>("from"),
                                       JSONReq<&QuietHoursWindow::To>("to")}};
  return d;
}

const util::JSONRecordDesc& QuietHours::JSONFields() {
  static const util::JSONRecordDesc d{"QuietHours",
                                      {JSONOpt<&QuietHours::LocalTime>("local_time"),
                                       JSONReq<&QuietHours::Timezone>("timezone"), JSONReq<&QuietHours::Windows>("windows")}};
  return d;
}

const util::JSONRecordDesc& QuietHoursOverride::JSONFields() {
  static const util::JSONRecordDesc d{
      "QuietHoursOverride",
      {JSONReq<&QuietHoursOverride::Kind>("kind"), JSONReq<&QuietHoursOverride::SetAt>("set_at"),
       JSONReq<&QuietHoursOverride::SetBy>("set_by"), JSONReq<&QuietHoursOverride::Until>("until")}};
  return d;
}

const util::JSONRecordDesc& ApprovalSettings::JSONFields() {
  static const util::JSONRecordDesc d{
      "ApprovalSettings",
      {JSONReq<&ApprovalSettings::MissingAskLimit>("missing_ask_limit"),
       JSONReq<&ApprovalSettings::PushDetail>("push_detail"), JSONReq<&ApprovalSettings::QuietHours>("quiet_hours"),
       JSONOpt<&ApprovalSettings::QuietHoursOverride>("quiet_hours_override"),
       JSONReq<&ApprovalSettings::QuietNow>("quiet_now"), JSONOpt<&ApprovalSettings::ResumesAt>("resumes_at"),
       JSONReq<&ApprovalSettings::Version>("version")}};
  return d;
}

const util::JSONRecordDesc& ApprovalWindowAgent::JSONFields() {
  static const util::JSONRecordDesc d{"ApprovalWindowAgent",
                                      {JSONReq<&ApprovalWindowAgent::DisplayName>("display_name"),
                                       JSONReq<&ApprovalWindowAgent::Id>("id"),
                                       JSONOpt<&ApprovalWindowAgent::PublicKey>("public_key")}};
  return d;
}

const util::JSONRecordDesc& ApprovalWindowAuthMethod::JSONFields() {
  static const util::JSONRecordDesc d{
      "ApprovalWindowAuthMethod",
      {JSONReq<&ApprovalWindowAuthMethod::Id>("id"), JSONOpt<&ApprovalWindowAuthMethod::Identity>("identity"),
       JSONOpt<&ApprovalWindowAuthMethod::Target>("target"), JSONOpt<&ApprovalWindowAuthMethod::Type>("type")}};
  return d;
}

const util::JSONRecordDesc& ApprovalWindow::JSONFields() {
  using W = ApprovalWindow;
  static const util::JSONRecordDesc d{
      "ApprovalWindow",
      {JSONReq<&W::Agent>("agent"), JSONOpt<&W::Answer>("answer"), JSONOpt<&W::ApprovalId>("approval_id"),
       JSONOpt<&W::AuthMethod>("auth_method"), JSONOpt<&W::BatchId>("batch_id"), JSONReq<&W::Dispenses>("dispenses"),
       JSONOpt<&W::EndCause>("end_cause"), JSONOpt<&W::EndReason>("end_reason"), JSONOpt<&W::EndedAt>("ended_at"),
       JSONReq<&W::EndsAt>("ends_at"), JSONOpt<&W::GrantId>("grant_id"), JSONReq<&W::Id>("id"),
       JSONOpt<&W::LastDispensedAt>("last_dispensed_at"), JSONReq<&W::OpenedAt>("opened_at"),
       JSONReq<&W::OpenedBy>("opened_by"), JSONReq<&W::OpenedFrom>("opened_from"),
       JSONOpt<&W::ReplacedBy>("replaced_by"), JSONOpt<&W::ReplacedWindowId>("replaced_window_id"),
       JSONReq<&W::State>("state"), JSONReq<&W::Width>("width")}};
  return d;
}

const util::JSONRecordDesc& ProblemChoice::JSONFields() {
  static const util::JSONRecordDesc d{"ProblemChoice",
                                      {JSONOpt<&ProblemChoice::Fields>("fields"),
                                       JSONOpt<&ProblemChoice::Identity>("identity"),
                                       JSONOpt<&ProblemChoice::Method>("method")}};
  return d;
}

const util::JSONRecordDesc& ProblemReservedEnvName::JSONFields() {
  static const util::JSONRecordDesc d{"ProblemReservedEnvName",
                                      {JSONReq<&ProblemReservedEnvName::Configured>("configured"),
                                       JSONReq<&ProblemReservedEnvName::Derived>("derived"),
                                       JSONReq<&ProblemReservedEnvName::Name>("name")}};
  return d;
}

const util::JSONRecordDesc& Problem::JSONFields() {
  using P = Problem;
  static const util::JSONRecordDesc d{
      "Problem",
      {JSONOpt<&P::Among>("among"), JSONOpt<&P::ApprovalSettings>("approval_settings"),
       JSONOpt<&P::ApprovalWindow>("approval_window"), JSONOpt<&P::Choices>("choices"), JSONReq<&P::Code>("code"),
       JSONOpt<&P::CurrentVersion>("current_version"), JSONOpt<&P::Detail>("detail"), JSONOpt<&P::Hint>("hint"),
       JSONOpt<&P::Limit>("limit"), JSONOpt<&P::LockedToLostKey>("locked_to_lost_key"),
       JSONOpt<&P::MissingTypes>("missing_types"), JSONOpt<&P::Reason>("reason"), JSONOpt<&P::RequestId>("request_id"),
       JSONOpt<&P::ReservedEnvName>("reserved_env_name"), JSONOpt<&P::Resource>("resource"),
       JSONOpt<&P::SecretId>("secret_id"), JSONOpt<&P::StagedAt>("staged_at"), JSONOpt<&P::StagedBy>("staged_by"),
       JSONOpt<&P::StagedVersion>("staged_version"), JSONReq<&P::Status>("status"), JSONReq<&P::Title>("title"),
       JSONReq<&P::Type>("type")}};
  return d;
}

}  // namespace brev::api
