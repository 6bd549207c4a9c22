#include "client/curl.h"
#include "client/libcurl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/lazylib.h"
#include "util/format.h"
#include "util/loopback.h"
#include "util/strings.h"

namespace brev::client {

const char* libcurlName = "libcurl.so.4";

util::Result<const Curl*> Libcurl() {
  static platform::LazyLibrary<Curl> lib{libcurlName, [](platform::SymbolResolver& r, Curl& c) {
                                           bindCurl(r, c);
                                           if (r.missing.empty()) c.initialised = c.global_init(CURL_GLOBAL_DEFAULT);
                                         }};
  return lib.Get();
}

void applyTrustAndProxy(const Curl& lib, CURL* c, std::string_view scheme, std::string_view host,
                        const std::function<std::string(std::string_view)>& env) {
  auto firstEnv = [&](std::string_view a, std::string_view b) {
    std::string v = env(a);
    return v.empty() ? env(b) : v;
  };
  if (std::string ca = firstEnv("CURL_CA_BUNDLE", "SSL_CERT_FILE"); !ca.empty()) {
    lib.easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  }
  if (std::string dir = env("SSL_CERT_DIR"); !dir.empty()) {
    lib.easy_setopt(c, CURLOPT_CAPATH, dir.c_str());
  }
  // Proxies: HTTPS_PROXY for https, HTTP_PROXY for http (upper or lower case), NO_PROXY for exceptions;
  // a loopback host is always reached directly.
  std::string proxy = scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy") : firstEnv("HTTP_PROXY", "http_proxy");
  if (util::IsLoopbackHost(host)) proxy.clear();
  lib.easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) lib.easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
}

