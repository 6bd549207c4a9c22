// The cost of hiding handed-over values in run's relayed output.
//
//   brev_masker_bench scan [MiB]        the masker alone over log-like text in 64 KiB writes (GB/s)
//   brev_masker_bench pathological [spaces] [MiB]
//                                       the masker alone with a value of that many spaces and "END" over
//                                       nothing but spaces (MB/s)
//   brev_masker_bench overlapping [length] [MiB]
//                                       the masker alone with a value of that many "a" over nothing but
//                                       "a": an occurrence at every position (MB/s)
//   brev_masker_bench gen <file> [MiB]  writes log-like text to a file, for the relay comparison
//   brev_masker_bench relay <file>      runs `cat <file>` as run runs its child, relaying its output to
//                                       stdout through the maskers, with the record of a token store
//                                       read as run reads it (compare with `cat <file> | cat`)
//
// Both measure 200 mask strings of the kinds run collects: the lines of a PGP and an SSH key block,
// passwords, API tokens, the access tokens, and a 64 KiB configuration file with its values.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli/core/app.h"
#include "cli/core/childenv.h"
#include "cli/read/runchild.h"
#include "cli/vault/masker.h"
#include "platform/programs.h"
#include "tokenstore/store.h"
#include "util/io.h"

namespace {

using brev::util::SecretString;

std::mt19937_64 rng(2026);

std::string randomText(std::size_t n, std::string_view alphabet) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kHex = "0123456789abcdef";

std::string keyBlock(std::string_view kind, int lines) {
  std::string k = "-----BEGIN " + std::string(kind) + "-----\n\n";
  for (int i = 0; i < lines; ++i) k += randomText(64, kBase64) + "\n";
  k += "=" + randomText(4, kBase64) + "\n-----END " + std::string(kind) + "-----\n";
  return k;
}

std::string configFile() {
  std::string f;
  while (f.size() < 64 * 1024) {
    f += "export SETTING_" + randomText(8, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") + "=\"" + randomText(24, kAlnum) + "\"\n";
    f += "  \"option_" + randomText(6, "abcdefghijklmnopqrstuvwxyz") + "\": \"" + randomText(20, kAlnum) + "\",\n";
  }
  return f.substr(0, 64 * 1024);
}

// 200 strings, as run collects them from the fields it hands over.
std::vector<SecretString> maskStrings() {
  std::vector<SecretString> masks;
  auto add = [&](const std::vector<SecretString>& forms) { masks.insert(masks.end(), forms.begin(), forms.end()); };
  add(brev::cli::maskForms(keyBlock("PGP PRIVATE KEY BLOCK", 40)));
  add(brev::cli::maskForms(keyBlock("OPENSSH PRIVATE KEY", 7)));
  std::string file = configFile();
  masks.emplace_back(file);
  auto values = brev::cli::maskKeyValueForms(file);
  masks.insert(masks.end(), values.begin(), values.begin() + 40);
  masks.emplace_back("bt_" + randomText(40, kAlnum));
  masks.emplace_back("bt_" + randomText(40, kAlnum));
  while (masks.size() < 200) {
    masks.emplace_back(masks.size() % 2 ? randomText(12 + rng() % 12, "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#%&*+-=?@^_")
                                        : "ghp_" + randomText(36, kAlnum));
  }
  return masks;
}

// Lines like a service's log, with a value printed now and then.
std::string logText(std::size_t bytes, const std::vector<SecretString>& masks) {
  static const char* levels[] = {"INFO", "DEBUG", "WARN"};
  static const char* paths[] = {"/api/v1/items", "/api/v1/users/me", "/healthz", "/api/v1/search?q=report"};
  std::string t;
  t.reserve(bytes + 512);
  std::size_t line = 0;
  while (t.size() < bytes) {
    char head[64];
    std::snprintf(head, sizeof head, "2026-12-17T02:%02zu:%02zu.%03zuZ ", (line / 3600) % 60, (line / 60) % 60, line % 1000);
    t += head;
    t += levels[line % 3];
    t += " request_id=" + randomText(16, kHex) + " method=GET path=" + paths[line % 4];
    t += " status=200 duration_ms=" + std::to_string(rng() % 900) + " user=agent-" + randomText(6, kAlnum);
    t += " trace=" + randomText(22, kBase64);
    if (line % 997 == 0) t += " leaked=" + std::string(masks[rng() % masks.size()].substr(0, 200));
    t += "\n";
    ++line;
  }
  t.resize(bytes);
  return t;
}

struct nullWriter final : brev::util::Writer {
  brev::util::Status Write(std::string_view d) override {
    written += d.size();
    return {};
  }
  std::size_t written = 0;
};

double threadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int scan(std::size_t mib) {
  auto masks = maskStrings();
  std::string text = logText(mib << 20, masks);
  auto sink = std::make_shared<nullWriter>();
  // Wall time and this thread's CPU time: on a busy machine the second is the fairer figure.
  double bestWall = 0;
  double bestCPU = 0;
  for (int round = 0; round < 5; ++round) {
    brev::cli::masker m(sink, masks);
    auto start = std::chrono::steady_clock::now();
    double cpuStart = threadSeconds();
    for (std::size_t at = 0; at < text.size(); at += 64 * 1024) {
      (void)m.Write(std::string_view(text).substr(at, 64 * 1024));
    }
    (void)m.flush();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    double bytes = static_cast<double>(text.size());
    bestWall = std::max(bestWall, bytes / took.count() / 1e9);
    bestCPU = std::max(bestCPU, bytes / (threadSeconds() - cpuStart) / 1e9);
  }
  std::printf("masker: %zu strings, %zu MiB of log text in 64 KiB writes: %.2f GB/s (%.2f GB/s of CPU time), best of 5\n",
              masks.size(), mib, bestWall, bestCPU);
  return 0;
}

// The best of three rounds of masking text in 64 KiB writes, in MB/s of the thread's CPU time.
double bestMaskRate(const std::vector<SecretString>& masks, const std::string& text) {
  auto sink = std::make_shared<nullWriter>();
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    brev::cli::masker m(sink, masks);
    double cpuStart = threadSeconds();
    for (std::size_t at = 0; at < text.size(); at += 64 * 1024) {
      (void)m.Write(std::string_view(text).substr(at, 64 * 1024));
    }
    (void)m.flush();
    best = std::max(best, static_cast<double>(text.size()) / (threadSeconds() - cpuStart) / 1e6);
  }
  return best;
}

// The value that costs a position-by-position scan the most: a run of spaces and "END", printed by a
// child that writes nothing but spaces. Each position begins the value, and it fails only at the end.
int pathological(std::size_t spaces, std::size_t mib) {
  std::vector<SecretString> masks = {SecretString(std::string(spaces, ' ') + "END")};
  std::string text(mib << 20, ' ');
  double best = bestMaskRate(masks, text);
  std::printf("masker: a value of %zu spaces and \"END\" over %zu MiB of spaces in 64 KiB writes: %.1f MB/s of CPU "
              "time, best of 3\n",
              spaces, mib, best);
  return 0;
}

// The output where occurrences overlap the most: a value of that many bytes "a" over nothing but "a", so
// that one begins at every position and each reaches past the one before (the whole output is one hidden
// stretch).
int overlapping(std::size_t length, std::size_t mib) {
  std::vector<SecretString> masks = {SecretString(std::string(length, 'a'))};
  std::string text(mib << 20, 'a');
  double best = bestMaskRate(masks, text);
  std::printf("masker: a value of %zu bytes \"a\" over %zu MiB of \"a\" in 64 KiB writes: %.1f MB/s of CPU time, "
              "best of 3\n",
              length, mib, best);
  return 0;
}

int gen(const char* path, std::size_t mib) {
  auto masks = maskStrings();
  std::string text = logText(mib << 20, masks);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) return 1;
  return 0;
}

