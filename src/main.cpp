// The entry point: builds the App from the operating system and runs the command line.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/app.h"
#include "cli/cli.h"
#include "platform/keyring.h"
#include "platform/platform.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // A closed pipe on stdout must surface as a failed write, not end the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  brev::platform::InstallCrashReport();

  brev::cli::App app;
  app.Stdin = std::make_shared<brev::util::FdReader>(STDIN_FILENO);
  app.StdinIsTerminal = brev::platform::stdinIsTerminal;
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

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return brev::cli::Run(app, args);
}
