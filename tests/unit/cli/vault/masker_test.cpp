#include "cli/vault/masker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cli/core/childenv.h"
#include "cli/read/runchild.h"
#include "cli/vault/maskforms.h"
#include "util/io.h"

#include "../../common/referencemasker.h"

namespace brev::cli {
namespace {

using testutil::referenceMasker;


referenceMasker reference(const std::vector<std::string>& strings) {
  return {kMaskReplacement, kShortestLineForm, strings};
}

std::vector<util::SecretString> secrets(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

struct maskRun {
  std::string out;
  std::size_t maxHeld = 0;
};

// Where a write's bytes lie: alone in a heap block of their exact size (so that AddressSanitizer reports
// any read past them), or at the start of a bigger buffer followed by junk, as in the relay's read buffer.
enum class placement { exact, junkAfter };

// Writes each piece from a buffer of its own; the junk after a piece is random (seeded from the piece's
// index) and never part of the output.
maskRun maskInPieces(const std::vector<std::string>& strings, const std::vector<std::string>& pieces,
                     placement where = placement::exact) {
  auto sink = std::make_shared<util::StringWriter>();
  auto s = secrets(strings);
  masker m(sink, s);
  maskRun r;
  std::mt19937_64 junk(pieces.size());
  for (const std::string& p : pieces) {
    std::size_t extra = where == placement::junkAfter ? 1 + junk() % 64 : 0;
    auto buf = std::make_unique<char[]>(p.size() + extra);
    std::copy(p.begin(), p.end(), buf.get());
    for (std::size_t k = 0; k < extra; ++k) buf[p.size() + k] = static_cast<char>(junk());
    EXPECT_TRUE(m.Write(std::string_view(buf.get(), p.size())).has_value());
    r.maxHeld = std::max(r.maxHeld, m.heldSize());
  }
  EXPECT_TRUE(m.flush().has_value());
  EXPECT_EQ(m.heldSize(), 0u);
  r.out = sink->data;
  return r;
}

std::string referenceOneShot(const std::vector<std::string>& strings, const std::string& text) {
  referenceMasker ref = reference(strings);
  ref.write(text);
  ref.flush();
  return ref.out;
}

// Random strings over a small alphabet so that they share prefixes, overlap and repeat in the text.
struct randomCase {
  std::vector<std::string> strings;
  std::string text;
};

randomCase makeCase(std::mt19937_64& rng) {
  std::string alphabet = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "ab" : "abcd\n";
  auto pick = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  randomCase c;
  std::size_t count = 1 + rng() % 6;
  for (std::size_t k = 0; k < count; ++k) {
    // Mostly short strings; now and then one of up to 64 KiB.
    std::size_t len = rng() % 20 == 0 ? 1 + rng() % 65536 : 1 + rng() % 9;
    if (!c.strings.empty() && rng() % 3 == 0) {
      // A string that begins (or is begun by) another one.
      std::string base = c.strings[rng() % c.strings.size()];
      c.strings.push_back(rng() % 2 ? base + pick(1 + rng() % 3) : base.substr(0, 1 + rng() % base.size()));
    } else {
      c.strings.push_back(pick(std::min<std::size_t>(len, 65536)));
    }
  }
  if (rng() % 4 == 0) c.strings.push_back("");
  // Text: random bytes mixed with whole strings and prefixes of them.
  std::size_t parts = 1 + rng() % 40;
  for (std::size_t k = 0; k < parts; ++k) {
    const std::string& v = c.strings[rng() % c.strings.size()];
    switch (rng() % 3) {
      case 0: c.text += pick(rng() % 12); break;
      case 1: c.text += v; break;
      default: c.text += v.substr(0, v.empty() ? 0 : rng() % v.size()); break;
    }
    if (rng() % 8 == 0 && !v.empty() && v.size() < 4096) c.text += v;
  }
  return c;
}

std::vector<std::string> randomPieces(std::mt19937_64& rng, const std::string& text) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = rng() % 3 == 0 ? 1 + rng() % 3 : 1 + rng() % 5000;
    n = std::min(n, text.size() - i);
    pieces.push_back(text.substr(i, n));
    i += n;
    if (rng() % 10 == 0) pieces.emplace_back();  // an empty write now and then
  }
  return pieces;
}

TEST(Masker, AgreesWithTheReferenceScanForAnySplitOfTheOutput) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 400; ++round) {
    randomCase c = makeCase(rng);
    std::vector<std::string> pieces = randomPieces(rng, c.text);
    maskRun got = maskInPieces(c.strings, pieces);
    std::string want = referenceOneShot(c.strings, c.text);
    ASSERT_EQ(got.out, want) << "round " << round;
    ASSERT_EQ(maskInPieces(c.strings, pieces, placement::junkAfter).out, want) << "round " << round << ", junk after";

    // The reference given the same pieces writes the same: the split changes nothing.
    referenceMasker ref = reference(c.strings);
    for (const std::string& p : pieces) ref.write(p);
    ref.flush();
    ASSERT_EQ(ref.out, want) << "round " << round;

    std::size_t longest = 0;
    for (const std::string& s : c.strings) longest = std::max(longest, s.size());
    EXPECT_LE(got.maxHeld, longest - 1) << "round " << round;
    for (const std::string& s : c.strings) {
      if (s.empty() || s.find_first_of("\xe2\x96\x88") != std::string::npos) continue;
      ASSERT_EQ(got.out.find(s), std::string::npos) << "round " << round << ": a value reached the output";
    }
  }
}

