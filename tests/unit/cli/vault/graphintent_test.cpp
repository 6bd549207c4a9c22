#include "cli/vault/graphintent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../common/ids.h"
#include "cli/vault/writeplan.h"

using namespace brev;
using namespace brev::cli;
using client::GraphCreate;
using client::IdentityUpdate;
using client::MethodUpdate;
using client::TargetCreate;
using client::WriteGroup;
using client::WritePlannedIdentity;
using client::WritePlannedMethod;
using client::WritePlannedSecret;
using client::WritePlannedTarget;

namespace {

using testutil::id;
util::RawJSON raw(std::string_view s) { return util::RawJSON{util::SecretString(s)}; }

// A new login "Work" with a password+totp field on the Credential "GitHub", as planned by this run.
GraphCreate plannedLogin() {
  return GraphCreate{
      .TargetID = id("tgt", 'a'),
      .TargetName = "GitHub",
      .IdentityID = id("idn", 'b'),
      .IdentityName = "Work",
      .AuthMethodID = id("am", 'c'),
      .AuthMethodType = "password+totp",
      .Identity = WritePlannedIdentity{id("idn", 'b'), "Work"},
      .AuthMethod =
          WritePlannedMethod{
              .AuthMethodID = id("am", 'c'),
              .Type = "password+totp",
              .EnvName = raw("\"GH\""),
              .Secrets = std::vector<WritePlannedSecret>{
                  {id("sec", 'd'), "password", 1, {}, false, false},
                  {id("sec", 'e'), "totp", 1, {}, false, false},
              }},
  };
}

// An ssh-key field on an existing login, with its passphrase part first and an expiry.
GraphCreate plannedKey() {
  return GraphCreate{
      .TargetID = id("tgt", 'a'),
      .TargetName = "",
      .IdentityID = id("idn", 'b'),
      .AuthMethodType = "ssh-key",
      .AuthMethod =
          WritePlannedMethod{
              .AuthMethodID = id("am", 'f'),
              .Type = "ssh-key",
              .Secrets = std::vector<WritePlannedSecret>{
                  {id("sec", 'g'), "passphrase", 1, raw("null"), std::nullopt, true},
                  {id("sec", 'h'), "ssh-key", 1, raw("null"), true, false},
              }},
  };
}

// What the service answers for a plan: the plan itself, decorated with every parent's id and name.
GraphCreate answerFor(GraphCreate g) {
  g.TargetName = "GitHub";
  g.IdentityName = "Work";
  g.AuthMethodID = g.AuthMethod.AuthMethodID;
  g.AuthMethodType = g.AuthMethod.Type;
  return g;
}

}  // namespace

