/*
 * Drives the client's vault reads and writes through a scripted fake transport and checks two
 * things: which server answers are refused, and what was sent. A test puts one canned answer in
 * rig.doer->script, makes the call, then reads the outcome through checkDetail and the recorded
 * requests through rig.doer->seen. Answers are built by splicing JSON fragments, so a case changes
 * one member and keeps the rest valid. The last test sends nothing and feeds hand-made errors to
 * RotationInFlight instead.
 */
#include "api/problem.h"
#include "api/vaultrecords.h"
#include "client/vaultwrites.h"

#include <gtest/gtest.h>

#include "writeids.h"

#include "client/errors.h"
#include "fake.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;

namespace {

// A bare member with no comma on either side. The callers write the comma before it and put it
// last in their member list.
const std::string kStagedAt = R"("staged_at":"2030-01-01T00:00:00Z")";

// A Secret answer with the given members after id and type.
std::string secret(std::string members, std::string id = kSec) {
  // The members follow a comma that is already written, so they must not be empty or end in a
  // comma; either would make the JSON invalid and turn a claim case into a decoding failure.
  return R"({"id":")" + id + R"(","type":"password",)" + members + "}";
}

// The secrets text lands unquoted between the brackets: an empty string gives an empty array, and
// several Secrets must be joined with commas by the caller. The one grant has a null expires_at,
// so that the read can show null becoming an unset optional.
std::string vaultCoverage(std::string target, std::string identity, std::string secrets) {
  return R"({"tenant_id":"ten_x","target_id":")" + target + R"(","identity_id":")" + identity +
         R"(","secrets":[)" + secrets + R"(],"recipients":[],"grants":[{"id":"g","expires_at":null}],"writer_grants":[],"created_writer_grants":[]})";
}

}  // namespace

// Pins the version rules by their edges. Version 0 and 2147483648 are both refused, the latter
// being one more than a signed 32-bit integer holds. next_version and staged_version must lie
// above version, so 2 beside 2 fails, while version 3 with next 5 and staged 4 passes. A staged
// version also needs both its time and a full-length Agent id, and lacking either gives the same
// marker detail.
TEST(SecretClaim, EachCheckRefusesTheAnswerItExistsFor) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"valid", secret(R"("version":1)"), "ok"},
      {"valid with next and staged", secret(R"("version":3,"next_version":5,"staged_version":4,"staged_by":")" + kAgt + R"(",)" + kStagedAt), "ok"},
      {"version 0", secret(R"("version":0)"), "secret claim"},
      {"version above the bound", secret(R"("version":2147483648)"), "secret claim"},
      {"id with a 1", secret(R"("version":1)", "sec_" + std::string(31, 'a') + "1"), "secret claim"},
      {"id in upper case", secret(R"("version":1)", "sec_" + std::string(32, 'A')), "secret claim"},
      {"id of another kind", secret(R"("version":1)", "tgt_" + std::string(32, 'a')), "secret claim"},
      {"next equal to version", secret(R"("version":2,"next_version":2)"), "next_version claim"},
      {"next above the bound", secret(R"("version":2,"next_version":2147483648)"), "next_version claim"},
      {"staged without time", secret(R"("version":1,"staged_version":2,"staged_by":")" + kAgt + R"(")"), "staged candidate marker"},
      {"staged by a short id", secret(R"("version":1,"staged_version":2,"staged_by":")" + kAgt.substr(0, 35) + R"(",)" + kStagedAt),
       "staged candidate marker"},
      {"staged without stager", secret(R"("version":1,"staged_version":2,)" + kStagedAt), "staged candidate marker"},
      {"staged at the version", secret(R"("version":2,"staged_version":2,"staged_by":")" + kAgt + R"(",)" + kStagedAt),
       "staged candidate marker"},
      {"not a Secret", "[1]", "json"},
  };
  // A new Rig for each case keeps the request count at the end of the loop about that case alone.
  for (const auto& c : cases) {
    Rig rig;
    rig.doer->script = {Answer(201, c.body)};
    auto r = CreateSecret(*rig.client, {}, kAm, api::PostAuthMethodsAmSecretsJSONRequestBody{.Type = "password"});
    std::string got = checkDetail(r);
    // For a body that is no Secret at all the detail is the decoder's own wording, so the case
    // pins only the kind of failure: not a success, and without the "other" that checkDetail puts
    // before errors of a different type.
    if (c.want == "json") {
      EXPECT_NE(got, "ok") << c.name;
      EXPECT_EQ(got.find("other"), std::string::npos) << c.name;  // still a malformed answer
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(rig.doer->seen.size(), 1u) << c.name;  // a write is sent once
  }
}

