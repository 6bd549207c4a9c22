// The libcurl transport against the loopback HTTP double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "client/client.h"
#include "client/curl.h"
#include "client/records.h"
#include "double.h"
#include "util/build_settings.h"

using namespace brev;
using namespace brev::client;
using namespace brev::client::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class Curl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { d_ = new HttpDoubleProcess(); }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  static HttpDoubleProcess& d() { return *d_; }

  // A client over the real transport, with an environment of our own and no real waits.
  std::unique_ptr<Client> client(Options o = {}) {
    if (o.BaseURL.empty()) o.BaseURL = d().url;
    o.Getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    if (!o.Sleep) o.Sleep = [](util::Duration) {};
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  api::Request request(std::string method, std::string pathAndQuery, std::string body = "", std::string base = "") {
    api::Request r;
    r.method = std::move(method);
    r.url = *util::ParseURL((base.empty() ? d().url : base) + pathAndQuery);
    r.body = std::move(body);
    if (!r.body.empty()) r.header.Set("Content-Type", "application/json");
    return r;
  }
  std::vector<Recorded> to(const std::string& target) {
    std::vector<Recorded> out;
    for (auto& r : d().requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  std::map<std::string, std::string> env;
  static HttpDoubleProcess* d_;
};

HttpDoubleProcess* Curl::d_ = nullptr;

std::string tempDir() {
  std::string t = std::filesystem::temp_directory_path() / "brev-client-XXXXXX";
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

}  // namespace

TEST_F(Curl, SendsTheRequestAsItIs) {
  d().script("POST", "/retrievals", json{{"status", 200}, {"body", "{}"}});
  Options o;
  o.Token = "tok_a";
  auto c = client(o);
  auto req = request("POST", "/retrievals", R"({"target":"Mail & <Co>"})");
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto seen = to("/api/retrievals");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"target":"Mail & <Co>"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok_a");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("brevane-cli/") + util::kBuildVersion);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), "24");
  EXPECT_FALSE(seen[0].has("Accept"));
  EXPECT_FALSE(seen[0].has("Expect"));
  EXPECT_FALSE(seen[0].has("Brevane-Rotation"));
}

// A header that could end early or smuggle a second one is refused before anything is sent: CR, LF or NUL
// in a value, those or a colon in a name.
TEST_F(Curl, HeadersThatCouldBreakTheRequestAreRefused) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Note", "a\r\nX-Injected: 1"}, {"X-Note", "a\nb"}, {"X-Note", "a\rb"}, {"X-Note", "before\0after"s},
      {"X-No\0te"s, "v"},               {"X:Note", "v"},   {"", "v"},
  };
  auto c = client();
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(util::Sprintf("%q: %q", name, value));
    std::size_t before = to("/api/refused").size();
    auto req = request("GET", "/refused");
    req.header.Add(name, value);
    auto r = c->Do(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("invalid header field"), std::string::npos) << r.error().Message();
    EXPECT_EQ(to("/api/refused").size(), before);
  }
}

TEST_F(Curl, MethodsQueriesAndEmptyBodies) {
  d().script("POST", "/claim-ticket", json{{"status", 201}, {"body", "{}"}});
  d().script("DELETE", "/recovery", json{{"status", 204}});
  d().script("PATCH", "/identities/idn_1", json{{"status", 200}, {"body", "{}"}});
  d().script("GET", "/agent/credential", json{{"status", 200}, {"body", "{}"}});
  auto c = client();
  auto post = request("POST", "/claim-ticket");
  ASSERT_EQ(c->Do(post)->status, 201);
  auto del = request("DELETE", "/recovery");
  ASSERT_EQ(c->Do(del)->status, 204);
  auto patch = request("PATCH", "/identities/idn_1", R"({"name":"x"})");
  ASSERT_EQ(c->Do(patch)->status, 200);
  auto get = request("GET", "/agent/credential?name=a+b%2Fc&login=me");
  ASSERT_EQ(c->Do(get)->status, 200);

  auto p = to("/api/claim-ticket");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].method, "POST");
  EXPECT_EQ(p[0].body, "");
  EXPECT_FALSE(p[0].has("Content-Type"));
  EXPECT_EQ(p[0].header("Content-Length"), "0");
  auto dl = to("/api/recovery");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].method, "DELETE");
  EXPECT_FALSE(dl[0].has("Content-Type"));
  auto pt = to("/api/identities/idn_1");
  ASSERT_EQ(pt.size(), 1u);
  EXPECT_EQ(pt[0].method, "PATCH");
  EXPECT_EQ(pt[0].body, R"({"name":"x"})");
  EXPECT_EQ(to("/api/agent/credential?name=a+b%2Fc&login=me").size(), 1u);
}

