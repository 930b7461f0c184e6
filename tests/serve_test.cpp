// The daemon as a user and an installer see it: `serve` started from a scratch
// installation (test mode, as an unprivileged test user; and as root with the built-in
// locations inside a private mount namespace), talked to over its socket by clients with
// real kernel credentials, and stopped with signals. Debian's real openvpn is used for the
// tunnel runs: it waits in its management hold, so no tun device is needed.
//
// Needs root (to switch users and to make mount namespaces); skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fixture/client.h"
#include "tests/fixture/install.h"
#include "tests/fixture/pki.h"
#include "tests/fixture/process.h"
#include "tests/harness.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
constexpr char kListening[] = "слушаю ";
constexpr char kStopping[] = "получен сигнал завершения";
constexpr char kStopped[] = "остановлен";
constexpr char kRunning[] = "помощник уже запущен: сокет отвечает";
constexpr char kBlockSuffix[] = " (запуск туннеля будет отклонён, пока не исправлено)";
constexpr char kRoute[] = "10.9.3.";
// What a daemon that is not root says once at start.
constexpr char kNoGuard[] = "помощник запущен не от root: сторож маршрутов выключен (режим проверки)";

// The built-in locations that the root-mode tests cover with scratch directories.
constexpr char kDefaultHelperDir[] = "/Library/PrivilegedHelperTools/quenlith.vpn";
constexpr char kDefaultStateDir[] = "/private/var/db/quenlith.vpn";
constexpr char kDefaultSock[] = "/private/var/db/quenlith.vpn/helper.sock";
constexpr char kLegacySock[] = "/var/run/quenlith.vpn.sock";

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// User plus system CPU time of a process (all its threads), in clock ticks.
long cpuTicks(pid_t pid) {
  std::vector<std::string> f = ProcStat(pid);
  if (f.size() < 13) return -1;
  return std::atol(f[11].c_str()) + std::atol(f[12].c_str());
}

// The integer value of a member in a compact JSON response, or none.
std::optional<long long> intMember(std::string_view json, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  size_t at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(json.substr(at + key.size()));
  char* end = nullptr;
  long long v = std::strtoll(rest.c_str(), &end, 10);
  if (end == rest.c_str()) return std::nullopt;
  return v;
}

// The text value of a member (no escapes expected), or none.
std::optional<std::string> stringMember(std::string_view json, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":\"";
  size_t at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = json.find('"', at + key.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(json.substr(at + key.size(), end - at - key.size()));
}

std::string startRequest(std::string_view op, int port, std::string_view password) {
  return "{\"op\":\"" + std::string(op) + "\",\"profile\":" + JsonQuote(FixtureProfile()) +
         ",\"port\":" + std::to_string(port) + ",\"password\":" + JsonQuote(password) +
         ",\"routes\":[" + JsonQuote(kRoute) + "]}";
}

std::string startRequest(std::string_view op, int port) {
  return startRequest(op, port, RandomHex(16));
}

// Leaves a socket file at path with nobody listening on it (bound, then closed).
void leaveDeadSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << "bind " << path << ": " << std::strerror(errno);
  ::close(s);
}

void chownTo(const std::string& path, const Creds& c) {
  ASSERT_EQ(::lchown(path.c_str(), c.uid, c.gid), 0) << path << ": " << std::strerror(errno);
}

// A process of the test (the daemon, or the namespace wrapper that becomes it), its
// standard output and error appended to a log file. Destroying it kills it and every
// process below it with SIGKILL and reaps what it can.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Kill(); }

  // env: added to the daemon's environment (PATH and LANG).
  ::testing::AssertionResult Start(const std::vector<std::string>& argv,
                                   const std::optional<Creds>& as, const std::string& log,
                                   const std::vector<std::string>& env = {}) {
    log_ = log;
    std::vector<std::string> e = {kPath, "LANG=C.UTF-8"};
    e.insert(e.end(), env.begin(), env.end());
    return child_.Start({.program = argv[0], .args = argv, .env = e, .as = as, .log = log});
  }

  pid_t pid() const { return child_.pid(); }
  std::string Log() const { return ReadFile(log_); }

  bool Ended() { return child_.Ended(); }

  // The wait status once the process ended within timeout; none otherwise.
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return child_.Wait(timeout); }

  // The exit code after the process ended within timeout: -1 when it did not end, or
  // 128 plus the signal that ended it.
  int ExitCode(std::chrono::milliseconds timeout) {
    auto st = Wait(timeout);
    if (!st) return -1;
    if (WIFEXITED(*st)) return WEXITSTATUS(*st);
    return 128 + WTERMSIG(*st);
  }

  void Signal(int sig) {
    if (!Ended()) ::kill(pid(), sig);
  }

  // Waits until the log holds text (true), the process ends or the time runs out.
  ::testing::AssertionResult WaitLog(std::string_view text, std::chrono::milliseconds timeout) {
    for (auto deadline = Clock::now() + timeout;;) {
      std::string log = Log();
      if (log.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      if (Ended() || Clock::now() >= deadline) {
        // A last look: the line may have been written just before the end.
        log = Log();
        if (log.find(text) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << (Ended() ? "the daemon ended" : "timed out") << " before the log showed \""
               << text << "\"; log:\n" << log;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // SIGKILL to the process and everything below it (the test process is a subreaper:
  // orphans below the daemon come to it and are reaped).
  void Kill() { child_.KillTree(); }

 private:
  Child child_;
  std::string log_;
};

// One request line and its one response line (with the line feed); empty on failure.
std::string request(const std::string& sock, std::string_view line,
                    const std::optional<Creds>& as = std::nullopt,
                    std::chrono::milliseconds timeout = 20s) {
  Conn c = ConnectAs(sock, as);
  if (!c.ok()) return "";
  // A refused client is answered before its request is read, and the daemon may close
  // before the request is written; the answer is still there to read.
  c.Send(std::string(line) + "\n");
  auto resp = c.Line(timeout);
  EXPECT_TRUE(resp) << "no answer to " << line.substr(0, 40) << "; got: " << c.pending();
  return resp.value_or("");
}

std::string helloLine(std::string_view openvpn, bool active) {
  return std::string("{\"ok\":true,\"protocol\":1,\"version\":\"1.0.2\",\"openvpn\":\"") +
         std::string(openvpn) + "\",\"active\":" + (active ? "true" : "false") + "}\n";
}

// Checks "velmora-vpn-helper: YYYY/MM/DD hh:mm:ss " at the start of a log line and that
// the time is the local time of now, give or take a minute; gives the message after it.
::testing::AssertionResult logLine(const std::string& line, std::string* message) {
  static constexpr std::string_view kPrefix = "velmora-vpn-helper: ";
  if (line.rfind(kPrefix, 0) != 0) return ::testing::AssertionFailure() << "no prefix: " << line;
  std::string stamp = line.substr(kPrefix.size(), 20);
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (stamp.size() != kShape.size()) return ::testing::AssertionFailure() << "short: " << line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) {
      return ::testing::AssertionFailure() << "time stamp not YYYY/MM/DD hh:mm:ss: " << line;
    }
  }
  std::tm tm{};
  tm.tm_year = std::atoi(stamp.substr(0, 4).c_str()) - 1900;
  tm.tm_mon = std::atoi(stamp.substr(5, 2).c_str()) - 1;
  tm.tm_mday = std::atoi(stamp.substr(8, 2).c_str());
  tm.tm_hour = std::atoi(stamp.substr(11, 2).c_str());
  tm.tm_min = std::atoi(stamp.substr(14, 2).c_str());
  tm.tm_sec = std::atoi(stamp.substr(17, 2).c_str());
  tm.tm_isdst = -1;
  std::time_t logged = std::mktime(&tm);
  std::time_t now = std::time(nullptr);
  if (logged == -1 || std::abs(static_cast<long>(now - logged)) > 60) {
    return ::testing::AssertionFailure() << "time stamp is not the local time of now: " << line;
  }
  *message = line.substr(kPrefix.size() + kShape.size());
  return ::testing::AssertionSuccess();
}

// The messages of a daemon log, each line checked for the prefix and time stamp.
std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& l : lines(log)) {
    std::string msg;
    EXPECT_TRUE(logLine(l, &msg));
    out.push_back(msg);
  }
  return out;
}

// The summary of the serve flag set.
constexpr char kServeSummary[] =
    "Usage of serve:\n"
    "  -helper-dir string\n"
    "    \tкаталог помощника (только для тестов)\n"
    "  -insecure-allow-nonroot\n"
    "    \tвладелец — и текущий пользователь, serve без root (только для тестов)\n"
    "  -legacy-run-dir string\n"
    "    \tпрежний каталог сеансов для уборки при старте (только для тестов)\n"
    "  -legacy-sock string\n"
    "    \tпрежний сокет для уборки при старте (только для тестов)\n"
    "  -run-dir string\n"
    "    \tкаталог сеансов (только для тестов)\n"
    "  -sock string\n"
    "    \tпуть сокета (только для тестов)\n"
    "  -state-dir string\n"
    "    \tкаталог состояния: сокет и сеансы внутри (только для тестов)\n";

constexpr char kIpProgram[] = "/usr/sbin/ip";

// A stand-in for openvpn that ignores SIGTERM (kept across exec) and only ends by SIGKILL.
constexpr char kStubbornOpenVPN[] = "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n";

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans of a killed daemon (its openvpn) come to the test process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    VELMORA_REQUIRE_ROOT();
    alice_ = User("velmora-alice");
    bob_ = User("velmora-bob");
    carol_ = User("velmora-carol");
    if (!alice_ || !bob_ || !carol_) GTEST_SKIP() << "test users missing: run scripts/test-users";
  }

  void TearDown() override {
    if (HasFailure() && !lastLog_.empty()) {
      std::fprintf(stderr, "---- last daemon log ----\n%s\n", ReadFile(lastLog_).c_str());
    }
  }

  // A scratch installation for test mode, owned by velmora-alice, who runs the daemon.
  std::unique_ptr<Installation> install(InstallOptions opt = {}) {
    opt.owner = *alice_;
    auto inst = std::make_unique<Installation>(opt);
    EXPECT_FALSE(HasFailure());
    return inst;
  }

  static std::string sock(const Installation& inst) { return inst.StateDir() + "/helper.sock"; }
  static std::string runDir(const Installation& inst) { return inst.StateDir() + "/sessions"; }

  // The installed program with serve and the installation's flags, then extra flags.
  static std::vector<std::string> serveArgs(const Installation& inst,
                                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {inst.Helper("velmora-vpn-helper"), "serve"};
    for (const auto& f : inst.Flags()) a.push_back(f);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::string newLog() {
    lastLog_ = work_ / ("daemon-" + std::to_string(logs_++) + ".log");
    return lastLog_;
  }

  // Starts the daemon in test mode as velmora-alice; without wait, does not wait for it.
  ::testing::AssertionResult launch(Daemon& d, const Installation& inst,
                                    const std::vector<std::string>& extra = {}) {
    return d.Start(serveArgs(inst, extra), alice_, newLog());
  }

  // Starts it and waits until it logs that it listens.
  ::testing::AssertionResult serve(Daemon& d, const Installation& inst,
                                   const std::vector<std::string>& extra = {}) {
    if (auto r = launch(d, inst, extra); !r) return r;
    return d.WaitLog(kListening, 20s);
  }

  std::optional<Creds> alice_, bob_, carol_;
  ScratchDir work_;  // logs and stand-ins, root-owned
  std::string lastLog_;
  int logs_ = 0;
};

// serve's refusals before any daemon work, and its help.
TEST_F(ServeTest, RefusalsAndHelp) {
  auto inst = install();
  std::vector<std::string> paths = {"--helper-dir=" + inst->HelperDir(),
                                    "--state-dir=" + inst->StateDir()};

  // Not root, without the test switch.
  RunResult r = RunHelper({"serve", paths[0], paths[1]}, {.as = alice_, .timeout = 20000ms});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "serve требует root (для проверки без root — флаг --insecure-allow-nonroot)\n");
  EXPECT_TRUE(ListDir(inst->StateDir()).empty()) << "the refused daemon created something";

  // Help: the summary of the serve flag set on standard error, exit 0, nothing started.
  for (const char* h : {"-h", "--help", "-help"}) {
    RunResult hr = RunHelper({"serve", paths[0], paths[1], "--insecure-allow-nonroot", h},
                             {.as = alice_, .timeout = 20000ms});
    EXPECT_EQ(hr.code, 0) << h;
    EXPECT_EQ(hr.out, "") << h;
    EXPECT_EQ(hr.err, kServeSummary) << h;
  }
  EXPECT_TRUE(ListDir(inst->StateDir()).empty());

  // A malformed flag: exit 2.
  RunResult bad = RunHelper({"serve", "--no-such-flag"}, {.as = alice_, .timeout = 20000ms});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, std::string("flag provided but not defined: -no-such-flag\n") + kServeSummary);
}

