/*
 * Runs a client against a scripted transport to check which bearer token a request carries and
 * when a successor token from the response headers replaces it. TokenRig records the client's
 * callbacks while the transport keeps the requests it saw, so a test feeds in an answer and then
 * compares the two. An adoption shows on the wire only with the following request, which is why
 * several tests send a second, plain answer. The held generation is not read directly; it is
 * inferred from which later successors are accepted.
 */
#include <gtest/gtest.h>

#include "client/client.h"
#include "fake.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;

namespace {

// One recorded OnSuccessor call. The callback is handed views, so the tokens are copied into
// strings that outlive the call.
struct Adoption {
  std::string oldToken, newToken;
  std::int64_t generation;
};

// The callbacks capture this, so the object must stay where it was built: a moved TokenRig would
// leave them writing to the old address.
struct TokenRig {
  std::vector<Adoption> adopted;
  std::vector<std::string> notices;
  // Declared last and so destroyed first, before the vectors its callbacks write into.
  std::unique_ptr<Rig> rig;

  explicit TokenRig(std::string token, std::int64_t generation = 0, bool suppress = false) {
    Options o;
    o.Token = std::move(token);
    o.Generation = generation;
    o.SuppressRotation = suppress;
    o.OnSuccessor = [this](std::string_view a, std::string_view b, std::int64_t g) {
      adopted.push_back({std::string(a), std::string(b), g});
    };
    o.OnPendingRecovery = [this](const std::string& v) { notices.push_back(v); };
    rig = std::make_unique<Rig>(o);
  }
  // One GET answered 200 with these headers.
  void answer(std::vector<std::pair<std::string, std::string>> h) {
    // The script is replaced, not extended, so each call starts afresh. A failing ASSERT leaves
    // only this helper; the calling test goes on with the failure recorded.
    rig->doer->script = {Answer(200, "{}", std::move(h))};
    ASSERT_TRUE(rig->send("GET", "/agent/self"));
  }
  // Needs at least one request already sent, since back() on an empty vector is undefined.
  const api::Request& last() const { return rig->doer->seen.back(); }
};

}  // namespace

TEST(Token, NoTokenSendsNoAuthorizationAndNoRotationHeader) {
  TokenRig t("", 0, /*suppress=*/true);
  auto req = t.rig->request("GET", "/agent/self");
  // A header set by the caller must not get through either: without a token the client removes it.
  // Suppression is on here, yet it is not announced when there is no token to rotate.
  req.header.Set("Authorization", "Bearer stale");
  ASSERT_TRUE(t.rig->client->Do(req));
  EXPECT_FALSE(t.last().header.Has("Authorization"));
  EXPECT_FALSE(t.last().header.Has("Brevane-Rotation"));
}

TEST(Token, SendsTheBearerToken) {
  TokenRig t("tok_a");
  t.answer({});
  EXPECT_EQ(t.last().header.Get("Authorization"), "Bearer tok_a");
  EXPECT_FALSE(t.last().header.Has("Brevane-Rotation"));
}

TEST(Token, SuppressedRotationAsksAndIgnoresSuccessors) {
  // Generation 4 is newer than the held 3 and would normally be adopted, so the refusal below can
  // only come from suppression.
  TokenRig t("tok_a", 3, /*suppress=*/true);
  t.answer({{"Brevane-Successor-Token", "tok_b"}, {"Brevane-Successor-Generation", "4"}});
  EXPECT_EQ(t.last().header.Get("Brevane-Rotation"), "suppress");
  EXPECT_EQ(t.rig->client->Token(), "tok_a");
  EXPECT_TRUE(t.adopted.empty());
  t.answer({});
  EXPECT_EQ(t.last().header.Get("Authorization"), "Bearer tok_a");
  EXPECT_EQ(t.last().header.Get("Brevane-Rotation"), "suppress");
}

// With 7 held, a positive generation must be greater: 6 and 7 are refused, 8 is adopted. A
// missing, zero, negative or unreadable generation counts as 0 and is adopted whatever is held. An
// empty token is refused even with a newer generation.
TEST(Token, TheGenerationDecidesAdoption) {
  struct Case {
    std::int64_t held;
    // The token pair has to come first, because the loop takes the expected token from headers[0].
    std::vector<std::pair<std::string, std::string>> headers;
    bool adopt;
    std::int64_t gen;  // the generation passed on and held afterwards
  } cases[] = {
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "7"}}, false, 0},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "6"}}, false, 0},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "8"}}, true, 8},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", " 9 "}}, true, 9},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "\v9\f"}}, true, 9},
      {0, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "5"}}, true, 5},
      {7, {{"Brevane-Successor-Token", "next"}}, true, 0},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "0"}}, true, 0},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "-3"}}, true, 0},
      {7, {{"Brevane-Successor-Token", "next"}, {"Brevane-Successor-Generation", "abc"}}, true, 0},
      {7, {{"Brevane-Successor-Token", ""}, {"Brevane-Successor-Generation", "8"}}, false, 0},
      {7, {{"brevane-successor-token", " spaced "}, {"BREVANE-SUCCESSOR-GENERATION", "8"}}, true, 8},
  };
  for (const auto& c : cases) {
    TokenRig t("tok_a", c.held);
    t.answer(c.headers);
    if (!c.adopt) {
      EXPECT_TRUE(t.adopted.empty());
      EXPECT_EQ(t.rig->client->Token(), "tok_a");
      continue;
    }
    ASSERT_EQ(t.adopted.size(), 1u);
    std::string want = c.headers[0].second;  // exactly as the header gives it
    EXPECT_EQ(t.adopted[0].oldToken, "tok_a");
    EXPECT_EQ(t.adopted[0].newToken, want);
    EXPECT_EQ(t.adopted[0].generation, c.gen);
    EXPECT_EQ(t.rig->client->Token(), std::string_view(want));
    // Blanks are trimmed from the generation but kept in the token, so " spaced " goes out with
    // two spaces after "Bearer".
    t.answer({});
    EXPECT_EQ(t.last().header.Get("Authorization"), "Bearer " + want);
  }
}

