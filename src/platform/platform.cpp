#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

extern char** environ;

namespace brev::platform {

bool stdinIsTerminal() { return ::isatty(0) == 1; }

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string HomeDir() {
  // $HOME first, as the user's shell sees it; then the password database.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && pw.pw_dir != nullptr) {
    return pw.pw_dir;
  }
  return "";
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace brev::platform
