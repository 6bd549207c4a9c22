/*
 * Tables of input and expected text for three path helpers, which are given paths purely as
 * strings and need no such files on disk.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brev::util {
namespace {

TEST(Path, JoinPutsOneSlashBetween) {
  struct Case {
    std::string_view dir, name, want;
  } cases[] = {
      {"/conf", "token", "/conf/token"},
      {"/conf/", "token", "/conf/token"},
      {"/", "token", "/token"},
      {"", "token", "/token"},
      {"rel/dir", ".tmp.1", "rel/dir/.tmp.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// Trailing slashes are dropped before the last element is taken, so "/a//" gives "a"; the root and
// the empty path have none.
TEST(Path, BaseNameIsTheLastElement) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/a/b/out.txt", "out.txt"}, {"out.txt", "out.txt"}, {"/a/b/", "b"}, {"/a//", "a"}, {"/", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.path), c.want) << c.path;
}

// A ".." at the root stays there, so "/../../etc" becomes "/etc"; elsewhere it removes the element
// before it.
TEST(Path, CleanAbsoluteResolvesDotsByTextAlone) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/home/u/.config/brevane", "/home/u/.config/brevane"},
      {"/home//u/./x/../.config/", "/home/u/.config"},
      {"/../../etc", "/etc"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanAbsolute(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace brev::util
