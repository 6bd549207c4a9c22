/*
 * Pins how JSON text is checked, read into records and written back; canonical ids and URL
 * resolution are tested at the end. Each record type lists its members in a static JSONFields
 * descriptor, which ties a JSON name to a member and says how absence is treated, and DecodeJSON
 * and EncodeJSON work from that list. Sealed and Unsealed hold the same members in secret and
 * plain types so that their results can be compared. Expected texts are compared exactly, so a
 * change in member order, spacing, escaping or message wording shows up here.
 */
#include "util/jsonrecord.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/canonicalid.h"
#include "util/jsonread.h"
#include "util/url.h"

namespace brev::util {
namespace {

// Small record used alone, as a nested member and as a list element. Count is optional, so an
// absent count and an explicit 0 stay distinct.
struct Inner {
  std::string Name;
  std::optional<std::int64_t> Count;
  static const JSONRecordDesc& JSONFields() {
    static const JSONRecordDesc d{"Inner", {JSONReq<&Inner::Name>("name"), JSONOpt<&Inner::Count>("count")}};
    return d;
  }
};

// Combines the presence rules with the supported member types. The C++ type alone does not decide
// how absence is written: Detail and Group are both optional strings, yet an empty Detail is left
// out while an empty Group is written as null. The order in the descriptor is the order of the
// output.
struct Sample {
  std::string Title;
  std::optional<std::string> Detail;
  std::optional<std::string> Group;  // required, may be null
  std::int64_t Big = 0;
  std::optional<float> Lat;
  bool Flag = false;
  Time At;
  std::optional<Time> Until;
  std::vector<std::uint8_t> Blob;
  std::optional<std::vector<Inner>> Items;  // required list
  std::optional<std::map<std::string, RawJSON>> Raw;
  Inner Nested;
  static const JSONRecordDesc& JSONFields() {
    static const JSONRecordDesc d{
        "Sample",
        {JSONReq<&Sample::Title>("title"), JSONOpt<&Sample::Detail>("detail"), JSONNullable<&Sample::Group>("group"),
         JSONReq<&Sample::Big>("big"), JSONOpt<&Sample::Lat>("lat"), JSONReq<&Sample::Flag>("flag"),
         JSONReq<&Sample::At>("at"), JSONOpt<&Sample::Until>("until"), JSONReq<&Sample::Blob>("blob"),
         JSONReq<&Sample::Items>("items"), JSONOpt<&Sample::Raw>("raw"), JSONReq<&Sample::Nested>("nested")}};
    return d;
  }
};

// A record with secret members, and its twin with the plain types.
struct Sealed {
  SecretString Token;
  std::optional<SecretString> Code;
  SecretBytes Seed;
  SecretString Note;
  static const JSONRecordDesc& JSONFields() {
    static const JSONRecordDesc d{"Sealed",
                                  {JSONReq<&Sealed::Token>("token"), JSONOpt<&Sealed::Code>("code"),
                                   JSONReq<&Sealed::Seed>("seed"), JSONOmitEmpty<&Sealed::Note>("note")}};
    return d;
  }
};
// Must keep the same members, names and presence rules as Sealed, or the comparisons between the
// two lose their meaning.
struct Unsealed {
  std::string Token;
  std::optional<std::string> Code;
  std::vector<std::uint8_t> Seed;
  std::string Note;
  static const JSONRecordDesc& JSONFields() {
    // The record name is "Sealed" here too, because it appears in error messages and those are
    // compared between the twins.
    static const JSONRecordDesc d{"Sealed",
                                  {JSONReq<&Unsealed::Token>("token"), JSONOpt<&Unsealed::Code>("code"),
                                   JSONReq<&Unsealed::Seed>("seed"), JSONOmitEmpty<&Unsealed::Note>("note")}};
    return d;
  }
};

// The message tells what the reader expected at the point where it stopped. Text that merely ends
// too early, such as "1." or "tru", gets the end-of-input message instead of a complaint about a
// character. In "01" the number ends after the 0, so the 1 counts as text after the value.
TEST(JSONSyntax, RefusesMalformedTextsWithReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: valid
  } cases[] = {
      {R"({"a":[1,2.5e-3,-0,true,false,null,"x\u00e9\n"]})", ""},
      {" \t\n{}\r\n", ""},
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    auto st = ValidJSON(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Message(), c.error) << c.text;
    }
  }
  // The arrays are never closed, so the expected message also shows that the depth limit is hit
  // before the end of the input is reached.
  std::string deep(20000, '[');
  EXPECT_EQ(ValidJSON(deep).error().Message(), "exceeded max depth");
}

