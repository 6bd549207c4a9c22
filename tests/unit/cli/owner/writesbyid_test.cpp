// The command-line checks and acknowledgement checks of the writes by id: graph requests, rotation options,
// what a stage, promote or discard must answer, what a delete must answer, and what a graph create must
// answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vaultrecords.h"
#include "cli/core/flags.h"
#include "cli/owner/vaultgraph.h"
#include "cli/write/graphcreate.h"
#include "cli/write/secretrotation.h"
#include "cli/write/secretwrite.h"
#include "cli/write/vaultdelete.h"
#include "cli/write/writematerial.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;

namespace {

const std::string kTgt = "tgt_" + std::string(32, 'a');
const std::string kIdn = "idn_" + std::string(32, 'b');
const std::string kAm = "am_" + std::string(32, 'c');
const std::string kSec = "sec_" + std::string(32, 'd');
const std::string kAgt = "agt_" + std::string(32, 'e');

// The graph request of one command line, as identity/auth-method create and update parse it.
graphRequestResult graphLine(std::string_view noun, std::string_view verb, std::vector<std::string> args) {
  FlagSet fs(std::string(noun) + " " + std::string(verb));
  writerFlags writer = addWriterFlags(fs, true);
  materialFlags material = addMaterialFlags(fs, true);
  graphFlags graph = addGraphFlags(fs);
  auto positionals = parseInterspersed(fs, args);
  EXPECT_TRUE(positionals.has_value());
  givenFlags given = givenOf(fs, {"type", "totp-file", "passphrase", "passphrase-file", "generate", "length",
                                  "charset", "always-ask", "name", "env-name", "clear-env-name"});
  return graph.request(noun, verb, given, *positionals, writer);
}

}  // namespace

TEST(GraphRequest, RefusalsInOrder) {
  struct Case {
    std::string noun, verb;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"identity", "create", {"tgt_" + std::string(31, 'a'), "--name", "me", "--type", "password"},
       "identity create requires exactly one canonical tgt id"},
      {"identity", "create", {kTgt, kTgt, "--name", "me", "--type", "password"},
       "identity create requires exactly one canonical tgt id"},
      {"identity", "create", {kIdn, "--name", "me", "--type", "password"},
       "identity create requires exactly one canonical tgt id"},
      {"auth-method", "update", {kAm, "--timeout", "-1", "--env-name", "X"},
       "auth-method update: --timeout must not be negative"},
      {"identity", "create", {kTgt, "--name", "me", "--type", "password", "--token", "-"},
       "identity create: stdin is reserved for material; use --token @<file> or BREVANE_TOKEN"},
      {"identity", "create", {kTgt, "--type", "password"},
       "--name requires a normalized nonblank Identity name of at most 200 characters"},
      {"identity", "update", {kIdn, "--name", "  "},
       "--name requires a normalized nonblank Identity name of at most 200 characters"},
      {"auth-method", "create", {kIdn, "--name", "x", "--type", "nope"}, "--name applies only to Identities"},
      {"auth-method", "update", {kAm, "--env-name", "X", "--clear-env-name"},
       "--env-name and --clear-env-name are mutually exclusive"},
      {"auth-method", "update", {kAm, "--env-name", "9X"}, "invalid environment variable base name"},
      {"auth-method", "update", {kAm, "--env-name", std::string(129, 'A')}, "invalid environment variable base name"},
      {"auth-method", "create", {kIdn, "--type", "file"},
       "--type must be password, password+totp, api-key, ssh-key, pgp-key, or config-file"},
      {"auth-method", "update", {kAm, "--env-name", "X", "--generate"}, "--generate applies only to creation"},
      {"auth-method", "update", {kAm, "--env-name", "X", "--length", "32"}, "--length applies only to creation"},
      {"auth-method", "update", {kAm, "--env-name", "X", "--charset", "alnum", "--type", "password"},
       "--type applies only to creation"},
      {"identity", "update", {kIdn, "--name", "me", "--env-name", "X"}, "environment options apply to Auth Methods"},
      {"auth-method", "update", {kAm}, "update requires --env-name or --clear-env-name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphLine(c.noun, c.verb, c.args).refusal, c.want) << c.noun << " " << c.verb << " " << c.want;
  }
}

