/*
 * Parses command-line flags into variables the command owns. A command registers its flags on a
 * FlagSet, each as a setter that writes through a pointer, then calls parseCommandFlags;
 * parseInterspersed there runs parseFlags repeatedly so flags and positionals may mix. Failures
 * come back as a step holding the exit code, with the output already written. wantsJSON and
 * retiredFlag instead scan the raw arguments and need no FlagSet.
 */
#include "cli/core/flags.h"

#include <limits>
#include <stdexcept>

#include "cli/core/output.h"
#include "cli/core/reasons.h"

namespace brev::cli {

namespace {

// These fixed texts end up after the colon in the "invalid value" messages of parseFlags.
const util::Error kParseError("parse error");
const util::Error kRangeError("value out of range");

// Only these spellings count: "yes" or "tRUE" gives nullopt, which the Bool setter turns into a
// parse error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the underscores of an integer text stand only between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "1_000" and "0x_ff" pass, while "_1", "1__0"
  // and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer in the base its prefix names; the flag's "parse error" or "value out of range".
util::Result<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return util::Fail(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is refused here, which also makes reading s[0] below valid.
  if (s.empty()) return util::Fail(kParseError);
  std::string_view digits = s;
  unsigned base = 10;
  // A leading zero picks the base: "0x1f" is 31, "0b101" is 5 and "017" is 15. A plain "0" leaves
  // no digits and gives 0. A bare "0x" is too short for a prefix, so it is read as octal and fails
  // on the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return util::Fail(kParseError);
    }
    // Letters were given values from 10 up to 35, so this one test refuses whatever the base
    // lacks, such as 8 in "08" or g in "0xg".
    if (d >= base) return util::Fail(kParseError);
    // Both range tests run before the arithmetic they guard, because unsigned overflow would wrap
    // silently to a small, plausible number.
    if (n > maxU / base) return util::Fail(kRangeError);
    n *= base;
    if (n > maxU - d) return util::Fail(kRangeError);
    n += d;
  }
  // The check gets s and not digits, because an underscore straight after the prefix is allowed
  // and the prefix must be there to show it.
  if (underscores && !underscoreOK(s)) return util::Fail(kParseError);
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest int64 and passes.
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && n >= cutoff) return util::Fail(kRangeError);
  if (neg && n > cutoff) return util::Fail(kRangeError);
  // Negating in unsigned arithmetic avoids the signed overflow that the smallest value would
  // cause.
  return neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

struct RetiredFlag {
  std::string_view name;
  std::string_view message;
};

constexpr RetiredFlag kRetiredFlags[] = {
    {"identity", "--identity is gone: name the login with --login <login>"},
    {"method",
     "--method is gone: name one field with --field <field> (password, totp, api-key, ssh-key, pgp-key, file), or "
     "leave it out for the whole Credential"},
    {"approval", "--approval is gone: resume an Ask with --ask <id>"},
    {"note", "--note is gone: say why with --reason \"<why>\""},
};

}  // namespace

// Registering a name twice is a programming error and throws, rather than letting one setter
// silently replace the other. The setters made by the typed methods keep raw pointers, so their
// targets must outlive parsing.
void FlagSet::define(std::string_view flag, Setter set, bool isBool) {
  if (flags_.contains(flag)) throw std::logic_error(name + " flag redefined: " + std::string(flag));
  flags_.emplace(std::string(flag), Flag{std::move(set), isBool});
}

void FlagSet::String(std::string_view flag, std::string* target) {
  define(flag, [target](std::string_view v) -> util::Status {
    *target = std::string(v);
    return {};
  }, false);
}

// The value is parsed before the target is written, so a bad value leaves the default in place.
// The numeric and duration setters keep the same order.
void FlagSet::Bool(std::string_view flag, bool* target) {
  define(flag, [target](std::string_view v) -> util::Status {
    auto b = parseBool(v);
    if (!b) return util::Fail(kParseError);
    *target = *b;
    return {};
  }, true);
}

void FlagSet::Int(std::string_view flag, std::int64_t* target) {
  define(flag, [target](std::string_view v) -> util::Status {
    auto n = parseInt(v);
    if (!n) return util::Fail(n.error());
    *target = *n;
    return {};
  }, false);
}

void FlagSet::Duration(std::string_view flag, util::Duration* target) {
  define(flag, [target](std::string_view v) -> util::Status {
    auto d = util::ParseDuration(v);
    if (!d) return util::Fail(kParseError);
    *target = *d;
    return {};
  }, false);
}

// Each occurrence appends, so repeated flags keep their command-line order and do not replace what
// the target already holds.
void FlagSet::StringList(std::string_view flag, std::vector<std::string>* target) {
  define(flag, [target](std::string_view v) -> util::Status {
    target->emplace_back(v);
    return {};
  }, false);
}

void FlagSet::Func(std::string_view flag, Setter set) { define(flag, std::move(set), false); }

void FlagSet::BoolFunc(std::string_view flag, Setter set) { define(flag, std::move(set), true); }

// True once the flag's setter has accepted a value, which lets a caller tell a flag set to its
// default value from one left out. The name is given without dashes.
bool FlagSet::Given(std::string_view flag) const { return given_.contains(flag); }

