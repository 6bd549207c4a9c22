// The flag conventions every command follows. A flag is written with one or two dashes ("-json" and
// "--json" are the same flag); "-name=value" gives any flag its value, and a flag that is not boolean also
// takes the next argument; a boolean flag alone is true. Flags and positional arguments may be interleaved,
// and "--" ends the flags. -h, --h, -help and --help ask for the command's usage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/core/app.h"
#include "cli/core/ended.h"
#include "util/error.h"
#include "util/format.h"

namespace brev::cli {

// The error of a help request (-h, --h, -help, --help where the command defines no such flag).
inline constexpr util::Sentinel ErrHelp{"flag: help requested"};

// One command's flags. Each flag writes into a variable of the caller, whose value before parsing is the
// flag's default.
struct FlagSet {
  explicit FlagSet(std::string name) : name(std::move(name)) {}

  // Sets the flag from its text; the error's text is shown after "invalid value %q for flag -%s: ".
  using Setter = std::function<util::Status(std::string_view)>;

  void String(std::string_view flag, std::string* target);
  void Bool(std::string_view flag, bool* target);
  // A decimal, 0x, 0o, 0b or 0-prefixed octal integer, with an optional sign and _ between digits.
  void Int(std::string_view flag, std::int64_t* target);
  // A duration such as "90s", "15m" or "1h30m".
  void Duration(std::string_view flag, util::Duration* target);
  // Collects every value, in order.
  void StringList(std::string_view flag, std::vector<std::string>* target);
  // A flag of the command's own kind: its setter's error text is shown as it is.
  void Func(std::string_view flag, Setter set);
  // A boolean flag of the command's own kind: alone it is set with "true".
  void BoolFunc(std::string_view flag, Setter set);

  // Whether the flag appeared on the command line (even with its default value).
  bool Given(std::string_view flag) const;

  // One pass of parsing: flags from the front of args until the first positional argument, a lone "-",
  // or "--" (which is consumed). The number of arguments consumed, or the flag error.
  util::Result<std::size_t> parseFlags(std::span<const std::string> args);

  std::string name;

 private:
  struct Flag {
    Setter set;
    bool isBool = false;
  };
  void define(std::string_view flag, Setter set, bool isBool);
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
};

// The flags of every command that acts as the Agent: --json, --token and --timeout (seconds, 0 for the
// client's default).
struct serviceFlags {
  bool json = false;
  std::string token;
  std::int64_t timeout = 0;

  // Registers the three flags on fs, writing into this.
  void define(FlagSet& fs);
  // Registers --json and --timeout alone, for a command that acts only for the stored connection: it takes
  // no --token, and token stays empty.
  void defineWithoutToken(FlagSet& fs);
  // "<command>: --timeout must be a positive number of seconds" for a negative --timeout, else empty.
  std::string timeoutRefusal(std::string_view command) const;
};

// Parses flags and positional arguments in any order; everything after "--" is positional.
util::Result<std::vector<std::string>> parseInterspersed(FlagSet& fs, std::span<const std::string> args);

// The positional arguments, or the command has ended (a help request or a flag error).
using parsedArgs = step<std::vector<std::string>>;

// The shared flag convention of every command: a help request prints the usage on stdout (exit 0); a flag
// error prints "brev <command>: <error>", the usage and the reason line on stderr (exit 2).
parsedArgs parseCommandFlags(App& app, FlagSet& fs, std::string_view usage, std::span<const std::string> args);

// Closes a usage failure printed by hand: records the reason usage, prints the reason line, returns 2.
int usageEnd(App& app);

// The refusal of a retired flag among args (before "--"): "brev <command>: <message>", or nothing.
std::optional<std::string> retiredFlag(std::string_view command, std::span<const std::string> args,
                                       std::span<const std::string_view> names);

// For get and run, before their flags are parsed: a command line that uses a retired flag (identity, method,
// approval) ends as a usage error in the human form (exit 2).
step<> refuseRetiredFlags(App& app, std::string_view command, std::span<const std::string> args);

// Whether the arguments of a command ask for JSON before any flag parsing: a -json or --json before "--"
// that is not set to false or 0 (the last one counts).
bool wantsJSON(std::span<const std::string> args);

// The message of a retired flag name; empty for a name that is not retired.
std::string_view retiredFlagMessage(std::string_view name);

}  // namespace brev::cli