TEST_F(Curl, ReadsStatusHeadersAndBody) {
  d().script("GET", "/agent/self",
             json{{"status", 200},
                  {"headers", {{"Content-Type", "application/json"}, {"Brevane-Successor-Token", "tok_b"},
                               {"Brevane-Successor-Generation", "4"}, {"Brevane-Pending-Recovery", "2031-01-01T00:00:00Z"}}},
                  {"body", R"({"agent":{"id":"agt_1"}})"}});
  std::vector<std::string> notices;
  std::string adopted;
  Options o;
  o.Token = "tok_a";
  o.Generation = 3;
  o.OnSuccessor = [&](std::string_view, std::string_view t, std::int64_t) { adopted = t; };
  o.OnPendingRecovery = [&](const std::string& v) { notices.push_back(v); };
  auto c = client(o);
  auto req = request("GET", "/agent/self");
  auto r = c->Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"agent":{"id":"agt_1"}})");
  EXPECT_EQ(r->header.Get("content-type"), "application/json");
  EXPECT_EQ(adopted, "tok_b");
  EXPECT_EQ(c->Token(), "tok_b");
  EXPECT_EQ(notices, std::vector<std::string>{"2031-01-01T00:00:00Z"});
}

TEST_F(Curl, ADroppedConnectionIsRepeatedOnlyWhenSafe) {
  d().script("GET", "/vault/keys", json{{"drop", true}});
  d().script("POST", "/write-approvals", json{{"drop", true}});
  std::vector<std::string> lines;
  Options o;
  o.Retry = true;
  o.Logf = [&](const std::string& l) { lines.push_back(l); };
  auto c = client(o);
  auto get = request("GET", "/vault/keys");
  auto r = c->Do(get);
  ASSERT_FALSE(r);
  EXPECT_EQ(to("/api/vault/keys").size(), 3u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/api/vault/keys"), std::string::npos) << lines[0];

  auto post = request("POST", "/write-approvals", "{}");
  EXPECT_FALSE(c->Do(post));
  EXPECT_EQ(to("/api/write-approvals").size(), 1u);
}

TEST_F(Curl, AnAnswerLaterThanTheTimeOutEndsTheAttempt) {
  d().script("GET", "/slow", json{{"status", 200}, {"delay", 3}, {"body", "{}"}});
  Options o;
  o.PerRequestTimeout = 300ms;
  auto c = client(o);
  auto req = request("GET", "/slow");
  auto start = std::chrono::steady_clock::now();
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Curl, CancellationEndsTheExchange) {
  d().script("GET", "/hold", json{{"status", 200}, {"delay", 3}, {"body", "{}"}});
  auto c = client();
  auto req = request("GET", "/hold");
  req.ctx.cancelled = std::make_shared<std::atomic<bool>>(false);
  auto flag = req.ctx.cancelled;
  std::thread t([flag] {
    std::this_thread::sleep_for(150ms);
    flag->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->Do(req);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Curl, ReadsAtMostOneByteMoreThanTenMiB) {
  d().script("GET", "/big", json{{"status", 200}, {"json_pad", 11 * 1024 * 1024}});
  d().script("GET", "/fits", json{{"status", 200}, {"json_pad", 10 * 1024 * 1024}});
  auto c = client();
  auto big = request("GET", "/big");
  auto r = c->Do(big);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kMaxBodyRead);
  auto fits = request("GET", "/fits");
  r = c->Do(fits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kMaxBody);
}

TEST_F(Curl, ARedirectIsNotFollowedAndTheTokenStaysHome) {
  HttpDoubleProcess other;
  other.script("GET", "/agent/self", json{{"status", 200}, {"body", "{}"}});
  d().script("GET", "/moved", json{{"status", 302}, {"headers", {{"Location", other.url + "/agent/self"}}}});
  d().script("POST", "/moved-post", json{{"status", 307}, {"headers", {{"Location", other.url + "/agent/self"}}}});
  Options o;
  o.Token = "tok_secret";
  o.Retry = true;
  auto c = client(o);
  auto req = request("GET", "/moved");
  auto r = c->Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), other.url + "/agent/self");
  auto post = request("POST", "/moved-post", "{}");
  EXPECT_EQ(c->Do(post)->status, 307);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(to("/api/moved").size(), 1u);
}

