#include "client/client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <istream>
#include <streambuf>
#include <random>
#include <thread>

#include "client/curl.h"
#include "util/build_settings.h"
#include "util/strings.h"
#include "util/url.h"

namespace brev::client {

namespace {

// A write that may be sent again, and why doing so is safe.
struct WriteRetry {
  std::string_view method;
  std::string_view path;
  std::string_view reason;  // kept with the row, never printed
  bool onceWithApproval;    // repeatable only while the body cites no approval
};

constexpr std::array<WriteRetry, 4> kRetryRoutes{{
    {"POST", "/grant-requests",
     "the server dedupes on the open (agent, target, identity) and returns the existing request", false},
    {"POST", "/recoveries/status", "a read: the recovery token rides in the body to stay out of the URL", false},
    {"POST", "/retrievals", "a retried dispense is accepted: it dispenses again and is audited twice", true},
    {"POST", "/totp-codes", "a retried code is accepted: it is computed again and audited twice", true},
}};

// A stream over text held elsewhere, so that reading a body makes no plain copy of it.
struct viewBuffer : std::streambuf {
  explicit viewBuffer(std::string_view s) {
    char* p = const_cast<char*>(s.data());  // read only: the get area is never written
    setg(p, p, p + s.size());
  }
};

// Whether the body's first JSON value has a non-empty string `approval_id` (the name matched exactly or,
// failing that, without regard to case, the later of two members winning). A body that does not decode
// counts as citing one: it is then never sent twice.
bool citesApproval(std::string_view body) {
  nlohmann::ordered_json v;
  try {
    viewBuffer buf(body);
    std::istream in(&buf);
    in >> v;  // reads the first value only
  } catch (const nlohmann::json::exception&) {
    return true;
  }
  if (v.is_null()) return false;
  if (!v.is_object()) return true;
  std::string id;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!util::EqualFoldASCII(it.key(), "approval_id") || it.value().is_null()) continue;
    if (!it.value().is_string()) return true;
    id = it.value().get<std::string>();
  }
  return !id.empty();
}

// The header's value without the white space around it (any Unicode white space, as header readers
// elsewhere trim it).
std::string headerValue(std::string_view s) { return std::string(util::TrimSpace(s)); }

// a + b for b >= 0, held at the largest duration instead of running over: a time-out or a Retry-After may be
// as long as a duration can be.
util::Duration addSat(util::Duration a, util::Duration b) {
  if (b > util::Duration::zero() && a > util::Duration::max() - b) return util::Duration::max();
  return a + b;
}

// t + d for d >= 0, held at the latest time point instead of running over.
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point t, util::Duration d) {
  using Clock = std::chrono::steady_clock;
  if (d <= util::Duration::zero()) return t;
  if (std::chrono::duration_cast<Clock::duration>(util::Duration::max()) <= d ||
      std::chrono::duration_cast<Clock::duration>(d) > Clock::time_point::max() - t) {
    return Clock::time_point::max();
  }
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

util::Duration roundToMillis(util::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d);
  auto rest = d - ms;
  // Rounding up never passes the largest duration.
  if (rest >= microseconds(500) && ms < duration_cast<milliseconds>(util::Duration::max())) ms += milliseconds(1);
  return ms;
}

}  // namespace

