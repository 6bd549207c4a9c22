// The release downloads over libcurl: redirects followed (at most 10), 300 seconds a request, the body
// counted as it streams and cut one byte past the cap, and a download that has received nothing for a
// while told once to whoever waits for it.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "client/curl.h"
#include "client/libcurl.h"
#include "selfupdate/release.h"
#include "selfupdate/updater.h"
#include "util/format.h"
#include "util/url.h"

namespace brev::selfupdate {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(300);
// Release files may sit behind redirects (a download host, a mirror).
constexpr long kMaxRedirects = 10;

struct body {
  std::string data;
  std::size_t limit = 0;  // cap + 1
  bool cut = false;
};

// The watch over one download for the stall notice: when the last byte (or the start) came, and whether
// the notice was given.
struct watch {
  const StallNotice* notice = nullptr;
  const std::string* url = nullptr;
  util::Duration limit{};
  std::chrono::steady_clock::time_point since;
  curl_off_t received = 0;
  bool told = false;
};

// libcurl calls this about once a second while a transfer waits, and more often while bytes arrive.
int onProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* w = static_cast<watch*>(user);
  auto at = std::chrono::steady_clock::now();
  if (now != w->received) {
    w->received = now;
    w->since = at;
    return 0;
  }
  if (!w->told && at - w->since >= w->notice->after) {
    w->told = true;
    w->notice->tell(*w->url, w->notice->after, w->limit);
  }
  return 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<body*>(user);
  std::size_t len = size * n;
  std::size_t room = b->limit - b->data.size();
  b->data.append(data, std::min(len, room));
  if (len > room) {
    b->cut = true;
    return 0;  // stops the transfer: the caller only needs to know that it was too long
  }
  return len;
}

// The text of a failed transfer. Once a redirect was followed the endpoint chose the address, and curl's
// own text would name its host at any length; the fixed text of the failure stands then, with the address
// quoted as every text of an unverified release is.
std::string failureText(const client::Curl& lib, CURL* c, CURLcode rc, const char* errbuf, const std::string& url) {
  long redirects = 0;
  char* effective = nullptr;
  lib.easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
  lib.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (redirects > 0) {
    std::string text = lib.easy_strerror(rc);
    if (effective != nullptr && url != effective) text += " (redirected to " + quoteHead(effective) + ")";
    return text;
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(lib.easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

struct curlClient final : HTTPClient {
  StallNotice stalled;

  explicit curlClient(StallNotice s) : stalled(std::move(s)) {}

  util::Result<Fetched> Get(const std::string& url, Deadline deadline, std::size_t cap) override {
    auto loaded = client::Libcurl();
    if (!loaded) return util::Fail(util::Error::Wrapf("no HTTP transport", loaded.error()));
    const client::Curl& lib = **loaded;
    if (lib.initialised != CURLE_OK) return util::Fail(util::Error(std::string("no HTTP transport: ") + lib.easy_strerror(lib.initialised)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return util::Fail(std::string("context deadline exceeded"));
    long timeoutMs = static_cast<long>(std::min<std::chrono::milliseconds>(left, kRequestTimeout).count());
    auto parsed = util::ParseURL(url);
    if (!parsed) return util::Fail(util::Sprintf("invalid URL %q", url));

    std::unique_ptr<CURL, void (*)(CURL*)> easy(lib.easy_init(), lib.easy_cleanup);
    if (!easy) return util::Fail(std::string("cannot start an HTTP exchange"));
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    body b{.limit = cap + 1};
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(c, CURLOPT_URL, url.c_str());
    client::setConnectionRules(lib, c, kMaxRedirects);
    client::applyTrustAndProxy(lib, c, parsed->scheme, parsed->host, processEnv);
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &b);
    watch w{.notice = &stalled, .url = &url, .limit = std::chrono::milliseconds(timeoutMs),
            .since = std::chrono::steady_clock::now()};
    if (stalled.tell) {
      lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
      lib.easy_setopt(c, CURLOPT_XFERINFODATA, &w);
    }

    CURLcode rc = lib.easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && b.cut) rc = CURLE_OK;
    if (rc != CURLE_OK) return util::Fail(failureText(lib, c, rc, errbuf, url));
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Fetched{static_cast<int>(status), std::move(b.data)};
  }
};

}  // namespace

std::shared_ptr<HTTPClient> NewCurlClient(StallNotice stalled) { return std::make_shared<curlClient>(std::move(stalled)); }

}  // namespace brev::selfupdate