// Test mode: starts without root, lays out the state, logs the announcement line in its
// format, answers hello, and shuts down on SIGTERM or SIGINT.
TEST_F(ServeTest, TestModeStartsAnswersAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto inst = install({.allowedUsers = "velmora-bob\n"});
    Daemon d;
    ASSERT_TRUE(serve(d, *inst));

    // The socket: 0666, owned by the daemon's user (no owner change without root).
    auto st = lstatOf(sock(*inst));
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISSOCK(st->st_mode));
    EXPECT_EQ(st->st_mode & 07777, 0666u);
    EXPECT_EQ(st->st_uid, alice_->uid);
    // The state directory 0755, the sessions directory 0700, both the daemon user's.
    auto sd = lstatOf(inst->StateDir());
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->st_mode & 07777, 0755u);
    auto rd = lstatOf(runDir(*inst));
    ASSERT_TRUE(rd);
    EXPECT_TRUE(S_ISDIR(rd->st_mode));
    EXPECT_EQ(rd->st_mode & 07777, 0700u);
    EXPECT_EQ(rd->st_uid, alice_->uid);

    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"status\"}"), "{\"ok\":true,\"active\":false}\n");

    // The whole log so far: that runs have no route guard without root, and the
    // announcement, each with prefix and local time.
    std::vector<std::string> msgs = logMessages(d.Log());
    ASSERT_EQ(msgs.size(), 2u) << d.Log();
    EXPECT_EQ(msgs[0], kNoGuard);
    EXPECT_EQ(msgs[1], "слушаю " + sock(*inst) + " (версия 1.0.2, протокол 1)");

    d.Signal(sig);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
    msgs = logMessages(d.Log());
    ASSERT_EQ(msgs.size(), 4u) << d.Log();
    EXPECT_EQ(msgs[2], kStopping);
    EXPECT_EQ(msgs[3], kStopped);
    EXPECT_FALSE(exists(sock(*inst))) << "the socket is still there";
  }
}

// Something other than a socket at the socket path stops the start and is left alone.
TEST_F(ServeTest, NonSocketAtSocketPath) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"regular file", [](const std::string& p) { WriteFile(p, "not a socket\n", 0644); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"dangling symlink", [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inst = install();
    std::string path = sock(*inst);
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    auto before = lstatOf(path);
    ASSERT_TRUE(before);

    Daemon d;
    ASSERT_TRUE(launch(d, *inst));
    EXPECT_EQ(d.ExitCode(20s), 1) << d.Log();
    std::vector<std::string> msgs = logMessages(d.Log());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "ошибка: по пути " + path + " лежит не сокет") << d.Log();
    EXPECT_EQ(d.Log().find(kListening), std::string::npos);

    auto after = lstatOf(path);
    ASSERT_TRUE(after) << "the " << c.what << " was removed";
    EXPECT_EQ(after->st_ino, before->st_ino);
    EXPECT_EQ(after->st_mode, before->st_mode);
    if (S_ISREG(before->st_mode)) {
      EXPECT_EQ(ReadFile(path), "not a socket\n");
    }
  }
}

// A second daemon on the same installation while the first one runs: refused before it
// touches anything, with the first one's socket and sessions left alone. Also when the
// second one is given another socket path in the same state directory.
TEST_F(ServeTest, SecondDaemonIsRefusedAndTouchesNothing) {
  auto inst = install();
  Daemon first;
  ASSERT_TRUE(serve(first, *inst));
  auto sockBefore = lstatOf(sock(*inst));
  ASSERT_TRUE(sockBefore);

  // A session directory of the running daemon, made after it started.
  std::string session = runDir(*inst) + "/s.0123456789abcdef";
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0) << std::strerror(errno);
  chownTo(session, *alice_);
  WriteFile(session + "/m.pw", "0123456789abcdef0123456789abcdef\n", 0600);
  chownTo(session + "/m.pw", *alice_);

  struct Case {
    const char* what;
    std::vector<std::string> extra;
  } cases[] = {
      {"same socket", {}},
      {"another socket in the same state directory", {"--sock=" + inst->StateDir() + "/other.sock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon second;
    ASSERT_TRUE(launch(second, *inst, c.extra));
    EXPECT_EQ(second.ExitCode(20s), 1) << second.Log();
    std::vector<std::string> msgs = logMessages(second.Log());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), std::string("ошибка: ") + kRunning) << second.Log();
    EXPECT_EQ(second.Log().find(kListening), std::string::npos) << second.Log();
    EXPECT_FALSE(exists(inst->StateDir() + "/other.sock"));

    // The first daemon's session files and socket are untouched, and it still answers.
    EXPECT_EQ(ReadFile(session + "/m.pw"), "0123456789abcdef0123456789abcdef\n");
    auto sockAfter = lstatOf(sock(*inst));
    ASSERT_TRUE(sockAfter) << "the first daemon's socket is gone";
    EXPECT_EQ(sockAfter->st_ino, sockBefore->st_ino);
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
  }
  EXPECT_FALSE(first.Ended());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.ExitCode(15s), 0) << first.Log();
}

// The socket of a daemon killed with SIGKILL is found dead and replaced; the next daemon
// then answers on a fresh socket with mode 0666. Session directories left behind by the
// killed daemon are wiped and removed by the next start.
TEST_F(ServeTest, StaleSocketOfKilledDaemonIsReplaced) {
  auto inst = install();
  std::optional<struct stat> old;
  {
    Daemon killed;
    ASSERT_TRUE(serve(killed, *inst));
    old = lstatOf(sock(*inst));
    ASSERT_TRUE(old);
    killed.Kill();
  }
  ASSERT_TRUE(exists(sock(*inst))) << "SIGKILL left no socket behind";
  ASSERT_EQ(Dial(sock(*inst)), -1);
  // A second name for the dead socket keeps its inode from being reused by the new one.
  ASSERT_EQ(::link(sock(*inst).c_str(), (work_ / "dead.sock").c_str()), 0) << std::strerror(errno);

  // A session left behind, and a hard link to one of its secrets.
  std::string session = runDir(*inst) + "/s.00000000000000ff";
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  chownTo(session, *alice_);
  WriteFile(session + "/m.pw", "secret-password\n", 0600);
  chownTo(session + "/m.pw", *alice_);
  ASSERT_EQ(::link((session + "/m.pw").c_str(), (inst->StateDir() + "/held").c_str()), 0)
      << std::strerror(errno);

  Daemon next;
  ASSERT_TRUE(serve(next, *inst));
  auto st = lstatOf(sock(*inst));
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISSOCK(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0666u);
  EXPECT_NE(st->st_ino, old->st_ino) << "the stale socket file was not replaced";
  EXPECT_EQ(lstatOf(work_ / "dead.sock")->st_nlink, 1u);
  EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
  EXPECT_FALSE(exists(session));
  EXPECT_EQ(ReadFile(inst->StateDir() + "/held"), std::string(16, '\0'));
  ::unlink((inst->StateDir() + "/held").c_str());
  next.Signal(SIGTERM);
  EXPECT_EQ(next.ExitCode(15s), 0) << next.Log();
}

// The probe of a socket already at the path counts only a connection that was really
// made: a listener that never accepts and whose queue is full does not answer, so its
// socket is replaced; a live daemon on the path (of another state directory, so only the
// probe can tell) still refuses the second one.
TEST_F(ServeTest, SocketProbeNeedsARealConnection) {
  // A listener that accepts nothing, with its queue filled up to EAGAIN.
  {
    SCOPED_TRACE("listener with a full queue");
    auto inst = install();
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock(*inst).c_str());
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(sock(*inst).c_str(), 0666), 0);  // the daemon's user may connect
    ASSERT_EQ(::listen(l, 0), 0);
    std::vector<int> queued;
    for (;;) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(c, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        ::close(c);
        break;
      }
      queued.push_back(c);
      ASSERT_LT(queued.size(), 1000u) << "the queue never filled";
    }
    auto before = lstatOf(sock(*inst));
    ASSERT_TRUE(before);

    Daemon d;
    ASSERT_TRUE(serve(d, *inst)) << "a listener that never accepts was taken for a daemon";
    auto after = lstatOf(sock(*inst));
    ASSERT_TRUE(after);
    EXPECT_NE(after->st_ino, before->st_ino);
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
    for (int c : queued) ::close(c);
    ::close(l);
  }
  {
    SCOPED_TRACE("live daemon on the path");
    auto first = install();
    auto second = install();
    Daemon d;
    ASSERT_TRUE(serve(d, *first));
    auto before = lstatOf(sock(*first));
    ASSERT_TRUE(before);
    Daemon other;
    ASSERT_TRUE(launch(other, *second, {"--sock=" + sock(*first)}));
    EXPECT_EQ(other.ExitCode(20s), 1) << other.Log();
    std::vector<std::string> msgs = logMessages(other.Log());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), std::string("ошибка: ") + kRunning) << other.Log();
    auto after = lstatOf(sock(*first));
    ASSERT_TRUE(after) << "the live daemon's socket is gone";
    EXPECT_EQ(after->st_ino, before->st_ino);
    EXPECT_EQ(request(sock(*first), "{\"op\":\"hello\"}"), helloLine(first->OpenVPNVersion(), false));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
}

// A daemon killed with SIGKILL while a tunnel ran: Debian's openvpn ends by its
// parent-death signal; a stand-in that ignores SIGTERM outlives its daemon, holds nothing
// of the daemon's (listening socket, state-directory lock), so the next daemon starts, and
// that daemon ends it from the run record before it listens (one log line). Either way the
// orphan's session directory is wiped and the record is gone.
TEST_F(ServeTest, KilledDaemonsOpenVPNIsEnded) {
  struct Case {
    const char* name;
    std::string openvpn;
    bool survives;  // outlives its daemon's death
  } cases[] = {
      {"Debian's openvpn", "/usr/sbin/openvpn", false},
      {"stand-in that ignores SIGTERM", VELMORA_STUBBORN_OPENVPN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = install({.openvpn = c.openvpn});
    pid_t orphan = 0;
    {
      Daemon killed;
      ASSERT_TRUE(serve(killed, *inst));
      std::string resp = request(sock(*inst), startRequest("start", FreePort()));
      ASSERT_EQ(resp.rfind("{\"ok\":true,\"pid\":", 0), 0u) << resp;
      orphan = static_cast<pid_t>(intMember(resp, "pid").value_or(0));
      ASSERT_GT(orphan, 0);
      EXPECT_TRUE(exists(inst->StateDir() + "/openvpn.run")) << "no run record while openvpn runs";
      // The stand-in must have set SIGTERM aside before its parent-death signal comes.
      for (auto deadline = Clock::now() + 10s; c.survives;) {
        std::string sigIgn = ProcStatusField(orphan, "SigIgn");
        if (!sigIgn.empty() && (std::strtoull(sigIgn.c_str(), nullptr, 16) & (1ull << (SIGTERM - 1)))) break;
        ASSERT_LT(Clock::now(), deadline) << "the stand-in does not ignore SIGTERM";
        std::this_thread::sleep_for(10ms);
      }
      ::kill(killed.pid(), SIGKILL);
      ASSERT_TRUE(killed.Wait(10s));
    }
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // the test process is its subreaper
      }
    } reap{orphan};
    if (c.survives) {
      std::this_thread::sleep_for(300ms);
      ASSERT_FALSE(ProcessGone(orphan)) << "the stand-in did not outlive its daemon";
    } else {
      for (auto deadline = Clock::now() + 20s; !ProcessGone(orphan);) {
        ASSERT_LT(Clock::now(), deadline) << "openvpn outlived its killed daemon";
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_EQ(ListDir(runDir(*inst)).size(), 1u);

    Daemon next;
    ASSERT_TRUE(serve(next, *inst)) << "the orphaned openvpn keeps the next daemon out";
    EXPECT_TRUE(ProcessGone(orphan)) << "the next daemon left the orphan running";
    const std::string ended = "openvpn прежнего запуска завершён: pid=" + std::to_string(orphan);
    std::vector<std::string> msgs = logMessages(next.Log());
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), ended), c.survives ? 1 : 0) << next.Log();
    if (c.survives) {
      auto at = std::find(msgs.begin(), msgs.end(), ended);
      auto listening = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) { return m.rfind(kListening, 0) == 0; });
      EXPECT_LT(at, listening) << "ended after the daemon began to listen";
    }
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"status\"}"), "{\"ok\":true,\"active\":false}\n");
    EXPECT_TRUE(ListDir(runDir(*inst)).empty()) << "the orphan's session directory is left";
    EXPECT_FALSE(exists(inst->StateDir() + "/openvpn.run"));
    next.Signal(SIGTERM);
    EXPECT_EQ(next.ExitCode(15s), 0) << next.Log();
  }
}

