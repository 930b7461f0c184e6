/*
 * Checks the JSON reader and writer against exact results: parsed text is examined through handles
 * taken from its root, written text is compared byte for byte, and a round trip joins the two.
 * Tests that look into a parsed document first assert that parsing succeeded, because the result
 * is dereferenced right after; a failed ASSERT leaves the whole test, while a failed EXPECT lets
 * the remaining rows of a table run. Two error messages are compared in full, so changing their
 * wording or the way offsets are counted breaks a test here.
 */
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::json {
namespace {

TEST(JsonParse, AcceptsOneValueWithTrailingWhitespace) {
  for (std::string_view ok : {"null", " {} \r\n", "[1,2,3]\t", "\"x\"", "-0", "1.5e+3", "true",
                              "{\"a\":{\"b\":[null,false]}}"}) {
    EXPECT_TRUE(Document::Parse(ok).has_value()) << ok;
  }
}

TEST(JsonParse, RefusesMalformedText) {
  // The refusals include a leading byte order mark, a raw control character inside a string, and
  // literals that are one letter short or long.
  for (std::string_view bad : {"", "   ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "01",
                               "1.", ".5", "1e", "+1", "tru", "nulll", "\"abc", "\"a\x01\"",
                               "\"\\x\"", "\"\\u12g4\"", "[", "{\"a\":", "{1:2}", "'a'",
                               "\xef\xbb\xbf{}", "NaN", "[1 2]"}) {
    EXPECT_FALSE(Document::Parse(bad).has_value()) << bad;
  }
}

TEST(JsonParse, ErrorNamesOffset) {
  auto d = Document::Parse("{\"op\":\"hello\"} x");
  ASSERT_FALSE(d);
  // Offsets count bytes from zero: the object fills 0 to 13, the space is at 14, so the stray x is
  // at 15.
  EXPECT_EQ(d.error().Message(), "лишний текст после значения JSON на позиции 15");
  d = Document::Parse("[1,@]");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "неожиданный символ \"@\" в JSON на позиции 3");
}

TEST(JsonParse, RawTextOfMembers) {
  auto d = Document::Parse(" { \"op\" : \"start\", \"routes\" : [ \"10.9.1.\" , 2 ] , \"port\":1194 } ");
  ASSERT_TRUE(d);
  Value root = d->Root();
  // The spaces around the root object are in the input but not in Raw, while spaces inside a
  // container are kept, as the routes value shows.
  EXPECT_EQ(root.Raw().front(), '{');
  EXPECT_EQ(root.Raw().back(), '}');
  EXPECT_EQ(root.Find("routes")->Raw(), "[ \"10.9.1.\" , 2 ]");
  EXPECT_EQ(root.Find("port")->Raw(), "1194");
  EXPECT_EQ(root.Find("op")->Raw(), "\"start\"");
  EXPECT_FALSE(root.Find("profile"));
}

TEST(JsonParse, NameFoldingAndLastDuplicate) {
  // U+017F long s and U+212A Kelvin sign fold to s and k.
  auto d = Document::Parse(
      "{\"OP\":\"stop\",\"oP\":\"hello\",\"pa\xc5\xbf\xc5\xbfword\":\"x\",\"\xe2\x84\xaa\":1,"
      "\"helper_version\":\"1\",\"Op \":\"z\"}");
  ASSERT_TRUE(d);
  Value root = d->Root();
  // "OP" and "oP" both match, so the later value wins; "Op " comes later still, but its trailing
  // space keeps it from matching.
  EXPECT_EQ(root.Find("op")->Str(), "hello");
  EXPECT_EQ(root.Find("password")->Str(), "x");
  EXPECT_TRUE(root.Find("k"));
  EXPECT_FALSE(root.Find("helperVersion"));
  // Find hides duplicates, Members does not: both spellings of op are still listed among the six.
  EXPECT_EQ(root.Members().size(), 6u);
}

TEST(JsonParse, MemberNameEquals) {
  struct Case {
    std::string_view name, want;
    bool eq;
  } cases[] = {
      {"openvpnSha256", "openvpnsha256", true}, {"OPENVPNSHA256", "openvpnSha256", true},
      {"open_vpnsha256", "openvpnsha256", false}, {"openvpn-sha256", "openvpnsha256", false},
      {"\xc5\xbf", "S", true}, {"\xe2\x84\xaa", "K", true}, {"\xc4\xb1", "i", false},
      {"\xc4\xb0", "i", false}, {"op", "opp", false}, {"opp", "op", false}, {"", "", true},
      {"\xef\xbf\xbd", "s", false},
  };
  // The table also holds the dotless i and the dotted capital I, which must not match "i", and a
  // name and its prefix in both orders, so a comparison that stops at the shorter text would fail.
  for (const auto& c : cases) EXPECT_EQ(MemberNameEquals(c.name, c.want), c.eq) << c.name;
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "a\"\\/\b\f\n\r\t"},
      {"\"\\u00e9\\u4e2d\"", "\xc3\xa9\xe4\xb8\xad"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\ud83dx\"", "\xef\xbf\xbdx"},
      {"\"\\ude00\"", "\xef\xbf\xbd"},
      // Each malformed byte becomes U+FFFD.
      {"\"a\xff\xfe\"", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"<&>\"", "<&>"},
  };
  for (const auto& c : cases) {
    auto d = Document::Parse(c.json);
    // Lone surrogates and broken UTF-8 must still parse. The replacement is per byte, not per
    // sequence: the truncated pair E2 82 gives two U+FFFD, and the encoded surrogate ED A0 80
    // gives three.
    ASSERT_TRUE(d) << c.json;
    EXPECT_EQ(d->Root().Str(), c.want) << c.json;
  }
}

