/*
 * Covers the helpers behind save, rotate and delete that find a login or method in a Credential,
 * check the ids and names in a service answer, and report failures. Functions that can end a
 * command print their message through output and hand back an exit code, so the tests check both
 * the value and the exact text in Captured. A result that means "nothing found" or "not handled"
 * prints nothing and leaves the decision to the caller. Credentials come from one fixture, which
 * each test alters as needed.
 */
#include "api/problem.h"
#include "cli/vault/graphnames.h"
#include "../../common/ids.h"
#include "cli/write/saverecord.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;

namespace {

using testutil::id;

// Secret ids start again at 'a' for each method, so two methods can hold Secrets with equal ids.
// Tell methods apart by their own id or address, not by their Secrets.
client::CredentialMethod method(char c, std::string type, std::vector<std::string> secretTypes) {
  client::CredentialMethod m{.ID = id("am", c), .Type = std::move(type)};
  char s = 'a';
  for (auto& t : secretTypes) m.Secrets.push_back({.ID = id("sec", s++), .Type = t, .Version = 1});
  return m;
}

// The first login holds a password in both of its methods, which lets a test show that the first
// one wins. The second login's name has a space and an apostrophe, so it needs quoting when
// printed for a shell.
client::Credential credential() {
  client::Credential c;
  c.Target = {.ID = id("tgt", 'a'), .Name = "GitHub"};
  c.Logins.push_back({.ID = id("idn", 'b'), .Name = "Work",
                      .AuthMethods = {method('c', "password", {"password"}), method('d', "password+totp", {"password", "totp"})}});
  c.Logins.push_back({.ID = id("idn", 'e'), .Name = "home o'brien", .AuthMethods = {method('f', "ssh-key", {"passphrase", "ssh-key"})}});
  return c;
}

}  // namespace

TEST(PickLogin, ByFoldedNameTheOnlyOneOrAmbiguous) {
  Captured c;
  saving s{.verb = "rotate", .app = &c.app, .out = output{&c.app}};
  client::Credential cred = credential();

  // Login names are compared with case folded, so "WORK" finds "Work".
  s.request.login = "WORK";
  auto work = s.pickLogin(cred);
  ASSERT_TRUE(work);
  // The result points into the Credential passed in, not to a copy, so that Credential must
  // outlive the pointer.
  EXPECT_EQ(*work, &cred.Logins[0]);

  s.request.login = "ops";
  auto none = s.pickLogin(cred);
  ASSERT_TRUE(none);
  // A named login that does not exist is a success holding a null pointer, so callers must check
  // the pointer as well as the result.
  EXPECT_EQ(*none, nullptr);

  client::Credential one = cred;
  one.Logins.pop_back();
  // With no login asked for, a Credential with a single login needs no choice, and that login is
  // taken.
  s.request.login.clear();
  auto only = s.pickLogin(one);
  ASSERT_TRUE(only);
  EXPECT_EQ((*only)->Name, "Work");

  auto several = s.pickLogin(cred);
  ASSERT_FALSE(several);
  // The error value is the exit code. The message has already been printed, so a caller only has
  // to pass the code on.
  EXPECT_EQ(several.error(), 2);
  // "Work" is printed bare, but a name with a space is put in single quotes. An apostrophe inside
  // closes the quote, adds an escaped one and opens the quote again, giving 'home o'\''brien'.
  EXPECT_EQ(c.err->data,
            "error: rotate: GitHub has several logins; pick one with --login: Work, 'home o'\\''brien'\n"
            "reason: ambiguous\n");
}

TEST(PickLogin, SaveIsTheDefaultVerbAndJSONIsHonoured) {
  Captured c;
  saving s{.app = &c.app, .out = output{&c.app, true}};
  // The temporary Credential is fine here because only the exit code is read. A pointer from a
  // successful pick would dangle once the statement ends.
  EXPECT_EQ(s.pickLogin(credential()).error(), 2);
  EXPECT_NE(c.err->data.find("\"message\":\"save: GitHub has several logins"), std::string::npos) << c.err->data;
  EXPECT_NE(c.err->data.find("\"reason\":\"ambiguous\""), std::string::npos);
  EXPECT_NE(c.err->data.find("\"error\":\"ambiguous_selection\""), std::string::npos);
}

TEST(FieldTwice, EndsAmbiguousWithItsHint) {
  Captured c;
  EXPECT_EQ(fieldTwice(output{&c.app}, "delete", "GitHub", "Work", "password"), 2);
  EXPECT_EQ(c.err->data,
            "error: delete: GitHub (login Work) holds the password field twice, so brev cannot tell which one you "
            "mean; nothing was asked or changed\n"
            "hint: ask the person you work for to remove one of the two in brevane\n"
            "reason: ambiguous\n");
}

TEST(HolderOf, FirstMethodWhoseTypeHoldsTheSecretType) {
  client::Credential cred = credential();
  // Both methods of this login hold a password, so the order of the list decides. "totp" skips the
  // first method because only the second holds it.
  EXPECT_EQ(holderOf(cred.Logins[0], "password"), &cred.Logins[0].AuthMethods[0]);
  EXPECT_EQ(holderOf(cred.Logins[0], "totp"), &cred.Logins[0].AuthMethods[1]);
  EXPECT_EQ(holderOf(cred.Logins[1], "passphrase"), &cred.Logins[1].AuthMethods[0]);
  // No holder gives a null pointer and prints nothing.
  EXPECT_EQ(holderOf(cred.Logins[1], "api-key"), nullptr);
}

