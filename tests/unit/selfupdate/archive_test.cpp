#include "selfupdate/archive.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/lazylib.h"

namespace brev::selfupdate {
namespace {

bool loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// In a child process, so that the library stays loadable for the rest of the suite; skipped when it is in
// this process already.
TEST(Archive, WithoutLibarchiveExtractionNamesTheLibrary) {
  if (loaded(libarchiveName)) GTEST_SKIP() << "libarchive already loaded in this process";
  EXPECT_EXIT(
      {
        libarchiveName = "libbrev-absent-archive.so.13";
        auto r = extract("\x1f\x8b", "linux");
        bool named = !r.has_value() && r.error().Is(platform::ErrLibraryUnavailable) &&
                     r.error().Message().find("libbrev-absent-archive.so.13") != std::string::npos;
        std::_Exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Archive, NotGzipIsRefusedForTar) {
  auto r = extract("plain text", "linux");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "gzip: invalid header");
}

}  // namespace
}  // namespace brev::selfupdate
