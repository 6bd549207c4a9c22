#include <gtest/gtest.h>

#include "client/decode.h"
#include "util/jsonrecord.h"

using namespace brev;
using namespace brev::client;
using namespace std::chrono_literals;

namespace {

struct Thing {
  std::string Name;
  std::int64_t Count = 0;
  static const util::JSONRecordDesc& JSONFields() {
    static const util::JSONRecordDesc d{"Thing", {util::JSONReq<&Thing::Name>("name"), util::JSONReq<&Thing::Count>("count")}};
    return d;
  }
};

struct Pending {
  std::string ApprovalId;
  static const util::JSONRecordDesc& JSONFields() {
    static const util::JSONRecordDesc d{"Pending", {util::JSONReq<&Pending::ApprovalId>("approval_id")}};
    return d;
  }
};

constexpr std::string_view kOrigin = "https://vault.example:8443";

Outcome answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  api::Response r;
  r.status = status;
  r.body = std::move(body);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

const std::pair<std::string, std::string> kProblemType{"Content-Type", "application/problem+json"};
const std::string kProblem = R"({"type":"about:blank","title":"Not found","status":404,"code":"not_found","detail":"no such Credential","request_id":"req_7","resource":"target"})";

util::Error decodeFails(const Outcome& o) {
  Thing t;
  auto st = decode(o, kOrigin, t);
  EXPECT_FALSE(st);
  return st ? util::Error("no error") : st.error();
}

}  // namespace

TEST(Decode, A2xxBodyFillsTheRecordLeniently) {
  Thing t;
  ASSERT_TRUE(decode(answer(200, R"({"NAME":"a","count":3,"extra":{"x":[1]}})"), kOrigin, t));
  EXPECT_EQ(t.Name, "a");
  EXPECT_EQ(t.Count, 3);
  Thing u;
  ASSERT_TRUE(decode(answer(201, R"({"name":"b"})"), kOrigin, u));
  EXPECT_EQ(u.Name, "b");
  EXPECT_EQ(u.Count, 0);
}

TEST(Decode, ATransportErrorIsUnreachable) {
  Outcome o = util::Fail(util::Error::Wrap("Get \"x\": context canceled", util::Error(ErrCanceled)));
  auto e = decodeFails(o);
  auto* u = e.As<UnreachableError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->LastStatus, 0);
  EXPECT_EQ(e.Message(), "server unreachable: Get \"x\": context canceled");
  EXPECT_TRUE(e.Is(ErrCanceled));
}