TEST(JSONSyntax, UnquoteResolvesEscapesAndReplacesBadText) {
  EXPECT_EQ(JSONUnquote(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(JSONUnquote(R"("\u00e9\ud83d\ude00")"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(JSONUnquote(R"("\ud83dx")"), "\xef\xbf\xbdx");  // lone surrogate
  // The literal is split after \xff because the b would otherwise be read as another hex digit.
  EXPECT_EQ(JSONUnquote("\"a\xff"
                        "b\""),
            "a\xef\xbf\xbd"
            "b");
}

// Skip must consume the value after each NextMember so that the reader stands at the next name.
// Brackets and escaped quotes inside strings must not end a value early, and the spaces around a
// value are not part of it, though those inside are kept.
TEST(JSONSyntax, SkipGivesTheExactBytesOfAValue) {
  std::string text = R"({ "a" : { "x" : [1, "}]"] , "y":null } , "b":  -1.5e3 ,"c":"q\"}"})";
  ASSERT_TRUE(ValidJSON(text));
  JSONReader in(text);
  in.BeginObject();
  std::string name;
  std::vector<std::pair<std::string, std::string>> got;
  while (in.NextMember(name)) got.emplace_back(name, std::string(in.Skip()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, R"({ "x" : [1, "}]"] , "y":null })");
  EXPECT_EQ(got[1].second, "-1.5e3");
  EXPECT_EQ(got[2].second, R"("q\"}")");
}

TEST(JSONRecord, ReadsAndWritesByPresenceRules) {
  // The big value is 2^53 + 1, which a double cannot hold, so this fails if integers are ever read
  // through floating point. The unknown member "extra" is skipped together with its nested
  // content.
  std::string in = R"({"title":"T","group":null,"big":9007199254740993,"lat":52.52,"flag":true,)"
                   R"("at":"2024-05-01T10:00:00.120+02:00","blob":"AAEC","items":[{"name":"n","count":0}],)"
                   R"("raw":{"password":{ "b" : 1,"a":[ ] },"totp":null},"nested":{"name":"x"},"extra":{"q":[1]}})";
  auto s = DecodeJSON<Sample>(in);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Title, "T");
  EXPECT_FALSE(s->Detail);
  EXPECT_FALSE(s->Group);
  EXPECT_EQ(s->Big, 9007199254740993);
  EXPECT_FLOAT_EQ(*s->Lat, 52.52F);
  // The offset is kept in seconds: +02:00 is 2 * 3600.
  EXPECT_EQ(s->At.offset, 7200);
  EXPECT_EQ(s->Blob, (std::vector<std::uint8_t>{0, 1, 2}));
  ASSERT_TRUE(s->Items);
  // Comparing the optional with 0 also proves that it is present; an absent count would not be
  // equal.
  EXPECT_EQ((*s->Items)[0].Count, 0);
  EXPECT_EQ(s->Raw->at("password").bytes, R"({ "b" : 1,"a":[ ] })");
  EXPECT_EQ(s->Raw->at("totp").bytes, "null");
  // The time loses the trailing zero of its fraction, .120 becoming .12, and "extra" is gone
  // because the record has no member for it.
  auto out = EncodeJSON(*s);
  ASSERT_TRUE(out);
  // the raw value keeps its bytes but is written compact inside the record
  EXPECT_EQ(*out, R"({"title":"T","group":null,"big":9007199254740993,"lat":52.52,"flag":true,)"
                  R"("at":"2024-05-01T10:00:00.12+02:00","blob":"AAEC","items":[{"name":"n","count":0}],)"
                  R"("raw":{"password":{"b":1,"a":[]},"totp":null},"nested":{"name":"x"}})");

  // Absent members: required ones written with their empty values, a required list as null.
  auto empty = EncodeJSON(Sample{});
  EXPECT_EQ(*empty, R"({"title":"","group":null,"big":0,"flag":false,"at":"1970-01-01T00:00:00Z","blob":"",)"
                    R"("items":null,"nested":{"name":""}})");
}

