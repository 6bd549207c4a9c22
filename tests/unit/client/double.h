// Starts the loopback HTTP double (tests/service/http_double/server.py) as a child process and drives it
// over its stdin and stdout, one JSON object per line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/encoding.h"

// POSIX leaves it to the program to declare environ; the spawn below passes it on so that the
// child runs with this process's environment.
extern char** environ;

namespace brev::client::testing {

struct Recorded {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Matches the name without regard to case and returns the first match in the order received. An
  // absent header and one with an empty value both give "", so use has() to tell them apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      std::string a = k, b(name);
      for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (a == b) return true;
    }
    return false;
  }
};

class HttpDoubleProcess {
 public:
  explicit HttpDoubleProcess(std::vector<std::string> extra = {}) {
    int in[2], out[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child, which gets just the two copies made by
    // adddup2. Had it inherited the write end of its own stdin, closing to_ would never give it
    // end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", BREV_HTTP_DOUBLE};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. With out[1] still open here, readLine() would block
    // for good after a child that died, instead of seeing end of file.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // The child's first line is its greeting. Waiting for it means that port, url and origin are
    // set before the constructor returns.
    auto hello = readLine();
    port = hello.at("port").get<int>();
    url = hello.at("url").get<std::string>();
    origin = hello.at("origin").get<std::string>();
  }
  ~HttpDoubleProcess() {
    // Closing to_ ends the child's stdin, and this must come before waitpid, which blocks until
    // the child exits.
    if (to_) fclose(to_);
    int st = 0;
    waitpid(pid_, &st, 0);
    if (from_) fclose(from_);
  }
  HttpDoubleProcess(const HttpDoubleProcess&) = delete;
  HttpDoubleProcess& operator=(const HttpDoubleProcess&) = delete;

  // Scripts replies for a route below the base path; each reply is a JSON object (see server.py).
  void script(const std::string& method, const std::string& path, nlohmann::json replies) {
    // A single reply object is wrapped, since the command carries a list.
    if (!replies.is_array()) replies = nlohmann::json::array({replies});
    ask({{"op", "script"}, {"method", method}, {"path", path}, {"replies", replies}});
  }
  std::vector<Recorded> requests() {
    auto r = ask({{"op", "requests"}});
    std::vector<Recorded> out;
    for (const auto& j : r.at("requests")) {
      Recorded rec;
      rec.method = j.at("method");
      rec.target = j.at("target");
      auto body = util::Base64Decode(j.at("body").get<std::string>());
      if (body) rec.body.assign(body->begin(), body->end());
      for (const auto& h : j.at("headers")) rec.headers.emplace_back(h.at(0), h.at(1));
      out.push_back(std::move(rec));
    }
    return out;
  }
  int handshakeFailures() { return ask({{"op", "requests"}}).at("handshake_failures").get<int>(); }

  int port = 0;
  std::string url, origin;

 private:
  nlohmann::json ask(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    fwrite(line.data(), 1, line.size(), to_);
    // Without the flush the command could stay in the stdio buffer while readLine() waits for its
    // answer.
    fflush(to_);
    auto r = readLine();
    if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
    return r;
  }
  nlohmann::json readLine() {
    std::string line;
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (line.empty()) throw std::runtime_error("the HTTP double said nothing");
    return nlohmann::json::parse(line);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace brev::client::testing
