/*
 * Pins the wire format from both sides: what a request line decodes to, and the exact bytes each
 * response is written as. The decoding tests feed raw lines to decodeRequest and compare the
 * resulting fields, first in one broad table and then separately for op names, nesting depth and
 * the values of start members. The encoding tests go through responseLine, so a failed encoding
 * would show up as the fallback line and not match. Time formatting is checked on its own, since
 * the status rows depend on it.
 */
#include "internal/server/ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::server {
namespace {

using namespace std::chrono;

// Wraps inner in depth arrays: nested(2, "x") gives [[x]]. With inner empty the innermost array is
// empty.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

using List = std::vector<std::string>;

// A line needs one JSON value, so an empty line, blanks or a lone carriage return fail, while a
// carriage return after the value passes as whitespace. An op of the wrong kind fails the request,
// but an unknown op text such as "HELLO" is accepted and kept as sent.
TEST(DecodeRequest, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string op;
    // Rows that stop early expect the zero value for the rest, which is how the non-start rows
    // check that their start members were left undecoded.
    std::string profile = "";
    int64_t port = 0;
    std::string password = "";
    List routes = {};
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
      // The start members: each of another kind gets its zero value.
      {R"({"op":"start","profile":5,"port":"1194","password":null,"routes":[1,"a"]})", true, "start"},
      {R"({"op":"start","profile":"p","port":7505,"password":"ab","routes":["10.9.1.","10.9.2."]})", true,
       "start", "p", 7505, "ab", {"10.9.1.", "10.9.2."}},
      {R"({"op":"start-attached","profile":"p","port":7505})", true, "start-attached", "p", 7505},
      // Names ignore case; the last occurrence wins, also when it is of another kind.
      {R"({"op":"start","PROFILE":"a","Profile":"b"})", true, "start", "b"},
      {R"({"op":"start","port": 1194 ,"ROUTES":[ "10.9.1." ]})", true, "start", "", 1194, "", {"10.9.1."}},
      {R"({"op":"start","port":1194,"port":"1194","password":"x","PassWord":7})", true, "start"},
      {R"({"port":1194,"op":"start"})", true, "start", "", 1194},
      // The op decides whether they are decoded, wherever it stands.
      {R"({"profile":"p","port":1194,"op":"status"})", true, "status"},
      {R"({"op":"start","profile":"p","op":"stop"})", true, "stop"},
      {R"({"op":"START","profile":"p"})", true, "START"},
      // Members that look like others are ignored.
      {R"({"op":"start","pass_word":"x","route":["y"]})", true, "start"},
      // Escapes and malformed UTF-8 inside the secrets are decoded as in any string.
      {"{\"op\":\"start\",\"profile\":\"a\\nb\\u0041\",\"password\":\"\xff\"}", true, "start", "a\nbA", 0,
       "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<request> r = decodeRequest(c.line);
    // ASSERT leaves the test at the first mismatch, so the rows after it do not run; the trace
    // names the line at fault.
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused line has no request to look into.
    if (!c.ok) continue;
    EXPECT_EQ(r->Op, c.op);
    EXPECT_EQ(r->Start.Profile, c.profile);
    EXPECT_EQ(r->Start.Port, c.port);
    EXPECT_EQ(r->Start.Password, c.password);
    EXPECT_EQ(r->Start.Routes, c.routes);
  }
}

// The op names an operation only as one of the five names, byte for byte.
TEST(DecodeRequest, OpNamesAnOperationExactly) {
  const std::vector<std::pair<std::string, Op>> cases = {
      {R"({"op":"hello"})", Op::Hello},
      {R"({"op":"status"})", Op::Status},
      {R"({"op":"start"})", Op::Start},
      {R"({"op":"start-attached"})", Op::StartAttached},
      {R"({"OP":"stop"})", Op::Stop},
      {R"({"op":"stop","op":"hello"})", Op::Hello},
      {R"({"op":"HELLO"})", Op::Unknown},
      {R"({"op":"hello "})", Op::Unknown},
      {R"({"op":"start-Attached"})", Op::Unknown},
      {"{\"op\":\"stop\\u0000\"}", Op::Unknown},
      {R"({"op":""})", Op::Unknown},
      {R"({"op":null})", Op::Unknown},
      {"{}", Op::Unknown},
      {"null", Op::Unknown},
  };
  for (const auto& [line, op] : cases) {
    SCOPED_TRACE(line);
    Result<request> r = decodeRequest(line);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Kind, op);
  }
}

