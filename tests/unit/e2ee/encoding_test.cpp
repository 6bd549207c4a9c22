// Transcript framing, canonical ids, Crockford base32 and fingerprints.
#include "e2ee/encoding.h"

#include "e2ee/errors.h"
#include "testutil.h"

namespace brev::e2ee {
namespace {

using testing::B;
using testing::Hex;

// Each part, the label included, is preceded by its length in four bytes, high byte first. For
// "L", "ab" and an empty field that makes 4+1 + 4+2 + 4 = 15 bytes, and the empty field still
// leaves its zero length behind.
TEST(Bind, FramesLabelAndFields) {
  EXPECT_EQ(Hex(bind("L", {"ab", {}})), "000000014c00000002616200000000");
  EXPECT_EQ(bind("L", {"ab", {}}).size(), 15u);
  // Numbers are decimal text; version 10 is the two bytes "10" behind a length of 2.
  EXPECT_EQ(Hex(bind("x", {10})), "0000000178000000023130");
  // Zero is the single digit "0", not an empty field, and a negative number keeps its sign: -3
  // becomes the two bytes 2d 33.
  EXPECT_EQ(Hex(bind("x", {std::uint32_t{0}, -3})), "00000001780000000130000000022d33");
  util::Bytes raw{0x00, 0xff};
  EXPECT_EQ(Hex(bind("", {raw})), "000000000000000200ff");
  // Moving a byte from one field to the next changes the transcript.
  EXPECT_NE(bind("L", {"ab", "c"}), bind("L", {"a", "bc"}));
  // bindFields takes a list built at run time and must frame it exactly as bind does, or the same
  // fields would give two different transcripts.
  std::vector<BindField> dynamic{BindField("ab"), BindField()};
  EXPECT_EQ(bindFields("L", dynamic), bind("L", {"ab", {}}));
}

// A canonical id is the exact kind, an underscore and 32 characters from a to z and 2 to 7. Most
// bad cases replace one character and keep the length, so the alphabet is what refuses them; the
// two-byte é also keeps the total at 32 bytes.
TEST(CanonicalID, Cases) {
  const std::string as(32, 'a');
  struct Case {
    std::string id, kind;
    bool want;
  } cases[] = {
      {"tnt_" + as, "tnt", true},
      {"tnt_abcdefghijklmnopqrstuvwxyz234567", "tnt", true},
      {"tnt_A" + as.substr(1), "tnt", false},
      {"tnt_1" + as.substr(1), "tnt", false},
      {"tnt_0" + as.substr(1), "tnt", false},
      {"tnt_8" + as.substr(1), "tnt", false},
      {"tnt_=" + as.substr(1), "tnt", false},
      {"tnt_" + as.substr(1), "tnt", false},
      {"tnt_" + as + "a", "tnt", false},
      {"tnt_" + as, "tn", false},
      {"tnt_" + as, "agt", false},
      {"tnt-" + as, "tnt", false},
      {"tnt_\xc3\xa9" + as.substr(2), "tnt", false},
      {"grant_" + as, "grant", true},
      {"am_" + as, "am", true},
      {"", "tnt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalID(c.id, c.kind), c.want) << c.id << " / " << c.kind;
}

TEST(IDBase32, TwentyBytesMakeAnID) {
  // Twenty bytes are 160 bits, and at 5 bits a character that is exactly the 32 characters an id
  // needs, with no padding.
  util::Bytes twenty(20, 0xA5);
  std::string id = "sec_" + idBase32(twenty);
  EXPECT_TRUE(CanonicalID(id, "sec")) << id;
  // RFC 4648 section 10, lower-cased and unpadded.
  auto doc = testing::LoadVectors("rfc4648/rfc4648_section10.json");
  int checked = 0;
  for (const auto& c : doc["cases"]) {
    std::string want = c["base32"].get<std::string>();
    want.erase(std::remove(want.begin(), want.end(), '='), want.end());
    // The cast matters because tolower is undefined for negative char values.
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(idBase32(B(c["input_ascii"].get<std::string>())), want);
    ++checked;
  }
  // Without this count, a vector file with an empty case list would pass without comparing
  // anything.
  EXPECT_EQ(checked, 7);
}

TEST(Crockford, Encode) {
  // The 24 bits of "abc" fill four characters and leave 0011, which is completed with a zero bit
  // to 00110, the final 6.
  EXPECT_EQ(crockfordEncode(B("abc")), "C5H66");
  EXPECT_EQ(crockfordEncode({}), "");
  EXPECT_EQ(crockfordEncode(util::Bytes{0x00}), "00");
  EXPECT_EQ(crockfordEncode(util::Bytes{0xFF}), "ZW");
  // 128 bits need 26 characters, since 25 hold only 125.
  EXPECT_EQ(crockfordEncode(util::Bytes(16, 0xFF)).size(), 26u);
}

TEST(Crockford, Decode) {
  auto abc = crockfordDecode("C5H66");
  ASSERT_TRUE(abc);
  EXPECT_EQ(Hex(*abc), "616263");
  // The last character 7 is 00111, so the spare bit is set. Accepting it would give the same three
  // bytes a second spelling.
  auto nc = crockfordDecode("C5H67");
  ASSERT_FALSE(nc);
  EXPECT_TRUE(nc.error().Is(ErrCrockfordNonCanonical));
  EXPECT_EQ(nc.error().Message(), "e2ee: non-canonical Crockford Base32 (trailing bits set)");
  // The decoder is strict about case, look-alike letters and hyphens; crockfordNormalize has to
  // run first on typed input.
  for (const char* bad : {"C5H6U", "c5h66", "C5H6I", "C5-H6"}) {
    auto r = crockfordDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrCrockfordAlphabet)) << bad;
  }
  // Round trip over every length up to a few blocks.
  for (std::size_t n = 0; n < 24; ++n) {
    util::Bytes data(n);
    // The cast keeps the low eight bits, so the larger sums wrap around to byte values.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n);
    auto back = crockfordDecode(crockfordEncode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(Hex(*back), Hex(data));
  }
}

TEST(Crockford, Normalize) {
  EXPECT_EQ(crockfordNormalize("  bv1-abcd efgh \n"), "BV1ABCDEFGH");
  EXPECT_EQ(crockfordNormalize("olil"), "0111");
  // A byte order mark, a no-break space and an ideographic space are dropped like plain spaces.
  // The literal is split because a hex escape would otherwise take the following a, b or c as more
  // digits.
  EXPECT_EQ(crockfordNormalize("\xEF\xBB\xBF" "ab\xC2\xA0" "c\xE3\x80\x80-d"), "ABCD");
  // U and other characters stay for the decoder to refuse; bad UTF-8 becomes U+FFFD.
  EXPECT_EQ(crockfordNormalize("u!"), "U!");
  EXPECT_EQ(crockfordNormalize("a\xff"), "A\xEF\xBF\xBD");
  EXPECT_EQ(crockfordNormalize("\xC3\xA9"), "\xC3\x89");
  // Full case mapping: sharp s is "SS" and the st ligature "ST"; dotless i upper-cases to I and reads as 1.
  EXPECT_EQ(crockfordNormalize("a\xC3\x9F"), "ASS");
  EXPECT_EQ(crockfordNormalize("\xEF\xAC\x86"), "ST");
  // This works only if upper-casing comes before the look-alike letters are replaced.
  EXPECT_EQ(crockfordNormalize("\xC4\xB1"), "1");
}

TEST(Crockford, Group) {
  EXPECT_EQ(group("ABCDEFGHIJ", 4), "ABCD-EFGH-IJ");
  // A length that is a multiple of the group size gets no trailing hyphen.
  EXPECT_EQ(group("ABCDEFGH", 4), "ABCD-EFGH");
  EXPECT_EQ(group("", 4), "");
  EXPECT_EQ(group("AB", 4), "AB");
}

TEST(Fingerprint, ShapeAndErrors) {
  auto bad = Fingerprint(util::Bytes(31, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "e2ee: public key is 31 bytes, want 32");
  util::Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  auto fp = Fingerprint(key);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 32u);
  // Sixteen bytes encode to 26 characters, which form six groups of four and one of two, joined by
  // 6 hyphens: 32 in all.
  EXPECT_EQ(std::count(fp->begin(), fp->end(), '-'), 6);
  // SHA-256 of the bytes 0..31 begins 630dcd2966c4336691125448bbb25b4f; its Crockford form:
  EXPECT_EQ(*fp, group(crockfordEncode(testing::H("630dcd2966c4336691125448bbb25b4f")), 4));
  EXPECT_TRUE(SameFingerprint(*fp, *fp));
}

TEST(Fingerprint, SameFingerprintReadsLeniently) {
  EXPECT_FALSE(SameFingerprint("", ""));
  // The second input is empty only after normalizing, so the check for emptiness has to look at
  // the normalized text.
  EXPECT_FALSE(SameFingerprint(" - ", ""));
  EXPECT_TRUE(SameFingerprint("abcd-0000", "ABCD OOOO"));
  EXPECT_TRUE(SameFingerprint("1111", "IlLi"));
  EXPECT_FALSE(SameFingerprint("abcd-0000", "abcd-0001"));
}

}  // namespace
}  // namespace brev::e2ee