TEST_F(Curl, AnHtmlPageComesBackAsItIs) {
  d().script("GET", "/html", json{{"status", 404}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>no</html>"}});
  auto c = client();
  auto req = request("GET", "/html");
  auto r = c->Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "<html>no</html>");
}

TEST_F(Curl, ProxiesComeFromTheEnvironment) {
  d().script("GET", "/proxied", json{{"status", 200}, {"body", "{}"}});
  Options o;
  o.BaseURL = "http://vault.invalid/api";
  auto c = client(o);
  env["HTTP_PROXY"] = d().origin;
  auto req = request("GET", "/proxied", "", "http://vault.invalid/api");
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(to("http://vault.invalid/api/proxied").size(), 1u);

  // NO_PROXY sends the request directly (and .invalid never resolves).
  env["NO_PROXY"] = "vault.invalid";
  EXPECT_FALSE(c->Do(req));
  env.erase("NO_PROXY");

  // A loopback host is always reached directly, whatever the proxy says.
  env["HTTP_PROXY"] = "http://127.0.0.1:1";
  d().script("GET", "/direct", json{{"status", 200}, {"body", "{}"}});
  auto direct = request("GET", "/direct");
  auto lc = client();
  EXPECT_EQ(lc->Do(direct)->status, 200);
}

// The proxy bypass follows the same loopback rule as the endpoint check: a host that passed as loopback
// is never handed to a proxy (with the bearer token in the clear), whatever its spelling. The proxy here is
// the double, which records what reaches it; a host reached directly finds nothing listening.
TEST_F(Curl, EveryLoopbackSpellingBypassesTheProxy) {
  env["HTTP_PROXY"] = d().origin;
  Options o;
  o.Token = "tok_secret";
  auto c = client(o);
  for (const char* host : {"[0::1]:1", "[0:0:0:0:0:0:0:1]:1", "[::ffff:127.0.0.1]:1", "127.0.0.2:1", "LOCALHOST:1"}) {
    SCOPED_TRACE(host);
    std::string base = std::string("http://") + host + "/api";
    auto req = request("GET", "/bypass", "", base);
    std::size_t before = d().requests().size();
    EXPECT_FALSE(c->Do(req));
    EXPECT_EQ(d().requests().size(), before);
  }
  d().script("GET", "/proxied-too", json{{"status", 200}, {"body", "{}"}});
  auto far = request("GET", "/proxied-too", "", "http://vault.invalid/api");
  ASSERT_TRUE(c->Do(far));
  EXPECT_EQ(to("http://vault.invalid/api/proxied-too").size(), 1u);
}

// User information in a URL: refused as the client's base, and never shown by an error of the transport.
TEST_F(Curl, UserInformationIsRefusedAndNeverShown) {
  Options o;
  o.BaseURL = "http://alice:hunter2@127.0.0.1:1/api";
  auto refused = Client::New(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "API base URL \"http://127.0.0.1:1/api\" must not carry user information");

  auto c = client();
  auto req = request("GET", "/agent/self", "", "http://alice:hunter2@127.0.0.1:1/api");
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("http://127.0.0.1:1/api/agent/self"), std::string::npos) << r.error().Message();
}

TEST_F(Curl, AnUnreachableServerIsAnError) {
  Options o;
  o.BaseURL = "http://127.0.0.1:1/api";
  auto c = client(o);
  auto req = request("GET", "/agent/self", "", "http://127.0.0.1:1/api");
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("http://127.0.0.1:1/api/agent/self"), std::string::npos) << r.error().Message();
}