// "boot:ticks" as the daemon records a process's start: the boot id and the start time in
// clock ticks (field 22 of /proc/PID/stat).
std::string startOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) rest >> f;
  std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  return boot + ":" + f;
}

// A run record left in the state directory is acted on only when its process still is
// the one recorded: a process with the recorded id but another start time or another
// executable (the id reused) is never signalled; the record goes in every case.
TEST_F(ServeTest, RunRecordOfAnotherProcessIsNotSignalled) {
  auto inst = install();
  struct Case {
    const char* name;
    bool sameStart, sameExe;
  } cases[] = {
      {"start time and executable match", true, true},
      {"another start time", false, true},
      {"another executable", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child other;  // a process of the daemon's user under the recorded id
    ASSERT_TRUE(other.Start({.program = "/usr/bin/sleep", .args = {"sleep", "600"}, .as = alice_,
                             .log = work_ / "sleep.log"}));
    for (auto deadline = Clock::now() + 5s;
         ReadFile("/proc/" + std::to_string(other.pid()) + "/cmdline").rfind("sleep", 0) != 0;) {
      ASSERT_LT(Clock::now(), deadline);
      std::this_thread::sleep_for(10ms);
    }
    std::string start = startOf(other.pid());
    ASSERT_NE(start.back(), ':');
    std::string record = "pid " + std::to_string(other.pid()) + "\nstart " +
                         (c.sameStart ? start : start + "1") + "\nexe " +
                         (c.sameExe ? std::string("/usr/bin/sleep") : inst->Helper("openvpn")) + "\n";
    const std::string path = inst->StateDir() + "/openvpn.run";
    WriteFile(path, record, 0600);
    chownTo(path, *alice_);

    Daemon d;
    ASSERT_TRUE(serve(d, *inst));
    const std::string ended = "openvpn прежнего запуска завершён: pid=" + std::to_string(other.pid());
    if (c.sameStart && c.sameExe) {
      EXPECT_TRUE(ProcessGone(other.pid()));
      EXPECT_EQ(count(d.Log(), ended), 1u) << d.Log();
    } else {
      EXPECT_FALSE(ProcessGone(other.pid())) << "a process that is not the recorded one was signalled";
      EXPECT_EQ(d.Log().find("openvpn прежнего запуска"), std::string::npos) << d.Log();
    }
    EXPECT_FALSE(exists(path)) << "the record is left";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
}

// A local user who listens on a TCP port of 127.0.0.1 (on that address or on every
// address) and keeps what clients send. Forked from the test process; the child drops to
// the user, listens, tells the parent it is ready and then only makes system calls.
class Squatter {
 public:
  Squatter(const Creds& as, in_addr_t addr, int port) {
    int ready[2], got[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(got, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(got[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) ::_exit(2);
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(addr);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) ::_exit(3);
      char r = 'r';
      (void)!::write(ready[1], &r, 1);
      for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        char buf[512];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(got[1], buf, static_cast<size_t>(n));
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(got[1]);
    got_ = got[0];
    char r = 0;
    ssize_t n = pid_ > 0 ? ::read(ready[0], &r, 1) : -1;
    ::close(ready[0]);
    ok_ = n == 1;
    EXPECT_TRUE(ok_) << "the squatter did not get the port " << port;
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (got_ >= 0) ::close(got_);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool ok() const { return ok_; }
  // Everything clients sent so far (the squatter is stopped first, so nothing is missed).
  std::string Received() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return ReadAll(got_, 5s);
  }

 private:
  pid_t pid_ = -1;
  int got_ = -1;
  bool ok_ = false;
};

// Plays the desktop client after a successful start: connects to the management port and
// answers its password prompt with the password. Gives whether a connection was made.
bool clientSendsPassword(int port, const std::string& password) {
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      SendAll(c, password + "\n");
      ::close(c);
      return true;
    }
    ::close(c);
  }
  return false;
}

// The management port squatted by another local user (velmora-carol): the start is refused
// as launch-failed before any session directory exists, so no client is sent to that port
// and the squatter never sees the password. A free port, for comparison, starts.
TEST_F(ServeTest, SquattedManagementPortRefusesTheStart) {
  auto inst = install();
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  struct Case {
    const char* name;
    std::optional<in_addr_t> squat;  // none: nobody holds the port
  } cases[] = {
      {"squatter on 127.0.0.1", INADDR_LOOPBACK},
      {"squatter on every address", INADDR_ANY},
      {"free port", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    const std::string password = RandomHex(16);
    std::optional<Squatter> sq;
    if (c.squat) {
      sq.emplace(*carol_, *c.squat, port);
      ASSERT_TRUE(sq->ok());
    }
    std::string resp = request(sock(*inst), startRequest("start", port, password));
    bool started = resp.rfind("{\"ok\":true,\"pid\":", 0) == 0;
    if (started) {
      EXPECT_TRUE(clientSendsPassword(port, password));
    }
    if (c.squat) {
      EXPECT_EQ(resp, "{\"ok\":false,\"code\":\"launch-failed\",\"error\":\"openvpn не запустился: "
                      "management-порт 127.0.0.1:" + std::to_string(port) + " занят\"}\n");
      EXPECT_TRUE(ListDir(runDir(*inst)).empty()) << "a session directory is left";
      EXPECT_EQ(sq->Received().find(password), std::string::npos) << "the squatter got the password";
    } else {
      EXPECT_TRUE(started) << resp;
      EXPECT_EQ(request(sock(*inst), "{\"op\":\"stop\"}"), "{\"ok\":true,\"wasActive\":true}\n");
    }
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"status\"}").find("\"active\":true"), std::string::npos);
  }
  EXPECT_EQ(count(d.Log(), "openvpn запущен"), 1u) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
}

// The readable memory of a process, mapping by mapping, read through /proc/PID/mem (as
// root). Mappings that cannot be read ([vvar] and the like) are left out.
std::string processMemory(pid_t pid) {
  std::string out;
  std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << std::strerror(errno);
  if (mem < 0) return out;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    std::string chunk(static_cast<size_t>(to - from), '\0');
    ssize_t n = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
    if (n > 0) out.append(chunk, 0, static_cast<size_t>(n));
  }
  ::close(mem);
  return out;
}

// The body lines of the private key in a profile.
std::vector<std::string> keyLines(const std::string& profile) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines(profile)) {
    if (l == "<key>") in = true;
    else if (l == "</key>") in = false;
    else if (in && l.rfind("-----", 0) != 0) out.push_back(l);
  }
  return out;
}

