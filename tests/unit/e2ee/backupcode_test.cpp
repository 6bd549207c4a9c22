// The Backup Code: its written form, lenient reading and each way a typed code is refused.
#include "e2ee/backupcode.h"

#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::Hex;

std::string Text(const util::SecretString& s) { return std::string(s.begin(), s.end()); }

// Sixteen bytes are 128 bits, which take 26 symbols of 5 bits with 2 bits spare, and 2 checksum
// symbols make 28. Seven groups of four have 6 dashes between them, so with BV1- the code has 4 +
// 28 + 6 = 38 characters and 7 dashes.
TEST(BackupCode, FormatShapeAndRoundTrip) {
  for (int i = 0; i < 50; ++i) {
    auto code = NewBackupCode();
    ASSERT_TRUE(code);
    std::string text = Text(code->Text);
    ASSERT_EQ(text.size(), 38u) << text;
    EXPECT_EQ(text.substr(0, 4), "BV1-");
    EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 7);
    auto back = ParseBackupCode(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(Hex(*back), Hex(code->Entropy));
  }
}

TEST(BackupCode, KnownEntropy) {
  util::Bytes entropy = testing::H("000102030405060708090a0b0c0d0e0f");
  std::string text = Text(FormatBackupCode(entropy));
  // The data symbols are the Crockford form of the entropy; the checksum is the top ten bits of the
  // SHA-256 of the label and the entropy.
  std::string data = crockfordEncode(entropy);
  std::string label = "brevane:e2ee:backup-checksum:v1";
  util::Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), entropy.begin(), entropy.end());
  std::string check = crockfordEncode(SHA256(msg)).substr(0, 2);
  EXPECT_EQ(text, "BV1-" + group(data + check, 4));
  EXPECT_EQ(data, "000G40R40M30E209185GR38E1W");
}

TEST(BackupCode, LenientReading) {
  util::Bytes entropy = testing::H("8f1e2d3c4b5a69788796a5b4c3d2e1f0");
  std::string printed = Text(FormatBackupCode(entropy));
  auto lower = [](std::string s) {
    // tolower is undefined for negative values other than EOF, so the char goes through unsigned
    // char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto replaceAll = [](std::string s, char from, const std::string& to) {
    std::string out;
    for (char c : s) {
      if (c == from) out += to; else out += c;
    }
    return out;
  };
  // Every form must give back the same entropy. Replacing 1 by l or i also changes the prefix, so
  // BVl must be read as BV1.
  std::vector<std::string> typed = {
      printed,
      lower(printed),
      replaceAll(printed, '-', " "),
      replaceAll(printed, '-', ""),
      "\xEF\xBB\xBF" + printed,
      "  " + printed + "\n",
      replaceAll(replaceAll(printed, '0', "o"), '1', "l"),
      replaceAll(printed, '1', "i"),
  };
  for (const auto& t : typed) {
    auto got = ParseBackupCode(t);
    ASSERT_TRUE(got) << t << ": " << got.error().Message();
    EXPECT_EQ(Hex(*got), Hex(entropy)) << t;
  }
}

TEST(BackupCode, Refusals) {
  util::Bytes entropy = testing::H("8f1e2d3c4b5a69788796a5b4c3d2e1f0");
  std::string printed = Text(FormatBackupCode(entropy));
  std::string symbols;
  for (char c : printed.substr(4)) {
    if (c != '-') symbols += c;
  }
  ASSERT_EQ(symbols.size(), 28u);
  // Overwrites one of the 28 symbols: 0 to 25 are data, 26 and 27 the checksum. The result has no
  // dashes.
  auto with = [&](std::size_t pos, char c) {
    std::string s = symbols;
    s[pos] = c;
    return "BV1" + s;
  };
  // A 26th symbol whose two low bits are set is a typo; one with both clear passes the decoder.
  const char last = symbols[25];
  const std::size_t lastValue = kCrockfordAlphabet.find(last);
  // The entropy ends in f0, so the last data symbol holds the bits 000 and two spare zeros and is
  // 0; setting one spare bit gives 1. The decoded bytes would stay the same, so the checksum could
  // not catch this and the spare bits need their own check.
  const char typo = kCrockfordAlphabet[(lastValue & ~3u) | 1u];
  std::string swapped = symbols;
  std::swap(swapped[26], swapped[27]);

  // The last row must pick a symbol unlike the present one, as writing the same one would leave
  // the code valid.
  struct Case {
    std::string text;
    const util::Sentinel* want;
  } cases[] = {
      {symbols, &ErrBackupCodePrefix},
      {"", &ErrBackupCodePrefix},
      {"BV", &ErrBackupCodePrefix},
      {"BV2" + symbols, &ErrBackupCodePrefix},
      {"BV1" + symbols.substr(1), &ErrBackupCodeLength},
      {"BV1" + symbols + "0", &ErrBackupCodeLength},
      {"BV1", &ErrBackupCodeLength},
      {with(3, 'U'), &ErrBackupCodeAlphabet},
      {with(0, '*'), &ErrBackupCodeAlphabet},
      {with(25, typo), &ErrBackupCodeTypo},
      {with(27, symbols[27] == '0' ? '1' : '0'), &ErrBackupCodeChecksum},
  };
  for (const auto& c : cases) {
    auto got = ParseBackupCode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.text << ": " << got.error().Message();
  }
  // If the two checksum symbols are equal, the swap changes nothing and the code stays valid, so
  // there is no refusal to test.
  if (swapped != symbols) {
    auto got = ParseBackupCode("BV1" + swapped);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrBackupCodeChecksum));
  }
  // The error matches both the backup code's sentinel and the decoder's own, so a caller may test
  // for either.
  auto typoErr = ParseBackupCode(with(25, typo)).error();
  EXPECT_TRUE(typoErr.Is(ErrCrockfordNonCanonical));
  EXPECT_EQ(typoErr.Message(),
            "e2ee: backup code has a typo in its last data character (non-canonical trailing bits): "
            "e2ee: non-canonical Crockford Base32 (trailing bits set)");
  auto alphaErr = ParseBackupCode(with(3, 'U')).error();
  EXPECT_TRUE(alphaErr.Is(ErrCrockfordAlphabet));
  EXPECT_EQ(alphaErr.Message(),
            "e2ee: backup code contains a character outside the alphabet: "
            "e2ee: character outside the Crockford Base32 alphabet");
  // No error repeats what was typed.
  EXPECT_EQ(alphaErr.Message().find(symbols.substr(0, 4)), std::string::npos);
}

// The key is 32 bytes of HKDF over the entropy, the salt and a fixed label. A change to the label
// or the salt would derive a different key from the same code.
TEST(BackupCode, RecoveryKey) {
  util::Bytes entropy(16, 7), salt(16, 9);
  auto want = HKDF(entropy, salt, util::AsBytes("brevane:e2ee:backup-recovery:v1"), 32);
  ASSERT_TRUE(want);
  EXPECT_EQ(Hex(RecoveryKey(entropy, salt)), Hex(*want));
  EXPECT_NE(Hex(RecoveryKey(entropy, util::Bytes(16, 8))), Hex(*want));
}

}  // namespace
}  // namespace brev::e2ee