// Values cut from one text so that they overlap one another (one's end is another's beginning, or one lies
// inside another), printed as stretches of that text among other bytes: every byte of every occurrence is
// hidden, one replacement per stretch of overlapping occurrences, however the output is split.
TEST(Masker, AgreesWithTheReferenceForOverlappingValues) {
  std::mt19937_64 rng(47);
  for (int round = 0; round < 300; ++round) {
    std::string base;
    for (std::size_t k = 20 + rng() % 40; k > 0; --k) base += "abc"[rng() % 3];
    std::vector<std::string> strings;
    for (std::size_t k = 2 + rng() % 5; k > 0; --k) {
      std::size_t len = 2 + rng() % 15;
      strings.push_back(base.substr(rng() % (base.size() - len), len));
    }
    std::string text;
    for (std::size_t k = 1 + rng() % 8; k > 0; --k) {
      text.append(rng() % 4, "xyz."[rng() % 4]);
      std::size_t from = rng() % base.size();
      text += base.substr(from, 1 + rng() % (base.size() - from));
    }
    std::vector<std::string> pieces = randomPieces(rng, text);
    std::string want = referenceOneShot(strings, text);
    ASSERT_EQ(maskInPieces(strings, pieces).out, want) << "round " << round;
    ASSERT_EQ(maskInPieces(strings, {text}).out, want) << "round " << round << ", one write";
    // Nothing of an occurrence is left: the output holds no value, and no more bytes of the other text
    // than the text had outside every occurrence.
    for (const std::string& v : strings) ASSERT_EQ(want.find(v), std::string::npos) << "round " << round;
    std::vector<bool> hidden(text.size());
    for (const std::string& v : strings) {
      for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                  hidden.begin() + static_cast<std::ptrdiff_t>(at + v.size()), true);
      }
    }
    std::size_t clear = static_cast<std::size_t>(std::count(hidden.begin(), hidden.end(), false));
    std::size_t blocks = 0;
    for (std::size_t at = want.find(kMaskReplacement); at != std::string::npos; at = want.find(kMaskReplacement, at + kMaskReplacement.size())) {
      ++blocks;
    }
    // The final flush may hide a long enough beginning of a value too; otherwise the counts are exact.
    EXPECT_LE(want.size() - blocks * kMaskReplacement.size(), clear) << "round " << round;
  }
}