// After a run, and while it runs, the daemon's memory holds neither the management password
// nor any line of the private key: the request line, the decoded members, the profile and
// the configuration built from it are cleared when the daemon lets them go. Also for a start
// refused after the profile was checked.
TEST_F(ServeTest, SecretsDoNotStayInTheDaemonsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory is too large to read through";
#endif
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  const std::vector<std::string> key = keyLines(FixtureProfile());
  ASSERT_GE(key.size(), 3u);
  auto leftovers = [&](const std::string& password) {
    std::string mem = processMemory(d.pid());
    EXPECT_GT(mem.size(), 1u << 20) << "the daemon's memory was not read";
    std::vector<std::string> found;
    if (mem.find(password) != std::string::npos) found.push_back("the password");
    for (const auto& l : key) {
      if (mem.find(l) != std::string::npos) found.push_back("key line " + l.substr(0, 12) + "...");
    }
    return found;
  };
  struct Case {
    const char* name;
    const char* op;
    const char* routes;  // a bad list: refused after the profile was checked
    bool attached;
  } cases[] = {
      {"start, then stop", "start", nullptr, false},
      {"start-attached, then the client leaves", "start-attached", nullptr, true},
      {"start refused for its routes", "start", "[\"10.8.0.\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string password = RandomHex(32);
    std::string req = startRequest(c.op, FreePort(), password);
    if (c.routes) req = req.substr(0, req.rfind(",\"routes\":")) + ",\"routes\":" + c.routes + "}";
    Conn client = ConnectAs(sock(*inst), bob_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(req + "\n"));
    auto resp = client.Line(30s);
    ASSERT_TRUE(resp) << d.Log();
    if (c.routes) {
      EXPECT_EQ(resp->rfind("{\"ok\":false,\"code\":\"bad-routes\"", 0), 0u) << *resp;
    } else {
      ASSERT_EQ(resp->rfind("{\"ok\":true,\"pid\":", 0), 0u) << *resp;
      EXPECT_EQ(leftovers(password), std::vector<std::string>{}) << "while the tunnel runs";
      if (c.attached) {
        client.Close();
      } else {
        EXPECT_EQ(request(sock(*inst), "{\"op\":\"stop\"}"), "{\"ok\":true,\"wasActive\":true}\n");
      }
      for (auto deadline = Clock::now() + 20s;
           request(sock(*inst), "{\"op\":\"status\"}").find("\"active\":false") == std::string::npos;) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(20ms);
      }
    }
    client.Close();
    EXPECT_EQ(leftovers(password), std::vector<std::string>{}) << "after the run";
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
}

// Start-up failures of the state and sessions directories: "ошибка: ..." in the log,
// exit code 1, no socket.
TEST_F(ServeTest, StartUpFailures) {
  struct Case {
    const char* what;
    bool stateDir;  // whether the installation makes the state directory
    void (*breakIt)(const Installation& inst, const Creds& other);
    std::string (*message)(const Installation& inst);  // the expected start of the failure
  } cases[] = {
      {"state directory of another user", true,
       [](const Installation& inst, const Creds& other) { chownTo(inst.StateDir(), other); },
       [](const Installation& inst) { return "каталог состояния: " + inst.StateDir() + ": владелец не root"; }},
      {"state directory not creatable", false, [](const Installation&, const Creds&) {},
       [](const Installation& inst) {
         return "каталог состояния: каталог состояния не создан: mkdir " + inst.StateDir() +
                ": permission denied";
       }},
      {"state directory a symbolic link", false,
       [](const Installation& inst, const Creds&) {
         ASSERT_EQ(::mkdir((inst.Root() + "/real-state").c_str(), 0755), 0);
         chownTo(inst.Root() + "/real-state", *User("velmora-alice"));
         ASSERT_EQ(::symlink("real-state", inst.StateDir().c_str()), 0);
       },
       [](const Installation& inst) {
         return "каталог состояния: " + inst.StateDir() + " не открыт как каталог без симлинков: ";
       }},
      {"sessions path a regular file", true,
       [](const Installation& inst, const Creds&) {
         WriteFile(inst.StateDir() + "/sessions", "x", 0600);
         chownTo(inst.StateDir() + "/sessions", *User("velmora-alice"));
       },
       [](const Installation& inst) {
         return "каталог сеансов: " + inst.StateDir() + "/sessions — не каталог (или симлинк)";
       }},
      {"sessions directory of another user", true,
       [](const Installation& inst, const Creds& other) {
         ASSERT_EQ(::mkdir((inst.StateDir() + "/sessions").c_str(), 0700), 0);
         chownTo(inst.StateDir() + "/sessions", other);
       },
       [](const Installation& inst) {
         return "каталог сеансов: " + inst.StateDir() + "/sessions: владелец не root";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inst = install({.stateDir = c.stateDir});
    ASSERT_NO_FATAL_FAILURE(c.breakIt(*inst, *bob_));
    Daemon d;
    ASSERT_TRUE(launch(d, *inst));
    EXPECT_EQ(d.ExitCode(20s), 1) << d.Log();
    std::vector<std::string> msgs = logMessages(d.Log());
    ASSERT_EQ(msgs.size(), 1u) << d.Log();
    EXPECT_EQ(msgs[0].rfind("ошибка: " + c.message(*inst), 0), 0u) << msgs[0];
    EXPECT_FALSE(exists(sock(*inst)));
  }

  // Loose permissions are repaired instead: state directory 0755, sessions directory 0700.
  auto inst = install();
  ASSERT_EQ(::chmod(inst->StateDir().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(runDir(*inst).c_str(), 0777), 0);
  ASSERT_EQ(::chmod(runDir(*inst).c_str(), 0777), 0);
  chownTo(runDir(*inst), *alice_);
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  EXPECT_EQ(lstatOf(inst->StateDir())->st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(runDir(*inst))->st_mode & 07777, 0700u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
}

// Whether the process holds a flock (the daemon's state-directory lock), from /proc/locks.
bool holdsFlock(pid_t pid) {
  std::string needle = " " + std::to_string(pid) + " ";
  for (const auto& l : lines(ReadFile("/proc/locks"))) {
    if (l.find(" FLOCK ") != std::string::npos && l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A stop signal during the start-up is not acted on at once: the start runs to its end,
// the daemon announces that it listens, then shuts down.
TEST_F(ServeTest, StopSignalDuringStartUp) {
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  ScratchDir legacy;
  chownTo(legacy.path(), *alice_);
  std::string oldRun = legacy / "quenlith.vpn";
  std::string session = oldRun + "/s.0123456789abcdef";
  ASSERT_EQ(::mkdir(oldRun.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  // A large secret keeps the clean-up of the earlier layout busy for a while.
  int fd = ::open((session + "/c.ovpn").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 256L * 1024 * 1024), 0);
  ::close(fd);
  for (const auto& p : {oldRun, session, session + "/c.ovpn"}) chownTo(p, *alice_);

  Daemon d;
  ASSERT_TRUE(launch(d, *inst, {"--legacy-run-dir=" + oldRun}));
  // The state-directory lock is taken after the signal subscription and before the
  // clean-up: from then on a signal must not end the start.
  for (auto deadline = Clock::now() + 20s; !holdsFlock(d.pid());) {
    ASSERT_FALSE(d.Ended()) << d.Log();
    ASSERT_LT(Clock::now(), deadline) << "the daemon took no lock";
    std::this_thread::sleep_for(1ms);
  }
  d.Signal(SIGTERM);
  bool early = d.Log().find(kListening) == std::string::npos;
  EXPECT_EQ(d.ExitCode(60s), 0) << d.Log();
  if (!early) GTEST_SKIP() << "the start-up ended before the signal arrived";
  std::vector<std::string> msgs = logMessages(d.Log());
  ASSERT_EQ(msgs.size(), 5u) << d.Log();
  EXPECT_EQ(msgs[0], "убран остаток прежней схемы: " + oldRun);
  EXPECT_EQ(msgs[1], kNoGuard);
  EXPECT_EQ(msgs[2], "слушаю " + sock(*inst) + " (версия 1.0.2, протокол 1)");
  EXPECT_EQ(msgs[3], kStopping);
  EXPECT_EQ(msgs[4], kStopped);
  EXPECT_FALSE(exists(sock(*inst)));
  EXPECT_FALSE(exists(oldRun));
}

// Leftovers of the earlier layout given by flags: the socket is removed and the removal
// logged; the sessions directory's secrets are zeroed before the tree goes; nothing is
// logged about paths that are absent.
TEST_F(ServeTest, LegacyLeftoversAreRemovedAndSecretsWiped) {
  auto inst = install();
  ScratchDir legacy;
  chownTo(legacy.path(), *alice_);
  std::string oldSock = legacy / "quenlith.vpn.sock";
  std::string oldRun = legacy / "quenlith.vpn";
  std::vector<std::string> flags = {"--legacy-sock=" + oldSock, "--legacy-run-dir=" + oldRun};

  // Nothing there: nothing logged about the earlier layout.
  {
    Daemon d;
    ASSERT_TRUE(serve(d, *inst, flags));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0);
    EXPECT_EQ(d.Log().find("прежней схемы"), std::string::npos) << d.Log();
  }

  ASSERT_NO_FATAL_FAILURE(leaveDeadSocket(oldSock));
  chownTo(oldSock, *alice_);
  std::string session = oldRun + "/s.0123456789abcdef";
  ASSERT_EQ(::mkdir(oldRun.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  const std::pair<std::string, std::string> secrets[] = {
      {"profile.ovpn", FixtureProfile()},
      {"m.pw", RandomHex(16) + "\n"},
      {"c.ovpn", FixtureProfile() + "management 127.0.0.1 50111 m.pw\n"},
  };
  for (const auto& [name, data] : secrets) {
    WriteFile(session + "/" + name, data, 0600);
    chownTo(session + "/" + name, *alice_);
  }
  WriteFile(oldRun + "/stray", "stray\n", 0600);
  for (const auto& p : {oldRun, session, oldRun + "/stray"}) chownTo(p, *alice_);
  // Ways to read the secrets after the daemon is done with them: a hard link to each, kept
  // outside the tree, and an open descriptor of the configuration.
  for (const auto& [name, data] : secrets) {
    ASSERT_EQ(::link((session + "/" + name).c_str(), (work_ / ("held-" + name)).c_str()), 0)
        << std::strerror(errno);
  }
  int heldFd = ::open((session + "/c.ovpn").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(heldFd, 0);

  Daemon d;
  ASSERT_TRUE(serve(d, *inst, flags));
  logMessages(d.Log());
  EXPECT_EQ(count(d.Log(), "убран остаток прежней схемы: " + oldSock + "\n"), 1u) << d.Log();
  EXPECT_EQ(count(d.Log(), "убран остаток прежней схемы: " + oldRun + "\n"), 1u) << d.Log();
  EXPECT_EQ(count(d.Log(), "прежней схемы"), 2u) << d.Log();
  EXPECT_FALSE(exists(oldSock));
  EXPECT_FALSE(exists(oldRun));
  for (const auto& [name, data] : secrets) {
    EXPECT_EQ(ReadFile(work_ / ("held-" + name)), std::string(data.size(), '\0'))
        << name << " was not zeroed before removal";
  }
  std::string viaFd(secrets[2].second.size() + 10, 'x');
  ssize_t n = ::pread(heldFd, viaFd.data(), viaFd.size(), 0);
  ::close(heldFd);
  ASSERT_EQ(n, static_cast<ssize_t>(secrets[2].second.size()));
  viaFd.resize(static_cast<size_t>(n));
  EXPECT_EQ(viaFd, std::string(secrets[2].second.size(), '\0'));

  EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
}

// Whether the legacy sessions directory's secrets are zeroed before it goes depends on who
// may write to it, not on who may read it: the daemon user's directory closed to writing by
// group and others is zeroed whatever its read and search bits; one that group or others
// may write to, or someone else's, is removed without a file in it being opened.
TEST_F(ServeTest, LegacyDirIsZeroedUnlessOthersMayWriteToIt) {
  struct Case {
    const char* what;
    bool alices;  // else carol's
    mode_t mode;
    bool zeroed;
  } cases[] = {
      {"closed", true, 0700, true},
      {"readable and searchable by all", true, 0755, true},
      {"readable by the group", true, 0750, true},
      {"searchable by all", true, 0711, true},
      {"writable by the group", true, 0775, false},
      {"writable by others", true, 0757, false},
      {"writable, not readable, by the group", true, 0730, false},
      {"writable only by others", true, 0702, false},
      {"someone else's, closed to writing", false, 0755, false},
  };
  auto inst = install();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir legacy;
    chownTo(legacy.path(), *alice_);
    std::string oldRun = legacy / "quenlith.vpn";
    std::string session = oldRun + "/s.0123456789abcdef";
    ASSERT_EQ(::mkdir(oldRun.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    chownTo(session, *alice_);
    const std::string secret = RandomHex(16) + "\n";
    WriteFile(session + "/m.pw", secret, 0600);
    chownTo(session + "/m.pw", *alice_);
    // A second name outside the tree shows what became of the file's content.
    const std::string held = work_ / ("held-m.pw-" + std::to_string(row++));
    ASSERT_EQ(::link((session + "/m.pw").c_str(), held.c_str()), 0) << std::strerror(errno);
    chownTo(oldRun, c.alices ? *alice_ : *carol_);
    ASSERT_EQ(::chmod(oldRun.c_str(), c.mode), 0);

    Daemon d;
    ASSERT_TRUE(serve(d, *inst, {"--legacy-run-dir=" + oldRun}));
    EXPECT_EQ(ReadFile(held), c.zeroed ? std::string(secret.size(), '\0') : secret);
    EXPECT_EQ(count(d.Log(), "остаток прежней схемы " + oldRun +
                                 ": владелец не root или доступ открыт группе и остальным, файлы в нём не обнуляются\n"),
              c.zeroed ? 0u : 1u)
        << d.Log();
    // The daemon's own directory goes in every case; carol's cannot be emptied by it.
    if (c.alices) {
      EXPECT_FALSE(exists(oldRun));
      EXPECT_EQ(count(d.Log(), "убран остаток прежней схемы: " + oldRun + "\n"), 1u) << d.Log();
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
}

// A FIFO at allowed-users or manifest.json holds nothing: the daemon and self-check open
// what they read without blocking and take a FIFO for a file that cannot be read. With
// allowed-users a FIFO only root and group 80 get in; with manifest.json one, hello reports
// no openvpn version. self-check ends with the FIFO as a failure.
TEST_F(ServeTest, FifoInPlaceOfAFileHoldsNothing) {
  struct Case {
    const char* what;
    bool allowedFifo, manifestFifo;
  } cases[] = {
      {"allowed-users", true, false},
      {"manifest.json", false, true},
      {"both", true, true},
  };
  Creds admin = *carol_;
  admin.groups = {80};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inst = install({.allowedUsers = "velmora-bob\n"});
    for (auto [fifo, name] : {std::pair{c.allowedFifo, "allowed-users"}, std::pair{c.manifestFifo, "manifest.json"}}) {
      if (!fifo) continue;
      std::string path = inst->Helper(name);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
      chownTo(path, *alice_);
    }
    Daemon d;
    ASSERT_TRUE(serve(d, *inst));
    std::string hello = helloLine(c.manifestFifo ? "" : inst->OpenVPNVersion(), false);
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}", std::nullopt, 15s), hello);
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}", admin, 15s), hello);
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}", bob_, 15s),
              c.allowedFifo ? "{\"ok\":false,\"code\":\"forbidden\"}\n" : hello);

    RunResult check = RunHelper([&] {
      std::vector<std::string> a = {"self-check"};
      for (const auto& f : inst->Flags()) a.push_back(f);
      return a;
    }(), {.as = alice_, .timeout = 30000ms});
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("[FAIL] " + inst->Helper(c.allowedFifo ? "allowed-users" : "manifest.json") +
                             " — не обычный файл"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("итог: ошибок "), std::string::npos) << check.out;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
}

// Makes n connections to sock as the user, one after another, each reading its answer,
// from a child process; gives how many were answered forbidden (-1 when the child failed).
int refusedConnections(const std::string& sock, const Creds& as, int n) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(out[0]);
    gid_t none[1];
    if (::setgroups(0, none) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) ::_exit(1);
    int forbidden = 0;
    for (int i = 0; i < n; ++i) {
      int fd = Dial(sock);
      if (fd < 0) continue;
      (void)SendAll(fd, "{\"op\":\"stop\"}\n");
      if (ReadAll(fd) == "{\"ok\":false,\"code\":\"forbidden\"}\n") ++forbidden;
      ::close(fd);
    }
    (void)!::write(out[1], &forbidden, sizeof forbidden);
    ::_exit(0);
  }
  ::close(out[1]);
  int forbidden = -1;
  if (::read(out[0], &forbidden, sizeof forbidden) != sizeof forbidden) forbidden = -1;
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return forbidden;
}

// A refused user floods the socket: the log takes five refusal lines of that user id and,
// when the minute is over or the daemon stops, one line with the number held back; nothing
// else changes, and an allowed user's start still works meanwhile.
TEST_F(ServeTest, RefusalFloodAddsABoundedNumberOfLogLines) {
  constexpr int kFlood = 300;
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  const size_t before = lines(d.Log()).size();

  ASSERT_EQ(refusedConnections(sock(*inst), *carol_, kFlood), kFlood);
  const std::string refusal =
      "отказано: uid=" + std::to_string(carol_->uid) + " (не root, не admin и не в allowed-users)";
  EXPECT_EQ(count(d.Log(), refusal + "\n"), 5u) << d.Log();
  EXPECT_LE(lines(d.Log()).size(), before + 5) << d.Log();

  // An allowed user's start and stop, logged as always.
  std::string resp = request(sock(*inst), startRequest("start", FreePort()), bob_);
  ASSERT_EQ(resp.rfind("{\"ok\":true,\"pid\":", 0), 0u) << resp << d.Log();
  EXPECT_EQ(request(sock(*inst), "{\"op\":\"stop\"}", bob_, 30s), "{\"ok\":true,\"wasActive\":true}\n");
  EXPECT_EQ(count(d.Log(), "start: uid=" + std::to_string(bob_->uid) + ", pid="), 1u) << d.Log();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(20s), 0) << d.Log();
  std::vector<std::string> msgs = logMessages(d.Log());
  EXPECT_EQ(count(d.Log(), "подавлено отказов для uid=" + std::to_string(carol_->uid) + ": " +
                               std::to_string(kFlood - 5) + "\n"),
            1u)
      << d.Log();
  EXPECT_EQ(msgs.back(), kStopped);
}

// The number of entries in a /proc directory of the daemon (its threads, its descriptors).
size_t procCount(pid_t pid, const char* what) {
  return ListDir("/proc/" + std::to_string(pid) + "/" + what).size();
}

// A user database that takes 10 seconds for a name of allowed-users, and a refused user
// holding 300 connections open: the daemon's threads and descriptors stay within a small
// bound, the connections beyond it are answered "overloaded" at once, and an allowed user
// is answered while the flood is held.
TEST_F(ServeTest, SlowUserDatabaseAndHeldConnections) {
  constexpr int kHeld = 300;
  // The preloaded look-up, copied where the daemon's user may read it.
  std::string lib = work_ / "slowpw.so";
  std::string bytes = ReadFile(VELMORA_SLOWPW_LIB);
  ASSERT_FALSE(bytes.empty()) << VELMORA_SLOWPW_LIB;
  WriteFile(lib, bytes, 0644);
  // bob is found at once; everybody else is also compared with the slow name after him.
  auto inst = install({.allowedUsers = "velmora-bob\nvelmora-slow-directory-user\n"});
  Daemon d;
  ASSERT_TRUE(d.Start(serveArgs(*inst), alice_, newLog(),
                      {"LD_PRELOAD=" + lib, "VELMORA_SLOW_LOOKUP_SECONDS=10",
                       "ASAN_OPTIONS=verify_asan_link_order=0"}));
  ASSERT_TRUE(d.WaitLog(kListening, 20s));
  ASSERT_EQ(request(sock(*inst), "{\"op\":\"hello\"}", bob_), helloLine(inst->OpenVPNVersion(), false));
  std::this_thread::sleep_for(500ms);  // the handler of that hello ends
  const size_t threads0 = procCount(d.pid(), "task");
  const size_t fds0 = procCount(d.pid(), "fd");

  std::vector<Conn> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(ConnectAs(sock(*inst), carol_));
    ASSERT_TRUE(held.back().ok());
  }
  // While the look-ups hang: at most the few authorising threads and the queue's
  // descriptors (measured again once the connections beyond the queue are turned away).
  size_t threads = procCount(d.pid(), "task");
  size_t fds = procCount(d.pid(), "fd");
  EXPECT_LE(threads, threads0 + 8 + 8) << threads << " threads, " << threads0 << " idle";
  EXPECT_LE(fds, fds0 + 64) << fds << " descriptors, " << fds0 << " idle";
  int turnedAway = 0;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    turnedAway = 0;
    for (auto& c : held) {
      if (c.SeesEnd(5ms)) ++turnedAway;
    }
    if (turnedAway >= kHeld - 64) break;
  }
  EXPECT_GE(turnedAway, kHeld - 64) << "held connections took the daemon's resources";
  for (auto& c : held) {
    if (!c.pending().empty()) {
      EXPECT_EQ(c.pending(), "{\"ok\":false,\"code\":\"overloaded\",\"error\":\"слишком много одновременных соединений\"}\n");
    }
  }
  threads = procCount(d.pid(), "task");
  fds = procCount(d.pid(), "fd");
  EXPECT_LE(threads, threads0 + 8 + 8) << threads << " threads, " << threads0 << " idle";
  EXPECT_LE(fds, fds0 + 64) << fds << " descriptors, " << fds0 << " idle";

  // Answered while the flood is held: bob, and root.
  EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}", bob_), helloLine(inst->OpenVPNVersion(), false));
  EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
  held.clear();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(20s), 0) << d.Log();
}

// What descriptor 2 of a process refers to, as its /proc link names it.
std::string stderrOf(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Waits until cond holds or the time runs out; gives cond's last value.
template <typename F>
bool waitUntil(F cond, std::chrono::milliseconds timeout = 10s) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

// With no descriptor left to the daemon, accept fails: that is logged a few times only, and
// a client that connects meanwhile waits in the listener's queue, neither answered nor
// closed, until descriptors are free; then it is served. The daemon's file limit leaves it,
// beyond what an idle daemon holds, four descriptor numbers, which four admins holding
// slots take (admins: no file to read).
TEST_F(ServeTest, OutOfDescriptorsTheWaitingClientIsServedOnceFree) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "/usr/bin/prlimit missing";
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type check reads memory through a pipe it makes; with no descriptor left that
  // fails, and it takes a live object for a bad one and stops the daemon.
  GTEST_SKIP() << "UBSan's type check needs a free descriptor";
#endif
  constexpr size_t kHeld = 4;
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  size_t fds0 = 0;
  int limit = 0;  // the number of the kHeld-th free descriptor, plus one
  {
    Daemon idle;
    ASSERT_TRUE(serve(idle, *inst));
    std::set<int> used;
    for (const auto& n : ListDir("/proc/" + std::to_string(idle.pid()) + "/fd")) used.insert(std::atoi(n.c_str()));
    fds0 = used.size();
    for (size_t free = 0; free < kHeld; ++limit) {
      if (!used.contains(limit)) ++free;
    }
    idle.Signal(SIGTERM);
    ASSERT_EQ(idle.ExitCode(15s), 0) << idle.Log();
  }
  Daemon d;
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)};
  for (const auto& a : serveArgs(*inst)) argv.push_back(a);
  ASSERT_TRUE(d.Start(argv, alice_, newLog()));
  ASSERT_TRUE(d.WaitLog(kListening, 20s));
  ASSERT_EQ(procCount(d.pid(), "fd"), fds0);

  Creds admin = *carol_;
  admin.groups = {80};
  std::vector<Conn> held;
  for (size_t i = 0; i < kHeld; ++i) {
    held.push_back(ConnectAs(sock(*inst), admin));
    ASSERT_TRUE(held.back().ok());
    held.back().Send("{");  // and no more: the request is never finished
    ASSERT_TRUE(waitUntil([&] { return procCount(d.pid(), "fd") == fds0 + i + 1; })) << procCount(d.pid(), "fd");
  }
  Conn waiting = ConnectAs(sock(*inst), admin);
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(waiting.Send("{\"op\":\"hello\"}\n"));
  ASSERT_TRUE(d.WaitLog("accept: ", 20s)) << "the daemon never ran out of descriptors";
  // The held requests time out only after 5 seconds; until then nothing is free.
  EXPECT_FALSE(waiting.SeesEnd(1500ms)) << "the waiting client was closed; got: " << waiting.pending();
  EXPECT_EQ(waiting.pending(), "");

  held.clear();  // descriptors come free
  const std::string hello = waiting.Line(20s).value_or(waiting.pending());
  EXPECT_EQ(hello.rfind("{\"ok\":true,\"protocol\":1,\"version\":\"1.0.2\",", 0), 0u) << hello << d.Log();
  // An allowed-users user is served too, once the held connections are all gone.
  EXPECT_TRUE(waitUntil([&] {
    Conn c = ConnectAs(sock(*inst), bob_);
    return c.ok() && c.Send("{\"op\":\"hello\"}\n") && c.Line(5s) == helloLine(inst->OpenVPNVersion(), false);
  })) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(20s), 0) << d.Log();
  size_t acceptLines = 0;
  for (const auto& m : logMessages(d.Log())) {
    if (m.rfind("accept: ", 0) == 0 && m.find("подавлено") == std::string::npos) ++acceptLines;
  }
  EXPECT_GE(acceptLines, 1u);
  EXPECT_LE(acceptLines, 5u) << d.Log();
  if (acceptLines == 5) {
    EXPECT_NE(d.Log().find("accept: подавлено сообщений об ошибках: "), std::string::npos) << d.Log();
  }
}

