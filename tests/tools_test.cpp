// validate-profile and print-config-tail as a user runs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixture/pki.h"
#include "tests/harness.h"

namespace velmora::testing {
namespace {

const char kWorkedExample[] =
    "script-security 1\n"
    "management-hold\n"
    "management-log-cache 200\n"
    "verb 3\n"
    "route-nopull\n"
    "pull-filter ignore \"\\\"\"\n"
    "pull-filter ignore \"'\"\n"
    "pull-filter ignore \"\\\\\"\n"
    "pull-filter ignore \"ifconfig-ipv6\"\n"
    "pull-filter ignore \"redirect-gateway\"\n"
    "pull-filter ignore \"redirect-private\"\n"
    "pull-filter ignore \"dhcp-option\"\n"
    "pull-filter ignore \"dns\"\n"
    "pull-filter ignore \"block-outside-dns\"\n"
    "pull-filter ignore \"route-ipv6\"\n"
    "route 10.9.3.0 255.255.255.0\n"
    "pull-filter ignore \"route 10.9.3.0 255.255.255.0\"\n"
    "pull-filter accept \"route 10.9.3.\"\n"
    "pull-filter ignore \"route \"\n"
    "route-noexec\n"
    "dev velmora-tun\n"
    "dev-type tun\n"
    "disable-dco\n"
    "pull-filter accept \"ifconfig \"\n"
    "pull-filter accept \"topology \"\n"
    "pull-filter accept \"route-gateway \"\n"
    "pull-filter accept \"ping \"\n"
    "pull-filter accept \"ping-restart \"\n"
    "pull-filter accept \"tun-mtu \"\n"
    "pull-filter accept \"peer-id \"\n"
    "pull-filter accept \"cipher \"\n"
    "pull-filter accept \"key-derivation \"\n"
    "pull-filter accept \"protocol-flags \"\n"
    "pull-filter accept \"push-continuation \"\n"
    "pull-filter accept \"auth-token \"\n"
    "pull-filter accept \"auth-token-user \"\n"
    "pull-filter accept \"explicit-exit-notify\"\n"
    "pull-filter ignore \"\"\n"
    "management 127.0.0.1 50111 /RUN/s.test/m.pw\n";

// The tail of Linux, the platform the tests run on: with the tunnel device the daemon makes.
TEST(PrintConfigTail, WorkedExample) {
  RunResult r = RunHelper({"print-config-tail", "10.9.3."});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kWorkedExample);
  EXPECT_EQ(r.err, "");
}

TEST(PrintConfigTail, FlagsPrefixesAndRefusals) {
  const std::string count = "нужно от 1 до 4 префиксов маршрутов\n";
  const std::string bad = "префикс маршрута должен быть вида 10.9.N. (N от 0 до 255)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string lastOut;  // the management line, or "" when nothing is printed
    std::string err;
  } cases[] = {
      {{"print-config-tail"}, 1, "", count},
      {{"print-config-tail", "10.9.1.", "10.9.2.", "10.9.3.", "10.9.4.", "10.9.5."}, 1, "", count},
      {{"print-config-tail", "10.9.1.", "10.9.1.", "10.9.1.", "10.9.1.", "10.9.1."}, 1, "", count},
      {{"print-config-tail", "10.9.1.", "10.9.256."}, 1, "", bad},
      {{"print-config-tail", "10.9.1"}, 1, "", bad},
      {{"print-config-tail", "--session-dir", "/tmp/x/", "10.9.0."}, 0, "management 127.0.0.1 50111 /tmp/x//m.pw", ""},
      {{"print-config-tail", "--port", "-1", "10.9.0."}, 0, "management 127.0.0.1 -1 /RUN/s.test/m.pw", ""},
      {{"print-config-tail", "--port=7505", "--session-dir=/a/../b", "10.9.255."}, 0,
       "management 127.0.0.1 7505 /a/../b/m.pw", ""},
  };
  for (const Case& c : cases) {
    RunResult r = RunHelper(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    if (c.lastOut.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.ends_with("\n" + c.lastOut + "\n")) << r.out;
    }
  }

  RunResult dup = RunHelper({"print-config-tail", "10.9.7.", "10.9.2.", "10.9.7."});
  ASSERT_EQ(dup.code, 0);
  EXPECT_EQ(std::count(dup.out.begin(), dup.out.end(), '\n'), 36 + 3 * 2);
  EXPECT_LT(dup.out.find("route 10.9.7.0 255.255.255.0\n"), dup.out.find("route 10.9.2.0 255.255.255.0\n"));
  EXPECT_LT(dup.out.find("accept \"route 10.9.7.\""), dup.out.find("accept \"route 10.9.2.\""));

  RunResult help = RunHelper({"print-config-tail", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("порт management (default 50111)"), std::string::npos);
  EXPECT_NE(help.err.find("каталог сеанса в строке management (default \"/RUN/s.test\")"), std::string::npos);

  RunResult badFlag = RunHelper({"print-config-tail", "--port", "x", "10.9.1."});
  EXPECT_EQ(badFlag.code, 2);
  EXPECT_EQ(badFlag.out, "");
}

TEST(ValidateProfile, AnswersOnStandardOutput) {
  const std::string good = FixtureProfile();
  const std::string largest = FixtureProfile({.largest = true});
  std::string tooBig = largest + std::string(40000, 'A');
  std::string exact = largest + std::string(32768 - largest.size(), 'A');
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
  } cases[] = {
      {{"validate-profile"}, good, 0, "ok\n"},
      {{"validate-profile"}, largest, 0, "ok\n"},
      {{"validate-profile", "-h", "--bogus"}, good, 0, "ok\n"},
      {{"validate-profile"}, "", 1, "профиль пуст\n"},
      {{"validate-profile"}, tooBig, 1, "профиль больше 32 КБ\n"},
      {{"validate-profile"}, "client\r\n", 1,
       "строка 1: возврат каретки (CRLF) не допускается: строки разделяются одним «\\n»\n"},
      {{"validate-profile"}, "client\ndev tun\n", 1, "профиль оборван: ожидалось «proto udp|tcp-client»\n"},
      {{"validate-profile"}, "client\nup /bin/sh\n", 1,
       "строка 2: директива «up» запрещена: профиль принимается только по фиксированному шаблону\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunHelper(c.args, {.input = c.input});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Exactly 32768 bytes are read whole and judged on their content, not their size.
  RunResult r = RunHelper({"validate-profile"}, {.input = exact});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find("профиль больше"), std::string::npos) << r.out;
}

TEST(ValidateProfile, RunsWithoutRoot) {
  VELMORA_REQUIRE_ROOT();
  auto alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "run scripts/test-users";
  RunResult r = RunHelper({"validate-profile"}, {.input = FixtureProfile({.proto = "tcp-client"}), .as = *alice});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
}  // namespace velmora::testing
