// A release archive as a mirror or a man in the middle could craft it, taken apart the way the updater
// takes out its executable. The first byte picks the system (gzip compressed tar, or ZIP for "windows"),
// the rest is the archive. Reading never writes a file: the working folder and the one above it keep the
// names they had, whatever the entries' names ("../brev", "/brev", links).
#include <dirent.h>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> here = namesIn("."), above = namesIn("..");
  if (size == 0) return 0;
  std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  auto exe = selfupdate::extract(archive, data[0] % 2 == 0 ? "linux" : "windows");
  if (exe) BREV_FUZZ_CHECK(exe->size() <= selfupdate::kDownloadCap);
  BREV_FUZZ_CHECK(namesIn(".") == here && namesIn("..") == above);
  return 0;
}