// The parents are the Credential and login ids. One case passes a tgt_ id as the login, another a
// Credential id of 37 characters instead of 36, and both end in "parent context". The case with a
// good first Secret and a bad second one shows that the check goes on past the first element.
TEST(WriterCoverageRead, ChecksParentsThenSecretsAndSendsTheApprovalOnlyWhenGiven) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"valid", vaultCoverage(kTgt, kIdn, secret(R"("version":1)")), "ok"},
      {"no Secrets", vaultCoverage(kTgt, kIdn, ""), "ok"},
      {"login of another kind", vaultCoverage(kTgt, kTgt, secret(R"("version":1)")), "parent context"},
      {"Credential id too long", vaultCoverage(kTgt + "a", kIdn, ""), "parent context"},
      {"second Secret bad", vaultCoverage(kTgt, kIdn, secret(R"("version":1)") + "," + secret(R"("version":0)", kSec2)), "secret claim"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.doer->script = {Answer(200, c.body)};
    auto r = GetWriterCoverage(*rig.client, {}, kAm);
    EXPECT_EQ(checkDetail(r), c.want) << c.name;
    // Only the valid body is read further: the tenant id comes through as sent, though it is far
    // shorter than the canonical ids, and the null expiry arrives as nullopt.
    if (c.name == "valid") {
      EXPECT_EQ(r->TenantID, "ten_x");
      EXPECT_EQ(r->Grants.at(0).ExpiresAt, std::nullopt);
    }
  }
  Rig rig;
  // The single scripted answer has to serve the three reads below; their requests are then
  // compared by position in seen.
  rig.doer->script = {Answer(200, vaultCoverage(kTgt, kIdn, ""))};
  ASSERT_TRUE(GetWriterCoverage(*rig.client, {}, kAm));
  // An empty approval id counts as none given, so the query stays empty instead of carrying
  // "approval_id=".
  ASSERT_TRUE(GetWriterCoverage(*rig.client, {}, kAm, {""}));
  // With two ids passed, only the first reaches the query.
  ASSERT_TRUE(GetWriterCoverage(*rig.client, {}, kAm, {"wap_1", "wap_2"}));
  ASSERT_EQ(rig.doer->seen.size(), 3u);
  EXPECT_EQ(rig.doer->seen[0].url.path, "/api/auth-methods/" + kAm + "/coverage");
  EXPECT_EQ(rig.doer->seen[0].url.rawQuery, "");
  EXPECT_EQ(rig.doer->seen[1].url.rawQuery, "");
  EXPECT_EQ(rig.doer->seen[2].url.rawQuery, "approval_id=wap_1");
}

TEST(WriteContextRead, ChecksTheFieldParentsSecretAndParts) {
  // The outer Secret and the login id are fixed and valid, so a refusal can come only from the
  // field id, the Credential id or the parts that a case passes in.
  auto ctx = [](std::string am, std::string target, std::string parts) {
    return R"({"secret":)" + secret(R"("version":2)") + R"(,"parts":[)" + parts + R"(],"auth_method_id":")" + am +
           R"(","target_id":")" + target + R"(","identity_id":")" + kIdn + R"("})";
  };
  // Field ids have a three-character prefix and so are 35 long, one less than a Secret id. The
  // 36-character case guards against applying the Secret length to them. The bad part has
  // next_version 1 beside version 1, which shows that parts go through the same claim check as a
  // lone Secret.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"valid", ctx(kAm, kTgt, secret(R"("version":1)", kSec2)), "ok"},
      {"field id of 36 characters", ctx(kAm + "a", kTgt, ""), "write context method"},
      {"bad Credential", ctx(kAm, "tgt_x", ""), "parent context"},
      {"bad part", ctx(kAm, kTgt, secret(R"("version":1,"next_version":1)", kSec2)), "next_version claim"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.doer->script = {Answer(200, c.body)};
    EXPECT_EQ(checkDetail(SecretWriteContext(*rig.client, {}, kSec)), c.want) << c.name;
  }
}

