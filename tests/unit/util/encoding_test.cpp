/*
 * Checks Base64, Base32 and hex in both directions against the RFC 4648 vectors, then checks texts
 * that must be refused. The vector test reads a JSON file and takes each case through encoding,
 * decoding and the unpadded Base32 form. The last test sends the same input through the plain and
 * the wiping output types and expects the same verdict and the same bytes from both.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace brev::util;

namespace {

// The span borrows the string's storage, so the string must stay alive and unchanged while the
// span is in use.
std::span<const std::uint8_t> AsBytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(Encoding, RFC4648Vectors) {
  std::ifstream f(std::string(BREV_TESTVECTORS_DIR) + "/rfc4648/rfc4648_section10.json");
  ASSERT_TRUE(f) << "test vectors missing";
  auto doc = nlohmann::json::parse(f);
  int n = 0;
  for (const auto& c : doc["cases"]) {
    std::string in = c["input_ascii"];
    std::string b64 = c["base64"], b32 = c["base32"], b16 = c["base16"];
    EXPECT_EQ(Base64Encode(in), b64);
    EXPECT_EQ(Base32Encode(AsBytesOf(in)), b32);
    // HexEncode writes lower case, so the expected text is lowered before the comparison.
    std::string lower = b16;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(HexEncode(AsBytesOf(in)), lower);
    auto d64 = Base64Decode(b64);
    ASSERT_TRUE(d64);
    EXPECT_EQ(str(*d64), in);
    auto d32 = Base32Decode(b32);
    ASSERT_TRUE(d32);
    EXPECT_EQ(str(*d32), in);
    // Unpadded forms.
    std::string raw32 = b32.substr(0, b32.find('='));
    // When b32 holds no '=', find gives npos and substr keeps the whole text, so cases without
    // padding run through the same lines.
    EXPECT_EQ(Base32Encode(AsBytesOf(in), false), raw32);
    auto draw = Base32Decode(raw32, false);
    ASSERT_TRUE(draw);
    EXPECT_EQ(str(*draw), in);
    ++n;
  }
  // Catches a vector file whose case list is empty or cut short, which the loop alone would let
  // pass.
  EXPECT_EQ(n, 7);
}

TEST(Encoding, Base64VariantsAndRefusals) {
  // These 24 bits split into the 6-bit values 62, 63, 62, 63, the two places where the standard
  // and URL alphabets differ.
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(data, B64::Std), "+/+/");
  EXPECT_EQ(Base64Encode(data, B64::URL), "-_-_");
  EXPECT_EQ(Base64Encode(std::string_view("ab"), B64::RawURL), "YWI");
  EXPECT_EQ(Base64Encode(std::string_view("ab"), B64::URL), "YWI=");

  EXPECT_FALSE(Base64Decode("YWI", B64::Std));       // padding missing
  EXPECT_FALSE(Base64Decode("YWI=", B64::RawStd));   // padding where none belongs
  EXPECT_FALSE(Base64Decode("-_-_", B64::Std));      // wrong alphabet
  EXPECT_FALSE(Base64Decode("YW=I", B64::Std));      // padding inside
  // One character carries 6 bits, too few for a byte, so no amount of padding completes the group.
  EXPECT_FALSE(Base64Decode("Y===", B64::Std));
  EXPECT_FALSE(Base64Decode("YWJj!", B64::RawStd));
  auto wrapped = Base64Decode("YW\r\nI=", B64::Std);  // line breaks are skipped
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(str(*wrapped), "ab");
  auto empty = Base64Decode("", B64::Std);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Encoding, Base32Refusals) {
  EXPECT_FALSE(Base32Decode("my======"));   // lower case is not this alphabet
  EXPECT_FALSE(Base32Decode("MY====="));    // not a multiple of 8
  EXPECT_FALSE(Base32Decode("M1======"));   // '1' is not in the alphabet
  EXPECT_FALSE(Base32Decode("M=======")); // 1 character cannot end a group
  EXPECT_FALSE(Base32Decode("MZX", false)); // 3 characters cannot end a group
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

// A secret decodes straight into the caller's wiping buffer, by the same rules as a plain one.
TEST(Encoding, SecretOutputsFollowThePlainRules) {
  // Both verdicts matter here: a text such as "YWI" is refused under Std, and the secret decoder
  // has to refuse it there too.
  for (std::string_view text : {"YWJj", "YW\r\nJj", "YWI=", "YWI", "YW=I", "Y\nW\nI\n=", "", "=", "YWJjZA=\n="}) {
    for (B64 v : {B64::Std, B64::RawStd, B64::URL, B64::RawURL}) {
      auto plain = Base64Decode(text, v);
      auto secret = Base64Decode<SecretBytes>(text, v);
      ASSERT_EQ(plain.has_value(), secret.has_value()) << text;
      if (plain) {
        EXPECT_TRUE(std::equal(plain->begin(), plain->end(), secret->begin(), secret->end())) << text;
      }
    }
  }
  const std::vector<std::uint8_t> key = {0xfb, 0xff, 0xbf, 0x00, 0x41};
  EXPECT_EQ(Base64Encode<SecretString>(key, B64::RawURL), Base64Encode(key, B64::RawURL));
  EXPECT_EQ(Base32Encode<SecretString>(key, false), Base32Encode(key, false));
  auto b32 = Base32Decode<SecretBytes>(Base32Encode(key));
  ASSERT_TRUE(b32);
  // The four-iterator form of std::equal compares the lengths as well as the bytes.
  EXPECT_TRUE(std::equal(b32->begin(), b32->end(), key.begin(), key.end()));
  EXPECT_FALSE(Base32Decode<SecretBytes>("MZXW6!=="));
}