TEST(Decode, RefusalsByStatusAndBody) {
  struct Case {
    std::string name;
    Outcome o;
    std::string kind;  // unreachable, api, unexpected
    int status;
  } cases[] = {
      {"404 problem media type with charset", answer(404, kProblem, {{"Content-Type", "application/problem+json; charset=utf-8"}}), "api", 404},
      {"404 upper-case media type", answer(404, kProblem, {{"Content-Type", "Application/Problem+JSON"}}), "api", 404},
      {"404 served as application/json", answer(404, kProblem, {{"Content-Type", "application/json"}}), "unexpected", 404},
      {"403 without content type", answer(403, kProblem), "unexpected", 403},
      {"403 bad media parameter", answer(403, kProblem, {{"Content-Type", "application/problem+json; charset"}}), "unexpected", 403},
      {"404 parameter named twice", answer(404, kProblem, {{"Content-Type", "application/problem+json; charset=utf-8; CHARSET=latin1"}}), "unexpected", 404},
      {"404 parameter named twice alike", answer(404, kProblem, {{"Content-Type", "application/problem+json; charset=utf-8; charset=\"utf-8\""}}), "api", 404},
      {"404 html page", answer(404, "<html>not here</html>", {{"Content-Type", "text/html"}}), "unexpected", 404},
      {"401 problem whatever its media type", answer(401, R"({"code":"unauthorized","title":"t"})", {{"Content-Type", "text/plain"}}), "api", 401},
      {"409 without code", answer(409, R"({"title":"Conflict","status":409})", {kProblemType}), "unexpected", 409},
      {"409 with empty code", answer(409, R"({"code":"","title":"Conflict"})", {kProblemType}), "unexpected", 409},
      {"422 not json", answer(422, "oops", {kProblemType}), "unexpected", 422},
      {"302 redirect", answer(302, "", {{"Location", "https://elsewhere/"}}), "unexpected", 302},
      {"302 with a problem", answer(302, R"({"code":"moved","title":"Moved"})"), "api", 302},
      {"502 problem is still unreachable", answer(502, kProblem, {kProblemType}), "unreachable", 502},
      {"503", answer(503, ""), "unreachable", 503},
      {"429", answer(429, kProblem, {kProblemType}), "unreachable", 429},
  };
  for (const auto& c : cases) {
    auto e = decodeFails(c.o);
    if (c.kind == "unreachable") {
      auto* u = e.As<UnreachableError>();
      ASSERT_NE(u, nullptr) << c.name;
      EXPECT_EQ(u->LastStatus, c.status) << c.name;
      EXPECT_FALSE(u->Err) << c.name;
    } else if (c.kind == "api") {
      auto* a = e.As<APIError>();
      ASSERT_NE(a, nullptr) << c.name << ": " << e.Message();
      EXPECT_EQ(a->StatusCode, c.status) << c.name;
      EXPECT_FALSE(a->Code().empty()) << c.name;
    } else {
      auto* x = e.As<UnexpectedStatusError>();
      ASSERT_NE(x, nullptr) << c.name << ": " << e.Message();
      EXPECT_EQ(x->StatusCode, c.status) << c.name;
      EXPECT_EQ(x->Origin, kOrigin) << c.name;
    }
    int kinds = (e.As<UnreachableError>() != nullptr) + (e.As<APIError>() != nullptr) +
                (e.As<UnexpectedStatusError>() != nullptr) + (e.As<MalformedResponseError>() != nullptr);
    EXPECT_EQ(kinds, 1) << c.name;
  }
}

TEST(Decode, AnAPIErrorCarriesTheWholeProblem) {
  auto e = decodeFails(answer(404, kProblem, {kProblemType, {"Retry-After", "12"}}));
  auto* a = e.As<APIError>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code(), "not_found");
  EXPECT_EQ(a->Problem.RequestId, "req_7");
  EXPECT_EQ(a->Problem.Resource, "target");
  EXPECT_EQ(a->Problem.Status, 404);
  EXPECT_EQ(a->RetryAfter, 12s);
  EXPECT_EQ(e.Message(), "no such Credential");
  EXPECT_EQ(a->Error(), "no such Credential");
}

TEST(Decode, AnAPIErrorWithoutDetailShowsTheTitle) {
  for (std::string body : {R"({"code":"c","title":"The title"})", R"({"code":"c","title":"The title","detail":""})",
                           R"({"code":"c","title":"The title","detail":null})"}) {
    auto e = decodeFails(answer(400, body));
    ASSERT_NE(e.As<APIError>(), nullptr);
    EXPECT_EQ(e.Message(), "The title") << body;
  }
  auto e = decodeFails(answer(400, R"({"code":"c","title":"T"})"));
  EXPECT_FALSE(e.As<APIError>()->Problem.Detail.has_value());
}

