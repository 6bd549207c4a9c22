#include "cli/core/childenv.h"

#include <gtest/gtest.h>

#include "cli/read/runchild.h"
#include "cli/vault/maskforms.h"

namespace brev::cli {
namespace {

App appWithEnviron(std::vector<std::string> env) {
  App app;
  app.Environ = [env] { return env; };
  return app;
}

std::vector<std::string> plain(const std::vector<util::SecretString>& v) { return {v.begin(), v.end()}; }

TEST(ChildEnviron, DropsTheTokenOverrideInAnyCaseAndKeepsTheOrder) {
  App app = appWithEnviron({"PATH=/usr/bin", "BREVANE_TOKEN=bt_1", "HOME=/home/a", "brevane_token=bt_2",
                            "Brevane_Token=bt_3", "BREVANE_TOKEN_X=kept", "BREVANE_TOKEN", "LANG=C"});
  EXPECT_EQ(childEnviron(app),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/a", "BREVANE_TOKEN_X=kept", "LANG=C"}));
}

TEST(ChildEnv, HandedOverVariablesWinOverTheParentsAndTakeTheLastPlace) {
  App app = appWithEnviron({"A=1", "GITHUB_TOKEN=parent", "B=2", "BREVANE_TOKEN=bt"});
  std::vector<util::SecretString> extra = {"GITHUB_TOKEN=handed", "C=3"};
  EXPECT_EQ(plain(childEnv(app, extra)), (std::vector<std::string>{"A=1", "B=2", "GITHUB_TOKEN=handed", "C=3"}));
}

TEST(ChildEnv, ATemporaryGnuPGHomeReplacesTheParentsGnuPGSettings) {
  App app = appWithEnviron({"gnupghome=/home/a/.gnupg", "Gpg_Agent_Info=/run/agent", "KEEP=1"});
  std::vector<util::SecretString> extra = {"GNUPGHOME=/cfg/deliveries/brev-gpg-1", "SIGNING_KEY=ABCD"};
  EXPECT_EQ(plain(childEnv(app, extra)),
            (std::vector<std::string>{"KEEP=1", "GNUPGHOME=/cfg/deliveries/brev-gpg-1", "SIGNING_KEY=ABCD"}));
  // Without a home handed over, the parent's settings stay.
  EXPECT_EQ(plain(childEnv(app, {})),
            (std::vector<std::string>{"gnupghome=/home/a/.gnupg", "Gpg_Agent_Info=/run/agent", "KEEP=1"}));
}

TEST(MaskForms, SingleLineValueIsItsOwnOnlyForm) {
  EXPECT_EQ(plain(maskForms("hunter2 with spaces ")), (std::vector<std::string>{"hunter2 with spaces "}));
}

TEST(MaskForms, KeyBlockGivesItsBodyLinesButNoArmorOrShortLines) {
  std::string key =
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"
      "\n"
      "  lFgEZXXXXXXJKwYBBAHaRw8BAQdA  \n"
      "=ab12\n"
      "-----END PGP PRIVATE KEY BLOCK-----\n";
  EXPECT_EQ(plain(maskForms(key)), (std::vector<std::string>{key, "lFgEZXXXXXXJKwYBBAHaRw8BAQdA"}));
}

TEST(KeyValueOf, Lines) {
  struct row {
    const char* line;
    std::optional<std::string_view> want;
  };
  const row rows[] = {
      {"export API_TOKEN=\"0123456789\"", "0123456789"},
      {"  \"client_secret\": \"abcdefghijklmn\",", "abcdefghijklmn"},
      {"PASSWORD='p@ss word'", "p@ss word"},
      {"DB_URL = postgres://u:p@h/db ", "postgres://u:p@h/db"},
      {"KEY=a=b", "a=b"},
      {"\"n\":12345678", "12345678"},
      {"key: value-of-yaml", std::nullopt},
      {"two words=x", std::nullopt},
      {"=novalue", std::nullopt},
      {"EMPTY=", std::nullopt},
      {"EMPTY_QUOTED=\"\"", std::nullopt},
      {"\"unclosed: x", std::nullopt},
      {"\"k\" = v", std::nullopt},
      {"# comment", std::nullopt},
      {"export", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(keyValueOf(r.line), r.want) << r.line;
}

TEST(MaskKeyValueForms, KeepsValuePartsOfEightBytesOrMore) {
  std::string file =
      "export TOKEN=\"0123456789\"\n"
      "{\n"
      "  \"secret\": \"abcdefghijklmn\",\n"
      "  \"port\": 5432\n"
      "}\n"
      "SHORT=1234567\n"
      "yaml_key: longer-than-eight\n";
  EXPECT_EQ(plain(maskKeyValueForms(file)), (std::vector<std::string>{"0123456789", "abcdefghijklmn"}));
}

}  // namespace
}  // namespace brev::cli
