// The service client of one command run. Every operation of the service's API passes through its Do: it
// sets the User-Agent and the bearer token, sends each attempt with its own time-out, repeats the requests
// that are safe to repeat, keeps the whole exchange inside a time budget, adopts successor tokens and
// reports a pending recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http.h"
#include "util/error.h"
#include "util/format.h"
#include "util/timeutil.h"

namespace brev::client {

struct Options {
  std::string BaseURL;          // the API base URL, kept unchanged
  std::string Token;            // sent as bearer; empty sends no Authorization header
  std::int64_t Generation = 0;  // generation of Token; 0 means none
  bool SuppressRotation = false;  // ask the service not to rotate the token, and ignore any successor
  // Called after a successor token was adopted, outside any lock.
  std::function<void(const std::string& oldToken, const std::string& newToken, std::int64_t generation)> OnSuccessor;
  bool Retry = false;  // allow retries at all
  // When present, used instead of a timer for the pause between attempts.
  std::function<void(util::Duration)> Sleep;
  // Receives each retry line, formatted and without a line break; absent drops the line.
  std::function<void(const std::string&)> Logf;
  util::Duration PerRequestTimeout{};  // time-out of one attempt; zero or less means 10 seconds
  // Called at most once with the pending-recovery notice.
  std::function<void(const std::string&)> OnPendingRecovery;

  // Seams of this build. Transport sends single attempts (default: libcurl, reading the environment
  // through Getenv, or the process environment when Getenv is absent). Now is the monotonic clock of the
  // deadline (default: steady_clock). Wall is the clock against which HTTP dates are read (default: the
  // system clock).
  std::shared_ptr<api::HttpRequestDoer> Transport;
  std::function<std::string(std::string_view)> Getenv;
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<util::Time()> Wall;
};

inline constexpr util::Duration kDefaultPerRequestTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kMinBudget = std::chrono::seconds(20);

struct Client final : api::HttpRequestDoer {
  // Makes a client; the base URL's trailing "/" characters are removed before it is parsed.
  static util::Result<std::unique_ptr<Client>> New(Options opts);

  // Runs the exchange with the budget max(20 s, 2 × (per-request time-out + server hold)). An error
  // means no usable answer; any answer that came is returned whole.
  util::Result<api::Response> Do(api::Request& req) override;

  // Lets the service delay its answer by d (added to every later attempt's time-out and to the budget);
  // zero or less changes nothing.
  void AllowServerHold(util::Duration d);

  // The current token.
  std::string Token() const;

  // The per-attempt steps: set or clear the bearer header; read a successor token and the
  // pending-recovery notice from an answer.
  void authorize(api::Request& req) const;
  void observe(const api::Response& resp);

  // Whether the transport may repeat this request.
  bool retried(const api::Request& req) const;

  // scheme://host[:port] of the base URL: where every request of this client goes.
  const std::string& origin() const { return origin_; }
  const std::string& basePath() const { return basePath_; }
  const Options& options() const { return opts_; }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client() = default;
  util::Result<api::Response> send(api::Request& req, int retries, util::Duration perAttempt,
                                   std::chrono::steady_clock::time_point deadline);
  void captureSuccessor(const api::Response& resp);
  void reportPendingRecovery(const api::Response& resp);
  std::chrono::steady_clock::time_point now() const;
  util::Status pause(util::Duration wait, const api::Context& ctx);

  mutable std::mutex mu_;  // guards opts_.Token and generation_
  Options opts_;
  std::int64_t generation_ = 0;
  util::Duration serverHold_{};
  std::once_flag pendingOnce_;
  std::string basePath_;
  std::string origin_;
  std::string trimmedBase_;
};

// The wait before retry n (counted from 0): 500 ms × 2^n, half of it fixed and half random.
util::Duration backoff(int n);

// The answer's Retry-After as a wait from `now`: seconds, or an HTTP date; 0 when absent, unreadable,
// negative or past.
util::Duration retryAfter(const api::Response& resp, const util::Time& now);
util::Duration retryAfter(const api::Response& resp);

// An HTTP date in any of the three forms HTTP allows (IMF fixdate, RFC 850, asctime).
std::optional<util::Time> ParseHTTPDate(std::string_view s);

}  // namespace brev::client