TEST(JSONRecord, MatchesNamesAndKeepsTheLaterValue) {
  // Names match without regard to case, so "TITLE" and "title" fill the same member and the one
  // that comes later in the text wins.
  auto s = DecodeJSON<Sample>(R"({"TITLE":"a","title":"b","Detail":"d","detail":null,"big":1,"BIG":2,)"
                              R"("nested":{"name":"x","count":3},"nested":{"name":"y"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Title, "b");
  EXPECT_FALSE(s->Detail);  // null makes an optional member absent
  EXPECT_EQ(s->Big, 2);
  EXPECT_EQ(s->Nested.Name, "y");
  EXPECT_FALSE(s->Nested.Count);  // a member given twice is replaced, not merged
  // null leaves a required member as it was
  auto t = DecodeJSON<Sample>(R"({"title":"a","title":null,"items":[],"items":null})");
  EXPECT_EQ(t->Title, "a");
  EXPECT_FALSE(t->Items);
  // the Kelvin sign folds to K
  auto k = DecodeJSON<Inner>("{\"name\":\"a\",\"COUNT\":1,\"\xe2\x84\xaa\":2}");
  // The folded key matches neither "name" nor "count", so it is passed over and the earlier count
  // stays.
  EXPECT_EQ(k->Count, 1);
}

// Messages name the path from the outer record, without list positions, as in Sample.items.name.
// Numbers are refused when they do not fit the member: 9223372036854775808 is one above the int64
// maximum, and 1e39 is above the largest float, about 3.4e38.
TEST(JSONRecord, RefusesMalformedMembers) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"title":1})", "json: cannot unmarshal number into field Sample.title of type string"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into field Sample.big of type int64"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.big of type int64"},
      {R"({"big":"1"})", "json: cannot unmarshal string into field Sample.big of type int64"},
      {R"({"lat":1e39})", "json: cannot unmarshal number 1e39 into field Sample.lat of type float32"},
      {R"({"items":[{"name":false}]})", "json: cannot unmarshal bool into field Sample.items.name of type string"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Sample.items of type []Inner"},
      {R"({"nested":[]})", "json: cannot unmarshal array into field Sample.nested of type Inner"},
      {R"({"at":"2024-05-01 10:00:00Z"})", R"(parsing time "2024-05-01 10:00:00Z": not an RFC 3339 date and time)"},
      {R"({"at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"blob":"AA="})", "json: illegal base64 data in field Sample.blob"},
      {R"([])", "json: cannot unmarshal array into value of type Sample"},
      {R"({"title":"a"} {})", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto s = DecodeJSON<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
  // A top-level null is accepted for a record.
  EXPECT_TRUE(DecodeJSON<Sample>("null"));
  // A number too small for a float is accepted, unlike one that is too large.
  EXPECT_TRUE(DecodeJSON<Sample>(R"({"lat":1e-50})"));
}