TEST(CurlTLS, ASelfSignedCertificateIsRefusedUnlessTrusted) {
  std::string dir = tempDir();
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key + " -out " + cert +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  HttpDoubleProcess tls({"--tls", cert, key});
  ASSERT_TRUE(tls.url.starts_with("https://"));
  tls.script("GET", "/agent/self", json{{"status", 200}, {"body", R"({"ok":true})"}});

  auto send = [&](std::map<std::string, std::string> env) {
    Options o;
    o.BaseURL = tls.url;
    o.Token = "tok_secret";
    o.Getenv = [env](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    auto c = Client::New(o);
    api::Request r;
    r.method = "GET";
    r.url = *util::ParseURL(tls.url + "/agent/self");
    return (*c)->Do(r);
  };
  auto refused = send({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(tls.requests().empty());  // nothing, the token least of all, went over the refused connection
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    auto ok = send({{var, cert}});
    ASSERT_TRUE(ok) << var << ": " << ok.error().Message();
    EXPECT_EQ(ok->body, R"({"ok":true})");
  }
  EXPECT_EQ(tls.requests().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST_F(Curl, TypedOperationsOverTheWire) {
  auto c = client();
  api::Context ctx;
  // A page that is not the service's.
  d().script("GET", "/agent/self", json{{"status", 403}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>no</html>"}});
  auto self = c->AgentSelf(ctx);
  ASSERT_FALSE(self);
  ASSERT_NE(self.error().As<UnexpectedStatusError>(), nullptr) << self.error().Message();
  EXPECT_EQ(self.error().As<UnexpectedStatusError>()->Origin, d().origin);
  // An answer cut at 10 MiB.
  d().script("GET", "/vault/keys", json{{"status", 200}, {"json_pad", 11 * 1024 * 1024}});
  auto keys = c->VaultKeys(ctx);
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().As<MalformedResponseError>(), nullptr) << keys.error().Message();
  // A refusal, and a header set by one operation alone.
  d().script("POST", "/registrations/redeem",
             json{{"status", 409}, {"headers", {{"Content-Type", "application/problem+json"}}},
                  {"body", R"({"code":"invite_used","title":"Used","detail":"this invite was used"})"}});
  auto redeemed = c->RedeemRegistration(ctx, "inv_1", "me@example.org", "de");
  ASSERT_FALSE(redeemed);
  ASSERT_NE(redeemed.error().As<APIError>(), nullptr);
  EXPECT_EQ(redeemed.error().Message(), "this invite was used");
  auto seen = to("/api/registrations/redeem");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept-Language"), "de");
  EXPECT_EQ(seen[0].body, R"({"invite_token":"inv_1","mailbox":"me@example.org"})");
}

TEST(CurlHeaderLines, EachLineIsReadAsLibcurlHandsItOver) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"fields", {"Content-Type: application/json\r\n", "Retry-After:  3 \r\n", "\r\n"},
       {{"Content-Type", "application/json"}, {"Retry-After", "3"}}},
      {"a status line starts afresh", {"X-Proxy: 1\r\n", "HTTP/1.1 200 OK\r\n", "X-Id: r\r\n"}, {{"X-Id", "r"}}},
      {"a folded line continues the last field", {"X-Long: a\r\n", "\t b \r\n"}, {{"X-Long", "a b"}}},
      {"a fold onto an empty value", {"X-Empty:\r\n", "  folded\r\n"}, {{"X-Empty", "folded"}}},
      {"no name before the colon", {" :x\r\n", ": y\r\n", "\t:\r\n", "Ok: 1\r\n"}, {{"Ok", "1"}}},
      {"no colon", {"garbage\r\n"}, {}},
  };
  for (const Case& c : cases) {
    api::Headers h;
    for (const std::string& line : c.lines) addHeaderLine(h, line);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, value] : h.fields) got.emplace_back(name, std::string(std::string_view(value)));
    EXPECT_EQ(got, c.want) << c.name;
  }
}