util::Result<std::unique_ptr<Client>> Client::New(Options opts) {
  std::string trimmed = opts.BaseURL;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto parsed = util::ParseURL(trimmed);
  if (!parsed) return util::Fail(parsed.error());
  // Credentials do not belong in the base URL: they would ride along with every request and show in every
  // message that names a URL.
  if (parsed->hasUser) {
    return util::Fail(util::Sprintf("API base URL %q must not carry user information",
                                    parsed->WithoutUser().String()));
  }
  std::unique_ptr<Client> c(new Client());
  c->basePath_ = parsed->path;
  c->origin_ = parsed->scheme.empty() && parsed->host.empty() ? std::string() : parsed->scheme + "://" + parsed->host;
  c->trimmedBase_ = trimmed;
  if (opts.PerRequestTimeout <= util::Duration::zero()) opts.PerRequestTimeout = kDefaultPerRequestTimeout;
  if (!opts.Logf) opts.Logf = [](const std::string&) {};
  if (!opts.Transport) {
    auto t = std::make_shared<CurlTransport>();
    t->Getenv = opts.Getenv;
    opts.Transport = std::move(t);
  }
  c->generation_ = opts.Generation;
  c->opts_ = std::move(opts);
  auto gen = api::NewClient(trimmed, {api::WithHTTPClient(c.get())});
  if (!gen) return util::Fail(gen.error());
  c->gen_ = std::move(*gen);
  return c;
}

std::chrono::steady_clock::time_point Client::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::steady_clock::now();
}

void Client::AllowServerHold(util::Duration d) {
  if (d > util::Duration::zero()) serverHold_ = d;
}

util::SecretString Client::Token() const {
  std::lock_guard lock(mu_);
  return opts_.Token;
}

util::Result<api::Response> Client::Do(api::Request& req) {
  util::Duration perAttempt = addSat(opts_.PerRequestTimeout, serverHold_);
  util::Duration budget = std::max<util::Duration>(kMinBudget, addSat(perAttempt, perAttempt));

  req.header.Set("User-Agent", std::string("brevane-cli/") + util::kBuildVersion);
  authorize(req);
  int retries = opts_.Retry && retried(req) ? 2 : 0;
  auto deadline = later(now(), budget);
  api::Request bound = req;
  bound.ctx = req.ctx.WithDeadline(deadline);
  return send(bound, retries, perAttempt, deadline);
}

bool Client::retried(const api::Request& req) const {
  if (req.method == "GET") return true;
  std::string_view path = req.url.path;
  if (path.starts_with(basePath_)) path.remove_prefix(basePath_.size());
  for (const auto& row : kRetryRoutes) {
    if (row.method != req.method || row.path != path) continue;
    if (!row.onceWithApproval) return true;
    return !citesApproval(req.body);
  }
  return false;
}

util::Result<api::Response> Client::send(api::Request& req, int retries, util::Duration perAttempt,
                                         std::chrono::steady_clock::time_point deadline) {
  for (int n = 0;; ++n) {
    authorize(req);
    api::Request attempt = req;
    attempt.ctx = req.ctx.WithDeadline(later(now(), perAttempt));
    util::Result<api::Response> out = opts_.Transport->Do(attempt);
    if (out) observe(*out);
    if (out && out->status < 500 && out->status != 429) return out;
    if (n == retries) return out;

    util::Duration wait{};
    if (out) wait = retryAfter(*out, opts_.Wall ? opts_.Wall() : util::SystemNow());
    if (wait <= util::Duration::zero()) wait = backoff(n);
    if (now() >= deadline || wait > deadline - now()) return out;

    std::string what = out ? util::Sprintf("HTTP %d", out->status) : out.error().Message();
    opts_.Logf(util::Sprintf("retrying in %s: %s (attempt %d/%d)", util::FormatDuration(roundToMillis(wait)), what,
                             n + 1, retries + 1));
    if (auto st = pause(wait, req.ctx); !st) return util::Fail(st.error());
  }
}

