// libcurl is loaded by the first exchange, not at start, and a machine without it gets a transport error
// that names the missing library. Each case runs in a child process of its own, where the library's
// one-time loading has not happened yet (when the whole suite runs in one process and an earlier case
// already loaded libcurl, the case is skipped).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include "../common/tempdir.h"
#include "client/client.h"
#include "client/curl.h"
#include "platform/lazylib.h"

using namespace brev;
using namespace brev::client;

namespace {

constexpr int kSkip = 77;

bool loaded(const char* lib) {
  void* h = ::dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

api::Request unreachable() {
  api::Request r;
  r.method = "GET";
  r.url = *util::ParseURL("http://127.0.0.1:1/api/agent/self");
  return r;
}

void expectChild(int status) {
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "libcurl was already loaded in this process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

TEST(CurlLoading, TheFirstExchangeLoadsLibcurl) {
  expectChild(testutil::InChild([] {
    if (loaded(libcurlName)) return kSkip;
    Options o;
    o.BaseURL = "http://127.0.0.1:1/api";
    auto c = Client::New(std::move(o));
    if (!c || loaded(libcurlName)) return 1;
    CurlTransport t;
    auto req = unreachable();
    auto r = t.Do(req);
    if (r) return 2;
    // Refused by the closed port, not by a missing library.
    if (r.error().Is(platform::ErrLibraryUnavailable)) return 3;
    return loaded(libcurlName) ? 0 : 4;
  }));
}

TEST(CurlLoading, WithoutLibcurlEachExchangeIsATransportErrorSayingSo) {
  expectChild(testutil::InChild([] {
    if (loaded(libcurlName)) return kSkip;
    libcurlName = "libbrev-absent-curl.so.4";
    CurlTransport t;
    for (int i = 0; i < 2; ++i) {
      auto req = unreachable();
      auto r = t.Do(req);
      if (r || !r.error().Is(platform::ErrLibraryUnavailable)) return 10 + i;
      if (r.error().Message() !=
          "Get \"http://127.0.0.1:1/api/agent/self\": no HTTP transport: cannot load libbrev-absent-curl.so.4: "
          "cannot open shared object file: No such file or directory") {
        std::fprintf(stderr, "%s\n", r.error().Message().c_str());
        return 20 + i;
      }
    }
    // The client passes it on like any other transport failure.
    Options o;
    o.BaseURL = "http://127.0.0.1:1/api";
    o.Sleep = [](util::Duration) {};
    auto c = Client::New(std::move(o));
    if (!c) return 30;
    auto req = unreachable();
    auto r = (*c)->Do(req);
    if (r) return 31;
    return r.error().Is(platform::ErrLibraryUnavailable) ? 0 : 32;
  }));
}