// Writes of exactly the relay's read size, each ending at every offset of a value in turn, over text whose
// values and prefixes sit at every alignment, from exact-size and junk-followed buffers.
TEST(Masker, AgreesWithTheReferenceForWritesOfTheRelaysReadSize) {
  std::mt19937_64 rng(35);
  const std::vector<std::string> strings = {"ABCDEFGHsecretLONG", "ABCD", "sk_live_abcdef", "EFGHsecret"};
  for (int round = 0; round < 19; ++round) {
    std::string text;
    while (text.size() < kRelayRead + 4096) {
      text.append(rng() % 40, '.');
      const std::string& v = strings[rng() % strings.size()];
      text += rng() % 2 ? v : v.substr(0, 1 + rng() % v.size());
    }
    // The first write ends `round` bytes into the next value, so every split of it comes up.
    std::size_t first = kRelayRead - 20 + static_cast<std::size_t>(round);
    std::vector<std::string> pieces = {text.substr(0, first)};
    for (std::size_t at = first; at < text.size(); at += kRelayRead) pieces.push_back(text.substr(at, kRelayRead));
    std::string want = referenceOneShot(strings, text);
    ASSERT_EQ(maskInPieces(strings, pieces).out, want) << "round " << round;
    ASSERT_EQ(maskInPieces(strings, pieces, placement::junkAfter).out, want) << "round " << round << ", junk after";
  }
}

TEST(Masker, WritesDecidedBytesAtOnceAndHoldsOnlyAPossibleStart) {
  auto sink = std::make_shared<util::StringWriter>();
  auto s = secrets({"s3cretvalue"});
  masker m(sink, s);
  ASSERT_TRUE(m.Write("token: s3cr").has_value());
  EXPECT_EQ(sink->data, "token: ");  // the bytes before the value go out at once
  EXPECT_EQ(m.heldSize(), 4u);
  ASSERT_TRUE(m.Write("etvalue\n").has_value());
  EXPECT_EQ(sink->data, "token: \u2588\u2588\u2588\n");
}

struct maskCase {
  const char* name;
  std::vector<std::string> strings;
  std::vector<std::string> pieces;
  std::string want;
};

TEST(Masker, Cases) {
  const std::string B = std::string(kMaskReplacement);
  const maskCase cases[] = {
      {"a whole value", {"hunter22"}, {"pw=hunter22 ok"}, "pw=" + B + " ok"},
      {"a value split in its middle", {"hunter22"}, {"pw=hun", "ter22 ok"}, "pw=" + B + " ok"},
      {"a value's first bytes at the end are written as they are", {"hunter22"}, {"x hunter2"}, "x hunter2"},
      {"a value's first 8 bytes or more at the end are hidden", {"ABCDEFGHsecretLONG"}, {"x ABCDEFGHsecretLON"},
       "x " + B},
      {"a long beginning is hidden whole with the values in it", {"ABCDEFGHsecretLONG", "CDEF"}, {"ABCDEFGHs"}, B},
      {"a short beginning keeps the values in it hidden", {"ABCDEFGHsecretLONG", "CDEF"}, {"ABCDEF"}, "AB" + B},
      // A walk that fails after the bytes of other values: those are found after all.
      {"values inside the beginning of a longer one", {"xaaaaaaaY", "aaa"}, {"xaaa", "aaaaZ"}, "x" + B + "Z"},
      {"a beginning that goes on at a later position", {"    END"}, {"      ", "  END!"}, "    " + B + "!"},
      {"a value that repeats inside a longer one's beginning", {"abababX", "bab"}, {"abababa", "bY"}, "a" + B + "Y"},
      {"the longer of two values where one begins the other", {"abc", "abcdef"}, {"abcdef"}, B},
      {"the shorter when the longer does not complete", {"abc", "abcdef"}, {"abcde!"}, B + "de!"},
      {"overlapping values are hidden as one", {"bcd", "ab"}, {"abcd"}, B},
      {"two values that overlap by their middle", {"abcdefghijkl-overlap", "ijkl-overlap-mnopqrst"},
       {"abcdefghijkl-overlap-mnopqrst\n"}, B + "\n"},
      {"a value that begins inside a shorter one found first", {"ab", "bbaaaabaaaab"}, {"abbaaaabaaaab."}, B + "."},
      {"values that only touch are hidden one by one", {"ab", "cd"}, {"abcd"}, B + B},
      {"an overlap completed by a later write", {"ab", "bcdefghij"}, {"abcd", "efghij!"}, B + "!"},
      {"an overlap that does not complete", {"ab", "bcdefghij"}, {"abcd"}, B + "cd"},
      {"a chain of overlaps across writes", {"abcd", "cdef", "efgh"}, {"xabc", "de", "fg", "hy"}, "x" + B + "y"},
      {"empty strings are dropped", {"", "k"}, {"kk"}, B + B},
      {"a one-byte value", {"x"}, {"axbx"}, "a" + B + "b" + B},
      {"an old and a renewed token", {"tok_old_1", "tok_new_2"}, {"tok_old_1 tok_new_2"}, B + " " + B},
      {"nothing to hide", {}, {"plain"}, "plain"},
      // A write that ends with a value's first two or three bytes, one or two bytes past a multiple of 16.
      {"a write ending with a value's first two bytes", {"ABCDEFGHsecretLONG"},
       {"...............AB", "CDEFGHsecretLONG\n"}, "..............." + B + "\n"},
      {"a write ending with a value's first three bytes", {"ABCDEFGHsecretLONG"},
       {"..............ABC", "DEFGHsecretLONG\n"}, ".............." + B + "\n"},
  };
  for (const maskCase& c : cases) {
    EXPECT_EQ(maskInPieces(c.strings, c.pieces).out, c.want) << c.name;
    EXPECT_EQ(maskInPieces(c.strings, c.pieces, placement::junkAfter).out, c.want) << c.name << " (junk after)";
    std::string whole;
    for (const std::string& p : c.pieces) whole += p;
    EXPECT_EQ(referenceOneShot(c.strings, whole), c.want) << c.name << " (reference)";
  }
}

