/*
 * Pins the exact text that quoting, printf-like formatting, durations and errors produce, mostly
 * through tables of input and expected output. The format check runs at compile time through
 * static_assert and again at run time, where its messages are compared. The error tests build
 * chains with Errorf and Wrapf and search them by identity and by type. Durations are both written
 * and read, and a set of them makes the round trip.
 */
#include "util/format.h"

#include <gtest/gtest.h>

using namespace brev::util;
using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                    // bytes that are not UTF-8
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable characters stay
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                       // zero-width space
      {"\xe2\x80\xae", R"("\u202e")"},                       // bidi override
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // tag character
      {"\xc2\x85", R"("\u0085")"},                           // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The limit counts input bytes, not the longer quoted text. For "a\nb\"cdef" with a limit of 4,
// the bytes a, newline, b and the quote are kept and become six characters of output. The ellipsis
// stands inside the closing quote and appears only when something was cut, so 40 bytes at a limit
// of 40 carry no mark.
TEST(QuoteHead, CutsAfterMaxBytesAndMarksTheCut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"v1.2.3", 40, R"("v1.2.3")"},
      {std::string(40, 'x'), 40, "\"" + std::string(40, 'x') + "\""},
      {std::string(41, 'x'), 40, "\"" + std::string(40, 'x') + "\u2026\""},
      {"a\nb\"cdef", 4, "\"a\\nb\\\"\u2026\""},  // escapes count as the bytes they stand for
      {"ab\xc3\xa9", 3, "\"ab\\xc3\u2026\""},      // a character cut in two shows its byte
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteHead(c.in, c.max), c.want) << c.in;
}

