/*
 * Covers three independent helpers: RFC 3339 times, URLs and the wiping of secrets. Times are
 * parsed from text and then checked through their instant and through each output form, so the
 * parser has to work before a formatter can be judged. URL cases go from parsing to resolving
 * references and escaping. The secret cases build objects in a local byte buffer, so that the
 * bytes can be searched once the destructor has run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "util/secret.h"
#include "util/timeutil.h"
#include "util/url.h"

using namespace brev::util;

// Digits past the ninth are cut, not rounded, and +00:00 is written back as Z. Milliseconds count
// down before 1970: 23:59:59.9 on the last day of 1969 is -100.
TEST(Time, RFC3339KeepsTheOffset) {
  struct Case {
    std::string in, nano;
    std::int64_t unixMilli;
  } cases[] = {
      {"2026-12-16T22:14:49Z", "2026-12-16T22:14:49Z", 1797459289000},
      {"2026-12-16T23:14:49+01:00", "2026-12-16T23:14:49+01:00", 1797459289000},
      {"2026-12-16T17:44:49.5-04:30", "2026-12-16T17:44:49.5-04:30", 1797459289500},
      {"2026-12-16T22:14:49.123456789123Z", "2026-12-16T22:14:49.123456789Z", 1797459289123},
      {"2026-12-16T22:14:49+00:00", "2026-12-16T22:14:49Z", 1797459289000},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -100},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800000},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->UnixMilli(), c.unixMilli) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t).value(), c.nano);
  }
  auto a = ParseRFC3339("2026-12-16T23:14:49+01:00").value();
  auto b = ParseRFC3339("2026-12-16T22:14:49Z").value();
  // Equal compares the instant and not the offset: 23:14:49 at +01:00 is 22:14:49 UTC.
  EXPECT_TRUE(a.Equal(b));
  // Adding 1.5 s to :49 gives :50.5; this form drops the fraction, and Add keeps the +01:00
  // offset.
  EXPECT_EQ(FormatRFC3339(a.Add(std::chrono::milliseconds(1500))).value(), "2026-12-16T23:14:50+01:00");
}

// Calendar and clock ranges are checked too: 2023 has no 29 February, and hour 24 is refused.
TEST(Time, RFC3339Refusals) {
  for (const char* bad : {"2026-12-16 22:14:49Z", "2026-12-16T22:14:49", "2023-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T22:14:49+0100",
                          "2026-12-16T22:14:49.Z", "2026-12-16T22:14:49z", "", "2026-12-16T22:14:49Z "}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  Time far;
  // RFC 3339 has room for four year digits only, so this first second past 9999 yields no text.
  far.sec = 253402300800;  // year 10000
  EXPECT_FALSE(FormatRFC3339Nano(far));
}

TEST(URL, ParsesAndResolves) {
  // The scheme is lowercased while the host keeps its case.
  auto u = ParseURL("HTTPS://user:pw@Example.COM:8443/api/v1?x=1#frag").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.hasUser);
  EXPECT_EQ(u.Hostname(), "Example.COM");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.path, "/api/v1");
  EXPECT_EQ(u.rawQuery, "x=1");
  EXPECT_EQ(u.WithoutUser().String(), "https://Example.COM:8443/api/v1?x=1#frag");

  auto v6 = ParseURL("http://[::1]:9000/api").value();
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "9000");

  // With no slash after the scheme, the rest lands in opaque and the host stays empty.
  auto mail = ParseURL("mailto:x").value();
  EXPECT_EQ(mail.opaque, "x");
  EXPECT_TRUE(mail.host.empty());

  // Refused in turn: a port that is not a number, a space in the host, a broken percent escape, a
  // missing scheme and a control character.
  EXPECT_FALSE(ParseURL("http://host:port/"));
  EXPECT_FALSE(ParseURL("http://a b/"));
  EXPECT_FALSE(ParseURL("http://h/%zz"));
  EXPECT_FALSE(ParseURL(":nope"));
  EXPECT_FALSE(ParseURL("http://h/\n"));

  // The slash at the end of the base matters: a relative reference replaces what follows the last
  // slash, so "api" survives here.
  auto base = ParseURL("https://h/api/").value();
  EXPECT_EQ(base.ResolveReference(ParseURL("agent/self").value()).String(), "https://h/api/agent/self");
  EXPECT_EQ(base.ResolveReference(ParseURL("./agent/self").value()).String(), "https://h/api/agent/self");
  EXPECT_EQ(base.ResolveReference(ParseURL("../x").value()).String(), "https://h/x");

  // A space becomes + in a query but %20 in a path, where + stands for itself. EncodeQuery keeps
  // the order given, name before limit.
  EXPECT_EQ(QueryEscape("a b/c"), "a+b%2Fc");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(EncodeQuery({{"name", "a b/c"}, {"limit", "50"}}), "name=a+b%2Fc&limit=50");
  EXPECT_EQ(QueryUnescape("a+b%2Fc").value(), "a b/c");
}

TEST(Secret, WipesAndCompares) {
  std::string s = "secret";
  Wipe(s);
  // Wiping zeroes the bytes but leaves the length at 6.
  EXPECT_EQ(s, std::string(6, '\0'));
  std::string shortened(40, 'x');
  // Shrinking to 3 leaves old x bytes beyond the new end, so Wipe has to cover the whole capacity,
  // not just the size.
  shortened.resize(3);
  Wipe(shortened);
  EXPECT_EQ(std::string_view(shortened.data(), shortened.capacity()).find('x'), std::string_view::npos);
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  auto a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// A SecretArray starts zeroed and leaves only zeros where it stood.
TEST(Secret, SecretArrayLeavesNoBytesBehind) {
  alignas(SecretArray<char, 16>) unsigned char storage[sizeof(SecretArray<char, 16>)];
  auto* chunk = new (storage) SecretArray<char, 16>;
  EXPECT_EQ(std::string_view(chunk->data(), chunk->size()), std::string(16, '\0'));  // starts zeroed
  std::copy_n("hunter2", 7, chunk->begin());
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(storage), 7), "hunter2");
  // The destructor is called by hand because placement new built the object in storage, which
  // outlives it and can still be read.
  chunk->~SecretArray();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(storage), sizeof storage), std::string(sizeof storage, '\0'));
}

// The bytes a SecretString occupied still hold nothing of its text once it is destroyed, whether the
// text was short (kept inside the object), grew onto the heap, or was moved away.
TEST(Secret, SecretStringLeavesNoTextInItsOwnBytes) {
  auto holds = [](const unsigned char* storage, std::size_t n, std::string_view text) {
    return std::string_view(reinterpret_cast<const char*>(storage), n).find(text) != std::string_view::npos;
  };
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];

  auto* shortText = new (storage) SecretString("hunter2");
  // Without this check the later one could pass merely because the text had been stored elsewhere.
  ASSERT_TRUE(holds(storage, sizeof storage, "hunter2"));  // the text does live in the object
  shortText->~SecretString();
  EXPECT_FALSE(holds(storage, sizeof storage, "hunter2"));

  // Growing leaves the tail of the short text behind in the inline buffer.
  auto* grown = new (storage) SecretString("hunter2:correct");
  // 15 characters plus 40 outgrow the inline buffer. The search is for the tail, as the start may
  // be overwritten anyway.
  grown->append(std::string(40, 'x'));
  grown->~SecretString();
  EXPECT_FALSE(holds(storage, sizeof storage, "correct"));

  // Moving a short text copies it and leaves all but its first byte behind.
  auto* movedFrom = new (storage) SecretString("hunter2");
  SecretString taken = std::move(*movedFrom);
  movedFrom->~SecretString();
  EXPECT_FALSE(holds(storage, sizeof storage, "unter2"));
  // Wiping the source must not harm the text that was moved out of it.
  EXPECT_EQ(taken, "hunter2");
}

// Seconds are dropped, not rounded: 16:57:42 gives 4:57PM. Hour 0 and hour 12 both print as 12,
// told apart by AM and PM.
TEST(Time, KitchenFormIsTwelveHourClockAtTheTimesOwnOffset) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-12-09T16:57:42+01:00", "4:57PM"}, {"2026-12-09T00:05:00Z", "12:05AM"},
      {"2026-12-09T12:00:00Z", "12:00PM"},     {"2026-12-09T09:03:59-05:00", "9:03AM"},
  };
  for (const Case& c : cases) EXPECT_EQ(brev::util::FormatKitchen(*brev::util::ParseRFC3339(c.in)), c.want) << c.in;
}

// A nonzero offset is printed twice, the second time in place of a zone name, while a zero offset
// gives UTC. Zeros at the end of the fraction go, so .120 becomes .12, and the year is padded to
// four digits.
TEST(Time, DefaultFormIsDateClockFractionOffsetAndZone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01 12:00:00 +0000 UTC"},
      {"2026-03-01T12:00:00+00:00", "2026-03-01 12:00:00 +0000 UTC"},
      {"2026-03-01T14:00:00.5+02:00", "2026-03-01 14:00:00.5 +0200 +0200"},
      {"2026-03-01T06:30:00.123456789-05:30", "2026-03-01 06:30:00.123456789 -0530 -0530"},
      {"2026-03-01T12:00:00.120Z", "2026-03-01 12:00:00.12 +0000 UTC"},
      {"0009-01-02T03:04:05Z", "0009-01-02 03:04:05 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDefault(*ParseRFC3339(c.in)), c.want) << c.in;
}