TEST(GraphRequest, AcceptedRequestsCarryNormalisedValues) {
  auto id = graphLine("identity", "create", {kTgt, "--name", " e\xcc\x81 ", "--type", "config-file", "--env-name", "_1"});
  ASSERT_EQ(id.refusal, "");
  EXPECT_EQ(id.request.name, "\xc3\xa9");
  EXPECT_EQ(id.request.envName.bytes, "\"_1\"");
  EXPECT_TRUE(id.request.create);

  auto cleared = graphLine("auth-method", "update", {kAm, "--clear-env-name"});
  ASSERT_EQ(cleared.refusal, "");
  EXPECT_EQ(cleared.request.envName.bytes, "null");

  auto none = graphLine("auth-method", "create", {kIdn, "--type", "password+totp"});
  ASSERT_EQ(none.refusal, "");
  EXPECT_TRUE(none.request.envName.bytes.empty());
}

namespace {

std::string rotationLine(std::string_view verb, std::vector<std::string> args) {
  std::string command = "secret " + std::string(verb);
  FlagSet fs(command);
  writerFlags writer = addWriterFlags(fs, false);
  materialFlags material = addMaterialFlags(fs, false);
  auto positionals = parseInterspersed(fs, args);
  EXPECT_TRUE(positionals.has_value());
  writerKind kind = verb == "stage" ? writerKind::writeSeal : writerKind::writeResolve;
  return rotationRefusal(verb, *positionals, command, kind, writer, material);
}

}  // namespace