// Below one second the largest fitting unit is used with a decimal fraction, so 999999999ns stays
// in milliseconds instead of rounding up to 1s. From a minute upwards the smaller units are
// written even when zero, as in "1h0m0s".
TEST(FormatDuration, MatchesTheUsualText) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1100ns, "1.1\xc2\xb5s"}, {437ms, "437ms"},
      {1200ms, "1.2s"},     {65s, "1m5s"},          {3600s, "1h0m0s"},        {-2500ms, "-2.5s"},
      {90min + 1ms, "1h30m0.001s"}, {15min, "15m0s"}, {999999999ns, "999.999999ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Sprintf, Verbs) {
  Error e("boom");
  EXPECT_EQ(Sprintf("%s=%d (%q) %v %w 100%%", "k", -42, "a b", true, e), "k=-42 (\"a b\") true boom 100%");
  EXPECT_EQ(Sprintf("%s", 3s), "3s");
  // The two extremes show that unsigned and signed 64-bit values keep their own sign. The minimum
  // is written as a subtraction because 9223372036854775808 does not fit a signed literal.
  EXPECT_EQ(Sprintf("%d %d", std::uint64_t{18446744073709551615ULL}, std::int64_t{-9223372036854775807LL - 1}),
            "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  // VFormat takes its arguments as a run-time list, so a missing one is marked in the output
  // rather than stopping the compilation.
  EXPECT_EQ(VFormat("%s %s", {"only"}), "only %!s(MISSING)");
}

// The check Sprintf and Errorf make while compiling: the argument types give kinds, and the verbs must fit.
template <class... A>
constexpr const char* problemOf(std::string_view format) {
  // Expands the types into a list of kinds without needing any values. A null result means that
  // the format and the arguments agree.
  return FormatProblem(format, {FmtKindOf<A>()...});
}
static_assert(problemOf<std::string, int, const char*, bool, Error>("%s=%d (%q) %v %w 100%%") == nullptr);
static_assert(problemOf<>("no verbs at all, 100%%") == nullptr);
static_assert(problemOf<Sentinel, std::uint64_t, std::vector<std::uint8_t>, Duration>("%w %x %x %s") == nullptr);

TEST(FormatCheck, RefusesVerbsThatDoNotFitTheirArguments) {
  struct Case {
    const char* problem;
    const char* want;
  } cases[] = {
      {problemOf<std::string>("%s %s"), "a verb has no argument"},
      {problemOf<std::string, int>("%s"), "more arguments than verbs"},
      {problemOf<std::string>("%d"), "%d takes an integer"},
      {problemOf<bool>("%d"), "%d takes an integer"},
      {problemOf<std::string>("%w"), "%w takes an error"},
      {problemOf<int>("%q"), "%q takes a text or an error"},
      {problemOf<Duration>("%x"), "%x takes an integer, a text, bytes or an error"},
      {problemOf<int>("%z"), "unknown verb"},
      {problemOf<>("50%"), "the format ends in a lone %"},
  };
  for (const auto& c : cases) {
    // Null would mean the bad format was accepted, so the expected message is printed to tell
    // which case slipped through.
    ASSERT_NE(c.problem, nullptr) << c.want;
    EXPECT_STREQ(c.problem, c.want);
  }
  // The same problems stop the compilation when the format is Sprintf's or Errorf's.
  static_assert(problemOf<std::string>("%d") != nullptr);
}

inline constexpr Sentinel ErrThing{"thing failed"};

struct Coded {
  int code;
};

// Is compares identity and not text, which is why an error with the same message does not match.
// Wrapping with %w or Wrapf keeps the inner error reachable at any depth tried here, while As
// gives a pointer to the typed value, or null when the chain holds none of that type.
TEST(Error, IsAndAsLookThroughWrapping) {
  Error base = ErrThing;
  EXPECT_TRUE(base.Is(ErrThing));
  Error wrapped = Errorf("open %s: %w", "x", base);
  EXPECT_EQ(wrapped.Message(), "open x: thing failed");
  EXPECT_TRUE(wrapped.Is(ErrThing));
  Error twice = Error::Wrapf("outer", wrapped);
  EXPECT_EQ(twice.Message(), "outer: open x: thing failed");
  EXPECT_TRUE(twice.Is(ErrThing));

  // Same text, different identity.
  Error lookalike("thing failed");
  EXPECT_FALSE(lookalike.Is(ErrThing));
  // %v keeps the text but not the identity.
  EXPECT_FALSE(Errorf("x: %v", base).Is(ErrThing));

  Error typed = Error::Typed(Coded{7}, "coded");
  Error outer = Errorf("call: %w", typed);
  ASSERT_NE(outer.As<Coded>(), nullptr);
  EXPECT_EQ(outer.As<Coded>()->code, 7);
  EXPECT_EQ(base.As<Coded>(), nullptr);
}

#include <nlohmann/json.hpp>

#include "util/json.h"

TEST(JSON, CompactWithFixedEscapes) {
  nlohmann::json j;
  j["z"] = "a<b>&c\xe2\x80\xa8\xe2\x80\xa9";
  j["a"] = "bad\xff utf8\n";
  j["m"] = {1, true, nullptr};
  EXPECT_EQ(JSONCompact(j),
            R"({"a":"bad)" "\xef\xbf\xbd" R"( utf8\n","m":[1,true,null],"z":"a\u003cb\u003e\u0026c\u2028\u2029"})");
}

// Either side of the decimal point may be empty, but not both. Parts below a nanosecond are
// dropped, so "0.1ns" gives 0. The most negative value has a magnitude one larger than INT64_MAX
// and is accepted only with the minus sign.
TEST(ParseDuration, ReadsTheUsualForms) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},           {"+0", 0ns},          {"-0", 0ns},         {"5s", 5s},
      {"1.5h", 90min},      {"2h45m", 165min},    {"-1.5s", -1500ms},  {".5m", 30s},
      {"1.s", 1s},          {"300ms", 300ms},     {"1us", 1us},        {"1\xc2\xb5s", 1us},
      {"1\xce\xbcs", 1us},  {"10ns", 10ns},       {"1h0m0s", 1h},      {"1m5s", 65s},
      {"0.1ns", 0ns},       {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"1.0000000000000000000001s", 1s},  // fraction digits past what fits are dropped
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // What FormatDuration writes must read back as the same value, including the sign and the
  // fraction.
  for (Duration d : std::initializer_list<Duration>{0ns, 1ns, 1100ns, 437ms, 1200ms, 65s, 3600s, -2500ms, 90min + 1ms}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << FormatDuration(d);
  }
}

// A unit runs up to the next digit or dot, which is why "1h-5m" reports the unit "h-". A value
// that does not fit is called invalid: 3000000h is about 1.08e19 nanoseconds, above the limit of
// about 9.22e18.
TEST(ParseDuration, RefusesWithTheUsualTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}
