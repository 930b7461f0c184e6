// The program's entry: dispatch, usage text, version, exit codes, as a user would see them.

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace velmora::testing {
namespace {

std::string usage() {
  // The usage text is asked for with "help": standard output, exit code 0.
  static const std::string u = RunHelper({"help"}).out;
  return u;
}

TEST(Cli, UsageTextShape) {
  const std::string u = usage();
  EXPECT_EQ(u.size(), 1151u);
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 12);
  EXPECT_TRUE(u.starts_with("использование: velmora-vpn-helper <команда> [флаги]\n\nкоманды:\n"));
  EXPECT_NE(u.find("\n  print-config-tail [--port N] [--session-dir D] <префикс>…\n"
                   "                              напечатать фиксированный хвост"),
            std::string::npos);
}

TEST(Cli, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string u = usage();
  const Case cases[] = {
      {{}, 2, "", u},
      {{"help", "extra", "words"}, 0, u, ""},
      {{"--help"}, 0, u, ""},
      {{"-h"}, 0, u, ""},
      {{"version"}, 0, "1.0.2\n", ""},
      {{"version", "--bogus"}, 0, "1.0.2\n", ""},
      {{"-help"}, 2, "", "неизвестная команда \"-help\"\n\n" + u},
      {{"Version"}, 2, "", "неизвестная команда \"Version\"\n\n" + u},
      {{"тест\n"}, 2, "", "неизвестная команда \"тест\\n\"\n\n" + u},
  };
  for (const auto& c : cases) {
    RunResult r = RunHelper(c.args);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, SameAnswersForAnUnprivilegedUser) {
  VELMORA_REQUIRE_ROOT();
  auto alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "run scripts/test-users";
  RunResult r = RunHelper({"version"}, {.as = *alice});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1.0.2\n");
}

TEST(Cli, StopSignalsDoNotCutToolCommandsShort) {
  // The signal subscription holds for every command, but only serve watches it: a tool
  // command that gets SIGTERM while it reads its input runs to its own end.
  RunResult r = RunProgram(
      "/bin/sh", {"-c", "sleep 1 | \"$0\" validate-profile & pid=$!; sleep 0.4; kill -TERM $pid; "
                        "wait $pid; echo rc=$?",
                  HelperBinary()});
  EXPECT_TRUE(r.out.ends_with("rc=1\n")) << r.out;
  EXPECT_GT(r.out.size(), std::string("rc=1\n").size()) << "the refusal of the empty profile";
}

}  // namespace
}  // namespace velmora::testing