// The log rotation as newsyslog makes it: the daemon's log file renamed, something put in
// its place, and SIGUSR1 sent to the process helper.pid names (that file, 0600, holds the
// daemon's pid and a line feed while it runs, and is gone once it stopped in order). A
// regular file in its place, or none, becomes the log: every later line goes there and none
// to the renamed one. A link, a FIFO or a directory is refused without blocking, with one
// line in the log it keeps; the daemon serves on either way.
TEST_F(ServeTest, SigusrOneReopensTheLogAfterARotation) {
  struct Case {
    const char* what;
    // Makes what the rotation leaves at the log's path; other is a file outside.
    void (*make)(const std::string& path, const std::string& other, const Creds& owner);
    bool reopened;
    mode_t mode;  // of the new log, when reopened
  } cases[] = {
      {"a new empty file, as newsyslog makes it",
       [](const std::string& p, const std::string&, const Creds& o) {
         WriteFile(p, "", 0640);
         chownTo(p, o);
       },
       true, 0640},
      {"nothing: the daemon makes the file", [](const std::string&, const std::string&, const Creds&) {}, true, 0600},
      {"a symbolic link to another file",
       [](const std::string& p, const std::string& other, const Creds& o) {
         WriteFile(other, "", 0600);
         chownTo(other, o);
         ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0) << std::strerror(errno);
       },
       false, 0},
      {"a FIFO without a reader",
       [](const std::string& p, const std::string&, const Creds& o) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno);
         chownTo(p, o);
       },
       false, 0},
      {"a directory",
       [](const std::string& p, const std::string&, const Creds& o) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << std::strerror(errno);
         chownTo(p, o);
       },
       false, 0},
  };
  const std::string refusal = "отказано: uid=" + std::to_string(carol_->uid) + " (";
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inst = install();
    // The log's directory is the daemon's, as /Library/Logs is root's.
    ScratchDir logs;
    chownTo(logs.path(), *alice_);
    const std::string log = lastLog_ = logs / "helper.log";
    Daemon d;
    ASSERT_TRUE(d.Start(serveArgs(*inst), alice_, log));
    ASSERT_TRUE(d.WaitLog(kListening, 20s));
    const std::string pidPath = inst->StateDir() + "/helper.pid";
    auto st = lstatOf(pidPath);
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISREG(st->st_mode));
    EXPECT_EQ(st->st_mode & 07777, 0600u);
    EXPECT_EQ(st->st_uid, alice_->uid);
    ASSERT_EQ(ReadFile(pidPath), std::to_string(d.pid()) + "\n");

    const std::string rotated = log + ".0", other = work_ / ("other-" + std::to_string(row++));
    ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(c.make(log, other, *alice_));
    ASSERT_EQ(::kill(std::atoi(ReadFile(pidPath).c_str()), SIGUSR1), 0);
    const std::string kept = c.reopened ? log : rotated;  // where the daemon logs from now on
    if (c.reopened) {
      ASSERT_TRUE(waitUntil([&] { return stderrOf(d.pid()) == log; })) << stderrOf(d.pid());
    } else {
      ASSERT_TRUE(waitUntil([&] { return ReadFile(rotated).find("журнал не открыт заново: ") != std::string::npos; }))
          << ReadFile(rotated);
    }
    const std::string rotatedBefore = ReadFile(rotated);

    // A refused connection makes a line; then the stop makes two.
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"status\"}", carol_), "{\"ok\":false,\"code\":\"forbidden\"}\n");
    EXPECT_TRUE(waitUntil([&] { return ReadFile(kept).find(refusal) != std::string::npos; })) << ReadFile(kept);
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
    ::kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << ReadFile(kept);
    EXPECT_FALSE(exists(pidPath)) << "helper.pid outlived the daemon";

    std::vector<std::string> msgs = logMessages(ReadFile(kept));
    ASSERT_GE(msgs.size(), 3u) << ReadFile(kept);
    EXPECT_EQ(msgs[msgs.size() - 3].rfind(refusal, 0), 0u) << ReadFile(kept);
    EXPECT_EQ(msgs[msgs.size() - 2], kStopping);
    EXPECT_EQ(msgs.back(), kStopped);
    if (c.reopened) {
      EXPECT_EQ(msgs.size(), 3u) << ReadFile(log);
      EXPECT_EQ(ReadFile(rotated), rotatedBefore) << "a line went to the renamed log";
      auto nst = lstatOf(log);
      ASSERT_TRUE(nst);
      EXPECT_EQ(nst->st_mode & 07777, c.mode);
      EXPECT_EQ(nst->st_uid, alice_->uid);
    } else {
      EXPECT_EQ(count(ReadFile(rotated), "журнал не открыт заново: "), 1u) << ReadFile(rotated);
      EXPECT_EQ(ReadFile(other), "") << "the daemon wrote through the link";
      auto nst = lstatOf(log);
      ASSERT_TRUE(nst);
      EXPECT_FALSE(S_ISREG(nst->st_mode));
    }
  }
}