// A null next_version is an answer, a missing one is not. The body with version 0 and no
// next_version breaks two rules and must report the missing member, which fixes the order of the
// checks; once next_version is there, the same version 0 gives "secret claim".
TEST(MutationCheck, NeedsNextVersionBeforeAnythingElse) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"null next_version", secret(R"("version":2,"next_version":null)"), "ok"},
      {"missing next_version", secret(R"("version":0)"), "missing next_version"},
      {"bad claim", secret(R"("version":0,"next_version":null)"), "secret claim"},
      {"null answer", "null", "missing next_version"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.doer->script = {Answer(200, c.body)};
    EXPECT_EQ(checkDetail(StageSecret(*rig.client, {}, kSec, false, {.Version = 2})), c.want) << "stage " << c.name;
    // The flag selects the outcome: true promotes the staged version with a POST, false discards
    // it with a DELETE. The number goes into the query, so the request names the exact candidate
    // it acts on.
    EXPECT_EQ(checkDetail(ResolveSecretStage(*rig.client, {}, kSec, true, 2)), c.want) << "promote " << c.name;
    EXPECT_EQ(checkDetail(ResolveSecretStage(*rig.client, {}, kSec, false, 2)), c.want) << "discard " << c.name;
    // Stops the test before seen[1] and seen[2] are read if a call sent nothing or was repeated.
    ASSERT_EQ(rig.doer->seen.size(), 3u);
    EXPECT_EQ(rig.doer->seen[1].method, "POST");
    EXPECT_EQ(rig.doer->seen[1].url.path, "/api/secrets/" + kSec + "/staged-version/promote");
    EXPECT_EQ(rig.doer->seen[1].url.rawQuery, "staged_version=2");
    EXPECT_EQ(rig.doer->seen[2].method, "DELETE");
    EXPECT_EQ(rig.doer->seen[2].url.path, "/api/secrets/" + kSec + "/staged-version");
    EXPECT_EQ(rig.doer->seen[2].url.rawQuery, "staged_version=2");
  }
}

TEST(StageSecretBody, ExplicitExpirySendsNullToRemoveIt) {
  Rig rig;
  rig.doer->script = {Answer(200, secret(R"("version":1,"next_version":null)"))};
  // The two calls differ only in the flag. True with no expiry set writes "expires_at":null, and
  // false leaves the member out, so the two requests stay distinguishable.
  ASSERT_TRUE(StageSecret(*rig.client, {}, kSec, true, {.Ciphertext = "c", .Version = 2}));
  ASSERT_TRUE(StageSecret(*rig.client, {}, kSec, false, {.Ciphertext = "c", .Version = 2}));
  EXPECT_EQ(rig.doer->seen[0].body, R"({"ciphertext":"c","expires_at":null,"version":2})");
  EXPECT_EQ(rig.doer->seen[1].body, R"({"ciphertext":"c","version":2})");
  EXPECT_EQ(rig.doer->seen[0].header.Get("Content-Type"), "application/json");
}

// The details tell apart how a half fails. A key that is null or lacks next_version is reported as
// missing it; one that is an array, or has next_version but a string for its version, is reported
// as "key pair key". Once a half decodes, a bad version gives the plain "secret claim" of a single
// Secret.
TEST(KeyPairCheck, BothPartsMustNameNextVersionAndHoldUp) {
  const std::string key = secret(R"("version":1,"next_version":null)");
  // A different id from the key's, so that the valid case would notice the two halves being
  // swapped.
  const std::string pass = secret(R"("version":1,"next_version":null)", kSec2);
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"valid", R"({"key":)" + key + R"(,"passphrase":)" + pass + "}", "ok"},
      {"no passphrase", R"({"key":)" + key + "}", "key pair passphrase"},
      {"key without next_version", R"({"key":)" + secret(R"("version":1)") + R"(,"passphrase":)" + pass + "}",
       "key pair key is missing next_version"},
      {"null key", R"({"key":null,"passphrase":)" + pass + "}", "key pair key is missing next_version"},
      {"key not an object", R"({"key":[1],"passphrase":)" + pass + "}", "key pair key"},
      {"null answer", "null", "key pair key"},
      {"key not a Secret", R"({"key":{"next_version":null,"version":"x"},"passphrase":)" + pass + "}", "key pair key"},
      {"passphrase claim", R"({"key":)" + key + R"(,"passphrase":)" + secret(R"("version":0,"next_version":null)") + "}",
       "secret claim"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.doer->script = {Answer(200, c.body)};
    auto r = WriteKeyPair(*rig.client, {}, kAm, false, false, {});
    EXPECT_EQ(checkDetail(r), c.want) << c.name;
    if (c.name == "valid") {
      EXPECT_EQ(r->Key.Id, kSec);
      EXPECT_EQ(r->Passphrase.Id, kSec2);
    }
  }
}

