// brev connect: the device flow that enrols this machine as an Agent, and the skill-file offer after it.
#pragma once

#include <string_view>

#include "api/agentrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "client/errors.h"
#include "client/records.h"

namespace brev::cli {

// Polls the device flow until the person answers or the link runs out, every pause through the App's
// Sleep and every deadline against its clock. The interval is held between 5 and 120 seconds; the
// deadline is expires_in (held between 0 and 1800 seconds) plus a minute; three transport failures in a
// row end the wait. command is the command line the messages suggest ("brev connect"). Every way but the
// person's approval has been reported and ends the command.
step<api::EnrollmentSuccess> awaitDeviceFlow(App& app, const output& out, client::Client& c,
                                             const client::DeviceFlowStart& start, std::string_view publicKeyText,
                                             std::string_view command);

// The ending of a spent device code after a poll whose answer was lost: the connection may exist with a
// token this machine never received (outcome_unknown, exit 1).
int lostCollection(App& app, const output& out, const client::APIError& problem, std::string_view command);

// On a terminal, offers to write the skill file for each agent tool whose directory exists and whose
// skill file does not; answers are read through one 1024-byte reader.
void offerSkill(App& app);

}  // namespace brev::cli
