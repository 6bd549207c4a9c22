#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../common/tempdir.h"
#include "platform/process.h"

namespace brev::platform {
namespace {

void put(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fclose(f);
}

TEST(DirWatch, TellsOnlyOfTheNamesItWatches) {
  testutil::TempDir t;
  auto w = DirWatch::Open(t.path, {"token", ".token.lock"});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_FALSE(w->Changed());
  put(t / "repeat-guard.json");
  put(t / "token.tmp");
  EXPECT_FALSE(w->Changed());  // other names, one of them sharing a watched name's beginning
  put(t / "token.new");
  ASSERT_EQ(std::rename((t / "token.new").c_str(), (t / "token").c_str()), 0);
  EXPECT_TRUE(w->Changed());  // moved in under a watched name
  EXPECT_FALSE(w->Changed());  // told once
  put(t / ".token.lock");
  EXPECT_TRUE(w->Changed());
}

}  // namespace
}  // namespace brev::platform
