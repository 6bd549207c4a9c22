/*
 * Runs deleteRequestFrom over a table of positional names, login and field texts, and compares the
 * result with either a normalised request or the exact refusal text. The checks stop at the first
 * bad part, so the table also fixes their order.
 */
#include "cli/write/delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brev::cli;

namespace {

constexpr const char* kOneName = "delete takes exactly one Credential name";
constexpr const char* kBadName = "delete: the Credential name must be nonblank and at most 200 characters";
constexpr const char* kBadLogin = "delete: --login must be nonblank and at most 200 characters";
constexpr const char* kBadField = "delete: --field must be password, totp, api-key, ssh-key, pgp-key or file";

// When want.refusal is set, the other members of want are not compared.
struct requestCase {
  std::vector<std::string> names;
  std::string login, field;
  deleteRequest want;
};

}  // namespace

TEST(DeleteRequestFrom, NormalisesTheNamesAndRefusesTheFirstBadPart) {
  // This is the longest name accepted; adding one more character, 201 in all, makes it refused.
  const std::string longest(200, 'x');
  // Members not named in want stay empty. The third case has a blank name and an unknown field,
  // and expects the name's message because the name is checked first. Names and logins are trimmed
  // and composed, so "e" plus a combining accent becomes one character. Field words get no such
  // help: "File" and " totp" are refused. The word "file" maps to the type "config-file", which is
  // not accepted as a word itself.
  const requestCase cases[] = {
      {{}, "", "", {.refusal = kOneName}},
      {{"a", "b"}, "", "", {.refusal = kOneName}},
      {{"  "}, "me", "nope", {.refusal = kBadName}},
      {{longest + "x"}, "", "", {.refusal = kBadName}},
      {{longest}, "", "", {.name = longest}},
      {{" GitHub "}, "", "", {.name = "GitHub"}},
      {{"Cafe\xcc\x81"}, " Ops ", "", {.name = "Caf\xc3\xa9", .login = "Ops"}},
      {{"GitHub"}, "   ", "totp", {.refusal = kBadLogin}},
      {{"GitHub"}, "", "passphrase", {.refusal = kBadField}},
      {{"GitHub"}, "", "config-file", {.refusal = kBadField}},
      {{"GitHub"}, "", "File", {.refusal = kBadField}},
      {{"GitHub"}, "", " totp", {.refusal = kBadField}},
      {{"GitHub"}, "", "file", {.name = "GitHub", .field = "file", .secretType = "config-file"}},
      {{"GitHub"}, "me", "totp", {.name = "GitHub", .login = "me", .field = "totp", .secretType = "totp"}},
      {{"GitHub"}, "me", "ssh-key", {.name = "GitHub", .login = "me", .field = "ssh-key", .secretType = "ssh-key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? std::string("(none)") : c.names.front());
    deleteRequest got = deleteRequestFrom(c.names, c.login, c.field);
    EXPECT_EQ(got.refusal, c.want.refusal);
    // After a refusal the remaining members carry no promise, so the test does not look at them.
    if (!c.want.refusal.empty()) continue;
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.login, c.want.login);
    EXPECT_EQ(got.field, c.want.field);
    EXPECT_EQ(got.secretType, c.want.secretType);
  }
}
