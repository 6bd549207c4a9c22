/*
 * Checks how the answer to a staged read is turned into an ordinary one, and when that is refused.
 * `selectStagedRetrieval` works in place: it moves the candidates into the places of the current
 * values, or returns one fixed error and leaves the answer untouched. The tables start from a
 * valid answer or meta record and alter it row by row. The checks on single parts,
 * `validStagedMeta` and `asLiveSecret`, are tested on their own as well.
 */
#include "api/retrievalrecords.h"
#include "cli/vault/stagedretrieval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/timeutil.h"

using namespace brev;
using namespace brev::cli;

namespace {

// Ids are a kind prefix followed by 32 lower-case characters; the meta table refuses another
// prefix, upper case and a shorter id.
const std::string kSecret = "sec_" + std::string(32, 'a');
const std::string kStager = "agt_" + std::string(32, 'b');

// Valid in each member, with `Version` equal to `StagedVersion`, so whatever a row changes is the
// reason for its refusal.
api::RetrievalSecretMeta candidateMeta() {
  api::RetrievalSecretMeta m;
  m.SecretId = kSecret;
  m.Version = 3;
  m.StagedVersion = 3;
  m.StagedBy = kStager;
  // A default time is enough, since the rows only tell a present staging time from an absent one.
  m.StagedAt = util::Time{};
  return m;
}

// An answer to a --staged read: one candidate password, nothing current.
api::Retrieval stagedAnswer() {
  // `Secrets` and `SecretMeta` stay unset: an answer that has either of them next to a candidate
  // is refused.
  api::Retrieval r;
  r.Target = {"tgt_x", "GitHub"};
  r.Staged = std::map<std::string, util::RawJSON>{{"password", util::RawJSON{R"({"ciphertext":"AAAA"})"}}};
  r.StagedMeta = std::map<std::string, api::RetrievalSecretMeta>{{"password", candidateMeta()}};
  return r;
}

// What a refusal must leave as it was: which maps are present, their keys and the staged bytes.
std::string snapshot(const api::Retrieval& r) {
  std::string out;
  // An absent map gives "-" and a present but empty one gives "{}", so resetting a map and
  // clearing it look different. The unaltered answer starts with
  // "secrets-secret_meta-staged{password,}".
  auto keys = [&out](const char* name, const auto& m) {
    out += name;
    out += m ? "{" : "-";
    if (m)
      for (const auto& [k, _] : *m) out += k + ",";
    out += m ? "}" : "";
  };
  keys("secrets", r.Secrets);
  keys("secret_meta", r.SecretMeta);
  keys("staged", r.Staged);
  keys("staged_meta", r.StagedMeta);
  if (r.Staged)
    for (const auto& [k, v] : *r.Staged) out += k + "=" + std::string(std::string_view(v.bytes)) + ";";
  return out;
}

}  // namespace

TEST(SelectStagedRetrieval, CandidatesBecomeTheValuesToHandOver) {
  api::Retrieval r = stagedAnswer();
  // Changes `r` itself, so the lines below read the selected answer from the same object.
  ASSERT_TRUE(selectStagedRetrieval(r));
  ASSERT_TRUE(r.Secrets && r.SecretMeta);
  EXPECT_EQ(r.Secrets->at("password").bytes, R"({"ciphertext":"AAAA"})");
  EXPECT_EQ(r.SecretMeta->at("password").Version, 3);
  // The staged maps must be gone afterwards, so the candidate is found in one place only and not
  // as both staged and current.
  EXPECT_FALSE(r.Staged.has_value());
  EXPECT_FALSE(r.StagedMeta.has_value());
}

