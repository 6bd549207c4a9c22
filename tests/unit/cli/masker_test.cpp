#include "cli/masker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cli/childenv.h"
#include "util/io.h"

namespace brev::cli {
namespace {

// The reference: the straightforward scan that compares every string (longest first) at every position.
// What it writes for a given split of the output is what run's masker must write.
struct referenceMasker {
  std::vector<std::string> values;  // longest first
  std::string held;
  std::string out;

  explicit referenceMasker(const std::vector<std::string>& strings) {
    for (const std::string& s : strings) {
      if (!s.empty()) values.push_back(s);
    }
    std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
  }
  void write(std::string_view p) {
    held.append(p);
    emit(false);
  }
  void flush() { emit(true); }
  void emit(bool final) {
    std::size_t i = 0;
    while (i < held.size()) {
      std::string_view rest = std::string_view(held).substr(i);
      if (!final && std::any_of(values.begin(), values.end(), [&](const std::string& v) {
            return v.size() > rest.size() && v.starts_with(rest);
          })) {
        break;
      }
      auto hit = std::find_if(values.begin(), values.end(), [&](const std::string& v) { return rest.starts_with(v); });
      if (hit != values.end()) {
        out += kMaskReplacement;
        i += hit->size();
      } else {
        out += held[i];
        i += 1;
      }
    }
    held.erase(0, i);
  }
};

std::vector<util::SecretString> secrets(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

struct maskRun {
  std::string out;
  std::size_t maxHeld = 0;
};

maskRun maskInPieces(const std::vector<std::string>& strings, const std::vector<std::string>& pieces) {
  auto sink = std::make_shared<util::StringWriter>();
  auto s = secrets(strings);
  masker m(sink, s);
  maskRun r;
  for (const std::string& p : pieces) {
    EXPECT_TRUE(m.Write(p).has_value());
    r.maxHeld = std::max(r.maxHeld, m.heldSize());
  }
  EXPECT_TRUE(m.flush().has_value());
  EXPECT_EQ(m.heldSize(), 0u);
  r.out = sink->data;
  return r;
}

std::string referenceOneShot(const std::vector<std::string>& strings, const std::string& text) {
  referenceMasker ref(strings);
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

    // The reference given the same pieces writes the same: the split changes nothing.
    referenceMasker ref(c.strings);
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
      {"only a value's first bytes at the end are written as they are", {"hunter22"}, {"x hunt"}, "x hunt"},
      {"the longer of two values where one begins the other", {"abc", "abcdef"}, {"abcdef"}, B},
      {"the shorter when the longer does not complete", {"abc", "abcdef"}, {"abcde!"}, B + "de!"},
      {"leftmost first, then after it", {"bcd", "ab"}, {"abcd"}, B + "cd"},
      {"empty strings are dropped", {"", "k"}, {"kk"}, B + B},
      {"a one-byte value", {"x"}, {"axbx"}, "a" + B + "b" + B},
      {"an old and a renewed token", {"tok_old_1", "tok_new_2"}, {"tok_old_1 tok_new_2"}, B + " " + B},
      {"nothing to hide", {}, {"plain"}, "plain"},
  };
  for (const maskCase& c : cases) {
    EXPECT_EQ(maskInPieces(c.strings, c.pieces).out, c.want) << c.name;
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