TEST(MethodFor, Table) {
  Captured c;
  saving s{.app = &c.app, .out = output{&c.app}};
  // The TOTP file changes the method type from "password" to "password+totp", because one method
  // then holds both Secrets.
  s.request = {.field = "password", .secretType = "password", .totpFile = true};
  EXPECT_EQ(s.methodFor().value(), "password+totp");
  s.request = {.field = "file", .secretType = "config-file"};
  EXPECT_EQ(s.methodFor().value(), "config-file");
  // A one-time code has no method type of its own for a new login, so this ends with a usage error
  // that points to the password form.
  s.request = {.field = "totp", .secretType = "totp"};
  EXPECT_EQ(s.methodFor().error(), 2);
  EXPECT_EQ(c.err->data,
            "error: save: a one-time code is saved beside a password; for a new login use --field password "
            "--totp-file <file>\nreason: usage\n");
}

TEST(ValidCredential, Table) {
  struct Case {
    std::string what;
    // Each change edits a fresh Credential in place, so cases cannot affect one another.
    std::function<void(client::Credential&)> change;
    bool want;
  } cases[] = {
      {"as answered", [](client::Credential&) {}, true},
      {"no logins", [](client::Credential& c) { c.Logins.clear(); }, true},
      {"Secrets are not checked", [](client::Credential& c) { c.Logins[0].AuthMethods[0].Secrets[0].ID = "x"; }, true},
      {"target id of another kind", [](client::Credential& c) { c.Target.ID = id("idn", 'a'); }, false},
      {"target name not normal", [](client::Credential& c) { c.Target.Name = "GitHub "; }, false},
      {"login id short", [](client::Credential& c) { c.Logins[1].ID.pop_back(); }, false},
      {"login name empty", [](client::Credential& c) { c.Logins[1].Name.clear(); }, false},
      {"method id upper case", [](client::Credential& c) { c.Logins[0].AuthMethods[0].ID = "am_" + std::string(32, 'A'); }, false},
      {"unknown method type", [](client::Credential& c) { c.Logins[0].AuthMethods[1].Type = "file"; }, false},
  };
  for (const auto& c : cases) {
    client::Credential cred = credential();
    c.change(cred);
    EXPECT_EQ(validCredential(cred), c.want) << c.what;
  }
  EXPECT_TRUE(validDeleteMethod(id("am", 'a'), "config-file"));
  // '1' is outside the id alphabet of a to z and 2 to 7, so an id of the right length and prefix
  // still fails.
  EXPECT_FALSE(validDeleteMethod(id("am", '1'), "config-file"));
  EXPECT_TRUE(validDeleteTarget(id("tgt", 'z'), "x"));
  // The id is well formed but of the wrong kind: an identity needs "idn", not "tgt".
  EXPECT_FALSE(validDeleteIdentity(id("tgt", 'z'), "x"));
}

TEST(UnknownGroup, OnlyTheServicesMissingGroupIsHandled) {
  api::Problem missing{.Code = "not_found", .Resource = std::string("credential_group"), .Status = 404, .Title = "Not found"};
  // Only the resource differs from the handled case, so the status and code alone must not be
  // enough.
  api::Problem otherResource = missing;
  otherResource.Resource = "target";
  // The quotes in the name show that the message escapes them.
  std::optional<client::WriteGroup> group = client::WriteGroup{"", "Team \"A\""};

  Captured c;
  output out{&c.app};
  // An empty step means that the error was not handled and the caller must deal with it. The three
  // calls each lack one condition: the right resource, a requested group, and an API error rather
  // than a plain one with the same words.
  EXPECT_EQ(unknownGroup(out, client::MakeError(client::APIError{404, otherResource}), group), step<>{});
  EXPECT_EQ(unknownGroup(out, client::MakeError(client::APIError{404, missing}), std::nullopt), step<>{});
  EXPECT_EQ(unknownGroup(out, util::Error("not_found"), group), step<>{});
  // Printing anything for an unhandled error would report it twice once the caller handles it.
  EXPECT_EQ(c.err->data, "");

  // With all conditions met, the step ends the command with code 2.
  EXPECT_EQ(unknownGroup(out, client::MakeError(client::APIError{404, missing}), group), step<>(ended(2)));
  EXPECT_EQ(c.err->data,
            "error: save: no Group \"Team \\\"A\\\"\" in this Account; nothing was asked or saved\n"
            "hint: ask the person you work for which Group it belongs in, or save without --group\n"
            "reason: not_found\n");
}

TEST(NotFoundName, EndsNotFoundWithTheListHint) {
  Captured c;
  EXPECT_EQ(notFoundName(output{&c.app}, "no login '' in GitHub that this Agent may use"), 2);
  EXPECT_EQ(c.err->data,
            "error: no login '' in GitHub that this Agent may use\n"
            "hint: brev list <address> shows what exists, or ask the person you work for\n"
            "reason: not_found\n");
}

TEST(AckUncertain, ReportsTheUncertainFormOfThePartialResult) {
  Captured c;
  // partial keeps a pointer to this object, so it must be declared first and stay alive until the
  // report is printed.
  partialResult uncertain{"the Credential may have been created", {{"target_id", "tgt_x"}}};
  partialResult partial{"the Credential was created", {}, &uncertain};
  // The exit code is 1, where the ambiguous, usage and not-found endings give 2. The note comes
  // from the uncertain form: "was created" would claim more than is known.
  EXPECT_EQ((output{&c.app, false, &partial}.ackUncertain("secret set")), 1);
  EXPECT_EQ(c.err->data,
            "error: The secret set acknowledgement was not reliable; outcome is uncertain\n"
            "hint: Do not repeat the write or ask again by yourself. Look at what is stored, and at the Ask, first.\n"
            "reason: outcome_unknown\n"
            "note: the Credential may have been created\n");
  // The reason is also kept on the app, not only printed.
  EXPECT_EQ(c.app.endReason, "outcome_unknown");
}
