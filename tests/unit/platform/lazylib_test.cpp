/*
 * Loads a shared library on first use and checks the table of function pointers that comes back.
 * One test lets eight threads ask for the same table at once; the others ask for a library or a
 * function that does not exist and check the error text. The binder counts its runs in a counter
 * shared by the tests, so a test that reads the counter sets it to zero first.
 */
#include "platform/lazylib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace brev;
using platform::LazyLibrary;
using platform::SymbolResolver;

namespace {

struct Libm {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

std::atomic<int> binds{0};

void bindLibm(SymbolResolver& r, Libm& m) {
  ++binds;
  r(m.cos, "cos");
  r(m.sqrt, "sqrt");
}

}  // namespace

TEST(LazyLibrary, ResolvesTheTableOnce) {
  binds = 0;
  LazyLibrary<Libm> libm{"libm.so.6", bindLibm};
  std::vector<std::thread> threads;
  std::vector<const Libm*> seen(8);
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
  // the joins come before the reads.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto m = libm.Get();
      seen[i] = m ? *m : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(binds.load(), 1);
  for (const Libm* m : seen) {
    // Stops the test on a failed Get, before the calls through seen[0] below.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, seen[0]);
  }
  EXPECT_DOUBLE_EQ(seen[0]->sqrt(2.25), 1.5);
  EXPECT_DOUBLE_EQ(seen[0]->cos(0.0), 1.0);
}

TEST(LazyLibrary, MissingLibraryIsAnErrorNamingIt) {
  binds = 0;
  LazyLibrary<Libm> lib{"libbrev-absent.so.7", bindLibm};
  for (int i = 0; i < 2; ++i) {  // the answer stays the same, and no second attempt is made
    auto m = lib.Get();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(platform::ErrLibraryUnavailable));
    EXPECT_EQ(m.error().Message().rfind("cannot load libbrev-absent.so.7: ", 0), 0u) << m.error().Message();
    EXPECT_EQ(m.error().Message(), "cannot load libbrev-absent.so.7: cannot open shared object file: No such file or directory");
  }
  // Zero shows that the binder does not run when the library cannot be opened.
  EXPECT_EQ(binds.load(), 0);
}

TEST(LazyLibrary, MissingFunctionIsAnErrorNamingTheFirstOne) {
  struct Partial {
    double (*cos)(double) = nullptr;
    int (*absent)(void) = nullptr;
    int (*alsoAbsent)(void) = nullptr;
  };
  LazyLibrary<Partial> lib{"libm.so.6", [](SymbolResolver& r, Partial& p) {
                             r(p.cos, "cos");
                             r(p.absent, "brev_absent_function");
                             // Also absent, yet the expected message names only the earlier
                             // function.
                             r(p.alsoAbsent, "brev_other_absent_function");
                           }};
  auto p = lib.Get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(platform::ErrLibraryUnavailable));
  EXPECT_EQ(p.error().Message(), "libm.so.6 lacks the function brev_absent_function");
}