TEST(JSONRecord, StrictReadingRefusesUnknownAndMiscasedNames) {
  JSONDecodeOptions strict{.strict = true};
  // Strict reading is about names only; a member given twice is still accepted.
  EXPECT_TRUE(DecodeJSON<Inner>(R"({"name":"a","count":1,"name":"b"})", strict));
  // Of two unknown names, the one that comes first in the text is reported.
  EXPECT_EQ(DecodeJSON<Inner>(R"({"name":"a","zz":1,"aa":2})", strict).error().Message(),
            R"(json: unknown field "zz")");
  // "COUNT" is reported although "Name" is miscased too and stands before it, so miscased names do
  // not follow plain text order.
  EXPECT_EQ(DecodeJSON<Inner>(R"({"Name":"a","COUNT":1})", strict).error().Message(), R"(json: unknown field "COUNT")");
  // Strictness reaches into nested records, and the name is quoted again in the message with its
  // escape.
  EXPECT_EQ(DecodeJSON<Sample>(R"({"nested":{"name":"a","x\"":1}})", strict).error().Message(),
            R"(json: unknown field "x\"")");
  // maps keep any key
  EXPECT_TRUE(DecodeJSON<Sample>(R"({"raw":{"Whatever":1}})", strict));
}

TEST(JSONRecord, WritesNumbersTimesAndTextByTheFixedRules) {
  // Both members are optional so that one type can test the two widths together or a double alone.
  struct Num {
    std::optional<float> F;
    std::optional<double> D;
    static const JSONRecordDesc& JSONFields() {
      static const JSONRecordDesc d{"Num", {JSONOpt<&Num::F>("f"), JSONOpt<&Num::D>("d")}};
      return d;
    }
  };
  // Each width gets the shortest text that suits it: -13.4049F would show extra digits if it were
  // widened to double first. Exponents start at 1e21 for large values and below 0.000001 for small
  // ones, so 1e20 is written out in full and 1e-7 is not.
  struct Case {
    std::optional<float> f;
    std::optional<double> d;
    std::string_view want;
  } cases[] = {
      {0.1F, 0.1, R"({"f":0.1,"d":0.1})"},
      {-13.4049F, 1e21, R"({"f":-13.4049,"d":1e+21})"},
      {1e-7F, 1e20, R"({"f":1e-7,"d":100000000000000000000})"},
      {0.000001F, 123456789.0, R"({"f":0.000001,"d":123456789})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*EncodeJSON(Num{c.f, c.d}), c.want);
  // JSON has no spelling for NaN, so encoding has to fail rather than write something unreadable.
  EXPECT_FALSE(EncodeJSON(Num{std::nullopt, std::numeric_limits<double>::quiet_NaN()}));

  // HTML characters are escaped as in JSONCompact, so the text can stand inside a page.
  Inner esc{"<a&b>\xe2\x80\xa8\"\n", std::nullopt};
  EXPECT_EQ(*EncodeJSON(esc), R"({"name":"\u003ca\u0026b\u003e\u2028\"\n"})");

  // All nine fraction digits survive when the last one is not zero; the next case drops the zeros
  // of .500 and keeps its offset instead of converting to UTC.
  Time t = *ParseRFC3339("2024-01-02T10:00:00.000000001Z");
  EXPECT_EQ(*EncodeJSON(std::optional<Time>(t)), R"("2024-01-02T10:00:00.000000001Z")");
  EXPECT_EQ(*EncodeJSON(std::optional<Time>(*ParseRFC3339("2024-01-02T10:00:00.500-05:30"))),
            R"("2024-01-02T10:00:00.5-05:30")");
  EXPECT_EQ(*EncodeJSON(std::optional<Time>(*ParseRFC3339("2024-01-02T10:00:00Z"))), R"("2024-01-02T10:00:00Z")");
}

// A file that keeps a secret is written through the wiping writer: the bytes are the same as the plain
// writer's, escapes and replaced bytes included, and a failure is the same failure.
TEST(JSONRecord, SecretEncodingWritesTheSameBytes) {
  // The values are picked to pass through the replacement of bad bytes, both kinds of escapes, a
  // negative number, Base64 and absent optional members.
  Sample s;
  s.Title = "tok\xff<en>\"";
  s.Detail = "line\nbreak\xe2\x80\xa9";
  s.Big = -42;
  s.Lat = 1.5F;
  s.At = *ParseRFC3339("2024-01-02T10:00:00Z");
  s.Blob = {0xfb, 0xff, 0x00};
  s.Items = std::vector<Inner>{{"a", 1}, {"b", std::nullopt}};
  s.Nested = {"n", 7};
  auto secret = EncodeSecretJSON(s);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(*secret, *EncodeJSON(s));
  // Checked against a spelled-out text as well, since two writers sharing the same mistake would
  // still agree with each other.
  const std::string title = "\"title\":\"tok\xef\xbf\xbd\\u003cen\\u003e\\\"\"";
  EXPECT_NE(std::string_view(*secret).find(title), std::string_view::npos) << *secret;
  // Infinity cannot be written as JSON, which gives a failure to compare between the two writers.
  s.Lat = std::numeric_limits<float>::infinity();
  auto refused = EncodeSecretJSON(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), EncodeJSON(s).error().Message());
}

