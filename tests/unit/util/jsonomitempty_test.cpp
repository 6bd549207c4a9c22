/*
 * Checks that members declared with JSONOmitEmpty vanish from the output when empty, while a
 * required zero is still written.
 */
#include <gtest/gtest.h>

#include "util/jsonrecord.h"

using namespace brev::util;

namespace {

struct Sparse {
  std::string Name;
  RawJSON Expiry;
  std::vector<std::string> Tags;
  std::int64_t Count = 0;
  static const JSONRecordDesc& JSONFields() {
    static const JSONRecordDesc d{"Sparse",
                                  {JSONOmitEmpty<&Sparse::Name>("name"), JSONOmitEmpty<&Sparse::Expiry>("expiry"),
                                   JSONOmitEmpty<&Sparse::Tags>("tags"), JSONReq<&Sparse::Count>("count")}};
    return d;
  }
};

}  // namespace

TEST(JSONOmitEmpty, LeavesOutEmptyTextListsAndRawValuesButKeepsAnExplicitNull) {
  EXPECT_EQ(*EncodeJSON(Sparse{}), R"({"count":0})");
  // Expiry holds the four bytes of the text null, so it is not empty and gets written; only a
  // RawJSON without bytes is left out.
  Sparse s{.Name = "n", .Expiry = {"null"}, .Tags = {"a"}, .Count = 2};
  EXPECT_EQ(*EncodeJSON(s), R"({"name":"n","expiry":null,"tags":["a"],"count":2})");
  auto back = DecodeJSON<Sparse>(R"({"name":"n","expiry":null})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Expiry.bytes, "null");  // read like a required member: the null is kept
}