TEST(DecodeRequest, NestingLimitAppliesInIgnoredMembers) {
  // The request object is one level: 9998 more in a member make 9999.
  std::string ok = R"({"op":"status","x":)" + nested(9998) + "}";
  Result<request> r = decodeRequest(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Op, "status");
  EXPECT_EQ(r->Kind, Op::Status);
  // The object and 10001 arrays make 10002 levels, above the limit of 10000. The next check puts
  // the same depth under "profile" in a status request: the parser refuses it although that member
  // would never be decoded.
  EXPECT_FALSE(decodeRequest(R"({"op":"status","x":)" + nested(10001) + "}").has_value());
  EXPECT_FALSE(decodeRequest(R"({"op":"status","profile":)" + nested(10001) + "}").has_value());
  // An array root is refused at any depth, so what this adds is that very deep input returns an
  // error at all.
  EXPECT_FALSE(decodeRequest(nested(100000)).has_value());
  // Deep, but within the limit, in a start member: the member's zero value.
  r = decodeRequest(R"({"op":"start","routes":)" + nested(9998) + "}");
  ASSERT_TRUE(r.has_value());
  // The outer array holds another array, not strings, so the list is dropped while the request
  // still succeeds.
  EXPECT_TRUE(r->Start.Routes.empty());
}

// The zero-value rules of each start member, value by value.
TEST(DecodeRequest, StartMemberValues) {
  // Splices raw into a start request as it stands, so a string value has to bring its own quotes:
  // name port and raw 1194 give {"op":"start","port":1194}.
  auto member = [](std::string_view name, std::string_view raw) {
    Result<request> r = decodeRequest(R"({"op":"start",")" + std::string(name) + "\":" + std::string(raw) + "}");
    // EXPECT, because ASSERT needs a function returning void; after a failure the empty
    // StartRequest lets the caller's comparison go on.
    EXPECT_TRUE(r.has_value()) << raw;
    return r ? std::move(r->Start) : session::StartRequest{};
  };
  struct Text {
    std::string raw, want;
  };
  for (const Text& c : std::vector<Text>{{"\"abc\"", "abc"},
                                         {"\"a\\nb\\u0041\"", "a\nbA"},
                                         {"\"\"", ""},
                                         {"null", ""},
                                         {"5", ""},
                                         {"[\"a\"]", ""},
                                         {"{\"a\":\"b\"}", ""}}) {
    SCOPED_TRACE(c.raw);
    // Both secrets follow the same rule, so each value is tried under both names.
    EXPECT_EQ(member("profile", c.raw).Profile, c.want);
    EXPECT_EQ(member("password", c.raw).Password, c.want);
  }
  struct Int {
    std::string raw;
    int64_t want;
  };
  // The two ends of the signed range are accepted, and 9223372036854775808, one above the maximum,
  // gives 0. Blanks around 1194 lie outside the literal and do no harm. 1194.0 and 1e3 are whole
  // in value but give 0, because a fraction or exponent is not an integer literal.
  for (const Int& c : std::vector<Int>{{"1194", 1194},
                                       {"-1", -1},
                                       {" 1194 ", 1194},
                                       {"0", 0},
                                       {"9223372036854775807", INT64_MAX},
                                       {"-9223372036854775808", INT64_MIN},
                                       {"9223372036854775808", 0},
                                       {"\"1194\"", 0},
                                       {"1194.0", 0},
                                       {"1e3", 0},
                                       {"null", 0},
                                       {"true", 0},
                                       {"[1194]", 0}}) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(member("port", c.raw).Port, c.want);
  }
  struct Routes {
    std::string raw;
    List want;
  };
  // Repeated routes are kept in order, not merged. A single number, null or inner array loses the
  // good route beside it too.
  for (const Routes& c : std::vector<Routes>{{"[]", {}},
                                             {R"(["10.9.1.","10.9.2."])", {"10.9.1.", "10.9.2."}},
                                             {R"(["10.9.1.","10.9.1."])", {"10.9.1.", "10.9.1."}},
                                             {R"(["10.9.1.",2])", {}},
                                             {R"(["10.9.1.",null])", {}},
                                             {R"(["10.9.1.",["10.9.2."]])", {}},
                                             {"\"10.9.1.\"", {}},
                                             {"null", {}},
                                             {"{}", {}}}) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(member("routes", c.raw).Routes, c.want);
  }
}

