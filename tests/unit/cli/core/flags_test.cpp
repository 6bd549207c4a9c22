#include "cli/core/flags.h"

#include <gtest/gtest.h>

#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using namespace std::chrono_literals;
using brev::cli::testing::Captured;

namespace {

// The flags of a typical command.
struct Cmd {
  FlagSet fs{"get"};
  std::string login, field;
  bool json = false, staged = false;
  std::int64_t timeout = 0;
  util::Duration wait = 15min;
  std::vector<std::string> with;

  Cmd() {
    fs.String("login", &login);
    fs.String("field", &field);
    fs.Bool("json", &json);
    fs.Bool("staged", &staged);
    fs.Int("timeout", &timeout);
    fs.Duration("wait", &wait);
    fs.StringList("with", &with);
  }
  util::Result<std::vector<std::string>> parse(std::vector<std::string> args) { return parseInterspersed(fs, args); }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST(Flags, FlagsAndPositionalsInterleave) {
  Cmd a;
  EXPECT_EQ(a.parse({"x", "--field", "totp"}).value(), Strings{"x"});
  EXPECT_EQ(a.field, "totp");
  Cmd b;
  EXPECT_EQ(b.parse({"--field", "totp", "x"}).value(), Strings{"x"});
  EXPECT_EQ(b.field, "totp");
  Cmd c;
  EXPECT_EQ(c.parse({"a", "-json", "b", "--login=me", "c"}).value(), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(c.json);
  EXPECT_EQ(c.login, "me");
}

TEST(Flags, DoubleDashEndsTheFlags) {
  Cmd a;
  EXPECT_EQ(a.parse({"x", "--json", "--", "--field", "-v", "--"}).value(), (Strings{"x", "--field", "-v", "--"}));
  EXPECT_TRUE(a.json);
  EXPECT_EQ(a.field, "");
  Cmd b;  // "--" as the value of a flag ends the flags just the same
  EXPECT_EQ(b.parse({"--login", "--", "x", "--json"}).value(), (Strings{"x", "--json"}));
  EXPECT_EQ(b.login, "--");
  EXPECT_FALSE(b.json);
  Cmd c;  // a lone "-" is positional
  EXPECT_EQ(c.parse({"-", "--json"}).value(), Strings{"-"});
  EXPECT_TRUE(c.json);
}

TEST(Flags, ValuesOfEachKind) {
  Cmd a;
  ASSERT_TRUE(a.parse({"--timeout", "0x1F", "--wait=90s", "--with", "A", "-with", "B", "--login", "-x",
                       "--staged=false", "--json=T"}));
  EXPECT_EQ(a.timeout, 31);
  EXPECT_EQ(a.wait, 90s);
  EXPECT_EQ(a.with, (Strings{"A", "B"}));
  EXPECT_EQ(a.login, "-x");  // the next argument, whatever it looks like
  EXPECT_FALSE(a.staged);
  EXPECT_TRUE(a.json);
  EXPECT_TRUE(a.fs.Given("staged"));
  EXPECT_FALSE(a.fs.Given("field"));

  Cmd b;
  ASSERT_TRUE(b.parse({"--login", "a", "--login", "b", "--timeout=-0o17", "--json", "false"}));
  EXPECT_EQ(b.login, "b");  // the last value counts
  EXPECT_EQ(b.timeout, -15);
  EXPECT_TRUE(b.json);  // a boolean flag takes no separate value

  for (auto [text, want] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {"010", 8}, {"0b101", 5}, {"1_000", 1000}, {"-9223372036854775808", INT64_MIN}, {"+7", 7}, {"0", 0}}) {
    Cmd c;
    ASSERT_TRUE(c.parse({"--timeout", text})) << text;
    EXPECT_EQ(c.timeout, want) << text;
  }
}

TEST(Flags, ErrorTexts) {
  struct Case {
    Strings args;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"x", "-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--login"}, "flag needs an argument: -login"},
      {{"--timeout", "ten"}, "invalid value \"ten\" for flag -timeout: parse error"},
      {{"--timeout", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"--timeout", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -timeout: value out of range"},
      {{"--timeout", "1__0"}, "invalid value \"1__0\" for flag -timeout: parse error"},
      {{"--timeout", "0x"}, "invalid value \"0x\" for flag -timeout: parse error"},
      {{"--timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"--wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---identity"}, "bad flag syntax: ---identity"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Cmd cmd;
    auto got = cmd.parse(c.args);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Flags, OwnKindsGiveTheirOwnErrors) {
  FlagSet fs("x");
  fs.Func("mode", [](std::string_view v) -> util::Status {
    if (v != "a") return util::Fail(std::string("must be a"));
    return {};
  });
  fs.BoolFunc("strict", [](std::string_view) -> util::Status { return util::Fail(std::string("not today")); });
  Strings bad{"--mode", "b"};
  EXPECT_EQ(parseInterspersed(fs, bad).error().Message(), "invalid value \"b\" for flag -mode: must be a");
  Strings strict{"--strict"};
  EXPECT_EQ(parseInterspersed(fs, strict).error().Message(), "invalid boolean flag strict: not today");
  Strings strictValue{"--strict=1"};
  EXPECT_EQ(parseInterspersed(fs, strictValue).error().Message(), "invalid boolean value \"1\" for -strict: not today");
}

TEST(Flags, HelpForms) {
  for (const char* form : {"-h", "--h", "-help", "--help", "--help=1"}) {
    Cmd c;
    auto got = c.parse({"x", form});
    ASSERT_FALSE(got.has_value()) << form;
    EXPECT_TRUE(got.error().Is(ErrHelp)) << form;
  }
  FlagSet fs("own");
  bool h = false;
  fs.Bool("h", &h);
  Strings args{"-h"};
  EXPECT_TRUE(parseInterspersed(fs, args).has_value());  // a command that defines -h keeps it
  EXPECT_TRUE(h);
}

TEST(ParseCommandFlags, HelpGoesToStdout) {
  Captured c;
  Cmd cmd;
  Strings args{"x", "-h"};
  parsedArgs p = parseCommandFlags(c.app, cmd.fs, "usage: brev get <name>", args);
  EXPECT_EQ(p, parsedArgs(ended(0)));
  EXPECT_EQ(c.out->data, "usage: brev get <name>\n");
  EXPECT_EQ(c.err->data, "");
  EXPECT_EQ(c.app.endReason, "");
}

TEST(ParseCommandFlags, ErrorGoesToStderrWithTheReasonLine) {
  Captured c;
  Cmd cmd;
  Strings args{"x", "--bogus", "--json"};
  parsedArgs p = parseCommandFlags(c.app, cmd.fs, "usage: brev get <name>\n\nmore", args);
  EXPECT_EQ(p, parsedArgs(ended(2)));
  EXPECT_EQ(c.out->data, "");
  EXPECT_EQ(c.err->data,
            "brev get: flag provided but not defined: -bogus\nusage: brev get <name>\n\nmore\nreason: usage\n");
  EXPECT_EQ(c.app.endReason, "usage");
}

TEST(ParseCommandFlags, SuccessGivesThePositionals) {
  Captured c;
  Cmd cmd;
  Strings args{"--field", "totp", "x", "y"};
  parsedArgs p = parseCommandFlags(c.app, cmd.fs, "usage", args);
  EXPECT_EQ(p, parsedArgs(Strings{"x", "y"}));
  EXPECT_EQ(c.out->data + c.err->data, "");
}

TEST(RetiredFlag, FindsRetiredNamesBeforeTheDoubleDash) {
  const std::string_view names[] = {"identity", "method", "approval"};
  const std::string identity = "brev get: --identity is gone: name the login with --login <login>";
  struct Case {
    Strings args;
    std::optional<std::string> want;
  } cases[] = {
      {{"x", "--identity", "a"}, identity},
      {{"x", "--identity=a"}, identity},
      {{"x", "---identity"}, identity},
      {{"x", "-identity"}, identity},
      {{"x", "--reason", "--method"},
       "brev get: --method is gone: name one field with --field <field> (password, totp, api-key, ssh-key, pgp-key, "
       "file), or leave it out for the whole Credential"},
      {{"--approval=1"}, "brev get: --approval is gone: resume an Ask with --ask <id>"},
      {{"x", "--", "--identity"}, std::nullopt},
      {{"x", "identity", "--identityx"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retiredFlag("get", c.args, names), c.want);
  Strings runArgs{"--method", "x"};
  const std::string_view onlyIdentity[] = {"identity"};
  EXPECT_EQ(retiredFlag("run", runArgs, onlyIdentity), std::nullopt);
  // get and run do not consult --note; a command that passes the name gets its message.
  Strings noteArgs{"--note=why"};
  EXPECT_EQ(retiredFlag("get", noteArgs, names), std::nullopt);
  const std::string_view withNote[] = {"note"};
  EXPECT_EQ(retiredFlag("save", noteArgs, withNote), "brev save: --note is gone: say why with --reason \"<why>\"");
}

TEST(RetiredFlag, EveryRowHasItsMessage) {
  struct Case {
    std::string_view name, message;
  } cases[] = {
      {"identity", "--identity is gone: name the login with --login <login>"},
      {"method",
       "--method is gone: name one field with --field <field> (password, totp, api-key, ssh-key, pgp-key, file), or "
       "leave it out for the whole Credential"},
      {"approval", "--approval is gone: resume an Ask with --ask <id>"},
      {"note", "--note is gone: say why with --reason \"<why>\""},
      {"reason", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(retiredFlagMessage(c.name), c.message) << c.name;
}

TEST(WantsJSON, Table) {
  struct Case {
    Strings args;
    bool want;
  } cases[] = {
      {{"x", "--json"}, true},   {{"-json"}, true},           {{"--json=true"}, true},
      {{"--json=false"}, false}, {{"--json=0"}, false},       {{"--json", "--json=0"}, false},
      {{"---json"}, false},      {{"--", "--json"}, false},   {{"json"}, false},
      {{"--jsonx"}, false},      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wantsJSON(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(ParseCommandFlags, AFailedWriteOfTheHelpIsAFailure) {
  Captured c;
  c.app.Stdout = std::make_shared<brev::cli::testing::FailingWriter>();
  Cmd cmd;
  Strings args{"--help"};
  parsedArgs p = parseCommandFlags(c.app, cmd.fs, "usage", args);
  EXPECT_EQ(p, parsedArgs(ended(1)));
  EXPECT_EQ(c.err->data, "error: writing output: write: broken pipe\nreason: unexpected\n");
}