TEST(ExpiryNormal, Table) {
  struct Case {
    std::string raw;
    std::string want;  // empty: an error
  } cases[] = {
      {"", "absent"},
      {"null", "null"},
      {"5", ""},
      {"\"2030-01-01T02:00:00+02:00\"", "2030-01-01T00:00:00Z"},
      {"\"2030-01-01T00:00:00.120Z\"", "2030-01-01T00:00:00.12Z"},
      {"\"tomorrow\"", ""},
  };
  for (const auto& c : cases) {
    auto got = expiryNormal(raw(c.raw));
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.raw;
    } else {
      ASSERT_TRUE(got) << c.raw;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(expiryNormal(raw("5")).error().Message(), "invalid expiry");
}

TEST(Admits, PlanWithoutNameTakesAnyValidNamesButNamedPlanWantsItsOwn) {
  graphContext open{"", "", "", "", ""};
  EXPECT_TRUE(open.admits(id("tgt", 'x'), "Anything", id("idn", 'y'), "any login", "api-key"));
  EXPECT_FALSE(open.admits(id("tgt", 'x'), " padded", id("idn", 'y'), "l", "api-key"));
  EXPECT_FALSE(open.admits(id("tgt", 'x').substr(0, 35), "A", id("idn", 'y'), "l", "api-key"));
  EXPECT_FALSE(open.admits(id("idn", 'x'), "A", id("idn", 'y'), "l", "api-key"));

  graphContext named{id("tgt", 'a'), "GitHub", "", "Work", "password"};
  EXPECT_TRUE(named.admits(id("tgt", 'a'), "GitHub", id("idn", 'b'), "Work", "password"));
  EXPECT_FALSE(named.admits(id("tgt", 'b'), "GitHub", id("idn", 'b'), "Work", "password"));
  EXPECT_FALSE(named.admits(id("tgt", 'a'), "github", id("idn", 'b'), "Work", "password"));
  EXPECT_FALSE(named.admits(id("tgt", 'a'), "GitHub", id("idn", 'b'), "Home", "password"));
  EXPECT_FALSE(named.admits(id("tgt", 'a'), "GitHub", id("idn", 'b'), "Work", "api-key"));
}

TEST(MatchGraphCreate, AnswerOfThePlanMatches) {
  EXPECT_TRUE(matchGraphCreate(false, plannedLogin(), answerFor(plannedLogin())));
  EXPECT_TRUE(matchGraphCreate(false, plannedKey(), answerFor(plannedKey())));
}

TEST(MatchGraphCreate, RefusedAnswers) {
  struct Case {
    std::string what;
    std::function<GraphCreate()> plan;
    std::function<void(GraphCreate&)> change;
  } cases[] = {
      {"Secrets in another order", plannedLogin, [](GraphCreate& a) { std::swap((*a.AuthMethod.Secrets)[0], (*a.AuthMethod.Secrets)[1]); }},
      {"another Auth Method id", plannedLogin, [](GraphCreate& a) { a.AuthMethodID = a.AuthMethod.AuthMethodID = id("am", 'z'); }},
      {"display id not the method's", plannedLogin, [](GraphCreate& a) { a.AuthMethodID = id("am", 'z'); }},
      {"non-canonical method id", plannedLogin, [](GraphCreate& a) { a.AuthMethodID = a.AuthMethod.AuthMethodID = "am_1"; }},
      {"another login id", plannedLogin, [](GraphCreate& a) { a.IdentityID = a.Identity->IdentityID = id("idn", 'z'); }},
      {"login name not the display name", plannedLogin, [](GraphCreate& a) { a.Identity->Name = "Home"; }},
      {"no login where one is planned", plannedLogin, [](GraphCreate& a) { a.Identity.reset(); }},
      {"method type not the display type", plannedLogin, [](GraphCreate& a) { a.AuthMethod.Type = "password"; }},
      {"another environment name", plannedLogin, [](GraphCreate& a) { a.AuthMethod.EnvName = raw("\"GH2\""); }},
      {"no environment name", plannedLogin, [](GraphCreate& a) { a.AuthMethod.EnvName = raw(""); }},
      {"a Secret too many", plannedLogin, [](GraphCreate& a) { a.AuthMethod.Secrets->push_back(a.AuthMethod.Secrets->back()); }},
      {"no Secrets", plannedLogin, [](GraphCreate& a) { a.AuthMethod.Secrets.reset(); }},
      {"version 2", plannedLogin, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[0].Version = 2; }},
      {"an id twice", plannedLogin, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[1].SecretID = (*a.AuthMethod.Secrets)[0].SecretID; }},
      {"no empty mark", plannedLogin, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[0].Empty.reset(); }},
      {"no Always-ask mark", plannedLogin, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[1].ApprovalRequired.reset(); }},
      {"Always ask switched on", plannedLogin, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[1].ApprovalRequired = true; }},
      {"an expiry where none is planned", plannedLogin, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[0].ExpiresAt = raw("null"); }},
      {"passphrase carrying Always ask", plannedKey, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[0].ApprovalRequired = false; }},
      {"key without Always-ask mark", plannedKey, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[1].ApprovalRequired.reset(); }},
      {"key marked empty", plannedKey, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[1].Empty = true; }},
      {"passphrase not empty", plannedKey, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[0].Empty = false; }},
      {"expiry null answered as a time", plannedKey, [](GraphCreate& a) { (*a.AuthMethod.Secrets)[1].ExpiresAt = raw("\"2030-01-01T00:00:00Z\""); }},
      {"another Credential", plannedKey, [](GraphCreate& a) { a.TargetID = id("tgt", 'q'); }},
      {"invalid answered name", plannedKey, [](GraphCreate& a) { a.IdentityName = "Work "; }},
  };
  for (const auto& c : cases) {
    GraphCreate answered = answerFor(c.plan());
    c.change(answered);
    EXPECT_FALSE(matchGraphCreate(false, c.plan(), answered)) << c.what;
  }
}

