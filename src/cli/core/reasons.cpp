/*
 * Classifies failures in two steps: a code leads to a reason word, and the word to an exit code,
 * so codes that share a word also share an exit code. A separate table, keyed by code, holds the
 * sentences that humanSentence shows in place of the service's text. The tables are built on first
 * use and stay constant for the rest of the run. A reason word added to the rows also needs an
 * entry in exitByReason, or it exits with 1.
 */
#include "cli/core/reasons.h"

#include <vector>
#include <utility>

namespace brev::cli {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Rows by reason word; each code stands in exactly one row.
Table buildReasonByCode() {
  // Placing a code here also settles its exit code: rate_limited stands under busy and so exits
  // with 3. A code left out ends as unexpected.
  const std::pair<const char*, std::vector<const char*>> rows[] = {
      {"usage",
       {"validation", "usage", "env_name_collision", "env_name_refused", "wrong_code", "backup_code_wrong",
        "recovery_code_rejected", "verification_code_expired", "address_taken", "enrollment_token_invalid",
        "body_too_large", "already_enrolled", "awaiting_sponsor", "not_sponsored", "recovery_filed",
        "wrong_config_dir", "update_not_writable"}},
      {"ambiguous", {"ambiguous_selection"}},
      {"not_found",
       {"not_found", "no_claim_ticket", "no_recovery", "no_registration", "invite_invalid", "codes_exhausted",
        "no_claim_state", "claim_ticket_gone", "claim_ticket_replaced", "no_recovery_filed", "no_recovery_state",
        "recovery_expired", "recovery_gone", "recovery_over", "recovery_key_missing"}},
      {"no_access", {"no_grant", "organizing_required"}},
      {"no_answer", {"organizing_ended", "approval_timeout", "request_pending", "enrollment_expired"}},
      {"already_delivered", {"repeat_refused"}},
      {"update_required", {"client_upgrade_required", "claim_staging_mode_unsupported"}},
      {"unreachable",
       {"server_unreachable", "request_timeout", "unreachable", "update_unreachable", "claim_revoke_unanswered"}},
      {"busy",
       {"claim_budget_exhausted", "rate_limited", "unavailable", "claim_throttled", "recovery_throttled",
        "recovery_mail_unavailable", "registration_busy", "recovery_busy", "claim_busy", "update_in_progress",
        "recovery_not_due"}},
      {"changed",
       {"wrap_set_mismatch", "key_version_conflict", "signing_pin_moved", "claim_conflict", "recovery_conflict"}},
      {"not_connected", {"not_authenticated"}},
      {"removed", {"agent_revoked"}},
      {"denied", {"approval_denied", "request_denied", "enrollment_denied", "not_confirmed"}},
      {"paused", {"agent_locked"}},
      {"read_only", {"read_only"}},
      {"needs_human",
       {"wraps_pending", "secret_expired", "missing_ask_limit", "write_confirmation_required", "claim_not_ready",
        "claim_key_history", "claim_locked_secrets", "sponsored_registration_over"}},
      {"integrity",
       {"decrypt_failed", "write_proof_invalid", "server_mismatch", "wrong_server", "signing_pin_required",
        "signing_pin_refused", "signing_key_mismatch", "signing_key_unpublished", "recovery_key_mismatch",
        "update_verify_failed", "claim_binding_invalid", "claim_material_invalid", "connect_check_failed",
        "recovery_answer_malformed"}},
      {"outcome_unknown",
       {"write_outcome_uncertain", "registration_outcome_unknown", "recovery_outcome_unknown",
        "claim_outcome_unknown", "sponsor_link_lost"}},
      {"conflict", {"conflict", "rotation_in_flight", "approval_consumed", "registration_elsewhere"}},
  };
  Table t;
  for (const auto& [reason, codes] : rows) {
    // emplace keeps an existing entry, so a code listed twice would silently stay with the earlier
    // row.
    for (const char* code : codes) t.emplace(code, reason);
  }
  return t;
}

}  // namespace

// Several words share a number, so only the reason word tells denied from paused, which both exit
// with 5. No code row leads to unexpected or own_rotation: reasonOf gives the first as its
// fallback and never returns the second.
const std::map<std::string, int, std::less<>>& exitByReason() {
  static const std::map<std::string, int, std::less<>> table = {
      {"unexpected", 1},        {"integrity", 1},       {"outcome_unknown", 1}, {"conflict", 1},
      {"usage", 2},             {"ambiguous", 2},       {"not_found", 2},       {"no_access", 2},
      {"already_delivered", 2}, {"update_required", 2}, {"own_rotation", 2},    {"unreachable", 3},
      {"busy", 3},              {"changed", 3},         {"not_connected", 4},   {"removed", 4},
      {"denied", 5},            {"no_answer", 5},       {"paused", 5},          {"read_only", 5},
      {"needs_human", 5},
  };
  return table;
}

// The reference stays valid for the rest of the run, and C++ makes the first initialization of a
// local static thread-safe.
const std::map<std::string, std::string, std::less<>>& reasonByCode() {
  static const Table table = buildReasonByCode();
  return table;
}

// An entry here changes only the wording, not the reason or exit code. Adding one moves the
// service's own text for that code into the detail. The missing_ask_limit sentence serves refusals
// that carry no limit.
const std::map<std::string, std::string, std::less<>>& sentenceByCode() {
  static const Table table = {
      {"agent_locked", "This Agent is paused. It gets nothing until it is resumed on the Agent's page in brevane."},
      {"approval_denied", "The Ask was answered No, so nothing was handed over or changed."},
      {"approval_timeout", "The Ask got no answer in time, so nothing was handed over or changed."},
      {"enrollment_denied", "The request to connect this Agent was answered No."},
      {"enrollment_expired", "The code to connect this Agent ran out before it was used."},
      {"wraps_pending",
       "This Agent may use this Credential but cannot open it yet: the key reaches it from a browser where "
       "brevane is unlocked."},
      {"secret_expired",
       "A field of this Credential is past its expiry date. It needs a new value before this Agent can use it."},
      {"missing_ask_limit",
       "This Agent already has as many Asks for missing Credentials waiting as it may. Add them or answer No, "
       "and it can ask again."},
      {"write_confirmation_required",
       "This Agent cannot save or change anything yet: its key for writing reaches it at the next Unlock in a "
       "browser."},
  };
  return table;
}

// Returns a copy, so callers passing it on as a view must keep the string alive. The transparent
// comparator lets find take the view without building a key.
std::string reasonOf(std::string_view code) {
  const auto& t = reasonByCode();
  auto it = t.find(code);
  return it == t.end() ? std::string("unexpected") : it->second;
}

// An unknown word gives 1, and no entry is 0, so a failure cannot exit as a success.
int exitOf(std::string_view reason) {
  const auto& t = exitByReason();
  auto it = t.find(reason);
  return it == t.end() ? 1 : it->second;
}

// Both steps in one: approval_timeout gives no_answer, which gives 5.
int exitForCode(std::string_view code) { return exitOf(reasonOf(code)); }

std::string reasonLine(std::string_view reason) { return "reason: " + std::string(reason); }

// For a failure known only by its HTTP status. 403 and 404 count as unreachable and exit with 3,
// not as no_access or not_found, which exit with 2. A 401 exits with 4, and any other status, such
// as 500, is unexpected and exits with 1.
std::string reasonForStatus(int status) {
  if (status == 401) return "not_connected";
  if (status == 403 || status == 404) return "unreachable";
  return "unexpected";
}

}  // namespace brev::cli