TEST(JSONRecord, RawValuesRoundTripAndAreCheckedWhenWritten) {
  // Space around the value is dropped when it is read, while the spacing and member order inside
  // are kept.
  auto raw = DecodeJSON<RawJSON>("  {\"b\" :  2 , \"a\":1}  ");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes, "{\"b\" :  2 , \"a\":1}");
  // MarshalJSON on the value itself returns the held bytes as they are; compacting happens only
  // when the value is written inside another one.
  EXPECT_EQ(*raw->MarshalJSON(), raw->bytes);
  EXPECT_EQ(*RawJSON{}.MarshalJSON(), "null");
  // A RawJSON can be filled with any bytes, so malformed content is only found when it is encoded.
  std::map<std::string, RawJSON> bad{{"x", RawJSON{"{oops"}}};
  EXPECT_FALSE(EncodeJSON(bad));
  // Map keys come out in byte order, which puts the upper-case "B" before "a".
  std::map<std::string, RawJSON> sorted{{"b", RawJSON{"1"}}, {"B", RawJSON{}}, {"a", RawJSON{"[ ]"}}};
  EXPECT_EQ(*EncodeJSON(sorted), R"({"B":null,"a":[],"b":1})");
  // written inside a value, held bytes are made compact: spacing between tokens dropped (not inside
  // strings), HTML characters and line separators in strings escaped, escapes kept as they are
  std::map<std::string, RawJSON> spaced{
      {"k", RawJSON{" {\n\t\"a b\" : [ 1 , \"<x>&\xe2\x80\xa8\\\" \\\\\" ] }\r\n"}}};
  EXPECT_EQ(*EncodeJSON(spaced), R"({"k":{"a b":[1,"\u003cx\u003e\u0026\u2028\" \\"]}})");
  // Encoding made a compact copy and left the held bytes unchanged.
  EXPECT_EQ(*spaced.at("k").MarshalJSON(), spaced.at("k").bytes);
}