TEST(Decode, TheTextsOfEachKind) {
  auto e = decodeFails(answer(502, kProblem, {kProblemType}));
  EXPECT_EQ(e.Message(), "server unavailable (HTTP 502)");
  e = decodeFails(answer(429, ""));
  EXPECT_EQ(e.Message(), "rate limited by the server (HTTP 429) \xe2\x80\x94 its Retry-After did not fit the retry budget");
  EXPECT_EQ(e.As<UnreachableError>()->RetryAfter, 0s);
  e = decodeFails(answer(429, "", {{"Retry-After", "40"}}));
  EXPECT_EQ(e.As<UnreachableError>()->RetryAfter, 40s);
  EXPECT_EQ(e.Message(), "rate limited by the server (HTTP 429) \xe2\x80\x94 its Retry-After did not fit the retry budget");

  e = decodeFails(answer(404, kProblem, {{"Content-Type", "application/json"}}));
  EXPECT_EQ(e.Message(),
            "the server at https://vault.example:8443 did not answer as the brevane API \xe2\x80\x94 check BREVANE_SERVER");
  EXPECT_TRUE(e.As<UnexpectedStatusError>()->NotTheAPI());
  EXPECT_EQ(e.As<UnexpectedStatusError>()->Describe("the URL given to brev server set"),
            "the server at https://vault.example:8443 did not answer as the brevane API \xe2\x80\x94 check the URL given "
            "to brev server set");
  e = decodeFails(answer(409, "{}"));
  EXPECT_FALSE(e.As<UnexpectedStatusError>()->NotTheAPI());
  EXPECT_EQ(e.Message(),
            "unexpected server response: status 409 with no problem+json body \xe2\x80\x94 check BREVANE_SERVER and any "
            "proxy in front of it");
}

TEST(Decode, MalformedSuccessAnswers) {
  struct Case {
    std::string body;
  } cases[] = {{""}, {"{"}, {R"({"name":5})"}, {R"({"name":"a"} {"name":"b"})"}, {"[1,2]"}};
  for (const auto& c : cases) {
    auto e = decodeFails(answer(200, c.body));
    auto* m = e.As<MalformedResponseError>();
    ASSERT_NE(m, nullptr) << c.body;
    EXPECT_FALSE(m->Detail.empty());
    EXPECT_EQ(e.Message(), "malformed server response: " + m->Detail);
  }
}

TEST(Decode, ABodyIsReadUpToTenMiB) {
  auto padded = [](std::size_t size) {
    std::string head = R"({"name":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  Thing t;
  EXPECT_TRUE(decode(answer(200, padded(kMaxBody)), kOrigin, t));
  EXPECT_EQ(t.Name.size(), kMaxBody - 11);
  // One byte more (what the transport reads at most) is cut, and the cut JSON does not decode.
  auto e = decodeFails(answer(200, padded(kMaxBodyRead)));
  EXPECT_NE(e.As<MalformedResponseError>(), nullptr);
  e = decodeFails(answer(200, padded(11 * 1024 * 1024)));
  EXPECT_NE(e.As<MalformedResponseError>(), nullptr);
}

TEST(DecodeEmpty, Any2xxSucceedsWhateverTheBody) {
  for (auto o : {answer(204, ""), answer(200, "not json at all"), answer(202, "{}")}) {
    EXPECT_TRUE(decodeEmpty(o, kOrigin));
  }
  auto st = decodeEmpty(answer(404, kProblem, {kProblemType}), kOrigin);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<APIError>(), nullptr);
  st = decodeEmpty(answer(503, ""), kOrigin);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<UnreachableError>(), nullptr);
  st = decodeEmpty(util::Fail(std::string("reset")), kOrigin);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<UnreachableError>(), nullptr);
}

TEST(DecodeOrPending, A202IsThePendingRecord) {
  Thing t;
  t.Name = "untouched";
  auto r = decodeOrPending<Pending>(answer(202, R"({"approval_id":"rap_1","state":"pending"})"), kOrigin, t);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ApprovalId, "rap_1");
  EXPECT_EQ(t.Name, "untouched");

  r = decodeOrPending<Pending>(answer(200, R"({"name":"got"})"), kOrigin, t);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t.Name, "got");
}

TEST(DecodeOrPending, A202WithoutApprovalIsAPlainError) {
  Thing t;
  for (std::string body : {R"({"state":"pending"})", R"({"approval_id":""})"}) {
    auto r = decodeOrPending<Pending>(answer(202, body), kOrigin, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "malformed server response: 202 without an approval_id");
    EXPECT_EQ(r.error().As<MalformedResponseError>(), nullptr);
  }
  auto r = decodeOrPending<Pending>(answer(202, "nope"), kOrigin, t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<MalformedResponseError>(), nullptr);
  r = decodeOrPending<Pending>(answer(409, R"({"code":"c","title":"t"})"), kOrigin, t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<APIError>(), nullptr);
}