TEST(RotationRefusal, Table) {
  struct Case {
    std::string verb;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"stage", {kSec}, ""},
      {"stage", {}, "secret stage: exactly one canonical Secret id is required"},
      {"promote", {kAm}, "secret promote: exactly one canonical Secret id is required"},
      {"discard", {kSec, kSec}, "secret discard: exactly one canonical Secret id is required"},
      {"stage", {kSec, "--token", " - "}, "secret stage: stdin is reserved for material; use --token @<file> or BREVANE_TOKEN"},
      {"promote", {kSec, "--token", "-"}, ""},
      {"stage", {kSec, "--generate", "--no-wait"}, ""},
      {"promote", {kSec, "--ask", "wap_x"}, "secret promote: --ask requires a canonical Write Approval id"},
      {"promote", {kSec, "--no-wait"}, "approval options are only valid for stage"},
      {"discard", {kSec, "--ask", "wap_" + std::string(32, 'f')}, "approval options are only valid for stage"},
      {"promote", {kSec, "--generate"}, "generation and passphrase options are only valid for stage"},
      {"promote", {kSec, "--length", "32"}, "generation and passphrase options are only valid for stage"},
      {"discard", {kSec, "--length", "16"}, "generation and passphrase options are only valid for stage"},
      {"promote", {kSec, "--charset", ""}, "generation and passphrase options are only valid for stage"},
      {"promote", {kSec, "--passphrase", "none"}, "generation and passphrase options are only valid for stage"},
      {"discard", {kSec, "--passphrase-file", "/p"}, "generation and passphrase options are only valid for stage"},
      {"discard", {kSec, "--json", "--timeout", "5"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rotationLine(c.verb, c.args), c.want) << c.verb << " " << c.want;
}

namespace {

api::Secret secret(std::int64_t version, std::optional<std::int64_t> next) {
  api::Secret s;
  s.Id = kSec;
  s.Type = "password";
  s.Version = version;
  s.NextVersion = next;
  return s;
}

api::Secret staged(std::int64_t version, std::int64_t stagedVersion, std::optional<std::int64_t> next,
                   std::string by = kAgt) {
  api::Secret s = secret(version, next);
  s.StagedVersion = stagedVersion;
  s.StagedBy = by;
  s.StagedAt = util::Time{1'700'000'000, 0, 0};
  return s;
}

bool acked(std::string verb, std::int64_t v, const api::Secret& answered, const api::Secret& existing) {
  agentWriter w;
  w.who.agentID = kAgt;
  rotation r{.writer = &w, .secretID = kSec, .verb = std::move(verb)};
  return r.acked(v, answered, existing);
}

}  // namespace

TEST(RotationAcked, StageAdvancesNextVersionAndNamesThisAgent) {
  EXPECT_TRUE(acked("stage", 3, staged(2, 3, 4), secret(2, 3)));
  EXPECT_FALSE(acked("stage", 3, staged(2, 3, 3), secret(2, 3)));            // next_version not advanced
  EXPECT_FALSE(acked("stage", 3, staged(2, 3, std::nullopt), secret(2, 3)));  // next_version missing
  EXPECT_FALSE(acked("stage", 3, staged(2, 3, 4, "agt_" + std::string(32, 'z')), secret(2, 3)));  // another stager
  EXPECT_FALSE(acked("stage", 3, staged(3, 3, 4), secret(2, 3)));            // the live version moved
  EXPECT_FALSE(acked("stage", 3, secret(2, 4), secret(2, 3)));               // no candidate
  api::Secret other = staged(2, 3, 4);
  other.Type = "api-key";
  EXPECT_FALSE(acked("stage", 3, other, secret(2, 3)));
}

TEST(RotationAcked, StageAtTheLastVersionHasNoNextVersion) {
  constexpr std::int64_t last = 2147483647;
  EXPECT_TRUE(acked("stage", last, staged(2, last, std::nullopt), secret(2, last)));
  EXPECT_FALSE(acked("stage", last, staged(2, last, last + 1), secret(2, last)));
  EXPECT_FALSE(acked("stage", last, staged(2, last, last), secret(2, last)));
}

TEST(RotationAcked, PromoteAndDiscardClearTheCandidate) {
  api::Secret before = staged(2, 3, 4);
  EXPECT_TRUE(acked("promote", 3, secret(3, 4), before));
  EXPECT_FALSE(acked("promote", 3, secret(2, 4), before));       // the candidate did not become live
  EXPECT_FALSE(acked("promote", 3, staged(3, 3, 4), before));    // the candidate is still there
  EXPECT_FALSE(acked("promote", 3, secret(3, 5), before));       // next_version changed
  EXPECT_TRUE(acked("discard", 3, secret(2, 4), before));
  EXPECT_FALSE(acked("discard", 3, secret(3, 4), before));       // discard changed the live version
  EXPECT_FALSE(acked("discard", 3, secret(2, std::nullopt), before));
  api::Secret exhausted = staged(2, 2147483647, std::nullopt);
  EXPECT_TRUE(acked("discard", 2147483647, secret(2, std::nullopt), exhausted));
  EXPECT_FALSE(acked("discard", 2147483647, secret(2, 5), exhausted));
}

namespace {

api::VaultDeletion deletion(std::string id, std::optional<std::int64_t> grants, std::int64_t windowSeconds = 86400) {
  api::VaultDeletion d;
  d.Id = std::move(id);
  d.DeletedAt = util::Time{1'700'000'000, 120'000'000, 0};
  d.RestorableUntil = d.DeletedAt.Add(std::chrono::seconds(windowSeconds));
  d.GrantsRevoked = grants;
  return d;
}

}  // namespace

TEST(DeletionAcked, Table) {
  EXPECT_TRUE(deletionAcked(deletion(kIdn, 0), kIdn, true));
  EXPECT_TRUE(deletionAcked(deletion(kSec, std::nullopt), kSec, false));
  EXPECT_FALSE(deletionAcked(deletion(kIdn, std::nullopt), kIdn, true));  // count missing on a login
  EXPECT_FALSE(deletionAcked(deletion(kIdn, -1), kIdn, true));
  EXPECT_FALSE(deletionAcked(deletion(kSec, 0), kSec, false));            // a Secret ends no Grants
  EXPECT_FALSE(deletionAcked(deletion(kTgt, 1), kIdn, true));             // another id
  EXPECT_FALSE(deletionAcked(deletion(kSec, std::nullopt, 0), kSec, false));  // no window after the delete
  api::VaultDeletion missing = deletion(kSec, std::nullopt);
  missing.DeletedAt = util::Time{};
  EXPECT_FALSE(deletionAcked(missing, kSec, false));
}

TEST(DeleteKinds, FourNounsWithTheirIdKinds) {
  EXPECT_EQ(deleteKindOf("secret")->prefix, "sec");
  EXPECT_EQ(deleteKindOf("auth-method")->prefix, "am");
  EXPECT_EQ(deleteKindOf("identity")->prefix, "idn");
  EXPECT_EQ(deleteKindOf("target")->prefix, "tgt");
  EXPECT_EQ(deleteKindOf("group"), nullptr);
  auto intent = deleteKindOf("identity")->plan(kIdn);
  ASSERT_TRUE(std::holds_alternative<client::IdentityDelete>(intent));
  EXPECT_EQ(std::get<client::IdentityDelete>(intent), (client::IdentityDelete{.IdentityID = kIdn}));
}

namespace {

// An approved auth-method create of a pgp-key field, and the answer that acknowledges it.
struct pgpCreate {
  client::GraphCreate intent;
  api::AuthMethod answer;

  pgpCreate() {
    secretInput input;
    intent = planGraphCreate(input, true, "auth-method", kIdn, "", "pgp-key", util::RawJSON{"\"DEPLOY\""});
    intent.AuthMethodID = intent.AuthMethod.AuthMethodID;
    intent.AuthMethodType = "pgp-key";
    answer.Id = intent.AuthMethodID;
    answer.Type = "pgp-key";
    answer.EnvName = "DEPLOY";
    answer.Secrets.emplace();
    for (const auto& p : *intent.AuthMethod.Secrets) {
      api::Secret s;
      s.Id = p.SecretID;
      s.Type = p.Type;
      s.Version = 1;
      s.NextVersion = 2;
      s.ApprovalRequired = p.ApprovalRequired.value_or(false);
      answer.Secrets->push_back(s);
    }
  }
};

}  // namespace

TEST(GraphCreatePlan, KeyFieldsPlanTheirPassphraseFirst) {
  secretInput input;
  auto planned = planGraphSecrets("ssh-key", input, true);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].Type, "passphrase");
  EXPECT_EQ(planned[0].Empty, true);
  EXPECT_FALSE(planned[0].ApprovalRequired.has_value());
  EXPECT_EQ(planned[1].Type, "ssh-key");
  EXPECT_EQ(planned[1].Empty, false);
  EXPECT_EQ(planned[1].ApprovalRequired, true);
  EXPECT_TRUE(planned[0].ExpiresAt.bytes.empty() && planned[1].ExpiresAt.bytes.empty());
  EXPECT_NE(planned[0].SecretID, planned[1].SecretID);

  auto pgp = planGraphSecrets("pgp-key", input, false);
  EXPECT_EQ(pgp[0].ExpiresAt.bytes, "null");
  EXPECT_EQ(pgp[1].ExpiresAt.bytes, "null");

  auto plan = planGraphCreate(input, false, "identity", kTgt, "me", "password+totp", {});
  EXPECT_EQ(plan.TargetID, kTgt);
  ASSERT_TRUE(plan.Identity);
  EXPECT_EQ(plan.Identity->IdentityID.size(), 36u);
  EXPECT_EQ(plan.AuthMethod.AuthMethodID.size(), 35u);
  EXPECT_EQ(plan.AuthMethod.Secrets->at(0).Type, "password");
  EXPECT_EQ(plan.AuthMethod.Secrets->at(1).Type, "totp");
}

TEST(GraphMethodAck, HoldsTheAnswerAgainstThePlan) {
  pgpCreate c;
  EXPECT_TRUE(graphMethodAck(c.answer, c.intent));

  auto deviate = [&](auto change) {
    pgpCreate d;
    change(d);
    return graphMethodAck(d.answer, d.intent);
  };
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->at(0).NextVersion = 3; }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->at(0).NextVersion.reset(); }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->at(1).StagedVersion = 2; }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->at(1).Id = d.answer.Secrets->at(0).Id; }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->at(1).ExpiresAt = util::Time{1'900'000'000, 0, 0}; }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->at(1).ApprovalRequired = false; }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.EnvName.reset(); }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Secrets->pop_back(); }));
  EXPECT_FALSE(deviate([](pgpCreate& d) { d.answer.Type = "ssh-key"; }));
}

