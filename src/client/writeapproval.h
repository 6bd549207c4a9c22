// Write Approvals: the Ask for a write. Filing one for a proposal, reading one back by its id, and reading
// the service's answer, whose intent is decoded strictly because the write is checked against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "client/client.h"
#include "client/writeintent.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace brev::client {

// The state of a Write Approval. Any other value refuses the answer.
using WriteApprovalState = std::string;
namespace writestate {
inline constexpr std::string_view Pending = "pending";          // filed, not answered yet
inline constexpr std::string_view Approved = "approved";        // answered yes
inline constexpr std::string_view Denied = "denied";            // answered No, or closed by the service
inline constexpr std::string_view TimedOut = "timed_out";       // no answer in time
inline constexpr std::string_view Consumed = "consumed";        // already used by a write
inline constexpr std::string_view NotRequired = "not_required"; // no Ask is needed for this write
}  // namespace writestate

// A Write Approval as the service answers it.
struct WriteApproval {
  std::string ID;  // a "wap" id (its form is checked by the write loop)
  WriteApprovalState State;
  util::Time ExpiresAt;               // zero when absent
  std::optional<WriteIntent> Intent;  // absent when the answer has none
  std::string Reason;                 // empty when the answer has none

  // The answer's reader: the envelope leniently, the state against the six values ("unknown Write
  // Approval state; no write attempted"), the intent through DecodeWriteIntent.
  util::Status UnmarshalJSON(std::string_view data);
  util::Result<std::string> MarshalJSON() const;
};

// What accompanies a filing: the one-line reason the person reads, and the whole seconds the caller still
// waits. Both may be empty or zero.
struct WriteAsk {
  std::string Note;
  std::int64_t Wait = 0;
};

// Reads an intent strictly: only the act's own members, spelled exactly, each nested record checked;
// a member name given twice anywhere is refused as well.
util::Result<WriteIntent> DecodeWriteIntent(std::string_view raw);

// Reads a Write Approval answer body (see WriteApproval::UnmarshalJSON).
util::Result<WriteApproval> DecodeWriteApproval(std::string_view body);

// The body of a filing: the proposal's JSON, with "note" and "wait" merged in by name when given.
util::Result<std::string> WriteApprovalBody(const WriteProposal& proposal, const WriteAsk& ask);

// Files a new Write Approval (POST /write-approvals; never repeated by the transport).
util::Result<WriteApproval> RequestWriteApproval(Client& c, const api::Context& ctx, const WriteProposal& proposal,
                                                 const WriteAsk& ask);

// Reads a Write Approval by its id (GET /write-approvals/{id}).
util::Result<WriteApproval> GetWriteApproval(Client& c, const api::Context& ctx, std::string_view id);

}  // namespace brev::client