// SIGUSR1 never ends the daemon: with standard error on a pipe there is nothing to reopen,
// and the signal is ignored.
TEST_F(ServeTest, SigusrOneWithTheLogOnAPipeChangesNothing) {
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  Daemon d;
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" 2>&1 | cat", "sh"};
  for (const auto& a : serveArgs(*inst)) argv.push_back(a);
  ASSERT_TRUE(d.Start(argv, alice_, newLog()));
  ASSERT_TRUE(d.WaitLog(kListening, 20s));
  const std::string pidPath = inst->StateDir() + "/helper.pid";
  const pid_t pid = std::atoi(ReadFile(pidPath).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stderrOf(pid).rfind("pipe:", 0), 0u) << stderrOf(pid);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
  EXPECT_FALSE(d.Ended()) << d.Log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  std::vector<std::string> msgs = logMessages(d.Log());
  ASSERT_EQ(msgs.size(), 4u) << d.Log();
  EXPECT_EQ(msgs[0], kNoGuard);
  EXPECT_EQ(msgs[2], kStopping);
  EXPECT_EQ(msgs[3], kStopped);
}

// Installation findings: a level-2 one is logged with its suffix and the daemon listens
// all the same (while refusing tunnel starts); a missing manifest gives hello an empty
// openvpn version.
TEST_F(ServeTest, InstallationFindingsDoNotStopTheStart) {
  {
    SCOPED_TRACE("wrong openvpn checksum");
    auto inst = install();
    inst->Put("manifest.json", inst->ManifestWith({{"openvpnSha256", "\"" + std::string(64, '0') + "\""}}));
    Daemon d;
    ASSERT_TRUE(serve(d, *inst));
    std::vector<std::string> msgs = logMessages(d.Log());
    ASSERT_GE(msgs.size(), 2u) << d.Log();
    size_t blocking = 0;
    for (const auto& m : msgs) {
      if (m.rfind("проверка каталога помощника: ", 0) == 0) {
        ++blocking;
        EXPECT_TRUE(m.ends_with(kBlockSuffix)) << m;
      }
    }
    EXPECT_GE(blocking, 1u) << d.Log();
    EXPECT_NE(d.Log().find("openvpn"), std::string::npos) << d.Log();
    // The finding comes before the announcement.
    EXPECT_EQ(msgs.back().rfind(kListening, 0), 0u) << d.Log();

    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
    std::string refused = request(sock(*inst), startRequest("start", FreePort()));
    EXPECT_EQ(refused.rfind("{\"ok\":false,\"code\":\"openvpn-untrusted\",\"error\":\"", 0), 0u) << refused;
    EXPECT_TRUE(ListDir(runDir(*inst)).empty());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
  {
    SCOPED_TRACE("manifest missing");
    auto inst = install();
    ASSERT_EQ(::unlink(inst->Helper("manifest.json").c_str()), 0);
    Daemon d;
    ASSERT_TRUE(serve(d, *inst));
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine("", false));
    EXPECT_FALSE(d.Ended());
    // Read anew for every hello: a manifest put back shows without a restart.
    inst->Put("manifest.json", inst->ManifestJSON());
    EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
}

// A whole tunnel session through the socket with Debian's openvpn: start-attached from a
// user listed in allowed-users, status while it runs, the client's end of the connection
// stops it, and status then gives the exit record.
TEST_F(ServeTest, AttachedSessionWithRealOpenVPN) {
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  const std::string s = sock(*inst);

  // Who may: bob (listed), root; who may not: carol, and alice, the daemon's own user.
  EXPECT_EQ(request(s, "{\"op\":\"hello\"}", carol_), "{\"ok\":false,\"code\":\"forbidden\"}\n");
  EXPECT_EQ(request(s, "{\"op\":\"hello\"}", alice_), "{\"ok\":false,\"code\":\"forbidden\"}\n");
  EXPECT_EQ(request(s, "{\"op\":\"hello\"}", bob_), helloLine(inst->OpenVPNVersion(), false));

  struct Case {
    const char* what;
    bool sendByte;  // true: the client sends a byte; false: it closes its connection
  } cases[] = {{"client closes", false}, {"client sends a byte", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int port = FreePort();
    Conn owner = ConnectAs(s, bob_);
    ASSERT_TRUE(owner.ok());
    auto t0 = std::chrono::system_clock::now();
    ASSERT_TRUE(owner.Send(startRequest("start-attached", port) + "\n"));
    auto resp = owner.Line(30s);
    ASSERT_TRUE(resp) << owner.pending() << "\n" << d.Log();
    ASSERT_EQ(resp->rfind("{\"ok\":true,\"pid\":", 0), 0u) << *resp;
    pid_t pid = static_cast<pid_t>(intMember(*resp, "pid").value_or(0));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(*resp, "{\"ok\":true,\"pid\":" + std::to_string(pid) + "}\n");
    // The connection stays open while the tunnel runs.
    EXPECT_FALSE(owner.SeesEnd(300ms));

    std::string status = request(s, "{\"op\":\"status\"}", bob_);
    EXPECT_EQ(status.rfind("{\"ok\":true,\"active\":true,\"pid\":" + std::to_string(pid) +
                               ",\"port\":" + std::to_string(port) + ",\"startedAt\":\"", 0),
              0u)
        << status;
    EXPECT_EQ(status.find("lastExit"), std::string::npos) << status;
    std::string startedAt = stringMember(status, "startedAt").value_or("");
    ASSERT_EQ(startedAt.size(), 20u) << status;
    std::tm tm{};
    ASSERT_NE(::strptime(startedAt.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << startedAt;
    long skew = static_cast<long>(::timegm(&tm) - std::chrono::system_clock::to_time_t(t0));
    EXPECT_LE(std::abs(skew), 5) << startedAt;
    EXPECT_EQ(request(s, "{\"op\":\"hello\"}", bob_), helloLine(inst->OpenVPNVersion(), true));
    EXPECT_EQ(ListDir(runDir(*inst)).size(), 1u);
    // openvpn runs as the daemon's user with the session's configuration.
    EXPECT_FALSE(ProcessGone(pid));
    EXPECT_EQ(ProcStatusField(pid, "Uid").rfind(std::to_string(alice_->uid) + "\t", 0), 0u);

    if (c.sendByte) {
      ASSERT_TRUE(owner.Send("x"));
      EXPECT_TRUE(owner.SeesEnd(20s)) << "the daemon kept the connection open";
    } else {
      owner.Close();
    }
    for (auto deadline = Clock::now() + 20s; !ProcessGone(pid);) {
      ASSERT_LT(Clock::now(), deadline) << "openvpn still runs after the client left";
      std::this_thread::sleep_for(20ms);
    }
    std::string after;
    for (auto deadline = Clock::now() + 20s;;) {
      after = request(s, "{\"op\":\"status\"}", bob_);
      if (after.find("\"active\":false") != std::string::npos) break;
      ASSERT_LT(Clock::now(), deadline) << after;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after.rfind("{\"ok\":true,\"active\":false,\"lastExit\":{\"code\":", 0), 0u) << after;
    bool bySignal = after.find("\"code\":-1,\"signal\":\"SIGTERM\"") != std::string::npos;
    bool byExit = after.find("\"code\":0,\"signal\":\"\"") != std::string::npos;
    EXPECT_TRUE(bySignal || byExit) << after;
    EXPECT_NE(after.find("\"stderr\":\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"at\":\""), std::string::npos) << after;
    EXPECT_TRUE(ListDir(runDir(*inst)).empty()) << "the session directory is left";
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
}

// A stop signal while a tunnel runs (SIGTERM as launchd sends it, and SIGINT, SIGHUP and
// SIGQUIT alike): the daemon stops openvpn, wipes the session and ends with exit code 0 and
// no socket.
TEST_F(ServeTest, StopSignalWhileTunnelRuns) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto inst = install();
    Daemon d;
    ASSERT_TRUE(serve(d, *inst));
    std::string resp = request(sock(*inst), startRequest("start", FreePort()));
    ASSERT_EQ(resp.rfind("{\"ok\":true,\"pid\":", 0), 0u) << resp;
    pid_t pid = static_cast<pid_t>(intMember(resp, "pid").value_or(0));
    ASSERT_GT(pid, 0);
    std::vector<std::string> sessions = ListDir(runDir(*inst));
    ASSERT_EQ(sessions.size(), 1u);
    std::string dir = runDir(*inst) + "/" + sessions[0];
    std::string pw = ReadFile(dir + "/m.pw");
    ASSERT_FALSE(pw.empty());
    std::string held = inst->StateDir() + "/held-m.pw";
    ASSERT_EQ(::link((dir + "/m.pw").c_str(), held.c_str()), 0) << std::strerror(errno);

    d.Signal(sig);
    EXPECT_EQ(d.ExitCode(25s), 0) << d.Log();
    EXPECT_TRUE(ProcessGone(pid)) << "openvpn outlived the daemon";
    EXPECT_FALSE(exists(sock(*inst)));
    EXPECT_FALSE(exists(dir)) << "the session directory is left";
    EXPECT_FALSE(exists(inst->StateDir() + "/openvpn.run")) << "the run record is left";
    EXPECT_EQ(ReadFile(held), std::string(pw.size(), '\0')) << "the password was not zeroed";
    ::unlink(held.c_str());
    std::vector<std::string> msgs = logMessages(d.Log());
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.back(), kStopped);
    EXPECT_EQ(count(d.Log(), kStopping), 1u);
  }
}

// SIGTERM while an attached tunnel runs: its client sees the end of its connection, and
// the daemon ends with exit code 0.
TEST_F(ServeTest, SigtermWhileAttachedTunnelRuns) {
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  Conn owner = ConnectAs(sock(*inst), bob_);
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.Send(startRequest("start-attached", FreePort()) + "\n"));
  auto resp = owner.Line(30s);
  ASSERT_TRUE(resp) << d.Log();
  pid_t pid = static_cast<pid_t>(intMember(*resp, "pid").value_or(0));
  ASSERT_GT(pid, 0) << *resp;

  d.Signal(SIGTERM);
  EXPECT_TRUE(owner.SeesEnd(20s)) << "the attached client's connection stayed open";
  EXPECT_EQ(d.ExitCode(25s), 0) << d.Log();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(exists(sock(*inst)));
  EXPECT_TRUE(ListDir(runDir(*inst)).empty());
}

// A client in the middle of its request does not hold up the shutdown beyond the 2 seconds
// the daemon gives connections in service (its read timeout is 5 seconds).
TEST_F(ServeTest, ShutdownWaitsForConnectionsAtMostTwoSeconds) {
  auto inst = install();
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  Conn slow = ConnectAs(sock(*inst), std::nullopt);
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow.Send("{\"op\":"));  // and no more
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  auto took = Clock::now() - t0;
  EXPECT_LE(took, 3500ms) << "the shutdown waited "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms for a connection in service";
  EXPECT_FALSE(exists(sock(*inst)));
}

// Many connections at once, each logging a line: the lines never interleave. An allowed
// user's stops and a refused user's refusals are each logged five times, then counted in
// one line.
TEST_F(ServeTest, LogLinesStayWholeUnderConcurrency) {
  auto inst = install({.allowedUsers = "velmora-bob\n"});
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  constexpr int kThreads = 6, kEach = 20;
  std::atomic<int> stops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(request(sock(*inst), "{\"op\":\"status\"}", carol_),
                  "{\"ok\":false,\"code\":\"forbidden\"}\n");
        std::string r = request(sock(*inst), "{\"op\":\"stop\"}", bob_);
        if (r == "{\"ok\":true,\"wasActive\":false}\n") {
          ++stops;
        } else {
          EXPECT_EQ(r.rfind("{\"ok\":false,\"code\":\"overloaded\"", 0), 0u) << r;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  std::vector<std::string> msgs = logMessages(d.Log());
  size_t refusals = 0, stopLines = 0, summaries = 0, stopSummaries = 0;
  const std::string carol = std::to_string(carol_->uid), bob = std::to_string(bob_->uid);
  for (const auto& m : msgs) {
    if (m.rfind("отказано: uid=" + carol + " (", 0) == 0) ++refusals;
    if (m == "stop: uid=" + bob + ", был запущен: false") ++stopLines;
    if (m == "подавлено отказов для uid=" + carol + ": " + std::to_string(kThreads * kEach - 5)) ++summaries;
    if (m == "stop: подавлено сообщений для uid=" + bob + ": " + std::to_string(stops.load() - 5)) ++stopSummaries;
  }
  ASSERT_GT(stops.load(), 5);
  EXPECT_EQ(stopLines, 5u) << d.Log();
  EXPECT_EQ(stopSummaries, 1u) << d.Log();
  EXPECT_EQ(refusals, 5u) << d.Log();
  EXPECT_EQ(summaries, 1u) << d.Log();
}

// A second SIGTERM during the shutdown does not shorten it: with an openvpn that ignores
// SIGTERM the shutdown waits out the grace period and ends it with SIGKILL.
TEST_F(ServeTest, SecondSigtermDoesNotShortenShutdown) {
  WriteFile(work_ / "stubborn-openvpn", kStubbornOpenVPN, 0755);
  auto inst = install({.openvpn = work_ / "stubborn-openvpn"});
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  std::string resp = request(sock(*inst), startRequest("start", FreePort()));
  ASSERT_EQ(resp.rfind("{\"ok\":true,\"pid\":", 0), 0u) << resp;
  pid_t pid = static_cast<pid_t>(intMember(resp, "pid").value_or(0));
  ASSERT_GT(pid, 0);
  // Let the stand-in reach its exec of sleep with SIGTERM ignored.
  for (auto deadline = Clock::now() + 5s;;) {
    std::string sigIgn = ProcStatusField(pid, "SigIgn");
    if (!sigIgn.empty() && (std::strtoull(sigIgn.c_str(), nullptr, 16) & (1ull << (SIGTERM - 1)))) break;
    ASSERT_LT(Clock::now(), deadline) << "the stand-in does not ignore SIGTERM";
    std::this_thread::sleep_for(10ms);
  }

  auto t0 = Clock::now();
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitLog(kStopping, 5s));
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(d.Ended()) << d.Log();
  // While openvpn is being stopped, the listener is already closed and its file gone.
  EXPECT_FALSE(exists(sock(*inst))) << "the socket is still there during the shutdown";
  EXPECT_EQ(Dial(sock(*inst)), -1);
  d.Signal(SIGTERM);
  std::this_thread::sleep_for(500ms);
  d.Signal(SIGINT);
  EXPECT_EQ(d.ExitCode(30s), 0) << d.Log();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 7500ms) << "the shutdown did not wait out the grace period";
  EXPECT_LE(took, 20s);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(exists(sock(*inst)));
  EXPECT_TRUE(ListDir(runDir(*inst)).empty());
  EXPECT_EQ(count(d.Log(), kStopping), 1u) << d.Log();
  std::vector<std::string> msgs = logMessages(d.Log());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), kStopped);
}