// No partial result is allowed: were a refused answer half converted, a caller could take a
// candidate, or a current value, for the one asked for.
TEST(SelectStagedRetrieval, RefusesEveryInconsistentAnswerAndLeavesItAsItWas) {
  using edit = std::function<void(api::Retrieval&)>;
  struct Case {
    const char* what;
    edit alter;
  } cases[] = {
      {"a current value beside the candidate",
       [](api::Retrieval& r) { r.Secrets = std::map<std::string, util::RawJSON>{{"password", {"{}"}}}; }},
      {"current meta beside the candidate",
       [](api::Retrieval& r) { r.SecretMeta = std::map<std::string, api::RetrievalSecretMeta>{{"password", {}}}; }},
      {"no staged values", [](api::Retrieval& r) { r.Staged.reset(); }},
      {"empty staged values", [](api::Retrieval& r) { r.Staged->clear(); }},
      {"no staged meta", [](api::Retrieval& r) { r.StagedMeta.reset(); }},
      {"more meta than values", [](api::Retrieval& r) { (*r.StagedMeta)["totp"] = candidateMeta(); }},
      {"meta under another key",
       [](api::Retrieval& r) {
         // Leaves one value and one meta record, so equal counts are not enough; the keys have to
         // agree too.
         r.StagedMeta->clear();
         (*r.StagedMeta)["api-key"] = candidateMeta();
       }},
      {"a value that is not JSON", [](api::Retrieval& r) { r.Staged->at("password").bytes = "{nope"; }},
      {"an invalid meta", [](api::Retrieval& r) { r.StagedMeta->at("password").StagedBy.reset(); }},
  };
  for (const auto& c : cases) {
    api::Retrieval r = stagedAnswer();
    c.alter(r);
    // Taken after the row's edit and before the call, so it holds the inconsistent answer that
    // must survive the refusal.
    const std::string before = snapshot(r);
    auto st = selectStagedRetrieval(r);
    ASSERT_FALSE(st) << c.what;
    // Each inconsistency gives the same error value and the same text, so callers need to
    // recognize only one.
    EXPECT_TRUE(st.error().Is(errStagedRetrieval)) << c.what;
    EXPECT_EQ(st.error().Message(),
              "staged retrieval: missing or inconsistent candidate response; refusing live fallback");
    EXPECT_EQ(snapshot(r), before) << c.what;
  }
}

// A candidate's version runs from 2 to 2147483647 and must equal `StagedVersion`. Both ends are
// tested with their neighbours 1 and 2147483648, where the two versions agree so that the range
// alone decides.
TEST(ValidStagedMeta, Table) {
  using edit = std::function<void(api::RetrievalSecretMeta&)>;
  struct Case {
    const char* what;
    edit alter;
    bool want;
  } cases[] = {
      {"a candidate as the service sends it", [](auto&) {}, true},
      {"the last version", [](auto& m) { m.Version = 2147483647; m.StagedVersion = 2147483647; }, true},
      {"the first version a candidate can have", [](auto& m) { m.Version = 2; m.StagedVersion = 2; }, true},
      {"version 1", [](auto& m) { m.Version = 1; m.StagedVersion = 1; }, false},
      {"a version past 2^31-1", [](auto& m) { m.Version = 2147483648; m.StagedVersion = 2147483648; }, false},
      {"staged_version differs", [](auto& m) { m.StagedVersion = 4; }, false},
      {"no staged_version", [](auto& m) { m.StagedVersion.reset(); }, false},
      {"a Secret id of another kind", [](auto& m) { m.SecretId = "am_" + std::string(32, 'a'); }, false},
      {"an upper-case Secret id", [](auto& m) { m.SecretId = "sec_" + std::string(32, 'A'); }, false},
      {"no stager", [](auto& m) { m.StagedBy.reset(); }, false},
      {"a stager that is no Agent id", [](auto& m) { m.StagedBy = "usr_" + std::string(32, 'b'); }, false},
      {"a short stager id", [](auto& m) { m.StagedBy = "agt_" + std::string(31, 'b'); }, false},
      {"no staging time", [](auto& m) { m.StagedAt.reset(); }, false},
  };
  for (const auto& c : cases) {
    api::RetrievalSecretMeta m = candidateMeta();
    c.alter(m);
    EXPECT_EQ(validStagedMeta(m), c.want) << c.what;
  }
}

// The text passes through byte for byte instead of being parsed and written again; an object that
// breaks off is refused.
TEST(AsLiveSecret, KeepsTheBytesAndRefusesWhatIsNotJSON) {
  auto live = asLiveSecret(util::RawJSON{R"({"ciphertext":"AA==","dek_wrap":"BB=="})"});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->bytes, R"({"ciphertext":"AA==","dek_wrap":"BB=="})");
  EXPECT_FALSE(asLiveSecret(util::RawJSON{"{\"a\":"}));
  EXPECT_FALSE(asLiveSecret(util::RawJSON{""}));
}
