/*
 * Checks the flag parser and the path flags against tables of argument lists. parseWith builds a
 * set of three flags, parses one list and copies out the outcome; resolve registers the seven path
 * flags instead and asks for the locations of a uid. Both create a new set per call, so no value
 * carries over between cases.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A flag set like the commands build: the seven path flags plus a port and a text flag.
struct Parsed {
  int code;
  bool end;
  std::string err;
  std::vector<std::string> rest;
  int64_t port;
  std::string dir;
  bool insecure;
};

Parsed parseWith(const std::vector<std::string>& args) {
  StringWriter err;
  FlagSet fs("print-config-tail", err);
  int64_t* port = fs.Int("port", 50111, "порт management");
  std::string* dir = fs.String("session-dir", "/RUN/s.test", "каталог сеанса в строке management");
  bool* sw = fs.Bool("insecure-allow-nonroot", false, "x");
  auto [code, end] = fs.Parse(args);
  // port, dir and sw point into fs, which ends with this call, so their values are copied here,
  // after Parse has written them.
  return {code, end, err.str(), fs.Args(), *port, *dir, *sw};
}

TEST(FlagParser, Syntax) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string dir;
    bool insecure;
    std::vector<std::string> rest;
  };
  // A text or number flag takes the next argument whatever it looks like, so --session-dir gets
  // "--port" as its value. A switch takes a value only after =, which leaves "true" in the rest.
  // The first plain argument or a single - ends the flags and is kept; -- ends them and is
  // dropped. The prefix picks the base: 017 gives 1*8 + 7 = 15. A repeated flag keeps its last
  // value.
  const Case cases[] = {
      {{"--port=5", "x"}, 5, "/RUN/s.test", false, {"x"}},
      {{"-port", "5"}, 5, "/RUN/s.test", false, {}},
      {{"--port", "-1", "10.9.1."}, -1, "/RUN/s.test", false, {"10.9.1."}},
      {{"--session-dir", "--port"}, 50111, "--port", false, {}},
      {{"10.9.1.", "--port", "5"}, 50111, "/RUN/s.test", false, {"10.9.1.", "--port", "5"}},
      {{"--", "-x"}, 50111, "/RUN/s.test", false, {"-x"}},
      {{"-", "--port=1"}, 50111, "/RUN/s.test", false, {"-", "--port=1"}},
      {{"--insecure-allow-nonroot", "true"}, 50111, "/RUN/s.test", true, {"true"}},
      {{"--insecure-allow-nonroot=F"}, 50111, "/RUN/s.test", false, {}},
      {{"--port=0x10"}, 16, "/RUN/s.test", false, {}},
      {{"--port=0o17"}, 15, "/RUN/s.test", false, {}},
      {{"--port=017"}, 15, "/RUN/s.test", false, {}},
      {{"--port=0b101"}, 5, "/RUN/s.test", false, {}},
      {{"--port=-0x10"}, -16, "/RUN/s.test", false, {}},
      {{"--port=9223372036854775807"}, INT64_MAX, "/RUN/s.test", false, {}},
      {{"--port=-9223372036854775808"}, INT64_MIN, "/RUN/s.test", false, {}},
      {{"--port=1", "--port=2"}, 2, "/RUN/s.test", false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parseWith(c.args);
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(p.code, 0);
    EXPECT_FALSE(p.end);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.insecure, c.insecure);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// Flags stand in name order, not in the order parseWith registers them. The switch has no type
// word and its false default is left out; only the text default is quoted.
constexpr std::string_view kSummary =
    "Usage of print-config-tail:\n"
    "  -insecure-allow-nonroot\n    \tx\n"
    "  -port int\n    \tпорт management (default 50111)\n"
    "  -session-dir string\n    \tкаталог сеанса в строке management (default \"/RUN/s.test\")\n";

TEST(FlagParser, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // A flag is reported with one dash however it was typed, while bad syntax repeats the argument
  // unchanged. 09 fails because the leading 0 selects octal; 9223372036854775808 is one above
  // INT64_MAX and gets the range message instead.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"--nope=1"}, "flag provided but not defined: -nope\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"--=x"}, "bad flag syntax: --=x\n"},
      {{"--port"}, "flag needs an argument: -port\n"},
      {{"-session-dir"}, "flag needs an argument: -session-dir\n"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error\n"},
      {{"--port=0x"}, "invalid value \"0x\" for flag -port: parse error\n"},
      {{"--port=09"}, "invalid value \"09\" for flag -port: parse error\n"},
      {{"--port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range\n"},
      {{"--insecure-allow-nonroot=yes"},
       "invalid boolean value \"yes\" for -insecure-allow-nonroot: parse error\n"},
  };
  for (const auto& c : cases) {
    Parsed p = parseWith(c.args);
    EXPECT_EQ(p.code, 2) << c.args[0];
    EXPECT_TRUE(p.end);
    EXPECT_EQ(p.err, c.msg + std::string(kSummary));
  }
}

TEST(FlagParser, HelpShowsSummaryOnly) {
  for (std::string h : {"-h", "-help", "--h", "--help", "--help=x"}) {
    // An unknown --nope alone ends with code 2, so code 0 shows that parsing stops at the help
    // request.
    Parsed p = parseWith({h, "--nope"});
    EXPECT_EQ(p.code, 0) << h;
    EXPECT_TRUE(p.end);
    EXPECT_EQ(p.err, kSummary);
  }
}

// The path flags of serve, allow and self-check.
struct PathCase {
  std::vector<std::string> args;
  uint32_t uid;
};

Result<contract::Paths> resolve(const std::vector<std::string>& args, uint32_t uid) {
  StringWriter err;
  FlagSet fs("serve", err);
  pathFlags pf = newPathFlags(fs);
  auto [code, end] = fs.Parse(args);
  EXPECT_FALSE(end) << err.str();
  return pf.paths(uid);
}

TEST(PathFlags, RootRefusesAnyPathFlagFirstAlphabetically) {
  // Being given is what counts: an empty value or =false is refused too. With several flags the
  // first by name is reported: legacy-sock comes before run-dir, and run-dir before state-dir.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--sock=/tmp/s"}, "--sock"},
      {{"--state-dir=relative", "--helper-dir=/x"}, "--helper-dir"},
      {{"--sock="}, "--sock"},
      {{"--insecure-allow-nonroot=false"}, "--insecure-allow-nonroot"},
      {{"--state-dir=/a", "--legacy-sock=/b", "--run-dir=/c"}, "--legacy-sock"},
  };
  for (const auto& [args, flag] : cases) {
    auto p = resolve(args, 0);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), "флаг " + flag + " допустим только для тестов и отвергается при работе от root");
  }
}

TEST(PathFlags, AbsolutePathsInFixedOrder) {
  // The order is neither that of the command line nor the alphabet: state-dir is reported before
  // run-dir, and legacy-sock before legacy-run-dir.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--sock=relative/s"}, "--sock: нужен абсолютный путь"},
      {{"--run-dir=rel", "--state-dir=rel2"}, "--state-dir: нужен абсолютный путь"},
      {{"--legacy-run-dir=x", "--legacy-sock=y"}, "--legacy-sock: нужен абсолютный путь"},
  };
  for (const auto& [args, msg] : cases) {
    auto p = resolve(args, 1000);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), msg);
  }
}

TEST(PathFlags, Resolution) {
  contract::Paths def = contract::DefaultPaths();
  EXPECT_EQ(def.Sock, "/private/var/db/quenlith.vpn/helper.sock");
  EXPECT_EQ(def.RunDir, "/private/var/db/quenlith.vpn/sessions");
  EXPECT_EQ(def.AllowedUsers(), "/Library/PrivilegedHelperTools/quenlith.vpn/allowed-users");
  EXPECT_EQ(*resolve({}, 0), def);
  EXPECT_EQ(*resolve({}, 1000), def);

  auto p = *resolve({"--sock=/tmp/other.sock", "--state-dir=/tmp/st/"}, 1000);
  EXPECT_EQ(p.StateDir, "/tmp/st");
  EXPECT_EQ(p.Sock, "/tmp/other.sock");
  EXPECT_EQ(p.RunDir, "/tmp/st/sessions");

  // The state directory comes out cleaned: a/.. cancels out and the double slash goes, so the
  // socket derived from it lies in /tmp/b.
  p = *resolve({"--state-dir=/tmp/a/../b//"}, 1000);
  EXPECT_EQ(p.StateDir, "/tmp/b");
  EXPECT_EQ(p.Sock, "/tmp/b/helper.sock");

  // The switch alone empties both legacy paths; the next case shows that a legacy socket given
  // with it is still used.
  p = *resolve({"--insecure-allow-nonroot"}, 1000);
  EXPECT_TRUE(p.InsecureAllowNonRoot);
  EXPECT_EQ(p.LegacySock, "");
  EXPECT_EQ(p.LegacyRunDir, "");
  EXPECT_EQ(p.HelperDir, def.HelperDir);

  p = *resolve({"--insecure-allow-nonroot", "--legacy-sock=/tmp//old.sock", "--helper-dir=/h/./x/"}, 1000);
  EXPECT_EQ(p.LegacySock, "/tmp/old.sock");
  EXPECT_EQ(p.HelperDir, "/h/x");
  EXPECT_EQ(p.OpenVPN(), "/h/x/openvpn");
}

}  // namespace
}  // namespace velmora
