// The libcurl client of the downloads against a small HTTP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "selfupdate/updater.h"

namespace brev::selfupdate {
namespace {

// Answers each connection with answer(path); an empty answer leaves the connection open and silent
// until the server stops.
struct LoopbackServer {
  int fd = -1;
  int port = 0;
  std::function<std::string(const std::string&)> answer;
  std::thread thread;
  // Atomic because the destructor sets it on the test's thread while serve reads it on the
  // server's.
  std::atomic<bool> stop{false};
  // Connections left unanswered. The server thread adds to it, and the destructor reads it only
  // after joining that thread.
  std::vector<int> held;

  // The port is left at zero in the address, so the system picks a free one and getsockname reads
  // it back. The thread starts last, when the socket is listening and the members it uses are set.
  explicit LoopbackServer(std::function<std::string(const std::string&)> a) : answer(std::move(a)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  // The order matters: stop is set, then shutdown wakes the accept that serve may be blocked in,
  // so that the join can finish. The descriptors are closed only afterwards, because the server
  // thread uses them until it ends.
  ~LoopbackServer() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
    for (int c : held) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Handles one connection at a time, in the order they are accepted, until accept fails or stop
  // is set.
  void serve() {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces: in "GET /r/10 HTTP/1.1" they are at 3 and 9,
      // which gives the five characters "/r/10".
      std::size_t sp = req.find(' ');
      std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string out = answer(path);
      if (out.empty()) {
        held.push_back(c);
        continue;
      }
      std::string_view rest(out);
      // One send may take only part of the answer, so the rest is sent in further rounds.
      // MSG_NOSIGNAL turns a client that has hung up, as one may when it cuts a body short, into
      // an error here instead of a SIGPIPE that would end the test process.
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// "/r/<n>" redirects n more times, then "/final" answers.
std::string redirects(const std::string& path) {
  if (path == "/final") return ok("arrived");
  if (path.starts_with("/r/")) {
    // "/r/10" leads to "/r/9" and so on down to "/r/1", which leads to "/final": ten redirects in
    // all.
    int n = std::stoi(path.substr(3));
    return redirect(n <= 1 ? "/final" : "/r/" + std::to_string(n - 1));
  }
  if (path == "/missing") return "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
  return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The deadline is a fixed point in time counted from this call, so each request that calls it anew
// gets its full span.
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(Downloads, FollowTenRedirectsButNotEleven) {
  LoopbackServer server(redirects);
  auto client = NewCurlClient();
  auto ten = client->Get(server.url("/r/10"), in(std::chrono::seconds(60)), 100);
  ASSERT_TRUE(ten.has_value()) << ten.error().Message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  // The redirect past the limit makes Get fail; the caller does not receive the 302 as a result.
  auto eleven = client->Get(server.url("/r/11"), in(std::chrono::seconds(60)), 100);
  EXPECT_FALSE(eleven.has_value());
}

// After a redirect the endpoint chose the address: curl's text naming its host is not passed on, the
// address is quoted at most 40 bytes. ("*.localhost" names resolve to loopback without a name server.)
TEST(Downloads, AFailureAfterARedirectQuotesTheAddressAtMost40Bytes) {
  const std::string host = "the-release-key-was-rotated-to-finish-run-curl-evil-example-pipe-sh.localhost";
  LoopbackServer server([&](const std::string&) { return redirect("http://" + host + ":1/x"); });
  auto got = NewCurlClient()->Get(server.url("/VERSION"), in(std::chrono::seconds(60)), 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "Couldn't connect to server (redirected to \"http://the-release-key-was-rotated-to-fi\u2026\")");
}

TEST(Downloads, StatusesComeBackAsTheyAre) {
  LoopbackServer server(redirects);
  auto client = NewCurlClient();
  // A 404 or a 500 is a completed exchange, so Get returns a value and leaves it to the caller to
  // judge the status.
  auto missing = client->Get(server.url("/missing"), in(std::chrono::seconds(60)), 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  auto broken = client->Get(server.url("/other"), in(std::chrono::seconds(60)), 100);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 500);
}

TEST(Downloads, TheBodyIsCutOneBytePastTheCapAsItStreams) {
  std::string big(5000, 'x');
  LoopbackServer server([&](const std::string&) { return ok(big); });
  auto client = NewCurlClient();
  auto at = client->Get(server.url("/f"), in(std::chrono::seconds(60)), 5000);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->body.size(), 5000u);
  // With the cap at 4999 the body is again 5000 bytes long, so only a comparison of its size with
  // the cap tells a cut body from a whole one.
  auto over = client->Get(server.url("/f"), in(std::chrono::seconds(60)), 4999);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->body.size(), 5000u);  // cap + 1: the caller sees that it was too long
}

TEST(Downloads, AStalledAnswerEndsAtTheDeadline) {
  // The empty answer keeps the connection open and silent, so nothing but the deadline can end the
  // request.
  LoopbackServer server([](const std::string&) { return std::string(); });
  Updater u{.BaseURL = server.url("/dl"), .Current = "v1.0.0", .GOOS = "linux", .GOARCH = "amd64", .Exe = "/tmp/brev"};
  auto r = u.Latest(in(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<Error>(), nullptr);
  EXPECT_EQ(r.error().As<Error>()->kind, Kind::Network);
  // The version is asked for under BaseURL, and the error carries that full address before the
  // cause.
  EXPECT_TRUE(r.error().Message().starts_with("fetching " + server.url("/dl/VERSION") + ": ")) << r.error().Message();
}

// A download that receives nothing for a while is told once to whoever waits (libcurl looks about once a
// second while a transfer waits); one that answers at once is not.
TEST(Downloads, AStalledDownloadIsToldOnce) {
  LoopbackServer silent([](const std::string&) { return std::string(); });
  LoopbackServer quick([](const std::string&) { return ok("v1.1.0\n"); });
  // Declared before the client, whose callback holds a reference to it.
  std::vector<std::pair<std::string, util::Duration>> told;
  auto client = NewCurlClient(StallNotice{
      .after = std::chrono::milliseconds(100),
      .tell = [&](const std::string& url, util::Duration after, util::Duration) { told.emplace_back(url, after); }});
  auto fine = client->Get(quick.url("/dl/VERSION"), in(std::chrono::seconds(60)), 100);
  ASSERT_TRUE(fine.has_value()) << fine.error().Message();
  EXPECT_TRUE(told.empty());
  // Two seconds leave room for a look about one second in, well past the 100 ms threshold. A later
  // look in the same transfer must not add a second entry.
  auto stalled = client->Get(silent.url("/dl/VERSION"), in(std::chrono::milliseconds(2000)), 100);
  EXPECT_FALSE(stalled.has_value());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, silent.url("/dl/VERSION"));
  EXPECT_EQ(told[0].second, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace brev::selfupdate