TEST(JsonParse, IntegersAreStrict) {
  struct Case {
    std::string_view json;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"1194", true, 1194},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E0", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    auto d = Document::Parse(c.json);
    // Every row is valid JSON, even the numbers one past either 64-bit limit; the refusal comes
    // only from Int64, not from Parse.
    ASSERT_TRUE(d) << c.json;
    auto n = d->Root().Int64();
    EXPECT_EQ(n.has_value(), c.ok) << c.json;
    if (n) {
      EXPECT_EQ(*n, c.want);
    }
  }
}

TEST(JsonParse, TypedMembers) {
  auto d = Document::Parse("{\"s\":\"x\",\"n\":null,\"i\":5,\"l\":[\"a\",\"b\"],\"m\":[\"a\",1]}");
  ASSERT_TRUE(d);
  Value r = d->Root();
  EXPECT_EQ(r.Find("s")->Str(), "x");
  EXPECT_EQ(r.Find("i")->Str(), "") << "a number has no text";
  EXPECT_EQ(r.Find("i")->Int64().value(), 5);
  EXPECT_FALSE(r.Find("s")->Int64());
  EXPECT_FALSE(r.Find("n")->Int64());
  auto l = StringList(*r.Find("l"));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<std::string>{"a", "b"}));
  // One element that is not a string fails the whole list; the strings before it are not returned.
  EXPECT_FALSE(StringList(*r.Find("m")));
  EXPECT_FALSE(StringList(*r.Find("s")));
}

TEST(JsonParse, NestingLimitWithoutRecursion) {
  auto nest = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(Document::Parse(nest(9999, "[", "]")));
  EXPECT_TRUE(Document::Parse(nest(kMaxDepth, "[", "]")));
  EXPECT_FALSE(Document::Parse(nest(kMaxDepth + 1, "[", "]")));
  EXPECT_FALSE(Document::Parse(nest(kMaxDepth + 1, "{\"a\":", "}")));
  // Far deeper than any stack would allow with recursion.
  EXPECT_FALSE(Document::Parse(nest(2'000'000, "[", "]")));
  // Deep nesting inside an otherwise ignored member is refused too.
  std::string req = "{\"op\":\"status\",\"x\":" + nest(kMaxDepth, "[", "]") + "}";
  // The outer object counts as a level too, so kMaxDepth arrays inside it make 10001 levels, one
  // too many.
  EXPECT_FALSE(Document::Parse(req));
  // A deep tree that is accepted is walked and destroyed without recursion.
  std::string objs;
  // Starting at 1 gives 9999 wrappers, and the innermost {} makes exactly kMaxDepth levels, the
  // deepest text accepted.
  for (int i = 1; i < kMaxDepth; ++i) objs += "{\"a\":";
  objs += "{}";
  for (int i = 1; i < kMaxDepth; ++i) objs += "}";
  auto deep = Document::Parse(objs);
  ASSERT_TRUE(deep);
  // Each wrapper adds six bytes, five for {"a": and one for the closing brace. Two Find steps peel
  // off two wrappers, hence 12 bytes less.
  EXPECT_EQ(deep->Root().Find("A")->Find("a")->Raw().size(), objs.size() - 12);
}

TEST(JsonParse, DocumentSurvivesMove) {
  auto d = Document::Parse("{\"a\":\"b\"}");
  ASSERT_TRUE(d);
  Document moved = std::move(*d);
  // The handle is taken before the second move and used after it, so it must not depend on the
  // address of the Document object itself.
  Value v = moved.Root();
  Document again = std::move(moved);
  EXPECT_EQ(v.Find("a")->Str(), "b");
}

TEST(JsonWrite, CompactObject) {
  Encoder e;
  e.BeginObject()
      .Key("ok").Bool(true)
      .Key("pid").Int(-42)
      .Key("list").BeginArray().String("a").Null().BeginObject().EndObject().EndArray()
      .Key("lastExit").BeginObject().Key("code").Int(0).Key("signal").String("").EndObject()
      .Key("raw").RawValue("[1]")
      .EndObject();
  // Commas must come out right after a nested container closes, as before "lastExit" and "raw",
  // and not before the first element of a fresh one.
  EXPECT_EQ(e.Text(),
            "{\"ok\":true,\"pid\":-42,\"list\":[\"a\",null,{}],\"lastExit\":{\"code\":0,"
            "\"signal\":\"\"},\"raw\":[1]}");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<script>&amp;", "\"<script>&amp;\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"/\xc3\xa9", "\"/\xc3\xa9\""},
      {"a\xff", "\"a\xef\xbf\xbd\""},
  };
  // The control character row gives its length explicitly, because its leading NUL would otherwise
  // end the text at once. It also shows that 0x7f is written unescaped.
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, RoundTrip) {
  // The text has to be valid UTF-8 for the comparison to hold, since a malformed byte would come
  // back as U+FFFD.
  std::string s = "x\"\\\n\x01\xe2\x80\xa8<>&\xd0\xb6";
  Encoder e;
  e.String(s);
  auto d = Document::Parse(e.Text());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Root().Str(), s);
}

}  // namespace
}  // namespace velmora::json
