// `brev group list|create|rename|delete|move`: sorts the Credentials of the person an Agent works for into
// Groups, inside an organizing window the person opens by answering a write Ask. One run reads the
// organizing view at most twice and files at most one Ask: when the service says the window is closed, the
// run asks once (with --reason, or resuming --ask <id>), then reads again; closed a second time, it ends
// with organizing_ended. A Group write the service refused or left unanswered is never repeated.
//
// Names from the service are labels: a Group name is always printed in its quoted form, a Credential name
// as it is when it is a valid graph name and quoted otherwise, so no name can forge a line of the
// tab-separated output or reach the terminal as a control sequence. JSON carries the names as they are.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/askoptions.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "client/records.h"
#include "util/error.h"

namespace brev::cli {

// The longest Group name an Agent writes, in UTF-16 code units.
inline constexpr std::size_t kMaxAgentGroupNameUnits = 40;

// One run of the group command.
struct groupRun {
  App* app = nullptr;
  output out;
  client::Client* c = nullptr;
  writerFlags flags;
  askOptions ask;
  std::vector<std::string> positional;  // the names, in Normalize form
  std::string to;                       // --to in Normalize form
  bool none = false;                    // --none
  bool asked = false;                   // the organizing Ask was made in this run

  // Checks the words of the verb: how many names it takes, the rule each name follows, and move's
  // --to/--none. Fills positional, to and none; the refusal text, empty when the words are well formed.
  std::string parse(std::string_view word, std::size_t names, const std::vector<std::string>& words,
                    const std::set<std::string, std::less<>>& given, std::string_view toFlag, bool noneFlag);

  // A verb's action on the organizing view just read: the exit code once it ended through the output, or
  // the error of a failed service write.
  using act = util::Result<int> (groupRun::*)(const client::Organizing& view);

  // The organizing loop: reads the view, asks once to open a closed window, and runs the verb.
  int run(act verb);
  // Asks the person to open the window (or resumes --ask): {exit code, whether to go on}.
  std::pair<int, bool> askToOrganize();

  util::Result<int> list(const client::Organizing& view);
  util::Result<int> create(const client::Organizing& view);
  util::Result<int> rename(const client::Organizing& view);
  util::Result<int> remove(const client::Organizing& view);  // the verb delete
  util::Result<int> move(const client::Organizing& view);

  // The endings of a Group name not in the view (not_found, exit 2) and of one already taken (conflict,
  // exit 1).
  int noGroup(std::string_view name) const;
  int takenName(std::string_view name) const;
};

// One verb: how many names it takes and its action.
struct groupAct {
  std::size_t args = 0;
  groupRun::act act = nullptr;
};

// The five verbs.
const std::map<std::string, groupAct, std::less<>>& groupVerbs();

// The refusal of a Group name an Agent writes, empty when the name is allowed: the typed name and its
// Normalize form hold only allowed characters, and the Normalize form is 1 to 40 UTF-16 code units long.
std::string agentGroupNameRefusal(std::string_view command, std::string_view typed);

// Whether the text holds only characters allowed in a Group name an Agent writes: letters (category L),
// decimal digits (Nd), nonspacing and spacing combining marks (Mn, Mc), the space and . _ - & /. A byte
// that is not UTF-8 counts as U+FFFD and is not allowed.
bool agentGroupCharacters(std::string_view text);

}  // namespace brev::cli
