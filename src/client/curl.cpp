#include "client/curl.h"
#include "client/libcurl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/lazylib.h"
#include "util/format.h"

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
  if (loopbackHost(host)) proxy.clear();
  lib.easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) lib.easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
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

std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) or a proxy's CONNECT answer came before.
    ex->resp.header.fields.clear();
    return len;
  }
  std::string t = trimSpace(line);
  if (t.empty()) return len;
  if ((line.front() == ' ' || line.front() == '\t') && !ex->resp.header.fields.empty()) {
    auto& last = ex->resp.header.fields.back().second;  // an obsolete folded continuation
    last += ' ';
    last += t;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  ex->resp.header.Add(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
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

}  // namespace

bool loopbackHost(std::string_view hostport) {
  std::string host(hostport);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (host.starts_with("127.")) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
      std::size_t j = host.find('.', i);
      if (j == std::string::npos) j = host.size();
      std::string_view p(host.data() + i, j - i);
      if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(std::string(p)) > 255) {
        return false;
      }
      ++parts;
      i = j + 1;
    }
    return parts == 4;
  }
  return false;
}

util::Result<api::Response> CurlTransport::Do(api::Request& req) {
  std::string url = req.url.String();
  auto failWith = [&](util::Error cause) {
    return util::Fail(util::Error::Wrap(util::Sprintf("%s %q: %s", opName(req.method), url, cause.Message()), cause));
  };
  auto loaded = Libcurl();
  if (!loaded) return failWith(util::Error::Wrapf("no HTTP transport", loaded.error()));
  const Curl& lib = **loaded;
  if (lib.initialised != CURLE_OK) {
    return failWith(util::Error(std::string("no HTTP transport: ") + lib.easy_strerror(lib.initialised)));
  }
  if (req.ctx.Cancelled()) return failWith(util::Error(ErrCanceled));
  long timeoutMs = 0;
  if (req.ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.ctx.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failWith(util::Error(ErrDeadlineExceeded));
    timeoutMs = static_cast<long>(left.count());
  }

  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init(), EasyDeleter{&lib});
  if (!easy) return failWith(util::Error(std::string("cannot start an HTTP exchange")));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.req = &req;

  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
  lib.easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  applyTrustAndProxy(lib, c, req.url.scheme, req.url.host, [this](std::string_view name) { return env(*this, name); });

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

  // The request's own headers, and none of curl's defaults that the request did not ask for.
  curl_slist* raw = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = lib.slist_append(raw, line.c_str())) raw = next;
  };
  for (const auto& [name, value] : req.header.fields) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      lib.slist_free_all(raw);
      return failWith(util::Error(util::Sprintf("invalid header field %q", name)));
    }
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (headerAbsent(req, "Accept")) add("Accept:");
  if (headerAbsent(req, "Expect")) add("Expect:");
  if (sendsBody && headerAbsent(req, "Content-Type")) add("Content-Type:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw, ListDeleter{&lib});
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = lib.easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && ex.capped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (ex.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return failWith(util::Error(ErrCanceled));
    std::string text = errbuf[0] != '\0' ? trimSpace(errbuf) : std::string(lib.easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return failWith(util::Error::Wrap(text, util::Error(ErrDeadlineExceeded)));
    }
    return failWith(util::Error(text));
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

}  // namespace brev::client
