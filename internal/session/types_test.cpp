/*
 * Pins down how a start request is accepted or refused, how a wait status becomes an exit record,
 * and what a bounded byte ring keeps. Validate gets values on either side of its limits, and its
 * refusals are compared by wire code and, in places, by their exact Russian text. Wait statuses
 * come partly from forked children and partly from hand-built numbers. The ring tests overflow it
 * in the middle of a character, because String must still return readable text. The tests share
 * only constants and small helpers, so they don't depend on running order.
 */
#include "internal/session/types_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/utf8.h"
#include "internal/contract/protocol.h"
#include "tests/fixture/pki.h"

namespace velmora::session {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The shortest password accepted, so adding or removing a single character tests the limit.
const std::string kPw32(32, 'a');
const std::vector<std::string> kRoutes = {"10.9.0."};

// The refusal's code as the client reads it; empty when there is none.
std::string codeOf(const Error& e) { return e.Code() ? std::string(contract::WireName(*e.Code())) : ""; }

std::string refusalCode(const Result<CheckedStart>& r) {
  return r ? std::string("ok") : codeOf(r.error());
}

// Each failing row also breaks every field checked after the one it names, so the code returned
// shows which check came first. The port row, for example, also has a one-letter password and no
// routes, yet must give bad-port.
TEST(ValidateTest, ChecksRunInOrderAndTheFirstFailureWins) {
  const std::string good = velmora::testing::FixtureProfile();
  struct Case {
    const char* name;
    std::string profile;
    int64_t port;
    std::string password;
    std::vector<std::string> routes;
    std::string code;
  } cases[] = {
      {"all good", good, 1194 + 10000, kPw32, kRoutes, "ok"},
      {"bad profile before bad port", "nonsense\n", 80, "x", {}, "profile-rejected"},
      {"bad port before bad password", good, 80, "x", {}, "bad-port"},
      {"bad password before bad routes", good, 2000, "x", {}, "bad-password"},
      {"bad routes last", good, 2000, kPw32, {}, "bad-routes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalCode(Validate(c.profile, c.port, c.password, c.routes)), c.code) << c.name;
  }
}

TEST(ValidateTest, PortBounds) {
  const std::string good = velmora::testing::FixtureProfile();
  for (int64_t p : {int64_t{1024}, int64_t{65535}, int64_t{40000}}) {
    EXPECT_TRUE(Validate(good, p, kPw32, kRoutes)) << p;
  }
  // 1023 and 65536 are the nearest values outside the range. 1 << 40 doesn't fit in 32 bits, so
  // the port has to reach the range check at full width.
  for (int64_t p : {int64_t{1023}, int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    auto r = Validate(good, p, kPw32, kRoutes);
    // An ASSERT, because r.error() may be read only when r holds a failure.
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(codeOf(r.error()), "bad-port");
    EXPECT_EQ(r.error().CodeMsg(), "порт management — число от 1024 до 65535");
    EXPECT_EQ(r.error().Message(), "bad-port: порт management — число от 1024 до 65535");
  }
}

TEST(ValidateTest, PasswordPattern) {
  const std::string good = velmora::testing::FixtureProfile();
  // Both length limits, 32 and 128, and digits in either letter case; the third string is 16 + 6 +
  // 10 = 32 characters.
  for (const std::string& pw : {std::string(32, '0'), std::string(128, 'F'),
                                std::string("0123456789abcdefABCDEF0123456789")}) {
    EXPECT_TRUE(Validate(good, 2000, pw, kRoutes)) << pw;
  }
  // Several of these have an allowed length, so only the character test can refuse them: 31 + "g"
  // is 32 long, and the one with the space is 33. The trailing line feed and the NUL byte must
  // count as characters too, not end the text early.
  for (const std::string& pw :
       {std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + "g",
        std::string(16, 'a') + " " + std::string(16, 'a'), kPw32 + "\n", std::string(),
        std::string(31, 'a') + std::string(1, '\0'), std::string(31, 'a') + "\xc3"}) {
    auto r = Validate(good, 2000, pw, kRoutes);
    ASSERT_FALSE(r) << pw;
    EXPECT_EQ(codeOf(r.error()), "bad-password");
    EXPECT_EQ(r.error().CodeMsg(), "пароль management — от 32 до 128 шестнадцатеричных знаков");
  }
}

TEST(ValidateTest, RoutesAreNormalized) {
  const std::string good = velmora::testing::FixtureProfile();
  // The repeated "10.9.1." is dropped and the first occurrences keep their order, so three inputs
  // give two routes.
  auto r = Validate(good, 2000, kPw32, {"10.9.1.", "10.9.2.", "10.9.1."});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> texts;
  for (const auto& p : r->Routes) texts.push_back(p.Text());
  EXPECT_THAT(texts, ElementsAre("10.9.1.", "10.9.2."));
  for (const auto& routes : {std::vector<std::string>{},
                             std::vector<std::string>{"10.9.1.", "10.9.2.", "10.9.3.", "10.9.4.",
                                                      "10.9.5."},
                             std::vector<std::string>{"10.8.0."}}) {
    auto bad = Validate(good, 2000, kPw32, routes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(codeOf(bad.error()), "bad-routes");
    EXPECT_FALSE(bad.error().CodeMsg().empty());
  }
}

TEST(ValidateTest, ProfileRefusalKeepsItsLinePrefix) {
  std::string profile = velmora::testing::FixtureProfile();
  // Line 7 of the template replaced by something unexpected.
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a line feed becomes a line; a tail without one would be dropped. The
  // template needs at least seven lines for the index below to be valid.
  for (size_t i = 0; i < profile.size(); i++) {
    if (profile[i] == '\n') {
      lines.push_back(profile.substr(start, i - start));
      start = i + 1;
    }
  }
  lines[6] = "up /bin/sh";
  std::string broken;
  for (const auto& l : lines) broken += l + "\n";
  auto r = Validate(broken, 2000, kPw32, kRoutes);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "profile-rejected");
  EXPECT_THAT(r.error().CodeMsg(), StartsWith("строка 7: "));

  // A refusal of the profile as a whole has no line to point to, so its text carries no line
  // prefix.
  auto big = Validate(std::string(40000, 'a'), 2000, kPw32, kRoutes);
  ASSERT_FALSE(big);
  EXPECT_EQ(codeOf(big.error()), "profile-rejected");
  EXPECT_THAT(big.error().CodeMsg(), ::testing::Not(StartsWith("строка")));
}

TEST(ErrorTest, CodeSurvivesWrapping) {
  Error e(contract::Code::LaunchFailed, "каталог сеанса: нет места");
  EXPECT_EQ(e.Message(), "launch-failed: каталог сеанса: нет места");
  // Each Wrap adds outer text, but the code and CodeMsg stay those of the innermost error, so the
  // client still gets the original reason.
  Error w = e.Wrap("старт: %v").Wrap("ещё: %v");
  EXPECT_EQ(codeOf(w), "launch-failed");
  EXPECT_EQ(w.CodeMsg(), "каталог сеанса: нет места");
}

// The wait status of a real child that ends the given way.
int realStatus(int exitCode, int sig) {
  pid_t pid = fork();
  if (pid == 0) {
    if (sig != 0) {
      // An ignored or blocked signal inherited from the test runner would let raise return, and
      // the child would then exit normally. SIGKILL needs neither step, as it can't be ignored or
      // blocked.
      signal(sig, SIG_DFL);
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, sig);
      sigprocmask(SIG_UNBLOCK, &s, nullptr);
      raise(sig);
    }
    // _exit keeps the child from running the parent's exit handlers or flushing its copied output
    // buffers.
    _exit(exitCode);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// The low seven bits hold the signal, 0x80 marks a core dump, and an exit code sits in the next
// byte. So SIGSEGV | 0x80 still gives SIGSEGV, and 100 gives SIG100 for want of a name. A low byte
// of 0x7f means stopped, neither exited nor killed, hence -1 with no signal.
TEST(ExitFromTest, WaitStatuses) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  struct Case {
    const char* name;
    std::optional<int> status;
    int code;
    std::string signal;
  } cases[] = {
      {"no status", std::nullopt, -1, ""},
      {"exit 0", realStatus(0, 0), 0, ""},
      {"exit 1", realStatus(1, 0), 1, ""},
      {"exit 255", realStatus(255, 0), 255, ""},
      {"SIGTERM", realStatus(0, SIGTERM), -1, "SIGTERM"},
      {"SIGKILL", realStatus(0, SIGKILL), -1, "SIGKILL"},
      {"SIGSEGV with core bit", SIGSEGV | 0x80, -1, "SIGSEGV"},
      {"stopped", 0x7f | (SIGSTOP << 8), -1, ""},
      {"unnamed number", 100, -1, "SIG100"},
  };
  for (const Case& c : cases) {
    Exit e = exitFrom(c.status, "out", at);
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Signal, c.signal) << c.name;
    EXPECT_EQ(e.Stderr, "out");
    EXPECT_EQ(e.At, at);
  }
}

TEST(RingTest, KeepsTheNewestBytes) {
  ring r(2048);
  std::string a;
  for (int i = 0; i < 3000; i++) a += static_cast<char>('a' + i % 26);
  // Write reports the full 3000 bytes as taken although only the last 2048 are kept.
  EXPECT_EQ(r.Write(a), 3000u);
  EXPECT_EQ(r.String(), a.substr(3000 - 2048));

  ring r2(2048);
  std::string b(2000, 'x'), c(100, 'y');
  EXPECT_EQ(r2.Write(b), 2000u);
  EXPECT_EQ(r2.Write(c), 100u);
  // 2000 + 100 - 2048 = 52, so the oldest 52 x's go and 1948 x's and 100 y's remain.
  EXPECT_EQ(r2.String(), (b + c).substr(52));
  EXPECT_EQ(r2.String().size(), 2048u);
}

TEST(RingTest, StringStartsAtACharacterAndReplacesInvalidRuns) {
  ring r(5);
  r.Write("aжжж");  // 7 bytes; the newest 5 begin with the second half of an ж
  EXPECT_EQ(r.String(), "жж");

  ring bad(64);
  bad.Write("ok\xff\xfe\xfdok\xc3(\xe2\x82");
  // A run of bad bytes becomes one question mark: the three bytes after the first "ok", the lone
  // \xc3 before the bracket, and the unfinished sequence at the end.
  EXPECT_EQ(bad.String(), "ok?ok?(?");

  ring empty(8);
  EXPECT_EQ(empty.String(), "");
  empty.Write("\x80\x80\x80");
  // Leading continuation bytes are skipped as the tail of a cut character, not replaced, so
  // nothing is left.
  EXPECT_EQ(empty.String(), "");
}

TEST(RingTest, ConcurrentWritesKeepTheBound) {
  ring r(2048);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; i++) r.Write("приветик ");
    });
  }
  // String runs while the writers are active. EXPECT rather than ASSERT matters here: returning
  // early would destroy joinable threads and terminate the process.
  for (int i = 0; i < 100; i++) EXPECT_LE(r.String().size(), 2048u);
  for (auto& t : ts) t.join();
  std::string s = r.String();
  EXPECT_LE(s.size(), 2048u);
  EXPECT_TRUE(ValidUTF8(s));
}

}  // namespace
}  // namespace velmora::session
