// A test rig for the Ask loop: the service client talks to the loopback HTTP double (a child process),
// and the App's clock is a fake that only Sleep moves forward.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../client/double.h"
#include "cli/agent/approval.h"
#include "client/client.h"
#include "testapp.h"

namespace brev::cli::testing {

using nlohmann::json;

inline constexpr const char* kStart = "2026-03-01T12:00:00Z";

inline json jsonReply(int status, const json& body) {
  return {{"status", status}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

inline json problemReply(int status, const std::string& code, json extra = json::object()) {
  json body = {{"type", "about:blank"}, {"title", "Refused"}, {"status", status}, {"code", code}};
  body.update(extra);
  return {{"status", status}, {"headers", {{"Content-Type", "application/problem+json"}}}, {"body", body.dump()}};
}

// POST /retrievals answering that an Ask was filed.
inline json pendingReply(const std::string& id, const std::string& expires = "2026-03-01T12:15:00Z") {
  return jsonReply(202, {{"approval_id", id}, {"expires_at", expires}, {"state", "pending"}});
}

inline json retrievalReply(const std::string& name = "Mail") {
  return jsonReply(200, {{"target", {{"id", "tgt_1"}, {"name", name}}}, {"secrets", json::object()}});
}

inline json approvalReply(const std::string& id, const std::string& state,
                          const std::string& expires = "2026-03-01T12:15:00Z", const std::string& reason = "") {
  json body = {{"id", id}, {"state", state}, {"expires_at", expires}, {"kind", "retrieval"}};
  if (!reason.empty()) body["reason"] = reason;
  return jsonReply(200, body);
}

inline json grantRequestReply(int status, const std::string& id, const std::string& state, json extra = json::object()) {
  json body = {{"id", id},
               {"status", state},
               {"agent_id", "agt_1"},
               {"created_at", kStart},
               {"target", "Mail"}};
  body.update(extra);
  return jsonReply(status, body);
}

struct AskRig {
  client::testing::HttpDoubleProcess dbl;
  Captured cap;
  util::Time clock = *util::ParseRFC3339(kStart);
  int sleeps = 0;
  std::unique_ptr<client::Client> c;

  AskRig() {
    // Ask messages show local times: the expected texts are written for UTC unless a test picks a zone.
    if (std::getenv("TZ") == nullptr) {
      setenv("TZ", "UTC", 1);
      tzset();
    }
    cap.app.Now = [this] { return clock; };
    cap.app.Sleep = [this](util::Duration d) {
      clock = clock.Add(d);
      ++sleeps;
    };
    client::Options o;
    o.BaseURL = dbl.url;
    o.Token = "tok";
    auto made = client::Client::New(o);
    if (!made) throw std::runtime_error(made.error().Message());
    c = std::move(*made);
  }

  // A loop for get with the given reason and wait ("" for the default wait).
  approvalLoop loop(const std::string& reason = "because", const std::string& wait = "", bool json = false) {
    approvalLoop l;
    l.app = &cap.app;
    l.out = output{&cap.app, json};
    l.c = c.get();
    l.verb = "get";
    auto parsed = parseAskOptions(cap.app, "get", reason, wait, !wait.empty(), false);
    if (!parsed.refusal.empty()) throw std::runtime_error(parsed.refusal);
    l.ask = parsed.options;
    l.access = {"Mail", ""};
    return l;
  }

  // The requests of one method and path (the query left out), in order.
  std::vector<client::testing::Recorded> sent(const std::string& method, const std::string& path) {
    std::vector<client::testing::Recorded> out;
    for (auto& r : dbl.requests()) {
      std::string p = r.target.substr(0, r.target.find('?'));
      if (r.method == method && p == "/api" + path) out.push_back(r);
    }
    return out;
  }
  std::vector<json> bodies(const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (auto& r : sent(method, path)) out.push_back(json::parse(r.body));
    return out;
  }
  std::string err() const { return cap.err->data; }
  std::string out() const { return cap.out->data; }
};

}  // namespace brev::cli::testing
