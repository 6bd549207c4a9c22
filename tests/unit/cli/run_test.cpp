/*
 * Drives the command line from an argument list to its exit code and exact output, with Captured
 * holding an App whose two streams are buffers. The lookup tables come first: a code leads to a
 * reason word, and the word to an exit code. settleExit then combines a handler's own code with
 * the first reason recorded on the App, and the Run tests go through the whole path, including
 * exceptions and failed writes. The last test holds the usage texts to their layout and to the
 * full list of reason words.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/cli.h"
#include "cli/core/commands.h"
#include "cli/core/reasons.h"
#include "cli/core/usage.h"
#include "testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;

using Strings = std::vector<std::string>;

TEST(Reasons, TablesAreCompleteAndConsistent) {
  // The sizes are pinned, so adding or removing a table entry has to be matched here.
  EXPECT_EQ(exitByReason().size(), 21u);
  EXPECT_EQ(reasonByCode().size(), 102u);
  EXPECT_EQ(sentenceByCode().size(), 9u);
  std::set<std::string> used;
  for (const auto& [code, reason] : reasonByCode()) {
    EXPECT_TRUE(exitByReason().contains(reason)) << code << " → " << reason;
    used.insert(reason);
  }
  // Every word has a code but unexpected (any code the table does not know) and own_rotation (which the
  // rotation report names itself).
  EXPECT_EQ(used.size(), 19u);
  EXPECT_FALSE(used.contains("own_rotation"));
  EXPECT_FALSE(used.contains("unexpected"));
  for (const auto& [code, sentence] : sentenceByCode()) EXPECT_TRUE(reasonByCode().contains(code)) << code;
}

TEST(Reasons, Lookups) {
  struct Case {
    std::string code, reason;
    int exit;
  } cases[] = {
      {"validation", "usage", 2},          {"ambiguous_selection", "ambiguous", 2},
      {"recovery_key_missing", "not_found", 2}, {"organizing_required", "no_access", 2},
      {"enrollment_expired", "no_answer", 5}, {"repeat_refused", "already_delivered", 2},
      {"claim_staging_mode_unsupported", "update_required", 2}, {"claim_revoke_unanswered", "unreachable", 3},
      {"recovery_not_due", "busy", 3},     {"signing_pin_moved", "changed", 3},
      {"not_authenticated", "not_connected", 4}, {"agent_revoked", "removed", 4},
      {"not_confirmed", "denied", 5},      {"agent_locked", "paused", 5},
      {"read_only", "read_only", 5},       {"sponsored_registration_over", "needs_human", 5},
      {"recovery_answer_malformed", "integrity", 1}, {"sponsor_link_lost", "outcome_unknown", 1},
      {"rotation_in_flight", "conflict", 1}, {"error", "unexpected", 1},
      {"keychain_unreachable", "unexpected", 1}, {"update_failed", "unexpected", 1},
      {"", "unexpected", 1},
  };
  // The last four codes, the empty one included, are not in the table, since the test above shows
  // that no listed code maps to "unexpected". They exercise the fallback, which exits with 1.
  for (const auto& c : cases) {
    EXPECT_EQ(reasonOf(c.code), c.reason) << c.code;
    EXPECT_EQ(exitForCode(c.code), c.exit) << c.code;
  }
  // own_rotation has no code of its own, so its exit can only be looked up by the word; a word
  // that is not in the table gives 1.
  EXPECT_EQ(exitOf("own_rotation"), 2);
  EXPECT_EQ(exitOf("no_such_word"), 1);
  EXPECT_EQ(reasonLine("busy"), "reason: busy");
  EXPECT_EQ(reasonForStatus(401), "not_connected");
  // Of the statuses tried, 401 alone means the connection is missing; 403 and 404 count as not
  // having reached the service.
  EXPECT_EQ(reasonForStatus(403), "unreachable");
  EXPECT_EQ(reasonForStatus(404), "unreachable");
  EXPECT_EQ(reasonForStatus(500), "unexpected");
  EXPECT_EQ(reasonForStatus(400), "unexpected");
}

TEST(SettleExit, TheFirstReasonDecides) {
  App app;
  EXPECT_EQ(app.settleExit({"get"}, 2), 2);  // no reason recorded: the handler's code stays
  app.noteEnd("integrity");
  app.noteEnd("busy");
  EXPECT_EQ(app.endReason, "integrity");
  // The recorded "integrity" turns the handler's 3 into 1; "busy", noted second, would have left
  // it at 3.
  EXPECT_EQ(app.settleExit({"get"}, 3), 1);
  // Success is never overridden: a handler's 0 stays 0 even with a reason on record.
  EXPECT_EQ(app.settleExit({"get"}, 0), 0);
  app.childExited = true;
  // After a child has run, its own code passes through, so 7 survives although "integrity" is
  // still recorded.
  EXPECT_EQ(app.settleExit({"run"}, 7), 7);
  App unknown;
  unknown.noteEnd("no_such_word");
  EXPECT_EQ(unknown.settleExit({"x"}, 4), 1);
}

// Asking for help prints to stdout and exits 0, while an empty command line prints the same text
// to stderr as a usage error with 2. "-help" with one dash is not a help form. In the quoted
// unknown word the tab is escaped and the two UTF-8 bytes of é are kept; with --json the error
// becomes a single object on stderr.
TEST(Run, HelpFormsAndUsageErrors) {
  struct Case {
    Strings args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"help"}, 0, std::string(mainUsage()) + "\n", ""},
      {{"-h"}, 0, std::string(mainUsage()) + "\n", ""},
      {{"--help"}, 0, std::string(mainUsage()) + "\n", ""},
      {{"help", "advanced"}, 0, std::string(advancedUsage()) + "\n", ""},
      {{"--help", "advanced"}, 0, std::string(advancedUsage()) + "\n", ""},
      {{"help", "other"}, 0, std::string(mainUsage()) + "\n", ""},
      {{}, 2, "", std::string(mainUsage()) + "\nreason: usage\n"},
      {{"-help"}, 2, "", "unknown command \"-help\"\n" + std::string(mainUsage()) + "\nreason: usage\n"},
      {{"fr\xc3\xa9\tx"}, 2, "", "unknown command \"fr\xc3\xa9\\tx\"\n" + std::string(mainUsage()) + "\nreason: usage\n"},
      {{"whoami", "--json"}, 2, "",
       "error: brev whoami is gone: brev status shows who this machine is connected as\nreason: usage\n"},
      {{"target"}, 2, "",
       "error: brev target is gone: brev save <name> --address <host> saves a new Credential, brev delete <name> "
       "deletes one\nreason: usage\n"},
      {{"request-grant"}, 2, "",
       "error: brev request-grant is gone: brev get <name> --reason \"<why>\" asks by itself, and brev save asks to "
       "change one\nreason: usage\n"},
      {{"delete", "--json"}, 2, "",
       "{\"error\":\"usage\",\"message\":\"delete takes exactly one Credential name\",\"reason\":\"usage\"}\n"},
      {{"upgrade", "now"}, 2, "", "error: update: unexpected argument \"now\"\nreason: usage\n"},
  };
  // Both streams are compared whole, so an empty expectation also demands that nothing was written
  // there.
  for (const auto& c : cases) {
    Captured cap;
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cli::Run(cap.app, c.args), c.code) << label;
    EXPECT_EQ(cap.out->data, c.out) << label;
    EXPECT_EQ(cap.err->data, c.err) << label;
  }
}

// The help forms and the bare word print their text and touch nothing else: no credential store, no
// clock, no waiting.
TEST(Run, HelpTouchesNoCredentialStoreNorClock) {
  struct CountingKeyring final : platform::Keyring {
    int calls = 0;
    util::Status Delete(std::string_view, std::string_view) override { return refuse(); }
    util::Result<util::SecretString> Get(std::string_view, std::string_view) override { return refuse(); }
    util::Status Set(std::string_view, std::string_view, std::string_view) override { return refuse(); }
    // Each keyring operation ends here, so one counter covers them all. std::unexpected converts
    // to both Status and Result, which lets the three overrides share it.
    std::unexpected<util::Error> refuse() {
      ++calls;
      return util::Fail(std::string("credential store used"));
    }
  };
  for (const Strings& args : {Strings{"help"}, Strings{"-h"}, Strings{"--help", "advanced"}, Strings{}}) {
    Captured cap;
    auto keyring = std::make_shared<CountingKeyring>();
    cap.app.Keyring = keyring;
    // One counter serves both Now and Sleep, so reading the time and waiting are caught alike.
    int clock = 0;
    cap.app.Now = [&clock] {
      ++clock;
      return util::SystemNow();
    };
    cap.app.Sleep = [&clock](util::Duration) { ++clock; };
    cli::Run(cap.app, args);
    const std::string label = args.empty() ? "(none)" : args[0];
    // Some output is required first, as the zero counts would also hold for a run that did
    // nothing.
    EXPECT_FALSE(cap.out->data.empty() && cap.err->data.empty()) << label;
    EXPECT_EQ(keyring->calls, 0) << label;
    EXPECT_EQ(clock, 0) << label;
  }
}

TEST(Run, EveryRetiredWordHasItsMessage) {
  for (const char* word : {"discover", "grants", "whoami", "fingerprint", "totp", "request-grant", "enroll", "target",
                           "identity", "auth-method", "secret"}) {
    Captured cap;
    EXPECT_EQ(cli::Run(cap.app, {word}), 2) << word;
    EXPECT_TRUE(cap.err->data.starts_with(std::string("error: brev ") + word + " is gone: ")) << cap.err->data;
    EXPECT_TRUE(cap.err->data.ends_with("\nreason: usage\n"));
    EXPECT_EQ(cap.app.endReason, "usage");
  }
}

TEST(Run, EveryCommandWordReachesAHandler) {
  for (const command& c : commandTable()) {
    // Without arguments many handlers may well fail, so neither the exit code nor the rest of the
    // output is checked, just that the word was recognised.
    Captured cap;
    cli::Run(cap.app, {std::string(c.word)});
    EXPECT_EQ(cap.err->data.find("unknown command"), std::string::npos) << c.word;
  }
  EXPECT_EQ(commandTable().size(), 22u);
  EXPECT_EQ(ownerCommands().size(), 4u);
}

namespace {

// Throws where a writer would normally return a Status, which takes Run down its exception path.
struct ThrowingWriter final : util::Writer {
  util::Status Write(std::string_view) override { throw std::runtime_error("stream exploded"); }
};

}  // namespace

TEST(Run, AnExceptionEndsAsAnInternalError) {
  Captured cap;
  // Only stdout is replaced; stderr still collects the report.
  cap.app.Stdout = std::make_shared<ThrowingWriter>();
  EXPECT_EQ(cli::Run(cap.app, {"help"}), 1);
  EXPECT_EQ(cap.err->data, "error: internal error: stream exploded \u2014 please report this\nreason: unexpected\n");
  // The reason line is printed, but nothing is recorded on the App, unlike for a usage error.
  EXPECT_EQ(cap.app.endReason, "");
}

TEST(Run, ClearsTheStateOfAnEarlierRun) {
  Captured cap;
  // noteEnd keeps the first reason, so one left from an earlier call would mask the next, and a
  // leftover childExited would let a handler's code through unsettled.
  cap.app.endReason = "integrity";
  cap.app.childExited = true;
  EXPECT_EQ(cli::Run(cap.app, {"help"}), 0);
  EXPECT_EQ(cap.app.endReason, "");
  EXPECT_FALSE(cap.app.childExited);
  EXPECT_EQ(cli::Run(cap.app, {"whoami"}), 2);
}

TEST(Run, AFailedWriteOfTheUsageIsAFailure) {
  Captured cap;
  // This writer returns its error instead of throwing, so the failure is reported as a write error
  // and not as an internal one; either way help no longer exits with 0.
  cap.app.Stdout = std::make_shared<brev::cli::testing::FailingWriter>();
  EXPECT_EQ(cli::Run(cap.app, {"help"}), 1);
  EXPECT_EQ(cap.err->data, "error: writing output: write: broken pipe\nreason: unexpected\n");
}

// The layout rules of the usage texts: spaces only, no final newline, descriptions in column 30.
TEST(Usage, Layout) {
  for (std::string_view text : {mainUsage(), advancedUsage()}) {
    EXPECT_TRUE(text.starts_with("usage: brev <command> [flags]\n\n"));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_FALSE(line.ends_with(" ")) << line;
      // Headings and blank lines have no indent to check.
      if (!line.starts_with("  ")) continue;
      std::size_t indent = line.find_first_not_of(' ');
      // Entries start after two spaces, continuation lines after 29 (exit codes: after 2 and 5).
      EXPECT_TRUE(indent == 2 || indent == 29 || indent == 5) << line;
      // Only command entries long enough to reach the description column are measured; flags and
      // exit codes, which start with a dash or a digit, are left out.
      if (indent == 2 && line.size() > 29 && line[2] != '-' && !std::isdigit(static_cast<unsigned char>(line[2]))) {
        // The first double space after the indent ends the entry's name. "  delete <name>" is 15
        // characters, so 14 spaces must follow for the description to start at index 29, which is
        // column 30 counted from one.
        std::size_t gap = line.find("  ", 2);
        if (gap != std::string::npos) {
          EXPECT_EQ(line.find_first_not_of(' ', gap), 29u) << line;
        }
      }
    }
  }
  // The newlines in these patterns tie each heading to the start of a line and the first entry to
  // the line right after it.
  EXPECT_NE(mainUsage().find("\nCommands:\n  connect "), std::string_view::npos);
  EXPECT_NE(mainUsage().find("\nExit codes (stable contract):\n"), std::string_view::npos);
  EXPECT_NE(mainUsage().find("\n  5  the person you work for: pass the message on, it is written for them."),
            std::string_view::npos);
  EXPECT_NE(advancedUsage().find("\nAdvanced commands:\n  delete <name>"), std::string_view::npos);
  EXPECT_NE(advancedUsage().find("\n\nMore flags of get and run:\n  --staged "), std::string_view::npos);
  EXPECT_NE(advancedUsage().find("\n  --token @<file> | --token -   use this connection"), std::string_view::npos);
  // The 21 words are written out here and not taken from exitByReason, so a new reason has to be
  // added to this list as well as to the usage text.
  for (std::string_view reason : {"unexpected", "integrity", "outcome_unknown", "conflict", "usage", "ambiguous",
                                  "not_found", "no_access", "already_delivered", "update_required", "own_rotation",
                                  "unreachable", "busy", "changed", "not_connected", "removed", "denied", "no_answer",
                                  "paused", "read_only", "needs_human"}) {
    EXPECT_NE(mainUsage().find(reason), std::string_view::npos) << reason;
  }
}
