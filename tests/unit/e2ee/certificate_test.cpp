// The certificate container and the field rules every certificate parser shares.
#include "e2ee/certificate.h"

#include "certfixture.h"

namespace brev::e2ee {
namespace {

using testing::B;
using testing::Frame;

// Frame puts a four-byte length before each field, so this region is 6 + 4 + 7 bytes plus one
// stray 0x7f. An empty field still counts as a field, and bytes past the requested count come back
// in rest for the caller to judge, without failing the read.
TEST(ReadFields, ReadsFieldsAndLeavesTheRest) {
  util::Bytes region = Frame({B("ab"), B(""), B("xyz")});
  region.push_back(0x7f);
  auto read = readFields(region, 3);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->fields.size(), 3u);
  EXPECT_EQ(util::AsText(read->fields[0]), "ab");
  EXPECT_TRUE(read->fields[1].empty());
  EXPECT_EQ(util::AsText(read->fields[2]), "xyz");
  ASSERT_EQ(read->rest.size(), 1u);
  EXPECT_EQ(read->rest[0], 0x7f);
}

// A field holds at most 128 bytes, whatever the region has room for, and a length may not reach
// past the end of the region. A count that cannot be met fails the whole read; no partial list
// comes back.
TEST(ReadFields, RefusesShortLengthsOverlongFieldsAndOverruns) {
  util::Bytes ok = Frame({util::Bytes(128, 'x')});
  EXPECT_TRUE(readFields(ok, 1));

  util::Bytes tooLong = Frame({util::Bytes(129, 'x')});  // refused even though the bytes are there
  EXPECT_FALSE(readFields(tooLong, 1));

  util::Bytes overrun = Frame({B("abcd")});
  // The prefix still says 4 while three bytes follow it.
  overrun.pop_back();
  EXPECT_FALSE(readFields(overrun, 1));

  EXPECT_FALSE(readFields(util::Bytes{0, 0, 0}, 1));  // fewer than four length bytes
  EXPECT_FALSE(readFields(Frame({B("a")}), 2));       // a field missing
  // Asking for no fields of an empty region succeeds, so empty input is not an error in itself;
  // running out of fields is.
  auto none = readFields(util::Bytes{}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rest.empty());
}

// One number has exactly one accepted text, so a signed field cannot be respelled. The maximum is
// inclusive, and zero is refused even where it lies below the maximum. 18446744073709551616 is
// 2^64: it would wrap to 0 in 64 bits and its maximum is the largest 64-bit value, so the overflow
// has to be noticed while the digits are read.
TEST(CanonicalUint, OnlyTheCanonicalDecimalForm) {
  // In refused rows value is a filler that the loop does not read.
  struct Case {
    const char* text;
    std::uint64_t max;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"1", 1, true, 1},
      {"7", 4294967295, true, 7},
      {"4294967295", 4294967295, true, 4294967295},
      {"4294967296", 4294967295, false, 0},
      {"253402300799999", kMaxExpiryMillis, true, kMaxExpiryMillis},
      {"253402300800000", kMaxExpiryMillis, false, 0},
      {"2", 1, false, 0},
      {"9", 1, false, 0},
      {"0", 4294967295, false, 0},
      {"07", 4294967295, false, 0},
      {"01", 1, false, 0},
      {"", 4294967295, false, 0},
      {"+1", 4294967295, false, 0},
      {"-1", 4294967295, false, 0},
      {" 1", 4294967295, false, 0},
      {"1 ", 4294967295, false, 0},
      {"1a", 4294967295, false, 0},
      {"18446744073709551616", 18446744073709551615ULL, false, 0},
      {"99999999999999999999999", 4294967295, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = canonicalUint(util::AsBytes(c.text), c.max);
    // The ASSERT leaves the test on a mismatch, so v is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    }
  }
}

// Zero means no expiry and is written as empty text. The text "0" is refused, which leaves that
// state a single spelling. The upper bound 253402300799999 is itself allowed, both as text and as
// a number.
TEST(Expiry, FieldFormAndRange) {
  EXPECT_EQ(expiryString(0), "");
  EXPECT_EQ(expiryString(1700000000000), "1700000000000");
  EXPECT_EQ(parseExpiryField(B("")), 0);
  EXPECT_EQ(parseExpiryField(B("253402300799999")), 253402300799999);
  EXPECT_FALSE(parseExpiryField(B("0")));
  EXPECT_FALSE(parseExpiryField(B("253402300800000")));
  EXPECT_TRUE(validExpiry(0));
  EXPECT_TRUE(validExpiry(253402300799999));
  EXPECT_FALSE(validExpiry(253402300800000));
  EXPECT_FALSE(validExpiry(-1));
}

// The expiry comes first and now second. The expiry is exclusive: 1000 holds at 999 and is over at
// 1000. Without an expiry, now must still be positive and within the same upper bound, so an unset
// clock is refused even for a certificate that does not expire.
TEST(InForce, NowMustBeSetAndBeforeTheExpiry) {
  EXPECT_TRUE(inForce(0, 1));
  EXPECT_TRUE(inForce(1000, 999));
  EXPECT_FALSE(inForce(1000, 1000));
  EXPECT_FALSE(inForce(1000, 1001));
  EXPECT_FALSE(inForce(0, 0));
  EXPECT_FALSE(inForce(0, -5));
  EXPECT_TRUE(inForce(0, 253402300799999));
  EXPECT_FALSE(inForce(0, 253402300800000));
}

TEST(Keys, NonzeroKeyIs32BytesNotAllZero) {
  EXPECT_TRUE(nonzeroKey(testing::Filled(32, 1)));
  // Only the last byte is set, so a check that stopped before the end of the key would take this
  // one for zero.
  util::Bytes oneBit(32, 0);
  oneBit[31] = 1;
  EXPECT_TRUE(nonzeroKey(oneBit));
  EXPECT_FALSE(nonzeroKey(testing::Filled(32, 0)));
  EXPECT_FALSE(nonzeroKey(testing::Filled(31, 1)));
  EXPECT_FALSE(nonzeroKey(testing::Filled(33, 1)));
}

TEST(Access, DelegatedKinds) {
  EXPECT_TRUE(delegatedAccess("write"));
  EXPECT_TRUE(delegatedAccess("supervised-write"));
  EXPECT_FALSE(delegatedAccess("read"));
  EXPECT_FALSE(delegatedAccess("Write"));
  EXPECT_FALSE(delegatedAccess(""));
}

// Context takes login, method and Target in that order, although the struct it fills starts with
// the Target. Each refusal spoils one id and leaves the other two good; the last uses a capital
// letter, which lies outside the a-z and 2-7 alphabet.
TEST(WriteContext, AllThreeIdsCanonicalOfTheirKinds) {
  using testing::ID;
  EXPECT_TRUE(testing::Context().valid());
  EXPECT_FALSE(testing::Context("").valid());  // a login is always named
  EXPECT_FALSE(testing::Context(testing::kLogin, "").valid());
  EXPECT_FALSE(testing::Context(testing::kLogin, testing::kMethod, "").valid());
  EXPECT_FALSE(testing::Context(ID("am", 'h')).valid());  // kinds swapped
  EXPECT_FALSE(testing::Context(testing::kLogin, testing::kMethod, ID("tgt", 'A')).valid());
}

// A container of the given total size with nine fields (label first), for the size bounds.
util::Bytes ContainerOfSize(std::size_t total) {
  std::vector<util::Bytes> fields{B("label"), B("x"), B("7")};
  // The 69 is five header bytes and 64 signature bytes; the 6 * 4 is the length prefixes still to
  // come. For 800 this leaves 800 - 69 - 19 - 24 = 688, split into five fields of 128 and one of
  // 48. The total must lie between 112 and 880: below that the subtraction wraps, above it six
  // fields cannot hold the rest.
  std::size_t left = total - 69 - Frame(fields).size() - 6 * 4;  // six more fields share the rest
  for (int k = 0; k < 6; ++k) {
    std::size_t n = std::min<std::size_t>(128, left);
    fields.push_back(util::Bytes(n, 'p'));
    left -= n;
  }
  // Header version 7 matches the third field "7". A zero signature will do, because
  // readCertificate is given no key to verify it with.
  return assembleCertificate(9, 7, Frame(fields), util::Bytes(64, 0));
}

TEST(ReadCertificate, SizeBoundsTagLabelFieldCountAndVersion) {
  util::Bytes atMax = ContainerOfSize(800);
  ASSERT_EQ(atMax.size(), 800u);
  EXPECT_TRUE(readCertificate(atMax, 9, 800, 9, "label"));
  EXPECT_FALSE(readCertificate(atMax, 9, 799, 9, "label"));
  EXPECT_FALSE(readCertificate(atMax, 8, 800, 9, "label"));
  EXPECT_FALSE(readCertificate(atMax, 9, 800, 9, "other"));
  EXPECT_FALSE(readCertificate(atMax, 9, 800, 8, "label"));   // bytes left between the fields and the signature
  EXPECT_FALSE(readCertificate(atMax, 9, 800, 10, "label"));  // a field missing

  auto parts = readCertificate(atMax, 9, 800, 9, "label");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->version, 7u);
  EXPECT_EQ(parts->fields.size(), 9u);
  EXPECT_EQ(parts->signature.size(), 64u);

  // The header's version and the body's must agree.
  util::Bytes header8 = atMax;
  // Byte 0 is the tag and bytes 1 to 4 hold the version, lowest byte last, so this turns 7 into 8
  // while the body still says "7".
  header8[4] = 8;
  EXPECT_FALSE(readCertificate(header8, 9, 800, 9, "label"));

  // One byte less than header and signature need together, so there is no room for even an empty
  // body.
  util::Bytes tooSmall(68, 0);
  tooSmall[0] = 9;
  EXPECT_FALSE(readCertificate(tooSmall, 9, 800, 0, ""));
}

}  // namespace
}  // namespace brev::e2ee