// Idle, the daemon uses no CPU: no polling loop in any of its threads.
TEST_F(ServeTest, IdleDaemonUsesNoCPU) {
  auto inst = install();
  Daemon d;
  ASSERT_TRUE(serve(d, *inst));
  EXPECT_EQ(request(sock(*inst), "{\"op\":\"hello\"}"), helloLine(inst->OpenVPNVersion(), false));
  std::this_thread::sleep_for(500ms);
  long before = cpuTicks(d.pid());
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(3s);
  long after = cpuTicks(d.pid());
  EXPECT_LE(after - before, 2) << "CPU ticks while idle: " << (after - before);
  std::string rss = ProcStatusField(d.pid(), "VmRSS");
  std::string threads = ProcStatusField(d.pid(), "Threads");
  RecordProperty("idle_vmrss", rss);
  std::printf("idle daemon: VmRSS %s, %s threads, %ld CPU ticks in 3 s\n", rss.c_str(),
              threads.c_str(), after - before);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
}

// The installer script lays out a helper directory that the daemon accepts as it is: root
// (or the given owner), the modes, allowed-users, and a manifest with the real sums.
TEST_F(ServeTest, InstallerScriptLaysOutAnAcceptedInstallation) {
  const std::string script = SourceDir() + "/packaging/install-helper";
  ASSERT_EQ(::access(script.c_str(), X_OK), 0) << script;
  RunResult version = RunProgram("/usr/sbin/openvpn", {"--version"});
  std::string ovpnVersion;
  {
    std::istringstream in(version.out);
    std::string word;
    if (in >> word && word == "OpenVPN") in >> ovpnVersion;
  }
  ASSERT_FALSE(ovpnVersion.empty()) << version.out;

  struct Case {
    const char* what;
    std::optional<Creds> owner;
  } cases[] = {{"root", std::nullopt}, {"test owner", alice_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir root;
    std::string helper = root / "helper";
    std::string state = root / "state";
    std::vector<std::string> args = {"--helper-dir", helper, "--state-dir", state, "--helper", HelperBinary(),
                                     "--openvpn", "/usr/sbin/openvpn", "--allow", "velmora-bob",
                                     "--allow", "velmora-carol"};
    if (c.owner) args.insert(args.end(), {"--owner", "velmora-alice"});
    RunResult r = RunProgram("/bin/bash", [&] {
      std::vector<std::string> a = {script};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }(), {.timeout = 60000ms});
    ASSERT_EQ(r.code, 0) << r.err;

    uid_t uid = c.owner ? c.owner->uid : 0;
    struct Want {
      const char* name;
      mode_t mode;
    } want[] = {{"", 0755},
                {"velmora-vpn-helper", 0755},
                {"openvpn", 0755},
                {"manifest.json", 0644},
                {"allowed-users", 0644}};
    for (const Want& w : want) {
      std::string p = *w.name ? helper + "/" + w.name : helper;
      auto st = lstatOf(p);
      ASSERT_TRUE(st) << p;
      EXPECT_EQ(st->st_mode & 07777, w.mode) << p;
      EXPECT_EQ(st->st_uid, uid) << p;
    }
    std::set<std::string> entries;
    for (const auto& e : ListDir(helper)) entries.insert(e);
    EXPECT_EQ(entries, (std::set<std::string>{"velmora-vpn-helper", "openvpn", "manifest.json",
                                              "allowed-users"}));
    EXPECT_EQ(ReadFile(helper + "/allowed-users"), "velmora-bob\nvelmora-carol\n");
    std::string manifest = ReadFile(helper + "/manifest.json");
    std::string compact;
    for (char ch : manifest) {
      if (ch != ' ' && ch != '\n') compact += ch;
    }
    EXPECT_EQ(compact, "{\"helperVersion\":\"1.0.2\",\"protocol\":1,\"openvpnVersion\":\"" +
                           ovpnVersion + "\",\"openvpnSha256\":\"" + FileSha256("/usr/sbin/openvpn") +
                           "\",\"helperSha256\":\"" + FileSha256(HelperBinary()) + "\"}")
        << manifest;

    if (!c.owner) {
      // Root-owned: the script's own self-check (as nobody, with the path flags) passed;
      // the daemon's view of such a layout is covered by the root-mode test.
      continue;
    }
    // The test-mode layout runs a daemon without findings, and its allowed user gets in.
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    chownTo(state, *alice_);
    Daemon d;
    ASSERT_TRUE(d.Start({helper + "/velmora-vpn-helper", "serve", "--helper-dir=" + helper,
                         "--state-dir=" + state, "--insecure-allow-nonroot"},
                        alice_, newLog()));
    ASSERT_TRUE(d.WaitLog(kListening, 20s));
    EXPECT_EQ(d.Log().find("проверка каталога помощника"), std::string::npos) << d.Log();
    EXPECT_EQ(request(state + "/helper.sock", "{\"op\":\"hello\"}", carol_),
              helloLine(ovpnVersion, false));
    RunResult check = RunProgram(helper + "/velmora-vpn-helper",
                                 {"self-check", "--helper-dir=" + helper, "--state-dir=" + state,
                                  "--insecure-allow-nonroot"},
                                 {.as = alice_, .timeout = 30000ms});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(15s), 0) << d.Log();
  }
}

// The installer script's SHA-256 sums: sha256sum where there is one, else shasum -a 256 (as
// on macOS 11 to 13), and a sum that cannot be had stops the script before manifest.json is
// written, rather than writing an empty sum into it.
TEST_F(ServeTest, InstallerScriptSumsOrStops) {
  const std::string script = SourceDir() + "/packaging/install-helper";
  // The tools the script runs, beside which each case puts its sum tools (or none).
  const char* kTools[] = {"id", "install", "mktemp", "chown", "chmod", "mv", "cat", "uname", "setpriv"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> sumTools;  // name -> what it runs
    bool ok;
    const char* message;  // in standard error when not ok
  } cases[] = {
      {"sha256sum", {{"sha256sum", "/usr/bin/sha256sum"}}, true, ""},
      {"only shasum", {{"shasum", "/usr/bin/shasum"}}, true, ""},
      {"sha256sum fails", {{"sha256sum", "/bin/false"}}, false, "SHA-256 of "},
      {"sha256sum gives no sum", {{"sha256sum", "/bin/echo"}}, false, "SHA-256 of "},
      {"no sum tool", {}, false, "neither sha256sum nor shasum found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir root;
    const std::string bin = root / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    for (const char* tool : kTools) {
      const std::string target = std::string("/usr/bin/") + tool;
      ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + tool).c_str()), 0) << tool;
    }
    for (const auto& [name, target] : c.sumTools) {
      ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + name).c_str()), 0) << name;
    }
    const std::string helper = root / "helper";
    RunResult r = RunProgram("/bin/bash",
                             {script, "--helper-dir", helper, "--state-dir", root / "state",
                              "--helper", HelperBinary(), "--openvpn", "/usr/sbin/openvpn"},
                             {.env = {"PATH=" + bin, "LANG=C.UTF-8"}, .timeout = 60000ms});
    if (c.ok) {
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string manifest = ReadFile(helper + "/manifest.json");
      EXPECT_NE(manifest.find("\"openvpnSha256\": \"" + FileSha256("/usr/sbin/openvpn") + "\""),
                std::string::npos) << manifest;
      EXPECT_NE(manifest.find("\"helperSha256\": \"" + FileSha256(HelperBinary()) + "\""),
                std::string::npos) << manifest;
    } else {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(lstatOf(helper + "/manifest.json")) << "a manifest was written";
      for (const auto& e : ListDir(helper)) {
        EXPECT_NE(e.rfind(".manifest", 0), 0u) << "temporary manifest left: " << e;
      }
    }
  }
}

// The namespace wrapper for root mode: a tmpfs root (mode 0755) with the system's
// directories bound into it, the scratch installation bound over the built-in helper and
// state directories and a scratch directory over /run (so /var/run of the earlier layout
// is scratch too), then the program chrooted there. Every mount lives in the private
// mount namespace made by unshare and goes away with its last process.
constexpr char kNamespaceScript[] = R"sh(set -eu
root=$1 helper=$2 state=$3 run=$4
shift 4
mount -t tmpfs -o mode=0755,size=16m velmora-root "$root"
for name in bin sbin lib lib32 lib64 libx32 usr etc var tmp dev proc sys; do
  if [ -L "/$name" ]; then
    ln -s "$(readlink "/$name")" "$root/$name"
  elif [ -d "/$name" ]; then
    mkdir -m 0755 "$root/$name"
    case $name in
      dev|proc|sys) mount --rbind "/$name" "$root/$name" ;;
      *) mount --bind "/$name" "$root/$name" ;;
    esac
  fi
done
mkdir -m 0755 "$root/run" "$root/Library" "$root/Library/PrivilegedHelperTools" \
  "$root/Library/PrivilegedHelperTools/quenlith.vpn" "$root/private" "$root/private/var" \
  "$root/private/var/db" "$root/private/var/db/quenlith.vpn"
mount --bind "$helper" "$root/Library/PrivilegedHelperTools/quenlith.vpn"
mount --bind "$state" "$root/private/var/db/quenlith.vpn"
mount --bind "$run" "$root/run"
cd "$root"
exec chroot "$root" "$@"
)sh";

