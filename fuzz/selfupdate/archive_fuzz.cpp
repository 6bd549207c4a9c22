// A release archive as a mirror or a man in the middle could craft it, taken apart the way the updater
// takes out its executable. The first byte picks the system (gzip compressed tar, or ZIP for "windows"),
// the rest is the archive. Reading never writes a file: run in an empty folder of its own, that folder and
// the one above it keep the names they had, whatever the entries' names ("../brev", "/brev", links).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "selfupdate/archive.h"
#include "selfupdate/updater.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

namespace {

std::set<std::string> namesIn(const char* dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

// <scratch>/in, empty, inside a folder of its own.
const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brev-fuzz-archive-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr || ::mkdir((std::string(d) + "/in").c_str(), 0700) != 0) __builtin_trap();
    return std::string(d) + "/in";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string& in = folder();
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  BREV_FUZZ_CHECK(back >= 0 && ::chdir(in.c_str()) == 0);
  auto exe = selfupdate::extract(archive, data[0] % 2 == 0 ? "linux" : "windows");
  BREV_FUZZ_CHECK(::fchdir(back) == 0 && ::close(back) == 0);
  if (exe) BREV_FUZZ_CHECK(exe->size() <= selfupdate::kDownloadCap);
  BREV_FUZZ_CHECK((namesIn(in.c_str()) == std::set<std::string>{".", ".."}));
  BREV_FUZZ_CHECK(namesIn((in + "/..").c_str()) == (std::set<std::string>{".", "..", "in"}));
  return 0;
}