TEST(ExpiryAcked, SameInstantInAnyOffsetAndNullOnlyWithout) {
  util::Time t{1'900'000'000, 0, 7200};
  EXPECT_TRUE(expiryAcked(t, util::RawJSON{"\"2030-03-17T17:46:40Z\""}));
  EXPECT_FALSE(expiryAcked(std::nullopt, util::RawJSON{"\"2030-03-17T17:46:40Z\""}));
  EXPECT_TRUE(expiryAcked(std::nullopt, util::RawJSON{"null"}));
  EXPECT_FALSE(expiryAcked(t, util::RawJSON{"null"}));
  EXPECT_TRUE(expiryAcked(std::nullopt, util::RawJSON{}));
  EXPECT_FALSE(expiryAcked(t, util::RawJSON{}));
}

TEST(GraphEnvAck, Table) {
  EXPECT_TRUE(graphEnvAck(std::nullopt, util::RawJSON{}));
  EXPECT_TRUE(graphEnvAck(std::nullopt, util::RawJSON{"null"}));
  EXPECT_FALSE(graphEnvAck(std::string("X"), util::RawJSON{}));
  EXPECT_FALSE(graphEnvAck(std::string("X"), util::RawJSON{"null"}));
  EXPECT_TRUE(graphEnvAck(std::string("X"), util::RawJSON{"\"X\""}));
  EXPECT_FALSE(graphEnvAck(std::nullopt, util::RawJSON{"\"X\""}));
  EXPECT_FALSE(graphEnvAck(std::string("Y"), util::RawJSON{"\"X\""}));
}

TEST(GraphCreatedIDs, OneKeyPerPlannedSecret) {
  pgpCreate c;
  writeIDs ids = graphCreatedIDs(c.intent);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids["auth_method_id"], c.intent.AuthMethodID);
  EXPECT_EQ(ids["identity_id"], kIdn);
  EXPECT_EQ(ids["passphrase_secret_id"], c.intent.AuthMethod.Secrets->at(0).SecretID);
  EXPECT_EQ(ids["pgp_key_secret_id"], c.intent.AuthMethod.Secrets->at(1).SecretID);
}