// Root mode: launchd's command line (`serve`, no flags) as root, with the built-in
// locations inside a private mount namespace. The checks see real root ownership. As root
// the daemon's route guard makes routes and a tunnel device and removes those of a killed
// daemon: each test's daemons share a network namespace of the test's own, so nothing of
// the host's (or of another test's) routing table is touched.
class ServeRootTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    for (const char* p : {"/usr/bin/unshare", "/usr/sbin/chroot", "/usr/bin/nsenter", kIpProgram}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " missing";
    }
    RunResult probe = RunProgram("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"});
    if (probe.code != 0) GTEST_SKIP() << "no mount namespaces: " << probe.err;
    static int serial = 0;
    std::string name = "velmora-sr" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    RunResult ns = RunProgram(kIpProgram, {"netns", "add", name});
    if (ns.code != 0) GTEST_SKIP() << "no network namespaces: " << ns.err;
    netns_ = name;
    ASSERT_EQ(RunProgram(kIpProgram, {"-n", netns_, "link", "set", "lo", "up"}).code, 0);
    ASSERT_EQ(::mkdir((nsDirs_ / "root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((nsDirs_ / "run").c_str(), 0755), 0);
  }

  void TearDown() override {
    ServeTest::TearDown();
    if (!netns_.empty()) RunProgram(kIpProgram, {"netns", "delete", netns_});
  }

  // The command line of a root daemon: in the test's network namespace, a private mount
  // namespace and its root (`ip netns exec` and unshare execute what follows in place, so
  // the process is the daemon's).
  std::vector<std::string> rootArgs(const Installation& inst, const std::vector<std::string>& args) {
    std::vector<std::string> a = {kIpProgram, "netns", "exec", netns_, "/usr/bin/unshare", "--mount",
                                  "--propagation", "private", "/bin/sh", "-c", kNamespaceScript, "sh",
                                  nsDirs_ / "root", inst.HelperDir(), inst.StateDir(), nsDirs_ / "run",
                                  std::string(kDefaultHelperDir) + "/velmora-vpn-helper", "serve"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  // Starts the daemon as root in its namespace and waits for it to listen.
  ::testing::AssertionResult serveRoot(Daemon& d, const Installation& inst) {
    if (auto r = d.Start(rootArgs(inst, {}), std::nullopt, newLog()); !r) return r;
    return d.WaitLog(kListening, 20s);
  }

  // ip in the test's network namespace; its output.
  std::string ipOut(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", netns_});
    return RunProgram(kIpProgram, args).out;
  }

  // A path as the daemon sees it, reached through its root.
  static std::string inside(const Daemon& d, std::string_view path) {
    return "/proc/" + std::to_string(d.pid()) + "/root" + std::string(path);
  }

  // Runs the installed program with serve and args as root in a namespace of its own,
  // to its end: a refusal that does not happen cannot reach the host's built-in paths.
  RunResult serveRootOnce(const Installation& inst, const std::vector<std::string>& args) {
    std::vector<std::string> a = rootArgs(inst, args);
    return RunProgram(a[0], std::vector<std::string>(a.begin() + 1, a.end()), {.timeout = 20000ms});
  }

  // Runs a program inside the daemon's mount namespace and root.
  static RunResult runInside(const Daemon& d, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--target", std::to_string(d.pid()), "--mount", "--root", "--wd=/"};
    a.insert(a.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/nsenter", a, {.timeout = 30000ms});
  }

  ScratchDir nsDirs_;  // the mount point of the namespace's root, and its /run
  std::string netns_;  // the daemons' network namespace
};

// As root every path flag is refused, whatever its value, naming the alphabetically first
// one; help still works.
TEST_F(ServeRootTest, PathFlagsRefusedAsRoot) {
  Installation inst;
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  } cases[] = {
      {{"--state-dir=" + inst.StateDir()}, "--state-dir"},
      {{"--sock="}, "--sock"},
      {{"--insecure-allow-nonroot=false"}, "--insecure-allow-nonroot"},
      {{"--state-dir=relative", "--helper-dir=/x"}, "--helper-dir"},
      {{"--run-dir", "/x", "--legacy-sock=/y"}, "--legacy-sock"},
      {{"--legacy-run-dir=/z"}, "--legacy-run-dir"},
      {{"--sock=" + inst.StateDir() + "/s", "--insecure-allow-nonroot"}, "--insecure-allow-nonroot"},
  };
  for (const Case& c : cases) {
    RunResult r = serveRootOnce(inst, c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "флаг " + c.flag + " допустим только для тестов и отвергается при работе от root\n")
        << c.args[0];
  }
  RunResult help = serveRootOnce(inst, {"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, kServeSummary);
  EXPECT_TRUE(ListDir(inst.StateDir()).empty()) << "a refused daemon created something";
  EXPECT_TRUE(ListDir(nsDirs_ / "run").empty());
}

TEST_F(ServeRootTest, DefaultPathsAsRoot) {
  Installation inst({.allowedUsers = "velmora-bob\n"});  // root-owned
  ASSERT_FALSE(HasFailure());
  // Leftovers of the earlier layout at its built-in paths (in the namespace's /run).
  ASSERT_NO_FATAL_FAILURE(leaveDeadSocket(nsDirs_ / "run/quenlith.vpn.sock"));
  ASSERT_EQ(::mkdir((nsDirs_ / "run/quenlith.vpn").c_str(), 0700), 0);
  // A state directory with loose permissions, which the daemon repairs.
  ASSERT_EQ(::chmod(inst.StateDir().c_str(), 0711), 0);

  Daemon d;
  ASSERT_TRUE(serveRoot(d, inst));
  std::vector<std::string> msgs = logMessages(d.Log());
  EXPECT_EQ(msgs.back(), std::string("слушаю ") + kDefaultSock + " (версия 1.0.2, протокол 1)");
  EXPECT_EQ(count(d.Log(), std::string("убран остаток прежней схемы: ") + kLegacySock + "\n"), 1u)
      << d.Log();
  EXPECT_EQ(count(d.Log(), "убран остаток прежней схемы: /var/run/quenlith.vpn\n"), 1u) << d.Log();
  EXPECT_TRUE(ListDir(nsDirs_ / "run").empty());
  // No finding: the installation is root's and closed, seen through the real chain.
  EXPECT_EQ(d.Log().find("проверка каталога помощника"), std::string::npos) << d.Log();

  // The socket, as the daemon's namespace sees it, and the state it laid out.
  std::string s = inside(d, kDefaultSock);
  auto st = lstatOf(s);
  ASSERT_TRUE(st) << s;
  EXPECT_TRUE(S_ISSOCK(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0666u);
  EXPECT_EQ(st->st_uid, 0u);
  EXPECT_EQ(st->st_gid, 0u);
  auto sd = lstatOf(inside(d, kDefaultStateDir));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->st_uid, 0u);
  EXPECT_EQ(sd->st_mode & 07777, 0755u) << "the state directory's permissions were not repaired";
  auto rd = lstatOf(inside(d, std::string(kDefaultStateDir) + "/sessions"));
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->st_uid, 0u);
  EXPECT_EQ(rd->st_mode & 07777, 0700u);

  EXPECT_EQ(request(s, "{\"op\":\"hello\"}"), helloLine(inst.OpenVPNVersion(), false));
  // Other users reach the socket (0666) and are refused by the policy.
  EXPECT_EQ(request(inst.StateDir() + "/helper.sock", "{\"op\":\"status\"}", carol_),
            "{\"ok\":false,\"code\":\"forbidden\"}\n");

  // self-check as root with no flags, inside the namespace: everything in order.
  RunResult check = runInside(d, {std::string(kDefaultHelperDir) + "/velmora-vpn-helper", "self-check"});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("[FAIL]"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(std::string("сокет ") + kDefaultSock + ": root, права 0666"), std::string::npos)
      << check.out;

  // A tunnel start passes the trust checks on the real root-owned installation. As root the
  // run has its route guard: the requested /24 goes nowhere until a tunnel carries it, and
  // the tunnel's device waits for openvpn; both go with the run.
  std::string resp = request(s, startRequest("start", FreePort()));
  ASSERT_EQ(resp.rfind("{\"ok\":true,\"pid\":", 0), 0u) << resp << d.Log();
  pid_t pid = static_cast<pid_t>(intMember(resp, "pid").value_or(0));
  EXPECT_EQ(ProcStatusField(pid, "Uid").rfind("0\t", 0), 0u);
  EXPECT_EQ(ipOut({"route", "show", "table", "all", "proto", "86"}), "unreachable 10.9.3.0/24 metric 2147483647 \n");
  EXPECT_NE(ipOut({"link", "show", "dev", "velmora-tun"}), "");
  EXPECT_EQ(request(s, "{\"op\":\"stop\"}", std::nullopt, 30s), "{\"ok\":true,\"wasActive\":true}\n");
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(ipOut({"route", "show", "table", "all", "proto", "86"}), "");
  EXPECT_EQ(ipOut({"link", "show", "dev", "velmora-tun"}), "");
  EXPECT_EQ(d.Log().find(kNoGuard), std::string::npos);

  // Ownership that test mode would accept is refused as root: openvpn owned by a user.
  chownTo(inst.Helper("openvpn"), *alice_);
  std::string refused = request(s, startRequest("start", FreePort()));
  EXPECT_EQ(refused.rfind("{\"ok\":false,\"code\":\"openvpn-untrusted\"", 0), 0u) << refused;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(20s), 0) << d.Log();
  EXPECT_FALSE(exists(inst.StateDir() + "/helper.sock"));
}

// The earlier layout's sessions directory as another user left it: its names lead to files
// of root's. Root's start-up clean-up removes the directory and leaves those files as they
// were; a directory that is not root's and closed is removed without opening anything in
// it, and that is logged.
TEST_F(ServeRootTest, LegacyDirOfAnotherUserZeroesNothingOfRoots) {
  const std::string kept = "root's own file\n";
  struct Case {
    const char* what;
    bool rootsDir;  // the legacy directory is root's (0700), its session directory carol's
    // Plants the attacker's names in the session directory s, aimed at root's file victim.
    void (*plant)(const std::string& s, const std::string& victim);
  } cases[] = {
      {"hard link in carol's directory", false,
       [](const std::string& s, const std::string& victim) {
         ASSERT_EQ(::link(victim.c_str(), (s + "/m.pw").c_str()), 0) << std::strerror(errno);
       }},
      {"symbolic link in carol's directory", false,
       [](const std::string& s, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), (s + "/m.pw").c_str()), 0) << std::strerror(errno);
       }},
      {"hard link in carol's session directory inside root's", true,
       [](const std::string& s, const std::string& victim) {
         ASSERT_EQ(::link(victim.c_str(), (s + "/c.ovpn").c_str()), 0) << std::strerror(errno);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    ASSERT_FALSE(HasFailure());
    std::string victim = work_ / "victim";
    WriteFile(victim, kept, 0644);
    std::string legacy = nsDirs_ / "run/quenlith.vpn";
    std::string session = legacy + "/s.0123456789abcdef";
    ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    if (!c.rootsDir) chownTo(legacy, *carol_);
    chownTo(session, *carol_);
    // A hard link to root's file is made here as root; where the system lets a user link
    // to another's file, carol makes it herself.
    ASSERT_NO_FATAL_FAILURE(c.plant(session, victim));

    Daemon d;
    ASSERT_TRUE(serveRoot(d, inst));
    EXPECT_EQ(ReadFile(victim), kept) << "root zeroed a file through carol's names";
    EXPECT_FALSE(exists(legacy));
    EXPECT_EQ(count(d.Log(), "убран остаток прежней схемы: /var/run/quenlith.vpn\n"), 1u) << d.Log();
    EXPECT_EQ(count(d.Log(), "остаток прежней схемы /var/run/quenlith.vpn: владелец не root"),
              c.rootsDir ? 0u : 1u)
        << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(20s), 0) << d.Log();
    ::unlink(victim.c_str());
  }
}

// A level-2 finding of a root installation (openvpn owned by a user) is logged at start
// with its suffix; the daemon listens all the same.
TEST_F(ServeRootTest, RootModeFindingIsLogged) {
  Installation inst;
  ASSERT_FALSE(HasFailure());
  chownTo(inst.Helper("openvpn"), *alice_);
  Daemon d;
  ASSERT_TRUE(serveRoot(d, inst));
  bool found = false;
  for (const auto& m : logMessages(d.Log())) {
    if (m.rfind("проверка каталога помощника: ", 0) == 0 && m.ends_with(kBlockSuffix)) found = true;
  }
  EXPECT_TRUE(found) << d.Log();
  EXPECT_EQ(request(inside(d, kDefaultSock), "{\"op\":\"hello\"}"), helloLine(inst.OpenVPNVersion(), false));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(20s), 0) << d.Log();
}

// A root daemon killed while a run held its routes: the next one removes them (and the
// tunnel's device) at start-up, before it listens, and says so in one line.
TEST_F(ServeRootTest, KilledDaemonsRoutesAreRemoved) {
  Installation inst;
  ASSERT_FALSE(HasFailure());
  const std::string s = inst.StateDir() + "/helper.sock";
  {
    Daemon killed;
    ASSERT_TRUE(serveRoot(killed, inst));
    std::string resp = request(s, startRequest("start", FreePort()));
    ASSERT_EQ(resp.rfind("{\"ok\":true,\"pid\":", 0), 0u) << resp << killed.Log();
    ASSERT_NE(ipOut({"route", "show", "table", "all", "proto", "86"}), "");
    ::kill(killed.pid(), SIGKILL);
    ASSERT_TRUE(killed.Wait(10s));
  }
  ASSERT_NE(ipOut({"route", "show", "table", "all", "proto", "86"}), "") << "nothing left to remove";
  Daemon next;
  ASSERT_TRUE(serveRoot(next, inst));
  std::vector<std::string> msgs = logMessages(next.Log());
  auto removed = std::find(msgs.begin(), msgs.end(), "убраны маршруты и устройство прежнего запуска: 2");
  ASSERT_NE(removed, msgs.end()) << next.Log();
  auto listening = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) { return m.rfind(kListening, 0) == 0; });
  EXPECT_LT(removed, listening);
  EXPECT_EQ(ipOut({"route", "show", "table", "all", "proto", "86"}), "");
  EXPECT_EQ(ipOut({"link", "show", "dev", "velmora-tun"}), "");
  next.Signal(SIGTERM);
  EXPECT_EQ(next.ExitCode(30s), 0) << next.Log();
}

}  // namespace
}  // namespace velmora::testing
