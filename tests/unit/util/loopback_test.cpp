/*
 * Pins which host strings, with or without port and brackets, IsLoopbackHost accepts.
 */
#include "util/loopback.h"

#include <gtest/gtest.h>

using brev::util::IsLoopbackHost;

TEST(Loopback, DecidedOnTheParsedAddress) {
  for (const char* yes : {"localhost", "LocalHost:443", "127.0.0.1", "127.9.9.9", "127.255.255.255:1", "::1", "[::1]",
                          "[::1]:80", "0::1", "[0:0:0:0:0:0:0:1]:8080", "[0000::0001]", "::ffff:127.0.0.1",
                          "[::ffff:127.1.2.3]:9", "[::FFFF:7f00:1]"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"", "10.0.0.1", "128.0.0.1", "0.0.0.0", "::", "::2", "[::ffff:10.0.0.1]", "::127.0.0.1",
                         "127.1", "0x7f.0.0.1", "2130706433", "localhost.example", "localhostx", "a.localhost",
                         "example.com", "[::1%lo]", "[::1", "127.0.0.1.example"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}
