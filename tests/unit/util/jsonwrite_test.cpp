#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/jsonrecord.h"

namespace brev::util {
namespace {

constexpr std::string_view kFFFD = "\xef\xbf\xbd";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFFFD;
  return s;
}

struct Named {
  std::string Name;
  static const JSONRecordDesc& JSONFields() {
    static const JSONRecordDesc d{"Named", {JSONReq<&Named::Name>("name")}};
    return d;
  }
};

// Every byte that is not part of valid UTF-8 becomes its own U+FFFD, also the bytes of a cut-off sequence,
// in plain text, in records and in map keys alike.
TEST(JSONWrite, EachBadByteBecomesOneReplacementCharacter) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"a\xe2\x82"
       "b",
       "\"a" + fffd(2) + "b\""},                        // a three-byte sequence cut after two bytes
      {"a\xe2\x82", "\"a" + fffd(2) + "\""},            // ... at the end of the text
      {"\xf0\x9f\x98", "\"" + fffd(3) + "\""},          // a four-byte sequence cut after three
      {"\xed\xa0\x80", "\"" + fffd(3) + "\""},          // an encoded surrogate
      {"\xc0\xaf", "\"" + fffd(2) + "\""},              // an overlong form
      {"\xff\xfe" "b", "\"" + fffd(2) + "b\""},         // bytes that never start a sequence
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // valid text stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONQuote(c.text), c.want) << c.text;
    EXPECT_EQ(*EncodeJSON(Named{c.text}), R"({"name":)" + c.want + "}") << c.text;
    EXPECT_EQ(JSONCompact(nlohmann::json{{c.text, 1}}), "{" + c.want + ":1}") << c.text;
  }
}

TEST(JSONWrite, EscapesControlAndHTMLCharactersAndLineSeparators) {
  std::string text("\"\\/\b\f\n\r\t\x01\x1f\x7f<>&\xe2\x80\xa8\xe2\x80\xa9", 20);
  std::string want = R"("\"\\/\b\f\n\r\t\u0001\u001f)"
                     "\x7f"
                     R"(\u003c\u003e\u0026\u2028\u2029")";
  EXPECT_EQ(JSONQuote(text), want);
  EXPECT_EQ(JSONCompact(nlohmann::json(text)), want);
}

TEST(JSONWrite, CompactValuesKeepMapOrderAndTheFixedNumberForm) {
  nlohmann::json v = {{"b", {1.5, 30.0, 1e20, 1e21, 1e-7, 0.000001, -0.0, 0.1}},
                      {"a", {{"z", nullptr}, {"Z", true}}},
                      {"c", -9007199254740993LL},
                      {"\xc3\xa9", "x"},
                      {"B", 18446744073709551615ULL}};
  EXPECT_EQ(JSONCompact(v), R"({"B":18446744073709551615,"a":{"Z":true,"z":null},)"
                            R"("b":[1.5,30,100000000000000000000,1e+21,1e-7,0.000001,-0,0.1],)"
                            R"("c":-9007199254740993,")"
                            "\xc3\xa9"
                            R"(":"x"})");
  nlohmann::ordered_json o = {{"z", 1}, {"a", 2.25}};
  EXPECT_EQ(JSONCompact(o), R"({"z":1,"a":2.25})");
  EXPECT_EQ(JSONCompact(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), "null");
}

}  // namespace
}  // namespace brev::util
