#include "api/problem.h"
#include "api/retrievalrecords.h"
#include "cli/read/field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/vault/fieldnames.h"
#include "client/errors.h"

using namespace brev;
using namespace brev::cli;

namespace {

api::Retrieval retrievalOf(std::string target, std::string login) {
  api::Retrieval r;
  r.Target = {"tgt_1", std::move(target)};
  r.Identity = {"idn_1", std::move(login)};
  return r;
}

openedTable tableOf(const std::vector<std::string>& types) {
  openedTable t;
  for (const auto& type : types) t[type].value = util::SecretString(type + "-value");
  return t;
}

std::vector<std::string> typesOf(const openedTable& t) {
  std::vector<std::string> out;
  for (const auto& [type, _] : t) out.push_back(type);
  return out;
}

// A service refusal among the login's Methods, as the client reports it.
util::Error ambiguity(std::vector<api::ProblemChoice> choices, std::string among = "field",
                      std::string code = "ambiguous_selection") {
  client::APIError e;
  e.StatusCode = 409;
  e.Problem.Code = std::move(code);
  e.Problem.Among = std::move(among);
  e.Problem.Choices = std::move(choices);
  return util::Error::Typed(std::move(e), "ambiguous");
}

api::ProblemChoice choice(std::optional<std::string> identity, std::optional<std::string> method) {
  api::ProblemChoice c;
  c.Identity = std::move(identity);
  c.Method = std::move(method);
  return c;
}

}  // namespace

TEST(CheckField, AcceptsTheSixNamesExactly) {
  for (const char* f : {"", "password", "totp", "api-key", "ssh-key", "pgp-key", "file"}) {
    EXPECT_EQ(checkField("get", f), "") << f;
  }
  EXPECT_EQ(checkField("get", "Password"),
            "get: --field is one of password, totp, api-key, ssh-key, pgp-key, file, got \"Password\"");
  EXPECT_EQ(checkField("run", "config-file"),
            "run: --field is one of password, totp, api-key, ssh-key, pgp-key, file, got \"config-file\"");
}

TEST(KeepField, Table) {
  struct Case {
    std::string field;
    std::vector<std::string> opened;
    std::vector<std::string> kept;  // empty with a refusal
    std::string mismatch;
  } cases[] = {
      {"", {"password", "totp"}, {"password", "totp"}, ""},
      {"password", {"password", "totp"}, {"password"}, ""},
      {"file", {"config-file"}, {"config-file"}, ""},
      {"file", {"password"}, {}, "asked for the file field, and the server answered without one"},
      {"totp", {"password"}, {}, "asked for the totp field, and the server answered without one"},
      {"", {}, {}, "the server answered without any field, so nothing was handed over"},
  };
  for (const auto& c : cases) {
    api::Retrieval r = retrievalOf("GitHub", "me");
    openedTable t = tableOf(c.opened);
    auto failure = keepField(r, t, c.field);
    if (c.mismatch.empty()) {
      EXPECT_FALSE(failure) << c.field;
      EXPECT_EQ(typesOf(t), c.kept) << c.field;
      continue;
    }
    ASSERT_TRUE(failure) << c.field;
    EXPECT_EQ(failure->stage, "payload");
    EXPECT_EQ(failure->secretID, "unknown");
    EXPECT_EQ(failure->typ, "");
    EXPECT_EQ(failure->target, "GitHub");
    EXPECT_EQ(failure->identity, "me");
    EXPECT_EQ(failure->mismatch, c.mismatch);
  }
}