TEST(Iso, WholeSecondsUTC) {
  // The 999 milliseconds show that the time is cut to the second and not rounded up to 46.
  system_clock::time_point t = sys_days{year{2026} / 12 / 15} + hours(15) + minutes(18) +
                               seconds(45) + milliseconds(999);
  EXPECT_EQ(iso(t), "2026-12-15T15:18:45Z");
  EXPECT_EQ(iso(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Half a second before the epoch floors to second -1, giving 23:59:59; truncation toward zero
  // would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(iso(system_clock::time_point{} - milliseconds(500)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(sys_days{year{2024} / 2 / 29} + hours(1)), "2024-02-29T01:00:00Z");
}

TEST(Encode, EveryShape) {
  struct Case {
    Response r;
    std::string want;
  };
  // The 900 milliseconds must vanish from the output. Exit records use this time plus one second,
  // so 46.9 is written as 46.
  const auto started = sys_days{year{2026} / 12 / 15} + hours(15) + minutes(18) + seconds(45) +
                       milliseconds(900);
  session::RunState idle;
  session::RunState active;
  active.Active = true;
  active.PID = 4242;
  active.Port = 7505;
  active.StartedAt = started;
  // An exit record beside a current run is never written.
  session::RunState activeWithOld = active;
  activeWithOld.Last = session::Exit{1, "", "old", started};
  session::RunState ended;
  // Holds the characters an encoder may treat specially. Expected: quote, backslash, control
  // characters and U+2028/U+2029 are escaped, while <, >, & and the Cyrillic letter stay as they
  // are.
  ended.Last = session::Exit{-1, "SIGTERM", "a<b>&c \"q\" \\ \n\t\x01 \u2028\u2029 ё", started + seconds(1)};
  session::RunState zeroExit;
  // An exit with code 0 and empty texts must still be written in full: the presence of Last
  // decides, not its contents. The idle state, with no record, has no lastExit member.
  zeroExit.Last = session::Exit{0, "", "", started + seconds(1)};
  helloResp hello;
  hello.Version = "1.0.2";
  startResp attached;
  attached.PID = 17;
  // Set so that its row would fail if the flag ever reached the wire.
  attached.attached = true;
  const std::vector<Case> cases = {
      {hello, R"({"ok":true,"protocol":1,"version":"1.0.2","openvpn":"","active":false})"},
      {idle, R"({"ok":true,"active":false})"},
      {active, R"({"ok":true,"active":true,"pid":4242,"port":7505,"startedAt":"2026-12-15T15:18:45Z"})"},
      {activeWithOld, R"({"ok":true,"active":true,"pid":4242,"port":7505,"startedAt":"2026-12-15T15:18:45Z"})"},
      {ended, "{\"ok\":true,\"active\":false,\"lastExit\":{\"code\":-1,\"signal\":\"SIGTERM\","
              "\"stderr\":\"a<b>&c \\\"q\\\" \\\\ \\n\\t\\u0001 \\u2028\\u2029 ё\","
              "\"at\":\"2026-12-15T15:18:46Z\"}}"},
      {zeroExit, R"({"ok":true,"active":false,"lastExit":{"code":0,"signal":"","stderr":"","at":"2026-12-15T15:18:46Z"}})"},
      {attached, R"({"ok":true,"pid":17})"},
      {stopResp{}, R"({"ok":true,"wasActive":false})"},
      {stopResp{true, true}, R"({"ok":true,"wasActive":true})"},
      {errorResponse(contract::Code::Forbidden), R"({"ok":false,"code":"forbidden"})"},
      {errorResponse(contract::Code::Overloaded, "слишком много одновременных соединений"),
       R"({"ok":false,"code":"overloaded","error":"слишком много одновременных соединений"})"},
      {errorResponse(contract::Code::BadRoutes, "a<b>"), R"({"ok":false,"code":"bad-routes","error":"a<b>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(responseLine(c.r), c.want + "\n");
  }
}

TEST(Encode, MalformedUTF8IsReplacedNotRefused) {
  // A lone 0xFF byte is never valid UTF-8; it becomes the three bytes of U+FFFD, and the client
  // still gets the real code and not the fallback line.
  EXPECT_EQ(responseLine(errorResponse(contract::Code::LaunchFailed, "a\xff")),
            "{\"ok\":false,\"code\":\"launch-failed\",\"error\":\"a\xEF\xBF\xBD\"}\n");
}

TEST(Encode, InternalLine) {
  // Compared byte for byte because this constant is sent as it is, without passing through the
  // encoder.
  EXPECT_EQ(kInternalLine, "{\"ok\":false,\"code\":\"internal\"}\n");
}

}  // namespace
}  // namespace velmora::server