TEST(Masker, KeyBlockPrintedLineByLineKeepsOnlyItsArmorLines) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "QyNTUxOQAAACBmZXRjaGVkLWtleS1tYXRlcmlhbC1mb3ItdGVzdHMAAAAA\n"
      "short\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  std::vector<std::string> strings;
  for (const util::SecretString& f : maskForms(key)) strings.emplace_back(f);
  std::size_t at = 0;
  std::vector<std::string> pieces;
  while (at < key.size()) {
    std::size_t nl = key.find('\n', at);
    pieces.push_back("> " + key.substr(at, nl + 1 - at));  // one write per line, quoted, so never the whole key
    at = nl + 1;
  }
  const std::string B = std::string(kMaskReplacement);
  EXPECT_EQ(maskInPieces(strings, pieces).out,
            "> -----BEGIN OPENSSH PRIVATE KEY-----\n> " + B + "\n> " + B + "\n> short\n> -----END OPENSSH PRIVATE KEY-----\n");
  // Printed whole, the key is one value.
  EXPECT_EQ(maskInPieces(strings, {key}).out, B);
}

// A token stored while the child runs is added to the masker: hidden from then on, also where it completes
// or begins inside what was held back before it was added; the strings hidden before stay hidden.
TEST(Masker, AddedStringsAreHiddenFromThenOnIncludingWhatIsHeld) {
  const std::string B = std::string(kMaskReplacement);
  auto sink = std::make_shared<util::StringWriter>();
  auto s = secrets({"ABCDEFGHsecretLONG"});
  masker m(sink, s);
  ASSERT_TRUE(m.Write("new-tok before; ABCD").has_value());
  EXPECT_EQ(sink->data, "new-tok before; ");
  m.add(secrets({"new-tok", "CDEF!"}));
  ASSERT_TRUE(m.Write("EF! new-tok ABCDEFGHsecretLONG\n").has_value());
  ASSERT_TRUE(m.flush().has_value());
  EXPECT_EQ(sink->data, "new-tok before; AB" + B + " " + B + " " + B + "\n");
}

TEST(Masker, FailedWriteIsReported) {
  auto s = secrets({"v"});
  struct failing final : util::Writer {
    util::Status Write(std::string_view) override { return util::Fail(std::string("write: no space left on device")); }
  };
  masker m(std::make_shared<failing>(), s);
  auto st = m.Write("abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: no space left on device");
}

}  // namespace
}  // namespace brev::cli
