#include "internal/server/ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::server {
namespace {

using namespace std::chrono;

std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(DecodeRequest, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string op;
    std::string profile = "", port = "", password = "", routes = "";
  };
  const std::vector<Case> cases = {
      {"", false, ""},
      {"   ", false, ""},
      {"\r", false, ""},
      {"null", true, ""},
      {" null \r", true, ""},
      {"{}", true, ""},
      {"[]", false, ""},
      {"\"hello\"", false, ""},
      {"5", false, ""},
      {"true", false, ""},
      {R"({"op":"hello"})", true, "hello"},
      {"{\"op\":\"hello\"}\r", true, "hello"},
      {R"({"OP":"hello"})", true, "hello"},
      {R"({"Op":"status"})", true, "status"},
      {R"({"op":"HELLO"})", true, "HELLO"},
      {R"({"o_p":"hello"})", true, ""},
      {R"({"op":5})", false, ""},
      {R"({"op":true})", false, ""},
      {R"({"op":[]})", false, ""},
      {R"({"op":{}})", false, ""},
      {R"({"op":null})", true, ""},
      {R"({"op":"stop","op":"hello"})", true, "hello"},
      {R"({"op":"stop","op":null})", true, ""},
      {R"({"op":"hello"} x)", false, ""},
      {R"({"op":"hello"}{})", false, ""},
      {R"({"op":"hello",})", false, ""},
      {R"({"op":"status","extra":[1,{"a":[null,{}]}],"x":{"y":"z"}})", true, "status"},
      {"{\"op\":\"\xff\"}", true, "\xEF\xBF\xBD"},
      {"{\"op\":\"he\xc3llo\"}", true, "he\xEF\xBF\xBDllo"},
      {R"({"op":"start","profile":5,"port":"1194","password":null,"routes":[1,"a"]})", true,
       "start", "5", "\"1194\"", "null", "[1,\"a\"]"},
      {R"({"op":"start","PROFILE":"a","Profile":"b"})", true, "start", "\"b\""},
      {R"({"op":"start","port": 1194 ,"ROUTES":[ "10.9.1." ]})", true, "start", "", "1194", "",
       "[ \"10.9.1.\" ]"},
      // Members that look like others are ignored.
      {R"({"op":"start","pass_word":"x","route":["y"]})", true, "start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<request> r = decodeRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->Op, c.op);
    EXPECT_EQ(r->Profile, c.profile);
    EXPECT_EQ(r->Port, c.port);
    EXPECT_EQ(r->Password, c.password);
    EXPECT_EQ(r->Routes, c.routes);
  }
}

TEST(DecodeRequest, NestingLimitAppliesInIgnoredMembers) {
  // The request object is one level: 9998 more in a member make 9999.
  std::string ok = R"({"op":"status","x":)" + nested(9998) + "}";
  Result<request> r = decodeRequest(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Op, "status");
  EXPECT_FALSE(decodeRequest(R"({"op":"status","x":)" + nested(10001) + "}").has_value());
  EXPECT_FALSE(decodeRequest(R"({"op":"status","profile":)" + nested(10001) + "}").has_value());
  EXPECT_FALSE(decodeRequest(nested(100000)).has_value());
}

TEST(Field, Table) {
  EXPECT_EQ(field<std::string>(""), "");
  EXPECT_EQ(field<std::string>("\"abc\""), "abc");
  EXPECT_EQ(field<std::string>("\"a\\nb\\u0041\""), "a\nbA");
  EXPECT_EQ(field<std::string>("null"), "");
  EXPECT_EQ(field<std::string>("5"), "");
  EXPECT_EQ(field<std::string>("[\"a\"]"), "");
  EXPECT_EQ(field<std::string>("\"a\" x"), "");

  EXPECT_EQ(field<int64_t>(""), 0);
  EXPECT_EQ(field<int64_t>("1194"), 1194);
  EXPECT_EQ(field<int64_t>("-1"), -1);
  EXPECT_EQ(field<int64_t>(" 1194 "), 1194);
  EXPECT_EQ(field<int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(field<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(field<int64_t>("9223372036854775808"), 0);
  EXPECT_EQ(field<int64_t>("\"1194\""), 0);
  EXPECT_EQ(field<int64_t>("1194.0"), 0);
  EXPECT_EQ(field<int64_t>("1e3"), 0);
  EXPECT_EQ(field<int64_t>("null"), 0);
  EXPECT_EQ(field<int64_t>("true"), 0);

  using List = std::vector<std::string>;
  EXPECT_EQ(field<List>(""), List{});
  EXPECT_EQ(field<List>("[]"), List{});
  EXPECT_EQ(field<List>(R"(["10.9.1.","10.9.2."])"), (List{"10.9.1.", "10.9.2."}));
  EXPECT_EQ(field<List>(R"(["10.9.1.",2])"), List{});
  EXPECT_EQ(field<List>(R"(["10.9.1.",null])"), List{});
  EXPECT_EQ(field<List>("\"10.9.1.\""), List{});
  EXPECT_EQ(field<List>("null"), List{});
}

TEST(Iso, WholeSecondsUTC) {
  system_clock::time_point t = sys_days{year{2026} / 12 / 15} + hours(15) + minutes(18) +
                               seconds(45) + milliseconds(999);
  EXPECT_EQ(iso(t), "2026-12-15T15:18:45Z");
  EXPECT_EQ(iso(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(system_clock::time_point{} - milliseconds(500)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(sys_days{year{2024} / 2 / 29} + hours(1)), "2024-02-29T01:00:00Z");
}

TEST(Encode, EveryShape) {
  struct Case {
    Response r;
    std::string want;
  };
  statusResp idle;
  statusResp active;
  active.Active = true;
  active.PID = 4242;
  active.Port = 7505;
  active.StartedAt = "2026-12-15T15:18:45Z";
  statusResp ended;
  ended.LastExit = exitResp{-1, "SIGTERM", "a<b>&c \"q\" \\ \n\t\x01 \u2028\u2029 ё", "2026-12-15T15:18:46Z"};
  statusResp zeroExit;
  zeroExit.LastExit = exitResp{0, "", "", "2026-12-15T15:18:46Z"};
  helloResp hello;
  hello.Version = "1.0.2";
  startResp attached;
  attached.PID = 17;
  attached.attached = true;
  const std::vector<Case> cases = {
      {hello, R"({"ok":true,"protocol":1,"version":"1.0.2","openvpn":"","active":false})"},
      {idle, R"({"ok":true,"active":false})"},
      {active, R"({"ok":true,"active":true,"pid":4242,"port":7505,"startedAt":"2026-12-15T15:18:45Z"})"},
      {ended, "{\"ok\":true,\"active\":false,\"lastExit\":{\"code\":-1,\"signal\":\"SIGTERM\","
              "\"stderr\":\"a<b>&c \\\"q\\\" \\\\ \\n\\t\\u0001 \\u2028\\u2029 ё\","
              "\"at\":\"2026-12-15T15:18:46Z\"}}"},
      {zeroExit, R"({"ok":true,"active":false,"lastExit":{"code":0,"signal":"","stderr":"","at":"2026-12-15T15:18:46Z"}})"},
      {attached, R"({"ok":true,"pid":17})"},
      {stopResp{}, R"({"ok":true,"wasActive":false})"},
      {stopResp{true, true}, R"({"ok":true,"wasActive":true})"},
      {fail(kForbidden), R"({"ok":false,"code":"forbidden"})"},
      {fail(kOverloaded, "слишком много одновременных соединений"),
       R"({"ok":false,"code":"overloaded","error":"слишком много одновременных соединений"})"},
      {fail("bad-routes", "a<b>"), R"({"ok":false,"code":"bad-routes","error":"a<b>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(responseLine(c.r), c.want + "\n");
  }
}

TEST(Encode, MalformedUTF8IsReplacedNotRefused) {
  EXPECT_EQ(responseLine(fail("x", "a\xff")), "{\"ok\":false,\"code\":\"x\",\"error\":\"a\xEF\xBF\xBD\"}\n");
}

TEST(Encode, InternalLine) {
  EXPECT_EQ(kInternalLine, "{\"ok\":false,\"code\":\"internal\"}\n");
}

}  // namespace
}  // namespace velmora::server