util::Status Client::pause(util::Duration wait, const api::Context& ctx) {
  if (opts_.Sleep) {
    opts_.Sleep(wait);
  } else {
    // Wait for the timer, looking at the context now and then so that a cancellation or its deadline ends
    // the pause.
    auto end = later(std::chrono::steady_clock::now(), wait);
    while (!ctx.Cancelled()) {
      if (ctx.deadline && now() >= *ctx.deadline) break;  // the caller's own deadline may come first
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
  }
  if (ctx.Cancelled()) return util::Fail(ErrCanceled);
  if (ctx.deadline && now() >= *ctx.deadline) return util::Fail(ErrDeadlineExceeded);
  return {};
}

void Client::authorize(api::Request& req) const {
  util::SecretString value;
  {
    std::lock_guard lock(mu_);
    if (!opts_.Token.empty()) {
      value.reserve(7 + opts_.Token.size());
      value += "Bearer ";
      value += opts_.Token;
    }
  }
  if (value.empty()) {
    req.header.Del("Authorization");
    return;
  }
  req.header.Set("Authorization", value);
  if (opts_.SuppressRotation) req.header.Set("Brevane-Rotation", "suppress");
}

void Client::observe(const api::Response& resp) {
  captureSuccessor(resp);
  reportPendingRecovery(resp);
}

void Client::captureSuccessor(const api::Response& resp) {
  util::SecretString next = resp.header.Secret("Brevane-Successor-Token");
  if (next.empty() || opts_.SuppressRotation) return;
  std::int64_t gen = 0;
  {
    std::string g = headerValue(resp.header.Get("Brevane-Successor-Generation"));
    bool digits = !g.empty();
    std::size_t i = (g.starts_with('+') || g.starts_with('-')) ? 1 : 0;
    if (i == g.size()) digits = false;
    for (std::size_t k = i; k < g.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(g[k]));
    if (digits && g[0] != '-') {
      errno = 0;
      long long v = std::strtoll(g.c_str(), nullptr, 10);
      if (errno == 0 && v > 0) gen = v;
    }
  }
  util::SecretString old;
  bool adopted = false;
  {
    std::lock_guard lock(mu_);
    old = opts_.Token;
    if (gen == 0 || generation_ == 0 || gen > generation_) {
      opts_.Token = next;
      generation_ = gen;
      adopted = true;
    }
  }
  if (adopted && opts_.OnSuccessor) opts_.OnSuccessor(old, next, gen);
}

void Client::reportPendingRecovery(const api::Response& resp) {
  if (!opts_.OnPendingRecovery) return;
  std::string v = headerValue(resp.header.Get("Brevane-Pending-Recovery"));
  if (v.empty()) return;
  std::call_once(pendingOnce_, [&] { opts_.OnPendingRecovery(v); });
}

util::Duration backoff(int n) {
  if (n < 0 || n >= 64) return util::Duration::zero();
  using namespace std::chrono;
  // 500 ms × 2^n, saturating at the largest duration.
  std::int64_t base = duration_cast<nanoseconds>(milliseconds(500)).count();
  std::int64_t d = n >= 34 ? INT64_MAX : base << n;
  if (n < 34 && (d >> n) != base) d = INT64_MAX;
  std::int64_t half = d / 2;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(0, half > 0 ? half - 1 : 0);
  return nanoseconds(half + (half > 0 ? dist(rng) : 0));
}

util::Duration retryAfter(const api::Response& resp) { return retryAfter(resp, util::SystemNow()); }

util::Duration retryAfter(const api::Response& resp, const util::Time& now) {
  std::string v = headerValue(resp.header.Get("Retry-After"));
  if (v.empty()) return util::Duration::zero();
  bool isInt = true;
  std::size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size()) isInt = false;
  for (std::size_t k = i; k < v.size(); ++k) isInt = isInt && std::isdigit(static_cast<unsigned char>(v[k]));
  if (isInt) {
    if (v[0] == '-') return util::Duration::zero();
    std::string digits = v.substr(i);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // 9223372037 seconds and more no longer fit in a duration.
    if (digits.size() > 10 || (digits.size() == 10 && digits >= "9223372037")) return util::Duration::max();
    long long secs = digits.empty() ? 0 : std::stoll(digits);
    return std::chrono::seconds(secs);
  }
  auto when = ParseHTTPDate(v);
  if (!when) return util::Duration::zero();
  util::Duration d = when->Sub(now);
  return d > util::Duration::zero() ? d : util::Duration::zero();
}

}  // namespace brev::client
