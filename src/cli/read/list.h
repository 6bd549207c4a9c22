// `brev list`: what this Agent may use and what exists. Without an argument, the answers the person gave;
// with an address, every Credential the service finds for it; with --group, the Credentials of a Group.
// Nothing found is not an error. Names from the service are labels: a name holding a character that
// does not print is written in its quoted form in text output, so it can neither forge a line of the
// tab-separated output nor reach the terminal as a control sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "client/records.h"

namespace brev::cli {

inline constexpr int kMaxAnswerPages = 100;
inline constexpr std::size_t kMaxAnswers = 10000;

// The answers (active Grants), page by page; paging faults of the service end with exit 1 and nothing on
// stdout.
int listAnswers(App& app, const output& out, client::Client& c);
// Every Credential the service finds for an address (sent as typed).
int listAddress(App& app, const output& out, client::Client& c, const std::string& address);
// The Credentials of a Group, printed as for an address.
int listGroup(App& app, const output& out, client::Client& c, const std::string& name);
// Prints discovery matches; emptyNote goes to stderr when there is none (text form only).
int listMatches(App& app, const output& out, const client::Discovery& discovery, std::string_view emptyNote);

// The command that asks for a Credential: brev get <name> --reason "<why>".
std::string askCommand(std::string_view name);

}  // namespace brev::cli