TEST(MatchGraphCreate, SameExpiryInAnotherOffsetMatchesAndIsAdopted) {
  GraphCreate plan = plannedKey();
  for (auto& s : *plan.AuthMethod.Secrets) s.ExpiresAt = raw("\"2030-01-01T00:00:00Z\"");
  GraphCreate answered = answerFor(plan);
  for (auto& s : *answered.AuthMethod.Secrets) s.ExpiresAt = raw("\"2030-01-01T02:00:00+02:00\"");
  EXPECT_TRUE(matchGraphCreate(false, plan, answered));
  (*answered.AuthMethod.Secrets)[1].ExpiresAt = raw("\"2030-01-01T02:00:00.001+02:00\"");
  EXPECT_FALSE(matchGraphCreate(false, plan, answered));
}

TEST(MatchGraphCreate, FirstAnswerOfAResumedAskAdoptsItsIds) {
  GraphCreate plan = plannedLogin();
  GraphCreate answered = answerFor(plan);
  answered.IdentityID = answered.Identity->IdentityID = id("idn", 'm');
  answered.AuthMethodID = answered.AuthMethod.AuthMethodID = id("am", 'n');
  (*answered.AuthMethod.Secrets)[0].SecretID = id("sec", 'o');
  (*answered.AuthMethod.Secrets)[1].SecretID = id("sec", 'p');
  plan.IdentityID.clear();  // a resumed plan names the login by name only
  EXPECT_TRUE(matchGraphCreate(true, plan, answered));
  EXPECT_FALSE(matchGraphCreate(false, plan, answered));
  // Later answers are held against the adopted intent, ids included.
  GraphCreate later = answered;
  (*later.AuthMethod.Secrets)[1].SecretID = id("sec", 'r');
  EXPECT_TRUE(matchGraphCreate(false, answered, answered));
  EXPECT_FALSE(matchGraphCreate(false, answered, later));
}

TEST(MatchIdentityUpdate, Table) {
  IdentityUpdate plan{id("tgt", 'a'), "GitHub", id("idn", 'b'), "Work", "Office", "Work"};
  EXPECT_TRUE(matchIdentityUpdate(plan, plan));
  IdentityUpdate otherExpected = plan;
  otherExpected.ExpectedName = "Home";
  EXPECT_FALSE(matchIdentityUpdate(plan, otherExpected));  // expected name is not the login's name
  IdentityUpdate renamedElsewhere = plan;
  renamedElsewhere.IdentityName = renamedElsewhere.ExpectedName = "Home";
  EXPECT_FALSE(matchIdentityUpdate(plan, renamedElsewhere));
  IdentityUpdate looser = plan;
  looser.TargetName = looser.IdentityName = looser.ExpectedName = "";
  EXPECT_TRUE(matchIdentityUpdate(looser, renamedElsewhere));
  IdentityUpdate otherName = plan;
  otherName.Name = "office";
  EXPECT_FALSE(matchIdentityUpdate(plan, otherName));
}

TEST(MatchMethodUpdate, Table) {
  MethodUpdate plan{id("tgt", 'a'), "GitHub", id("idn", 'b'), "Work", id("am", 'c'), "api-key", raw("\"GH_TOKEN\""), raw("")};
  MethodUpdate answered = plan;
  answered.ExpectedEnvName = raw("null");
  EXPECT_TRUE(matchMethodUpdate(plan, answered));
  MethodUpdate noExpected = plan;  // the answer must say what it expects
  EXPECT_FALSE(matchMethodUpdate(plan, noExpected));
  MethodUpdate named = plan;
  named.ExpectedEnvName = raw("null");
  EXPECT_TRUE(matchMethodUpdate(named, answered));
  named.ExpectedEnvName = raw("\"OLD\"");
  EXPECT_FALSE(matchMethodUpdate(named, answered));
  MethodUpdate clearing = plan;
  clearing.EnvName = raw("null");
  MethodUpdate clearingAnswer = clearing;
  clearingAnswer.ExpectedEnvName = raw("\"GH_TOKEN\"");
  EXPECT_TRUE(matchMethodUpdate(clearing, clearingAnswer));
  MethodUpdate badType = answered;
  badType.AuthMethodType = "file";
  MethodUpdate badPlan = plan;
  badPlan.AuthMethodType = "file";
  EXPECT_FALSE(matchMethodUpdate(badPlan, badType));
  MethodUpdate otherID = answered;
  otherID.AuthMethodID = id("am", 'd');
  EXPECT_FALSE(matchMethodUpdate(plan, otherID));
}

