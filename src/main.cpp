// The entry point: builds the App from the operating system and runs the command line.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/core/app.h"
#include "platform/keyring.h"
#include "platform/platform.h"
#include "platform/signals.h"

#ifdef BREV_TEST_HOOKS
namespace {
// Test builds only: with BREV_TEST_FAST_CLOCK set, a pause returns at once and moves the program's clock
// forward by its length instead, so flows that wait minutes run in moments while keeping their order.
void useFastClock(brev::cli::App& app) {
  static std::atomic<std::int64_t> offsetNanos{0};
  app.Sleep = [](brev::util::Duration d) {
    if (d.count() > 0) offsetNanos.fetch_add(d.count());
  };
  app.Now = [] {
    return brev::util::SystemNow().Add(brev::util::Duration(offsetNanos.load()));
  };
}
}  // namespace
#endif

int main(int argc, char** argv) {
  // Before anything secret is read: no other process of this user reads this one's memory, and no core.
  brev::platform::KeepMemoryPrivate();
  brev::platform::OpenClosedStandardDescriptors();
  // A closed pipe on stdout must surface as a failed write, not end the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  brev::platform::InstallCrashReport();

  brev::cli::App app;
  app.Stdin = std::make_shared<brev::util::FdReader>(STDIN_FILENO);
  app.StdinIsTerminal = brev::platform::stdinIsTerminal;
  app.StdoutIsStderr = brev::platform::stdoutIsStderr;
  app.Stdout = std::make_shared<brev::util::FdWriter>(STDOUT_FILENO);
  app.Stderr = std::make_shared<brev::util::FdWriter>(STDERR_FILENO);
  app.Getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  app.Keyring = std::make_shared<brev::platform::systemKeyring>();
  app.Hostname = brev::platform::Hostname();
  app.HomeDir = brev::platform::HomeDir();
  app.HomeConfigDir = brev::cli::DefaultConfigDir(app.HomeDir, app.HomeDir.empty());
  app.Sleep = [](brev::util::Duration d) { std::this_thread::sleep_for(d); };
#ifdef BREV_TEST_HOOKS
  if (const char* fast = std::getenv("BREV_TEST_FAST_CLOCK"); fast != nullptr && *fast != '\0') useFastClock(app);
  // Test builds only: BREV_TEST_NO_KEYCHAIN plays a machine without an OS credential store, where every
  // secret lives in the config dir.
  if (const char* none = std::getenv("BREV_TEST_NO_KEYCHAIN"); none != nullptr && *none != '\0') app.Keyring = nullptr;
#endif

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return brev::cli::Run(app, args);
}
