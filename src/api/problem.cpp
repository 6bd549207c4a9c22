/*
 * Ties the members of the refusal record, and of the records nested in it, to their names in the
 * JSON body. Each table becomes the body of that record's JSONFields(), which builds one
 * descriptor on its first call and returns the same object from then on; C++ guards that first
 * construction against concurrent callers. The records nest: a Problem can hold approval settings,
 * an approval window, choices and a reserved environment name, and each of those types has its own
 * table here, so a change to a nested record is made in its own table and not in the one for
 * Problem.
 */
#include "api/problem.h"

#include "api/recorddesc.h"

namespace brev::api {

// Only code, status, title and type are Req here; the rest are Opt, and the matching struct
// members are std::optional or, for choices and missing_types, a List. Keep entry and member type
// in step when a member changes between required and optional. In an entry such as
// Opt<&S::ApprovalSettings> the name is the member of Problem, not the type that shares its name.
// The nested tables can follow below in any order, because the JSONFields() functions they define
// are already declared in the classes.
BREV_API_FIELDS(Problem,
                Opt<&S::Among>("among"),
                Opt<&S::ApprovalSettings>("approval_settings"),
                Opt<&S::ApprovalWindow>("approval_window"),
                Opt<&S::Choices>("choices"),
                Req<&S::Code>("code"),
                Opt<&S::CurrentVersion>("current_version"),
                Opt<&S::Detail>("detail"),
                Opt<&S::Hint>("hint"),
                Opt<&S::Limit>("limit"),
                Opt<&S::LockedToLostKey>("locked_to_lost_key"),
                Opt<&S::MissingTypes>("missing_types"),
                Opt<&S::Reason>("reason"),
                Opt<&S::RequestId>("request_id"),
                Opt<&S::ReservedEnvName>("reserved_env_name"),
                Opt<&S::Resource>("resource"),
                Opt<&S::SecretId>("secret_id"),
                Opt<&S::StagedAt>("staged_at"),
                Opt<&S::StagedBy>("staged_by"),
                Opt<&S::StagedVersion>("staged_version"),
                Req<&S::Status>("status"),
                Req<&S::Title>("title"),
                Req<&S::Type>("type"))

BREV_API_FIELDS(ProblemChoice,
                Opt<&S::Fields>("fields"),
                Opt<&S::Identity>("identity"),
                Opt<&S::Method>("method"))

BREV_API_FIELDS(ProblemReservedEnvName,
                Req<&S::Configured>("configured"),
                Req<&S::Derived>("derived"),
                Req<&S::Name>("name"))

BREV_API_FIELDS(ApprovalSettings,
                Req<&S::MissingAskLimit>("missing_ask_limit"),
                Req<&S::PushDetail>("push_detail"),
                Req<&S::QuietHours>("quiet_hours"),
                Opt<&S::QuietHoursOverride>("quiet_hours_override"),
                Req<&S::QuietNow>("quiet_now"),
                Opt<&S::ResumesAt>("resumes_at"),
                Req<&S::Version>("version"))

BREV_API_FIELDS(QuietHours,
                Opt<&S::LocalTime>("local_time"),
                Req<&S::Timezone>("timezone"),
                Req<&S::Windows>("windows"))

BREV_API_FIELDS(QuietHoursWindow,
                Req<&S::Days>("days"),
                Req<&S::From>("from"),
                Req<&S::To>("to"))

BREV_API_FIELDS(QuietHoursOverride,
                Req<&S::Kind>("kind"),
                Req<&S::SetAt>("set_at"),
                Req<&S::SetBy>("set_by"),
                Req<&S::Until>("until"))

BREV_API_FIELDS(ApprovalWindow,
                Req<&S::Agent>("agent"),
                Opt<&S::Answer>("answer"),
                Opt<&S::ApprovalId>("approval_id"),
                Opt<&S::AuthMethod>("auth_method"),
                Opt<&S::BatchId>("batch_id"),
                Req<&S::Dispenses>("dispenses"),
                Opt<&S::EndCause>("end_cause"),
                Opt<&S::EndReason>("end_reason"),
                Opt<&S::EndedAt>("ended_at"),
                Req<&S::EndsAt>("ends_at"),
                Opt<&S::GrantId>("grant_id"),
                Req<&S::Id>("id"),
                Opt<&S::LastDispensedAt>("last_dispensed_at"),
                Req<&S::OpenedAt>("opened_at"),
                Req<&S::OpenedBy>("opened_by"),
                Req<&S::OpenedFrom>("opened_from"),
                Opt<&S::ReplacedBy>("replaced_by"),
                Opt<&S::ReplacedWindowId>("replaced_window_id"),
                Req<&S::State>("state"),
                Req<&S::Width>("width"))

BREV_API_FIELDS(ApprovalWindowAgent,
                Req<&S::DisplayName>("display_name"),
                Req<&S::Id>("id"),
                Opt<&S::PublicKey>("public_key"))

BREV_API_FIELDS(ApprovalWindowAuthMethod,
                Req<&S::Id>("id"),
                Opt<&S::Identity>("identity"),
                Opt<&S::Target>("target"),
                Opt<&S::Type>("type"))

}  // namespace brev::api
