/*
 * Answers fixed questions for the command handlers from tables built into the program, and turns
 * Agent records into status text. The sets and maps are function-local statics, built on the first
 * call and handed out by const reference, so callers share one unchanging copy. The check of an
 * environment name runs in three stages, spelling, exact name, then prefix, and compares an
 * upper-cased copy because the tables are upper case. An absent optional field in an Agent record
 * counts as not trusted or not Read only.
 */
#include "cli/core/tables.h"

#include <csignal>
#include <cstdio>

#include "api/agentrecords.h"
#include "platform/signals.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Entries must be upper case, since refusedEnvName compares them with an upper-cased name. PERL5
// and PYTHON carry no underscore, so PERL5LIB and PYTHONPATH both match; PERLLIB does not start
// with PERL5 and therefore stands in the exact names.
constexpr std::string_view kReservedEnvPrefixes[] = {
    "BREVANE_", "BASH_FUNC_", "CORECLR_", "COR_", "DYLD_", "GIT_", "LD_", "PERL5", "PYTHON",
};

bool isEnvIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // The loop below accepts digits at any position, so this test is what refuses a leading digit:
  // "A1" passes, "1A" does not.
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

const std::set<std::string, std::less<>>& stdoutFields() {
  static const std::set<std::string, std::less<>> set = {"password", "totp", "api-key"};
  return set;
}

const std::set<std::string, std::less<>>& reservedEnvNames() {
  static const std::set<std::string, std::less<>> set = {
      "BASHOPTS",         "BASH_ENV",          "BROWSER",      "CDPATH",
      "CLASSPATH",        "COMSPEC",           "CURL_CA_BUNDLE", "DOTNET_STARTUP_HOOKS",
      "EDITOR",           "ENV",               "GCONV_PATH",   "GLIBC_TUNABLES",
      "GNUPGHOME",        "GPG_AGENT_INFO",    "HOME",         "IFS",
      "INPUTRC",          "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "LESSCLOSE",
      "LESSOPEN",         "MANPAGER",          "NODE_EXTRA_CA_CERTS", "NODE_OPTIONS",
      "NODE_PATH",        "NODE_TLS_REJECT_UNAUTHORIZED", "PAGER", "PATH",
      "PATHEXT",          "PERLLIB",           "PROMPT_COMMAND", "PS4",
      "PSMODULEPATH",     "REQUESTS_CA_BUNDLE", "RUBYLIB",     "RUBYOPT",
      "SHELL",            "SHELLOPTS",         "SSH_ASKPASS",  "SSH_AUTH_SOCK",
      "SSL_CERT_DIR",     "SSL_CERT_FILE",     "SUDO_ASKPASS", "VISUAL",
      "XDG_CONFIG_HOME",  "ZDOTDIR",           "_JAVA_OPTIONS",
  };
  return set;
}

std::span<const std::string_view> reservedEnvPrefixes() { return kReservedEnvPrefixes; }

const std::map<std::string, std::string, std::less<>>& saveFieldTypes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"password", "password"}, {"totp", "totp"},       {"api-key", "api-key"},
      {"ssh-key", "ssh-key"},   {"pgp-key", "pgp-key"}, {"file", "config-file"},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& writeDecisionCodes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"denied", "approval_denied"},
      {"timed_out", "approval_timeout"},
      {"consumed", "approval_consumed"},
  };
  return table;
}

std::string refusedEnvName(std::string_view name) {
  if (!isEnvIdentifier(name)) return "not an environment variable name (a letter or _ first, then letters, digits and _)";
  // Folding case keeps "Path" or "ld_preload" from slipping past the tables: the first becomes
  // PATH and matches an exact name, the second becomes LD_PRELOAD and matches the prefix LD_. The
  // exact-name message still shows the caller's own spelling.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (reservedEnvNames().contains(upper)) {
    return util::Sprintf("reserved: %s changes how programs load code or find binaries", name);
  }
  for (std::string_view prefix : kReservedEnvPrefixes) {
    if (upper.starts_with(prefix)) {
      return util::Sprintf("reserved: %s* variables change how programs load code or find binaries", prefix);
    }
  }
  return "";
}

bool forwardSignal(int childPid, int signal) {
  // False means the child was sent nothing; true means a send was attempted, because the result of
  // SendSignal is dropped.
  if (signal == SIGINT || signal == SIGQUIT || signal == SIGPIPE) return false;
  (void)platform::SendSignal(childPid, signal);
  return true;
}

std::string localDateTime(const util::Time& t) {
  // The offset is asked for t itself, not for the present moment, so a date on the other side of a
  // clock change is shown with its own offset.
  util::CivilTime c = util::Civil(t.In(util::LocalOffset(t)));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
  return buf;
}

std::string agentState(const api::Agent& agent) {
  // A paused Agent shown as Active would mislead: the main usage promises "Active or Paused".
  std::string state = agent.Status == api::AgentStatusLocked ? "Paused" : "Active";
  // Trust is added to either state, so a paused Agent can read "Paused, Trusted until 2006-01-02
  // 15:04". Without an expiry the text stops after "Trusted".
  if (agent.Trust.value_or("") != api::AgentTrustTrusted) return state;
  state += ", Trusted";
  if (const auto& until = agent.TrustedUntil) {
    state += " until ";
    state += localDateTime(*until);
  }
  return state;
}

util::Status printReadOnly(App& app, const api::Agent& agent) {
  if (!agent.ReadOnly.value_or(false)) return {};
  if (auto st = app.Stdout->Write(
          "saving:  Read only (no save, change or delete until it is turned off on the Agent's page)\n");
      !st) {
    return st;
  }
  return app.Stdout->Flush();
}

util::Result<platform::UniqueFd> openPassphraseFile(const std::string& path) { return platform::OpenRegularFile(path); }

}  // namespace brev::cli