// The held generation goes 7, 0, 2. Had the first adoption left 7 in place, the offer of
// generation 2 would be refused.
TEST(Token, AnAdoptionWithoutGenerationResetsTheHeldOne) {
  TokenRig t("tok_a", 7);
  t.answer({{"Brevane-Successor-Token", "tok_b"}});
  // Held generation is now 0: any generation is adopted.
  t.answer({{"Brevane-Successor-Token", "tok_c"}, {"Brevane-Successor-Generation", "2"}});
  ASSERT_EQ(t.adopted.size(), 2u);
  EXPECT_EQ(t.adopted[1].oldToken, "tok_b");
  EXPECT_EQ(t.rig->client->Token(), "tok_c");
  // And it is 2 now: a successor of generation 2 is refused.
  t.answer({{"Brevane-Successor-Token", "tok_d"}, {"Brevane-Successor-Generation", "2"}});
  EXPECT_EQ(t.adopted.size(), 2u);
}

// The successor arrives on the 503 itself, so the Authorization header has to be set anew for each
// attempt rather than once per call.
TEST(Token, ASuccessorOnARepeatedAnswerIsSentByTheRepeat) {
  TokenRig t("tok_a", 1);
  t.rig->doer->script = {Answer(503, "", {{"Brevane-Successor-Token", "tok_b"}, {"Brevane-Successor-Generation", "2"}}),
                         Answer(200, "{}")};
  ASSERT_TRUE(t.rig->send("GET", "/agent/self"));
  ASSERT_EQ(t.rig->doer->seen.size(), 2u);
  EXPECT_EQ(t.rig->doer->seen[0].header.Get("Authorization"), "Bearer tok_a");
  EXPECT_EQ(t.rig->doer->seen[1].header.Get("Authorization"), "Bearer tok_b");
  ASSERT_EQ(t.adopted.size(), 1u);
}

TEST(Token, AClientWithoutTokenAdoptsOne) {
  TokenRig t("");
  t.answer({{"Brevane-Successor-Token", "tok_new"}, {"Brevane-Successor-Generation", "1"}});
  EXPECT_EQ(t.rig->client->Token(), "tok_new");
  t.answer({});
  EXPECT_EQ(t.last().header.Get("Authorization"), "Bearer tok_new");
}

// The new token is not compared with the held one. Neither answer names a generation, so nothing
// stops the second adoption.
TEST(Token, ASuccessorEqualToTheTokenIsStillAnAdoption) {
  TokenRig t("tok_a");
  t.answer({{"Brevane-Successor-Token", "tok_a"}});
  t.answer({{"Brevane-Successor-Token", "tok_a"}});
  EXPECT_EQ(t.adopted.size(), 2u);
}

TEST(Token, TheCallbackRunsOutsideTheLock) {
  std::string seenInside;
  Options o;
  o.Token = "tok_a";
  Client* self = nullptr;
  // The client does not exist yet when the callback is written, so it goes through a pointer
  // filled in after the Rig is built. If the callback ran under a non-recursive lock that Token()
  // also takes, this call would hang.
  o.OnSuccessor = [&](std::string_view, std::string_view, std::int64_t) { seenInside = std::string(self->Token()); };
  Rig rig(o);
  self = rig.client.get();
  rig.doer->script = {Answer(200, "{}", {{"Brevane-Successor-Token", "tok_b"}})};
  ASSERT_TRUE(rig.send("GET", "/agent/self"));
  EXPECT_EQ(seenInside, "tok_b");
}

// Blank values do not use up the single report. The first real one is passed on trimmed, and a
// later one is dropped even though its date differs.
TEST(Token, ThePendingRecoveryNoticeIsReportedOnce) {
  TokenRig t("tok_a");
  t.answer({{"Brevane-Pending-Recovery", "   "}});
  t.answer({{"Brevane-Pending-Recovery", "\t\xc2\xa0\v"}});
  EXPECT_TRUE(t.notices.empty());
  t.answer({{"Brevane-Pending-Recovery", " 2031-01-02T03:04:05Z "}});
  t.answer({{"Brevane-Pending-Recovery", "2032-01-02T03:04:05Z"}});
  ASSERT_EQ(t.notices.size(), 1u);
  EXPECT_EQ(t.notices[0], "2031-01-02T03:04:05Z");
}

TEST(Token, NoticesAndSuccessorsAreReadFromRefusalsToo) {
  TokenRig t("tok_a");
  // The notice "x" is passed on although it is no date: the value is not checked as a time.
  t.rig->doer->script = {Answer(401, "{}", {{"Brevane-Successor-Token", "tok_b"}, {"Brevane-Pending-Recovery", "x"}})};
  ASSERT_TRUE(t.rig->send("GET", "/agent/self"));
  EXPECT_EQ(t.adopted.size(), 1u);
  EXPECT_EQ(t.notices.size(), 1u);
}