// Reads flags from the front of args and returns how many arguments it used, stopping at the first
// positional or just after "--". Setters run as the flags are met, so on an error the earlier
// flags have already changed their targets.
util::Result<std::size_t> FlagSet::parseFlags(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and counts as a positional.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return i + 1;  // "--" ends the flags and is consumed
    }
    std::string_view flag = std::string_view(s).substr(dashes);
    if (flag.empty() || flag[0] == '-' || flag[0] == '=') {
      return util::Fail(util::Sprintf("bad flag syntax: %s", s));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "--reason=a=b" gives the value "a=b". "--reason=" gives an
    // empty value and does not take the next argument.
    if (std::size_t eq = flag.find('=', 1); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      hasValue = true;
      flag = flag.substr(0, eq);
    }
    auto it = flags_.find(flag);
    if (it == flags_.end()) {
      // Help is recognized only after the lookup fails, so a command may define a flag of its own
      // named help or h.
      if (flag == "help" || flag == "h") return util::Fail(ErrHelp);
      return util::Fail(util::Sprintf("flag provided but not defined: -%s", flag));
    }
    const Flag& f = it->second;
    // A boolean flag never takes the next argument: in "--json false" the word false is left as a
    // positional, and turning the flag off needs "--json=false".
    if (f.isBool) {
      if (hasValue) {
        if (auto st = f.set(value); !st) {
          return util::Fail(util::Sprintf("invalid boolean value %q for -%s: %v", value, flag, st.error()));
        }
      } else if (auto st = f.set("true"); !st) {
        return util::Fail(util::Sprintf("invalid boolean flag %s: %v", flag, st.error()));
      }
    } else {
      // The next argument is the value even when it starts with a dash, so "--timeout -5" sets -5.
      if (!hasValue && i < args.size()) {
        value = args[i];
        hasValue = true;
        ++i;
      }
      if (!hasValue) return util::Fail(util::Sprintf("flag needs an argument: -%s", flag));
      if (auto st = f.set(value); !st) {
        return util::Fail(util::Sprintf("invalid value %q for flag -%s: %v", value, flag, st.error()));
      }
    }
    given_[std::string(flag)] = true;
  }
  return i;
}

// With "name --json other", the first pass uses nothing and "name" becomes a positional; the
// second uses --json, and "other" follows. Each round removes at least one argument or returns, so
// the loop ends.
util::Result<std::vector<std::string>> parseInterspersed(FlagSet& fs, std::span<const std::string> args) {
  std::vector<std::string> positionals;
  std::span<const std::string> rest = args;
  for (;;) {
    auto consumed = fs.parseFlags(rest);
    if (!consumed) return util::Fail(consumed.error());
    std::span<const std::string> left = rest.subspan(*consumed);
    if (*consumed > 0 && rest[*consumed - 1] == "--") {
      positionals.insert(positionals.end(), left.begin(), left.end());
      return positionals;
    }
    if (left.empty()) return positionals;
    positionals.push_back(left.front());
    rest = left.subspan(1);
  }
}

// noteEnd keeps an earlier reason if there is one, while the line written to stderr is the usage
// one regardless.
int usageEnd(App& app) {
  app.noteEnd("usage");
  (void)app.Stderr->Write(reasonLine("usage") + "\n");
  return 2;
}

void serviceFlags::define(FlagSet& fs) {
  defineWithoutToken(fs);
  fs.String("token", &token);
}

void serviceFlags::defineWithoutToken(FlagSet& fs) {
  fs.Bool("json", &json);
  fs.Int("timeout", &timeout);
}

std::string serviceFlags::timeoutRefusal(std::string_view command) const {
  if (timeout >= 0) return {};
  return std::string(command) + ": --timeout must be a positive number of seconds";
}

// Asking for help is no failure: the usage text goes out through emit, whose result becomes the
// exit code. Other parse errors go to stderr with the usage text and end with 2. Either way the
// caller only has to return the code.
parsedArgs parseCommandFlags(App& app, FlagSet& fs, std::string_view usage, std::span<const std::string> args) {
  auto positionals = parseInterspersed(fs, args);
  if (positionals) return std::move(*positionals);
  if (positionals.error().Is(ErrHelp)) return ended(output{&app}.emit(std::string(usage) + "\n"));
  (void)app.Stderr->Write(util::Sprintf("brev %s: %v\n%s\n", fs.name, positionals.error(), usage));
  return ended(usageEnd(app));
}

step<> refuseRetiredFlags(App& app, std::string_view command, std::span<const std::string> args) {
  static constexpr std::string_view names[] = {"identity", "method", "approval"};
  if (auto message = retiredFlag(command, args, names)) return ended(output{&app}.usageError(*message));
  return {};
}

// Works on the raw arguments, so it can answer even when they would not parse. The last --json
// before "--" decides, so "--json --json=false" gives false.
bool wantsJSON(std::span<const std::string> args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    std::string_view a(arg);
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    if (a == "json") {
      json = true;
    } else if (a.starts_with("json=")) {
      std::string_view v = a.substr(5);
      json = v != "false" && v != "0";
    }
  }
  return json;
}

std::string_view retiredFlagMessage(std::string_view name) {
  for (const RetiredFlag& r : kRetiredFlags) {
    if (r.name == name) return r.message;
  }
  return {};
}

// Leading dashes and any "=value" are cut before comparing, so "-method" and "--method=x" both
// match "method". Names passed in need an entry in kRetiredFlags, or the message after the command
// is empty.
std::optional<std::string> retiredFlag(std::string_view command, std::span<const std::string> args,
                                       std::span<const std::string_view> names) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (!arg.starts_with("-")) continue;
    std::string_view name(arg);
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    name = name.substr(0, name.find('='));
    for (std::string_view retired : names) {
      if (name == retired) {
        return "brev " + std::string(command) + ": " + std::string(retiredFlagMessage(name));
      }
    }
  }
  return std::nullopt;
}

}  // namespace brev::cli