void setConnectionRules(const Curl& lib, CURL* c, long maxRedirects) {
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (maxRedirects > 0) {
    lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(c, CURLOPT_MAXREDIRS, maxRedirects);
  } else {
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  lib.easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
  lib.easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

void addHeaderLine(api::Headers& header, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) or a proxy's CONNECT answer came before.
    header.fields.clear();
    return;
  }
  std::string_view t = util::TrimSpace(line);
  if (t.empty()) return;
  if ((line.front() == ' ' || line.front() == '\t') && !header.fields.empty()) {
    auto& last = header.fields.back().second;  // an obsolete folded continuation
    if (!last.empty()) last += ' ';
    last += t;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = util::TrimSpace(line.substr(0, colon));
  if (name.empty()) return;  // no field without a name
  header.Add(name, util::TrimSpace(line.substr(colon + 1)));
}

namespace {

struct EasyDeleter {
  const Curl* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct ListDeleter {
  const Curl* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

struct Exchange {
  const api::Request* req = nullptr;
  api::Response resp;
  bool capped = false;     // the body reached kMaxBodyRead and the rest was left unread
  bool cancelled = false;  // the context was cancelled during the exchange
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t room = kMaxBodyRead - ex->resp.body.size();
  if (room == 0) {
    ex->capped = true;
    return 0;  // stops the transfer; the body read so far is kept
  }
  ex->resp.body.append(data, std::min(len, room));
  if (len > room) {
    ex->capped = true;
    return 0;
  }
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  addHeaderLine(ex->resp.header, std::string_view(data, len));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->req->ctx.Cancelled()) {
    ex->cancelled = true;
    return 1;
  }
  return 0;
}

std::string env(const CurlTransport& t, std::string_view name) {
  if (t.Getenv) return t.Getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// "Get", "Post": the method as the operation's name in error texts.
std::string opName(std::string_view method) {
  std::string s(method);
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

bool headerAbsent(const api::Request& req, std::string_view name) { return !req.header.Has(name); }

// The time left before the request's deadline, in milliseconds: 0 for no deadline, nullopt once it passed.
std::optional<long> millisLeft(const api::Request& req) {
  if (!req.ctx.deadline) return 0L;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.ctx.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<long>(left.count());
}

// The time limit and the callbacks that read the answer and watch for cancellation.
void setExchange(const Curl& lib, CURL* c, Exchange& ex, long timeoutMs) {
  if (timeoutMs > 0) {
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  }
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
}

// The method and the body; whether a body goes out.
bool setMethod(const Curl& lib, CURL* c, const api::Request& req) {
  const std::string& m = req.method;
  bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && req.body.empty()) {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (sendsBody) {
      lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      lib.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  return sendsBody;
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The request's own headers, and none of curl's defaults that the request did not ask for. Each line is
// built in a wiping buffer: one of them carries the bearer token. A name or value that could end the
// header early (CR, LF, NUL, or a colon in a name) is refused.
util::Result<HeaderList> headerLines(const Curl& lib, const api::Request& req, bool sendsBody) {
  HeaderList list(nullptr, ListDeleter{&lib});
  auto add = [&](std::string_view name, std::string_view separator, std::string_view value) {
    util::SecretString line;
    line.reserve(name.size() + separator.size() + value.size());
    line += name;
    line += separator;
    line += value;
    if (curl_slist* next = lib.slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : req.header.fields) {
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        std::string_view(value).find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return util::Fail(util::Sprintf("invalid header field %q", name));
    }
    // "Name;" sends a field with an empty value, "Name:" alone would remove it.
    add(name, value.empty() ? ";" : ": ", value);
  }
  if (headerAbsent(req, "Accept")) add("Accept", ":", "");
  if (headerAbsent(req, "Expect")) add("Expect", ":", "");
  if (sendsBody && headerAbsent(req, "Content-Type")) add("Content-Type", ":", "");
  return list;
}

// Why an exchange that ended without an answer failed.
util::Error exchangeFailure(const Curl& lib, CURLcode rc, const Exchange& ex, const char* errbuf) {
  if (ex.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return util::Error(ErrCanceled);
  std::string text(errbuf[0] != '\0' ? util::TrimSpace(errbuf) : std::string_view(lib.easy_strerror(rc)));
  if (rc == CURLE_OPERATION_TIMEDOUT) return util::Error::Wrap(text, util::Error(ErrDeadlineExceeded));
  return util::Error(text);
}

}  // namespace

util::Result<api::Response> CurlTransport::Do(api::Request& req) {
  std::string url = req.url.String();
  // User information never goes out in a message.
  const std::string shown = req.url.hasUser ? req.url.WithoutUser().String() : url;
  auto failWith = [&](util::Error cause) {
    return util::Fail(util::Error::Wrap(util::Sprintf("%s %q: %s", opName(req.method), shown, cause.Message()), cause));
  };
  auto loaded = Libcurl();
  if (!loaded) return failWith(util::Error::Wrapf("no HTTP transport", loaded.error()));
  const Curl& lib = **loaded;
  if (lib.initialised != CURLE_OK) {
    return failWith(util::Error(std::string("no HTTP transport: ") + lib.easy_strerror(lib.initialised)));
  }
  if (req.ctx.Cancelled()) return failWith(util::Error(ErrCanceled));
  std::optional<long> timeoutMs = millisLeft(req);
  if (!timeoutMs) return failWith(util::Error(ErrDeadlineExceeded));

  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init(), EasyDeleter{&lib});
  if (!easy) return failWith(util::Error(std::string("cannot start an HTTP exchange")));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.req = &req;
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  setConnectionRules(lib, c, kNoRedirects);
  applyTrustAndProxy(lib, c, req.url.scheme, req.url.host, [this](std::string_view name) { return env(*this, name); });
  setExchange(lib, c, ex, *timeoutMs);
  bool sendsBody = setMethod(lib, c, req);
  auto headers = headerLines(lib, req, sendsBody);
  if (!headers) return failWith(headers.error());
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());

  CURLcode rc = lib.easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && ex.capped) rc = CURLE_OK;
  if (rc != CURLE_OK) return failWith(exchangeFailure(lib, rc, ex, errbuf));
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

}  // namespace brev::client