// With both flags true the write goes to the staged-version path and carries a null expires_at;
// with both false it goes to the plain key-pair path without one.
TEST(KeyPairBody, WrittenInNameOrderWithExpiryOnlyWhenAsked) {
  Rig rig;
  const std::string ok = R"({"key":)" + secret(R"("version":1,"next_version":null)") + R"(,"passphrase":)" +
                         secret(R"("version":1,"next_version":null)", kSec2) + "}";
  rig.doer->script = {Answer(200, ok)};
  api::KeyPairWrite body;
  body.ApprovalId = "wap_x";
  body.Key.SecretId = kSec;
  ASSERT_TRUE(WriteKeyPair(*rig.client, {}, kAm, true, true, body));
  ASSERT_TRUE(WriteKeyPair(*rig.client, {}, kAm, false, false, body));
  EXPECT_EQ(rig.doer->seen[0].url.path, "/api/auth-methods/" + kAm + "/key-pair/staged-version");
  EXPECT_EQ(rig.doer->seen[1].url.path, "/api/auth-methods/" + kAm + "/key-pair");
  // The searched text runs from approval_id through expires_at to key, so it pins the name order
  // as well as the null, without fixing how the halves themselves are written.
  EXPECT_NE(rig.doer->seen[0].body.find(R"("approval_id":"wap_x","expires_at":null,"key":)"), std::string::npos);
  EXPECT_EQ(rig.doer->seen[1].body.find("expires_at"), std::string::npos);
  EXPECT_EQ(rig.doer->seen[1].header.Get("Content-Type"), "application/json");
}

// The answer has no next_version and is still accepted, so this write is not held to the rule that
// staging, promoting and discarding follow.
TEST(FlagSecretWrite, SendsOnlyTheAskMark) {
  Rig rig;
  rig.doer->script = {Answer(200, secret(R"("version":1,"approval_required":true)"))};
  ASSERT_TRUE(FlagSecret(*rig.client, {}, kSec));
  EXPECT_EQ(rig.doer->seen[0].method, "PATCH");
  EXPECT_EQ(rig.doer->seen[0].body, R"({"approval_required":true})");
}

TEST(RotationInFlightRefusal, RecognisesOnlyAWellFormedBlockingStage) {
  // Keep the members valid JSON: if decoding fails, p stays default-constructed and the case runs
  // on an empty problem instead of the intended one.
  auto problem = [](std::string members) {
    api::Problem p;
    auto d = util::DecodeJSON<api::Problem>(R"({"type":"t","title":"busy","status":409,)" + members + "}");
    if (d) p = *d;
    return MakeError(APIError{409, p, {}});
  };
  // Everything a blocking stage needs except the code and the staged version, which the cases add.
  // Staged version 1 is refused because a version starts at 1 and a staged one must exceed it,
  // making 2 the smallest possible.
  const std::string full = R"("secret_id":")" + kSec + R"(","staged_by":")" + kAgt + R"(",)" + kStagedAt;
  struct Case {
    std::string name;
    util::Error err;
    bool want;
  } cases[] = {
      {"blocking stage", problem(R"("code":"rotation_in_flight","staged_version":2,)" + full), true},
      {"wrapped", util::Error::Wrapf("filing", problem(R"("code":"rotation_in_flight","staged_version":3,)" + full)), true},
      {"staged version 1", problem(R"("code":"rotation_in_flight","staged_version":1,)" + full), false},
      {"another code", problem(R"("code":"conflict","staged_version":2,)" + full), false},
      {"no staging time", problem(R"("code":"rotation_in_flight","staged_version":2,"secret_id":")" + kSec + R"(","staged_by":")" + kAgt + R"(")"), false},
      {"stager not an Agent", problem(R"("code":"rotation_in_flight","staged_version":2,"secret_id":")" + kSec + R"(","staged_by":"usr_x",)" + kStagedAt), false},
      {"unrelated error", util::Error("boom"), false},
  };
  for (const auto& c : cases) {
    // The wrapped case requires the lookup to reach an API error below added context, not just one
    // at the top.
    auto s = RotationInFlight(c.err);
    EXPECT_EQ(s.has_value(), c.want) << c.name;
    if (s) {
      EXPECT_EQ(s->Id, kSec);
      EXPECT_EQ(*s->StagedBy, kAgt);
      EXPECT_TRUE(s->StagedAt.has_value());
    }
  }
}