// Secret members are read straight into their wiping buffers by the rules of their plain counterparts:
// the same text, the same null rules, the same refusals, the same bytes written.
TEST(JSONRecord, SecretMembersReadAndWriteLikePlainOnes) {
  // In turn these cover escapes and a surrogate pair, a byte that is not UTF-8, null after a
  // value, and miscased names. In the third text Token and Seed keep their values after the null,
  // while Code becomes absent.
  const std::string_view texts[] = {
      R"({"token":"brv_\u00e9\n\ud83d\ude00<&>","code":"123456","seed":"AAEC","note":"n"})",
      "{\"token\":\"bad \xff byte\",\"seed\":\"\"}",
      R"({"token":"a","token":null,"code":"1","code":null,"seed":"AAEC","seed":null,"note":""})",
      R"({"TOKEN":"x","Seed":"+/8="})",
  };
  for (std::string_view text : texts) {
    auto secret = DecodeJSON<Sealed>(text);
    auto plain = DecodeJSON<Unsealed>(text);
    ASSERT_TRUE(secret) << text << ": " << secret.error().Message();
    ASSERT_TRUE(plain) << text;
    EXPECT_EQ(secret->Token, plain->Token) << text;
    EXPECT_EQ(secret->Code.has_value(), plain->Code.has_value()) << text;
    if (secret->Code) {
      EXPECT_EQ(*secret->Code, *plain->Code) << text;
    }
    // Copied into a plain vector because the two byte containers have different types.
    EXPECT_EQ(std::vector<std::uint8_t>(secret->Seed.begin(), secret->Seed.end()), plain->Seed) << text;
    EXPECT_EQ(secret->Note, plain->Note) << text;
    EXPECT_EQ(*EncodeJSON(*secret), *EncodeJSON(*plain)) << text;
    EXPECT_EQ(*EncodeSecretJSON(*secret), *EncodeJSON(*plain)) << text;
  }
  auto first = DecodeJSON<Sealed>(texts[0]);
  // The twins could agree on a wrong result, so the first text is also checked against spelled-out
  // values.
  EXPECT_EQ(first->Token, "brv_\xc3\xa9\n\xf0\x9f\x98\x80<&>");
  EXPECT_EQ(first->Seed, (SecretBytes{0, 1, 2}));
  // Token and Seed are required and written empty, Code is absent, and Note is left out because it
  // is empty.
  EXPECT_EQ(*EncodeJSON(Sealed{}), R"({"token":"","seed":""})");
  for (std::string_view bad : {R"({"token":1})", R"({"code":[]})", R"({"seed":"AA="})", R"({"seed":[1]})"}) {
    auto secret = DecodeJSON<Sealed>(bad);
    ASSERT_FALSE(secret) << bad;
    EXPECT_EQ(secret.error().Message(), DecodeJSON<Unsealed>(bad).error().Message()) << bad;
  }
  // The message calls the member []byte, so the secret type does not show in the error text.
  EXPECT_EQ(DecodeJSON<Sealed>(R"({"seed":[1]})").error().Message(),
            "json: cannot unmarshal array into field Sealed.seed of type []byte");
}

// An id is the kind, an underscore and 32 characters from a to z and 2 to 7. The refusals change
// one thing at a time: an upper-case letter, the digit 1, 31 and 33 characters, a kind that is
// only a prefix of the real one, and a wrong separator.
TEST(CanonicalID, ChecksKindAndForm) {
  std::string body(32, 'a');
  EXPECT_TRUE(CanonicalID("tnt_" + body, "tnt"));
  EXPECT_TRUE(CanonicalID("sec_abcdefghijklmnopqrstuvwxyz234567", "sec"));
  EXPECT_FALSE(CanonicalID("tnt_A" + body.substr(1), "tnt"));
  EXPECT_FALSE(CanonicalID("tnt_1" + body.substr(1), "tnt"));
  EXPECT_FALSE(CanonicalID("tnt_" + body.substr(1), "tnt"));
  EXPECT_FALSE(CanonicalID("tnt_" + body + "a", "tnt"));
  EXPECT_FALSE(CanonicalID("tnt_" + body, "tn"));
  EXPECT_FALSE(CanonicalID("tnt-" + body, "tnt"));
  EXPECT_FALSE(CanonicalID("", "tnt"));
}

TEST(URL, ResolutionKeepsEscapedSegments) {
  auto base = ParseURL("https://h/api/").value();
  auto ref = ParseURL("./grant-requests/a%2Fb%3F/x").value();
  auto u = base.ResolveReference(ref);
  EXPECT_EQ(u.String(), "https://h/api/grant-requests/a%2Fb%3F/x");
  // The path member is decoded, so %2F looks like an ordinary slash in it; only String still shows
  // where the segments really end.
  EXPECT_EQ(u.path, "/api/grant-requests/a/b?/x");
  // Encoded dots stay an ordinary segment, whereas the literal ".." in the next case removes the
  // segment before it.
  EXPECT_EQ(base.ResolveReference(ParseURL("./x/%2E%2E/y").value()).String(), "https://h/api/x/%2E%2E/y");
  EXPECT_EQ(base.ResolveReference(ParseURL("./x/../y").value()).String(), "https://h/api/y");
}

}  // namespace
}  // namespace brev::util
