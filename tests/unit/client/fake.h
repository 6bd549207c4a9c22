// A scripted sender and a fake clock for the client's tests: no real time passes and nothing leaves the
// process.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "client/client.h"
#include "util/url.h"

namespace brev::client::testing {

struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  std::vector<util::Duration> slept;

  std::function<std::chrono::steady_clock::time_point()> now() {
    return [this] { return t; };
  }
  std::function<void(util::Duration)> sleep() {
    return [this](util::Duration d) {
      slept.push_back(d);
      t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
  }
};

// One scripted outcome: an answer, or a transport error. `cost` is how long the attempt takes on the fake
// clock.
struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string transportError;  // non-empty: no answer, this error
  util::Duration cost{};
};

inline Scripted Answer(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> h = {}) {
  Scripted o;
  o.status = status;
  o.body = std::move(body);
  o.headers = std::move(h);
  return o;
}
inline Scripted Problem(int status, std::string body) {
  return Answer(status, std::move(body), {{"Content-Type", "application/problem+json"}});
}
inline Scripted Broken(std::string err) {
  Scripted o;
  o.transportError = std::move(err);
  return o;
}

struct FakeDoer final : api::HttpRequestDoer {
  std::deque<Scripted> script;  // the last one repeats once the others are used
  std::vector<api::Request> seen;
  FakeClock* clock = nullptr;

  util::Result<api::Response> Do(api::Request& req) override {
    seen.push_back(req);
    Scripted o = script.empty() ? Answer(200, "{}") : script.front();
    if (script.size() > 1) script.pop_front();
    if (clock) clock->t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.cost);
    if (!o.transportError.empty()) return util::Fail(o.transportError);
    api::Response r;
    r.status = o.status;
    for (auto& [k, v] : o.headers) r.header.Add(k, v);
    r.body = o.body;
    return r;
  }
};

// A client on a fake sender and a fake clock, with the retry lines collected.
struct Rig {
  std::shared_ptr<FakeDoer> doer = std::make_shared<FakeDoer>();
  FakeClock clock;
  std::vector<std::string> lines;
  std::unique_ptr<Client> client;

  explicit Rig(Options o = {}, bool retry = true) {
    if (o.BaseURL.empty()) o.BaseURL = "https://vault.example/api";
    o.Retry = retry;
    o.Transport = doer;
    o.Now = clock.now();
    o.Sleep = clock.sleep();
    o.Logf = [this](const std::string& l) { lines.push_back(l); };
    doer->clock = &clock;
    auto c = Client::New(std::move(o));
    if (c) client = std::move(*c);
  }

  api::Request request(std::string method, std::string path, std::string body = "") {
    api::Request r;
    r.method = std::move(method);
    r.url = *util::ParseURL("https://vault.example/api" + path);
    r.body = std::move(body);
    if (!r.body.empty()) r.header.Set("Content-Type", "application/json");
    return r;
  }
  util::Result<api::Response> send(std::string method, std::string path, std::string body = "") {
    auto r = request(std::move(method), std::move(path), std::move(body));
    return client->Do(r);
  }
};

}  // namespace brev::client::testing