namespace {

// A writer that owns its Tenant: an owner Tenant key is attached (injected here; owner mode opens it).
agentWriter ownerWriter() {
  agentWriter w;
  w.who.agentID = kAgt;
  w.who.owner = ownerTenantKey{1, util::SecretBytes(32, 7), util::Bytes(32, 9)};
  w.owner = true;
  return w;
}

}  // namespace

TEST(ApproveAsWriter, AnOwnerAsksNobody) {
  brev::cli::testing::Captured c;
  output out{&c.app};
  agentWriter w = ownerWriter();  // no client: any request would crash
  client::SecretWrite plan;
  plan.AuthMethodID = kAm;
  plan.Secret = {kSec, "password", 1, false};
  plan.ApprovalRequired = false;
  auto got = approveAsWriter(c.app, out, w, plan, writerFlags{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->approvalID, "");
  EXPECT_EQ(got->plan, plan);
  EXPECT_EQ(c.out->data + c.err->data, "");
}

TEST(OwnerDeleteOutput, TextNamesTheOwnersRestoreAndNoEndedAnswers) {
  brev::cli::testing::Captured c;
  output out{&c.app};
  api::VaultDeletion d = deletion(kTgt, 2);
  EXPECT_EQ(ownerDeleteOutput(c.app, out, "target_id", d, "2023-12-14T22:13:20Z"), 0);
  EXPECT_EQ(c.out->data, "target_id\t" + kTgt + "\nrestorable_until\t2023-12-14T22:13:20Z\ngrants_revoked\t2\n");
  EXPECT_EQ(c.err->data,
            "Deleted. As the Tenant's owner this Agent can restore it until 2023-12-14T22:13:20Z (30 days) with the "
            "owner's restore (POST /\xe2\x80\xa6/restore); brev has no restore verb.\n");
}

TEST(OwnerDeleteOutput, JSONRestoreIsTheOwnersWithFraction) {
  brev::cli::testing::Captured c;
  output out{&c.app, true};
  api::VaultDeletion d = deletion(kSec, std::nullopt);
  EXPECT_EQ(ownerDeleteOutput(c.app, out, "secret_id", d, "2023-11-15T22:13:20Z"), 0);
  EXPECT_EQ(nlohmann::json::parse(c.out->data),
            (nlohmann::json{{"secret_id", kSec}, {"deleted_at", "2023-11-14T22:13:20.12Z"},
                            {"restorable_until", "2023-11-15T22:13:20Z"}, {"restore", "owner"}}));
  EXPECT_EQ(c.err->data, "");
}