int relay(const char* path) {
  brev::cli::App app;
  app.Stdout = std::make_shared<brev::util::FdWriter>(STDOUT_FILENO);
  app.Stderr = std::make_shared<brev::util::FdWriter>(STDERR_FILENO);
  auto cat = brev::platform::LookPath("cat", "/usr/bin:/bin");
  if (!cat) return 1;
  brev::cli::childLaunch launch;
  launch.program = *cat;
  launch.command = {"cat", path};
  // With BENCH_NO_MASKS set, the relay alone: what the pipes and threads cost without the masker's scan.
  if (std::getenv("BENCH_NO_MASKS") == nullptr) launch.masks = maskStrings();
  // As run does, the relays look at the record of a token store after every read (BENCH_NO_TOKEN_RECORD:
  // not).
  char dir[] = "/tmp/brev-bench-tokens-XXXXXX";
  std::shared_ptr<brev::tokenstore::TokenRecord> record;
  if (std::getenv("BENCH_NO_TOKEN_RECORD") == nullptr && ::mkdtemp(dir) != nullptr) {
    brev::tokenstore::Store store{dir, nullptr};
    if (!store.Save("bt_stored_token_of_the_bench", 0)) return 1;
    auto opened = store.RecordTokens();
    if (!opened) return 1;
    record = std::make_shared<brev::tokenstore::TokenRecord>(std::move(*opened));
    launch.tokens = brev::cli::storedTokens{.fresh = [record] { return record->Fresh(); }};
  }
  int code = brev::cli::runChild(app, launch);
  if (record) {
    record->Close();
    std::filesystem::remove_all(dir);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "scan";
  if (mode == "scan") return scan(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256);
  if (mode == "pathological") {
    return pathological(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096,
                        argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64);
  }
  if (mode == "overlapping") {
    return overlapping(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096,
                       argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64);
  }
  if (mode == "gen" && argc > 2) return gen(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 512);
  if (mode == "relay" && argc > 2) return relay(argv[2]);
  std::fprintf(stderr, "usage: brev_masker_bench scan [MiB] | pathological [spaces] [MiB] | overlapping [length] [MiB] | gen <file> "
               "[MiB] | relay <file>\n");
  return 2;
}
