// TEMPORARY SEAM: the Write Approval loop, the shared endings of a mutation and the seal of a version are
// being built beside this work; these stand-ins keep the commands compiling until they land, then go.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/records.h"
#include "cli/agentwriter.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/writeflags.h"
#include "client/client.h"
#include "client/errors.h"
#include "client/vaultwrites.h"
#include "client/writeapproval.h"
#include "util/error.h"
#include "util/format.h"
#include "util/timeutil.h"

namespace brev::cli {

// Gives the write commands their approval, sealing and result-reporting steps. Approval and
// sealing end in an error here, so neither yields a write to send. The reporting helpers turn a
// failed write or a rotation in flight into the command's exit code through the output object.
template <class Intent>
struct approvedWrite {
  Intent plan;
  std::string approvalID;
  int code = 0;
  bool proceed = false;
};

template <class Intent>
approvedWrite<Intent> approveWrite(App&, const output& out, client::Client&, std::string_view, const Intent& plan,
                                   const writerFlags&) {
  // The code from diagnose travels back with proceed false and the plan unchanged, so a caller
  // must test proceed before it sends and otherwise end with code.
  int code = out.diagnose("error", "write approvals are not available in this build yet", "");
  return {plan, "", code, false};
}

// Separates a write that was refused from one whose outcome is unknown, since only the first can
// be reported as a plain failure.
inline int failWriteMutation(const output& out, const util::Error& err) {
  if (const auto* api = err.As<client::APIError>(); api != nullptr) {
    // The service answered with a definite refusal: 409 fails here, while 429 and 503 go on to the
    // uncertain ending.
    if (api->StatusCode < 500 && api->StatusCode != 429) return out.fail(err);
    return out.ackUncertain("write");
  }
  // No usable answer came back, yet the request may have reached the service and taken effect.
  if (err.As<client::UnreachableError>() || err.As<client::UnexpectedStatusError>() ||
      err.As<client::MalformedResponseError>()) {
    return out.ackUncertain("write");
  }
  return out.fail(err);
}

inline int reportRotation(const output& out, std::string_view agentID, const api::Secret& s) {
  // StagedBy, StagedAt and StagedVersion are optional, so each is tested before it is read;
  // without a version the message shows 0.
  std::string by = s.StagedBy ? *s.StagedBy : "unknown";
  std::string at = s.StagedAt ? "(time)" : "<nil>";
  std::string msg = util::Sprintf("Secret %s has staged version %d by %s since %s", s.Id,
                                  s.StagedVersion ? *s.StagedVersion : 0, by, at);
  // An absent StagedBy counts as someone else's rotation, even when agentID is empty. Both endings
  // share the rotation_in_flight code and differ in the outcome and the advice.
  if (s.StagedBy && *s.StagedBy == agentID) {
    return out.end("own_rotation", "rotation_in_flight", {}, msg,
                   "Resume with get/run --staged, then secret promote or secret discard after one attempt; never "
                   "auto-probe.");
  }
  return out.end("conflict", "rotation_in_flight", {}, msg,
                 "Only the stager or a human can resolve this; do not probe the Target.");
}

// Leaves the optional Value empty and the other fields of the body as they were.
inline void wipeValue(api::PostAuthMethodsAmSecretsJSONRequestBody& body) { body.Value.reset(); }

inline std::pair<int, bool> terminalWriteDecision(const output&, const client::WriteApproval&) { return {0, false}; }

inline util::Result<api::PostAuthMethodsAmSecretsJSONRequestBody> sealAgentSecretVersion(
    const client::WriterCoverage&, std::string_view, std::string_view, std::span<const std::uint8_t>, std::int64_t,
    const agentIdentity&, std::string_view, std::int64_t) {
  return util::Fail("sealing is not available in this build yet");
}

inline util::Status followWriterSigningLinks(App&, agentWriter&, const client::WriterCoverage&, client::Client&) {
  return util::Status{};
}

}  // namespace brev::cli

namespace brev::cli {
// Stand-ins of the write plan (writeseam.cpp).
std::string mintWriteSecretID();
// Pass kind without an underscore, as the result already supplies one.
std::string mintGraphID(std::string_view kind);
util::Result<client::SecretWrite> planWrite(std::string_view fieldID, std::string_view secretType,
                                            const std::optional<api::Secret>& existing,
                                            const std::vector<api::Secret>& fieldSecrets,
                                            const std::optional<util::Time>& expiry,
                                            std::span<const std::uint8_t> phrase, bool approvalRequired);
}  // namespace brev::cli