namespace {

TargetCreate plannedCredential() {
  GraphCreate login = plannedLogin();
  return TargetCreate{
      .TargetID = id("tgt", 'a'),
      .Target = WritePlannedTarget{"GitHub", std::vector<std::string>{"api.github.com", "github.com"}},
      .Group = WriteGroup{"", "Team A"},
      .Identity = login.Identity,
      .AuthMethod = login.AuthMethod,
  };
}

TargetCreate answerForCredential(TargetCreate t) {
  t.TargetName = "GitHub";
  t.IdentityID = t.Identity->IdentityID;
  t.IdentityName = t.Identity->Name;
  t.AuthMethodID = t.AuthMethod->AuthMethodID;
  t.AuthMethodType = t.AuthMethod->Type;
  t.Group = WriteGroup{id("grp", 'k'), "team a"};
  return t;
}

}  // namespace

TEST(MatchTargetCreate, Table) {
  TargetCreate plan = plannedCredential();
  TargetCreate answered = answerForCredential(plan);
  EXPECT_TRUE(matchTargetCreate(false, plan, answered));

  struct Case {
    std::string what;
    std::function<void(TargetCreate&)> change;
  } cases[] = {
      {"addresses in another order", [](TargetCreate& a) { std::swap((*a.Target->Matchers)[0], (*a.Target->Matchers)[1]); }},
      {"an address fewer", [](TargetCreate& a) { a.Target->Matchers->pop_back(); }},
      {"another name", [](TargetCreate& a) { a.Target->Name = a.TargetName = "Gitlab"; }},
      {"display name not the Credential's", [](TargetCreate& a) { a.TargetName = "Gitlab"; }},
      {"another Credential id", [](TargetCreate& a) { a.TargetID = id("tgt", 'z'); }},
      {"no Group", [](TargetCreate& a) { a.Group.reset(); }},
      {"another Group", [](TargetCreate& a) { a.Group->Name = "Team B"; }},
      {"no field", [](TargetCreate& a) { a.AuthMethod.reset(); }},
      {"a field Secret changed", [](TargetCreate& a) { (*a.AuthMethod->Secrets)[0].Version = 2; }},
  };
  for (const auto& c : cases) {
    TargetCreate a = answered;
    c.change(a);
    EXPECT_FALSE(matchTargetCreate(false, plan, a)) << c.what;
  }
  TargetCreate otherID = answered;
  otherID.TargetID = id("tgt", 'z');
  EXPECT_TRUE(matchTargetCreate(true, plan, otherID));  // a resumed Ask's first answer
}

TEST(SameWriteGroup, Table) {
  std::optional<WriteGroup> none;
  EXPECT_TRUE(sameWriteGroup(none, none));
  EXPECT_FALSE(sameWriteGroup(WriteGroup{"", "Team A"}, none));
  EXPECT_FALSE(sameWriteGroup(none, WriteGroup{id("grp", 'k'), "Team A"}));
  EXPECT_TRUE(sameWriteGroup(WriteGroup{"", "Team A"}, WriteGroup{id("grp", 'k'), "team a"}));
  EXPECT_FALSE(sameWriteGroup(WriteGroup{"", "Team A"}, WriteGroup{id("grp", 'k'), "Team B"}));
  EXPECT_FALSE(sameWriteGroup(WriteGroup{id("grp", 'k'), "Team A"}, WriteGroup{id("grp", 'k'), "team a"}));
  EXPECT_FALSE(sameWriteGroup(WriteGroup{id("grp", 'k'), "Team A"}, WriteGroup{id("grp", 'j'), "Team A"}));
  EXPECT_TRUE(sameWriteGroup(WriteGroup{id("grp", 'k'), "Team A"}, WriteGroup{id("grp", 'k'), "Team A"}));
}