TEST(WholeLogin, Table) {
  std::vector<api::ProblemChoice> eleven(11, choice("me", "password"));
  struct Case {
    const char* what;
    util::Error err;
    std::string field;
    bool want;
  } cases[] = {
      {"two Methods of one login", ambiguity({choice("me", "password"), choice("me", "ssh-key")}), "", true},
      {"ten choices", ambiguity(std::vector<api::ProblemChoice>(10, choice("me", "api-key"))), "", true},
      {"Work and work are one login", ambiguity({choice("Work", "password"), choice("work", "ssh-key")}), "", true},
      {"an empty login name", ambiguity({choice("", "password"), choice("", "ssh-key")}), "", true},
      {"eleven choices", ambiguity(eleven), "", false},
      {"one choice", ambiguity({choice("me", "password")}), "", false},
      {"a choice without a method", ambiguity({choice("me", "password"), choice("me", std::nullopt)}), "", false},
      {"a choice with an empty method", ambiguity({choice("me", "password"), choice("me", "")}), "", false},
      {"a choice without a login", ambiguity({choice("me", "password"), choice(std::nullopt, "ssh-key")}), "",
       false},
      {"two logins", ambiguity({choice("work", "password"), choice("Home", "ssh-key")}), "", false},
      {"an ambiguity among logins", ambiguity({choice("a", "password"), choice("a", "ssh-key")}, "identity"), "",
       false},
      {"another refusal", ambiguity({choice("me", "password"), choice("me", "ssh-key")}, "field", "not_found"), "",
       false},
      {"a field was named", ambiguity({choice("me", "password"), choice("me", "ssh-key")}), "password", false},
      {"no service refusal", util::Error("connection refused"), "", false},
  };
  for (const auto& c : cases) {
    auto groups = wholeLogin(c.err, "GitHub", "", "", c.field, true);
    EXPECT_EQ(groups.has_value(), c.want) << c.what;
  }

  auto groups = wholeLogin(ambiguity({choice("Work", "password"), choice("work", "ssh-key")}), "GitHub", "", "", "",
                           true);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].target, "GitHub");
  EXPECT_EQ((*groups)[0].identity, "Work");
  EXPECT_EQ((*groups)[1].identity, "work");
  EXPECT_EQ((*groups)[0].method, "password");
  EXPECT_EQ((*groups)[1].method, "ssh-key");
  EXPECT_TRUE((*groups)[1].staged);
  EXPECT_EQ((*groups)[1].field, "");
}

TEST(WholeLogin, AMethodNamedNeverTurnsIntoSeveral) {
  EXPECT_FALSE(wholeLogin(ambiguity({choice("me", "password"), choice("me", "ssh-key")}), "GitHub", "", "password",
                          "", false));
}

TEST(MergeLogin, Table) {
  struct Case {
    std::vector<std::vector<std::string>> methods;
    std::vector<std::string> merged;
    std::string twice;
  } cases[] = {
      {{{"password"}, {"ssh-key"}}, {"password", "ssh-key"}, ""},
      {{{"password"}, {"password", "totp"}}, {}, "password"},
      {{{"config-file"}, {"config-file"}}, {}, "file"},
      {{{"ssh-key"}, {"pgp-key"}}, {"pgp-key", "ssh-key"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<groupResult> results;
    for (std::size_t i = 0; i < c.methods.size(); ++i) {
      groupResult g;
      g.retrieval = retrievalOf("GitHub", "me");
      g.retrieval.AuthMethod = {"am_" + std::to_string(i), "m"};
      g.retrieval.SecretMeta.emplace();
      g.retrieval.Secrets.emplace();
      for (const auto& type : c.methods[i]) {
        (*g.retrieval.SecretMeta)[type].SecretId = "sec_" + type;
        (*g.retrieval.Secrets)[type] = util::RawJSON{"{}"};
      }
      g.opened = tableOf(c.methods[i]);
      results.push_back(std::move(g));
    }
    mergedLogin m = mergeLogin(results);
    EXPECT_EQ(m.twice, c.twice);
    if (!c.twice.empty()) continue;
    EXPECT_EQ(typesOf(m.opened), c.merged);
    EXPECT_EQ(m.retrieval.AuthMethod.Id, "am_0");  // the first Method's record
    EXPECT_EQ(m.retrieval.SecretMeta->size(), c.merged.size());
    EXPECT_EQ(m.retrieval.Secrets->size(), c.merged.size());
  }
}

TEST(MergeLogin, APassphraseIsNotAFieldOfItsOwn) {
  std::vector<groupResult> results(2);
  for (auto& g : results) g.retrieval = retrievalOf("GitHub", "me");
  results[0].opened = tableOf({"ssh-key", "passphrase"});
  results[1].opened = tableOf({"pgp-key", "passphrase"});
  mergedLogin m = mergeLogin(results);
  EXPECT_EQ(m.twice, "");
  EXPECT_EQ(typesOf(m.opened), (std::vector<std::string>{"pgp-key", "ssh-key"}));
}
