#include "internal/session/session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/contract/protocol.h"
#include "internal/base/utf8.h"
#include "internal/trust/trust.h"
#include "re2/re2.h"
#include "tests/fixture/client.h"
#include "tests/fixture/install.h"
#include "tests/fixture/pki.h"
#include "tests/fixture/process.h"
#include "tests/harness.h"

namespace velmora::session {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::FreePort;
using velmora::testing::ProcStatusField;
using velmora::testing::ReadFile;
using namespace std::chrono_literals;

const std::string kPw = "0123456789abcdef0123456789ABCDEF";
const std::vector<std::string> kRoutes = {"10.9.0.", "10.9.1."};

// The refusal's code as the client reads it; empty when there is none.
std::string codeOf(const Error& e) { return e.Code() ? std::string(contract::WireName(*e.Code())) : ""; }

StartRequest request(std::string_view profile, int64_t port, std::string_view password,
                     std::vector<std::string> routes) {
  return {SecretBuffer(profile), port, SecretBuffer(password), std::move(routes)};
}

std::string testdata(const std::string& name) {
  return velmora::testing::SourceDir() + "/internal/session/testdata/" + name;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

int openFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora::testing::ScratchUsable()) GTEST_SKIP() << "no scratch directory for this user: run scripts/test-users";
    // As in the daemon: stop signals blocked in every thread, SIGPIPE ignored.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }

  // An installation whose openvpn is the given program, and a Manager on it.
  void install(const std::string& openvpn, std::chrono::nanoseconds grace = {}) {
    velmora::testing::InstallOptions opt;
    opt.openvpn = openvpn;
    if (openvpn != "/usr/sbin/openvpn") opt.openvpnVersion = "2.6.3";
    inst_ = std::make_unique<velmora::testing::Installation>(opt);
    paths_ = inst_->Paths();
    ASSERT_EQ(mkdir(paths_.RunDir.c_str(), 0700), 0);
    Config cfg;
    cfg.Paths = paths_;
    if (velmora::testing::IsRoot()) {
      // The daemon's checks, on a root-owned installation.
      auto v = std::make_shared<trust::Verifier>(trust::Verifier::New(paths_, "1.0.2"));
      std::string helper = inst_->Helper("velmora-vpn-helper");
      v->Executable = [helper]() -> Result<std::string> { return helper; };
      ASSERT_TRUE(v->Verify()) << v->Verify().error().Message();
      cfg.Verify = [v] { return v->Verify(); };
      cfg.RunDirOwnerOK = v->RunDirOwnerRule();
    } else {
      // Without root nothing can be root-owned: the lifecycle is tested on its own.
      cfg.Verify = [] { return velmora::Status{}; };
      cfg.RunDirOwnerOK = [uid = ::geteuid()](uint32_t u) { return u == uid; };
    }
    if (verify_) cfg.Verify = verify_;
    if (runDirOwnerOK_) cfg.RunDirOwnerOK = runDirOwnerOK_;
    cfg.Logger = std::make_shared<Logger>(log_);
    cfg.Grace = grace;
    if (fixedNow_) cfg.Now = [t = *fixedNow_] { return t; };
    if (guard_) cfg.Guard = guard_;
    mgr_ = Manager::New(cfg);
  }

  // With no port given, a free one (the start binds it for a moment to see that it is).
  Result<int> start(int64_t port = 0) {
    return mgr_->Start(request(velmora::testing::FixtureProfile(), port == 0 ? port_ : port, kPw, kRoutes), nullptr);
  }

  // Waits until no run is current and gives the exit record.
  std::optional<Exit> waitEnd(std::chrono::milliseconds limit = 15000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (mgr_->Active()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the run did not end";
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return mgr_->Status().Last;
  }

  // The one session directory of the current run.
  std::string sessionDir() {
    auto e = entries(paths_.RunDir);
    EXPECT_EQ(e.size(), 1u);
    return e.empty() ? "" : paths_.RunDir + "/" + e[0];
  }

  void TearDown() override { mgr_.reset(); }

  StringWriter log_;
  // Set before install: the checks the Manager is given instead of the daemon's.
  std::function<velmora::Status()> verify_;
  std::function<bool(uint32_t)> runDirOwnerOK_;
  int port_ = FreePort();
  std::optional<Clock::time_point> fixedNow_;
  // Set before install: the route guard factory (none: runs go without a guard, and the
  // host's routing table is never touched).
  decltype(Config::Guard) guard_;
  std::unique_ptr<velmora::testing::Installation> inst_;
  contract::Paths paths_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(SessionTest, ExitOneKeepsTheLastOutput) {
  install(testdata("exit1.sh"));
  auto pid = start();
  ASSERT_TRUE(pid) << pid.error().Message();
  auto e = waitEnd();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 1);
  EXPECT_EQ(e->Signal, "");
  EXPECT_EQ(e->Stderr,
            "Options error: first line\nOptions error: cannot open tun\nExiting due to fatal error\n");
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  EXPECT_THAT(log_.str(), HasSubstr(Format("openvpn запущен: pid=%d, management-порт=%d, маршрутов=2", *pid, port_)));
  EXPECT_THAT(log_.str(), HasSubstr(Format("openvpn завершился: pid=%d, код=1, сигнал=\"\"", *pid)));
  EXPECT_FALSE(mgr_->Stop()) << "no run after the end";
}

TEST_F(SessionTest, LongOutputKeepsTheNewest2048BytesAsText) {
  install(testdata("bigout.sh"));
  ASSERT_TRUE(start());
  auto e = waitEnd();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 3);
  EXPECT_LE(e->Stderr.size(), 2048u);
  EXPECT_GT(e->Stderr.size(), 2000u);
  EXPECT_TRUE(ValidUTF8(e->Stderr));
  EXPECT_THAT(e->Stderr, ::testing::EndsWith("строка 199: соединение установлено\nпоследняя строка\n"));
}

TEST_F(SessionTest, StopWithTrappedTermAndStatus) {
  fixedNow_ = Clock::time_point(std::chrono::seconds(1700000000));
  install(testdata("trapterm.sh"));
  auto pid = start();
  ASSERT_TRUE(pid) << pid.error().Message();
  RunState s = mgr_->Status();
  EXPECT_TRUE(s.Active);
  EXPECT_TRUE(mgr_->Active());
  EXPECT_EQ(s.PID, *pid);
  EXPECT_EQ(s.Port, port_);
  EXPECT_EQ(s.StartedAt, *fixedNow_);
  EXPECT_FALSE(s.Last);
  // Wait for the trap to be installed before the signal comes.
  std::this_thread::sleep_for(300ms);

  EXPECT_TRUE(mgr_->Stop());
  // Finished off when Stop returns: not current, directory gone, record kept.
  EXPECT_FALSE(mgr_->Active());
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  s = mgr_->Status();
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.PID, 0);
  ASSERT_TRUE(s.Last);
  EXPECT_EQ(s.Last->Code, 0);
  EXPECT_EQ(s.Last->Signal, "");
  EXPECT_THAT(s.Last->Stderr, HasSubstr("SIGTERM received, exiting"));
  EXPECT_EQ(s.Last->At, *fixedNow_);

  // A new run may start at once; while it runs the old record is not shown.
  ASSERT_TRUE(start());
  EXPECT_FALSE(mgr_->Status().Last);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(mgr_->Stop());
}

TEST_F(SessionTest, IgnoredTermEndsWithKillAfterGrace) {
  install(testdata("ignoreterm.sh"), 1s);
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(mgr_->Stop());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  auto s = mgr_->Status();
  ASSERT_TRUE(s.Last);
  EXPECT_EQ(s.Last->Code, -1);
  EXPECT_EQ(s.Last->Signal, "SIGKILL");
  EXPECT_THAT(log_.str(), HasSubstr("openvpn не завершился за 1s, посылаю SIGKILL"));
  EXPECT_THAT(log_.str(), HasSubstr("код=-1, сигнал=\"SIGKILL\""));
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("и после SIGKILL")));
  EXPECT_TRUE(entries(paths_.RunDir).empty());
}

TEST_F(SessionTest, OutputDrainIsBoundedWhenAGrandchildHoldsThePipe) {
  install(testdata("grandchild.sh"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(start());
  auto e = waitEnd();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 0);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  size_t at = e->Stderr.find("grandchild:");
  ASSERT_NE(at, std::string::npos) << e->Stderr;
  pid_t g = std::stoi(e->Stderr.substr(at + 11));
  ASSERT_GT(g, 1);
  kill(g, SIGKILL);
}

TEST_F(SessionTest, ChildGetsExactlyItsArgumentsEnvironmentAndDescriptors) {
  install(testdata("showenv.sh"));
  // A descriptor the daemon forgot to mark close-on-exec must not reach openvpn either.
  int leaky = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto pid = start();
  close(leaky);
  ASSERT_TRUE(pid) << pid.error().Message();
  const std::string dir = sessionDir();

  // Once the script has become sleep, its descriptors and signal state are what it got.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile("/proc/" + std::to_string(*pid) + "/cmdline").rfind("sleep", 0) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  std::string fdDir = "/proc/" + std::to_string(*pid) + "/fd";
  std::vector<std::string> fds = entries(fdDir);
  EXPECT_THAT(fds, ::testing::UnorderedElementsAre("0", "1", "2"));
  auto target = [&](const std::string& n) {
    return std::filesystem::read_symlink(fdDir + "/" + n).string();
  };
  EXPECT_EQ(target("0"), "/dev/null");
  EXPECT_THAT(target("1"), StartsWith("pipe:"));
  EXPECT_EQ(target("1"), target("2"));
  EXPECT_EQ(ProcStatusField(*pid, "SigBlk"), "0000000000000000");
  // The classic signals have their default actions (the C library keeps two real-time
  // signals of its own out of reach).
  EXPECT_EQ(std::stoull(ProcStatusField(*pid, "SigIgn"), nullptr, 16) & 0x7fffffffull, 0u)
      << ProcStatusField(*pid, "SigIgn");

  EXPECT_TRUE(mgr_->Stop());
  auto s = mgr_->Status();
  ASSERT_TRUE(s.Last);
  EXPECT_EQ(s.Last->Signal, "SIGTERM");
  EXPECT_EQ(s.Last->Code, -1);
  EXPECT_EQ(s.Last->Stderr, "argc:2\narg:--config\narg:" + dir + "/c.ovpn\ncwd:" + dir +
                                "\nenv:PATH=/usr/bin:/bin:/usr/sbin:/sbin\nend\n");
  EXPECT_TRUE(RE2::FullMatch(dir.substr(paths_.RunDir.size()), "/s\\.[0-9a-f]{16}")) << dir;
}

// The thread that asks for the start (a connection handler, in the daemon) may end at
// once; the process lives on, since its parent-death signal is tied to the run's own
// watcher thread and not to the caller's.
TEST_F(SessionTest, RunOutlivesTheThreadThatStartedIt) {
  install(testdata("trapterm.sh"));
  Result<int> pid = Fail("не запущен");
  std::thread([&] { pid = start(); }).join();
  ASSERT_TRUE(pid) << pid.error().Message();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(mgr_->Active()) << "the run ended with the thread that started it";
  EXPECT_TRUE(mgr_->Stop());
}

TEST_F(SessionTest, BusyWhileARunIsCurrentWhateverTheValues) {
  install(testdata("trapterm.sh"));
  auto pid = start();
  ASSERT_TRUE(pid);
  for (auto r : {mgr_->Start(request("junk", 1, "x", {}), nullptr), start(),
                 mgr_->Start(request("", 0, "", {}), nullptr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "busy");
    EXPECT_EQ(r.error().CodeMsg(), "туннель уже запущен");
  }
  EXPECT_EQ(mgr_->Status().PID, *pid);
  EXPECT_EQ(entries(paths_.RunDir).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(mgr_->Stop());
  auto again = start();
  ASSERT_TRUE(again) << again.error().Message();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(mgr_->Stop());
}

TEST_F(SessionTest, RefusalsLeaveManagerAndDiskAsTheyWere) {
  install(testdata("exit1.sh"));
  struct Case {
    std::string profile;
    int64_t port;
    std::string password;
    std::vector<std::string> routes;
    std::string code;
  } cases[] = {
      {"remote x\n", 20000, kPw, kRoutes, "profile-rejected"},
      {velmora::testing::FixtureProfile(), 80, kPw, kRoutes, "bad-port"},
      {velmora::testing::FixtureProfile(), 20000, kPw + "\n", kRoutes, "bad-password"},
      {velmora::testing::FixtureProfile(), 20000, kPw, {}, "bad-routes"},
  };
  for (const Case& c : cases) {
    auto r = mgr_->Start(request(c.profile, c.port, c.password, c.routes), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
    EXPECT_FALSE(mgr_->Active());
    EXPECT_FALSE(mgr_->Status().Last);
    EXPECT_TRUE(entries(paths_.RunDir).empty());
  }

  // An openvpn that no longer matches its checksum.
  if (!velmora::testing::IsRoot()) GTEST_SKIP() << "the installation check needs a root-owned installation";
  inst_->Put("openvpn", "#!/bin/sh\nexit 0\n", 0755);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "openvpn-untrusted");
  EXPECT_FALSE(r.error().CodeMsg().empty());
  EXPECT_THAT(log_.str(), HasSubstr("openvpn не прошёл проверку доверия: " + r.error().CodeMsg()));
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  EXPECT_FALSE(mgr_->Active());
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("openvpn запущен")));
}

// The Manager's checks are the functions it was given: the installation check before
// anything exists, then the sessions directory's owner rule, asked about the real owner.
TEST_F(SessionTest, GivenChecksDecideTheStart) {
  struct Case {
    const char* name;
    bool verifies;
    bool ownerAccepted;
    std::string code;  // empty: the start succeeds
    std::string msg;
  } cases[] = {
      {"both pass", true, true, "", ""},
      {"installation refused", false, true, "openvpn-untrusted", "подмена openvpn"},
      {"owner refused", true, false, "launch-failed", "каталог сеанса: владелец рабочего каталога не root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int verified = 0;
    std::vector<uint32_t> askedOwners;
    verify_ = [&]() -> velmora::Status {
      verified++;
      if (c.verifies) return {};
      return Fail("подмена openvpn");
    };
    runDirOwnerOK_ = [&](uint32_t uid) {
      askedOwners.push_back(uid);
      return c.ownerAccepted;
    };
    const size_t logFrom = log_.str().size();
    install(testdata("trapterm.sh"));
    auto r = start();
    EXPECT_EQ(verified, 1);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(askedOwners, std::vector<uint32_t>{static_cast<uint32_t>(::geteuid())});
      EXPECT_TRUE(mgr_->Stop());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code);
      EXPECT_EQ(r.error().CodeMsg(), c.msg);
      EXPECT_EQ(askedOwners.size(), c.verifies ? 1u : 0u) << "no session directory before the check";
      EXPECT_FALSE(mgr_->Active());
      EXPECT_THAT(log_.str().substr(logFrom), ::testing::Not(HasSubstr("openvpn запущен")));
    }
    EXPECT_TRUE(entries(paths_.RunDir).empty());
    mgr_.reset();
  }
}

TEST_F(SessionTest, SessionDirectoryFailureIsLaunchFailed) {
  VELMORA_REQUIRE_ROOT();
  install(testdata("exit1.sh"));
  auto alice = velmora::testing::User("velmora-alice");
  if (!alice) GTEST_SKIP() << "scripts/test-users has not been run";
  ASSERT_EQ(chown(paths_.RunDir.c_str(), alice->uid, alice->gid), 0);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "launch-failed");
  EXPECT_EQ(r.error().CodeMsg(), "каталог сеанса: владелец рабочего каталога не root");
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  EXPECT_FALSE(mgr_->Active());
}

TEST_F(SessionTest, ProgramThatCannotStartIsLaunchFailedAndWiped) {
  install(testdata("nointerp.sh"));
  int before = openFds();
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "launch-failed");
  EXPECT_EQ(r.error().CodeMsg(), "openvpn не запустился: posix_spawn " + paths_.OpenVPN() +
                                     ": no such file or directory");
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  EXPECT_FALSE(mgr_->Active());
  EXPECT_EQ(openFds(), before);
  // The Manager is usable afterwards.
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "launch-failed");
}

// A management port that another process holds on 127.0.0.1 (listening there or on every
// address, or only bound) would make openvpn fail to bind while the client hands its
// password to that process: the start is refused before any session directory exists.
TEST_F(SessionTest, ManagementPortInUseIsLaunchFailedAndLeavesNothing) {
  install(testdata("trapterm.sh"));
  struct Case {
    const char* name;
    in_addr_t addr;
    bool listen;
  } cases[] = {
      {"listening on 127.0.0.1", INADDR_LOOPBACK, true},
      {"listening on every address", INADDR_ANY, true},
      {"bound to 127.0.0.1, not listening", INADDR_LOOPBACK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(c.addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    if (c.listen) {
      ASSERT_EQ(listen(s, 4), 0);
    }
    auto r = start(port);
    close(s);
    ASSERT_FALSE(r) << "started with the port taken";
    EXPECT_EQ(codeOf(r.error()), "launch-failed");
    EXPECT_EQ(r.error().CodeMsg(), Format("openvpn не запустился: management-порт 127.0.0.1:%d занят", port));
    EXPECT_TRUE(entries(paths_.RunDir).empty());
    EXPECT_FALSE(mgr_->Active());
    EXPECT_FALSE(mgr_->Status().Last);
  }
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("openvpn запущен")));
  // With a free port, a stand-in that never listens still starts.
  auto pid = start();
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE(mgr_->Stop());
}

// A route guard of the test's own: what the Manager asks of it, in order, and a way to
// report a violation as the real one would.
struct GuardLog {
  std::mutex mu;
  std::vector<std::string> events;
  routeguard::OnEnd onEnd;
  std::optional<Error> refuse, closeFails;
  std::function<void()> onClose;  // runs inside Close, to look at the Manager then

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

class FakeGuard final : public routeguard::Guard {
 public:
  explicit FakeGuard(std::shared_ptr<GuardLog> log) : log_(std::move(log)) {}
  ~FakeGuard() override { log_->add("gone"); }
  void Watch(pid_t pid) override { log_->add("watch " + std::to_string(pid)); }
  void Stop() override { log_->add("stop"); }
  velmora::Status Close() override {
    log_->add("close");
    if (log_->onClose) log_->onClose();
    if (log_->closeFails) return Fail(*log_->closeFails);
    return {};
  }

 private:
  std::shared_ptr<GuardLog> log_;
};

class GuardedTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    glog_ = std::make_shared<GuardLog>();
    guard_ = [g = glog_](const std::vector<ovconfig::RoutePrefix>& routes,
                         routeguard::OnEnd onEnd) -> Result<std::unique_ptr<routeguard::Guard>> {
      std::string made = "made";
      for (const auto& r : routes) made += " " + r.Text();
      g->add(made);
      if (g->refuse) return Fail(*g->refuse);
      g->onEnd = std::move(onEnd);
      return std::unique_ptr<routeguard::Guard>(new FakeGuard(g));
    };
  }
  std::shared_ptr<GuardLog> glog_;
};

// The guard is made before the process (with the normalized routes), told its pid, stopped
// before the process is reaped, and has removed the run's routes before the run stops
// being current.
TEST_F(GuardedTest, GuardLivesAroundTheProcess) {
  install(testdata("trapterm.sh"));
  bool activeAtClose = false;
  glog_->onClose = [&] { activeAtClose = mgr_->Active(); };
  auto pid = mgr_->Start(request(velmora::testing::FixtureProfile(), port_, kPw,
                                 {"10.9.0.", "10.9.1.", "10.9.0."}),
                         nullptr);
  ASSERT_TRUE(pid) << pid.error().Message();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(mgr_->Stop());
  EXPECT_EQ(glog_->get(), (std::vector<std::string>{"made 10.9.0. 10.9.1.", "watch " + std::to_string(*pid),
                                                     "stop", "close", "gone"}));
  // A next start is refused with busy until the old routes are gone.
  EXPECT_TRUE(activeAtClose) << "the run stopped being current before its routes were removed";
}

// A violation the guard reports stops the run the ordinary way, with one log line.
TEST_F(GuardedTest, ViolationStopsTheRun) {
  install(testdata("trapterm.sh"));
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(300ms);
  std::thread t([g = glog_] { g->onEnd("маршрут 0.0.0.0/1 через velmora-tun"); });
  auto e = waitEnd();
  t.join();
  ASSERT_TRUE(e);
  EXPECT_THAT(e->Stderr, HasSubstr("SIGTERM received, exiting"));
  EXPECT_THAT(log_.str(), HasSubstr("маршрут вне разрешённых, туннель останавливается: маршрут 0.0.0.0/1 через velmora-tun"));
  auto ev = glog_->get();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "close"), 1);
}

// A guard that refuses stops the start before any process exists; one made for a start
// that fails later removes what it made.
TEST_F(GuardedTest, RefusedOrFailedStartsLeaveNothing) {
  install(testdata("trapterm.sh"));
  glog_->refuse = Error("маршрут 10.9.3.128/25 через eth0 перекрывает запрошенную сеть");
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "launch-failed");
  EXPECT_EQ(r.error().CodeMsg(), "openvpn не запустился: маршрут 10.9.3.128/25 через eth0 перекрывает запрошенную сеть");
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  EXPECT_FALSE(mgr_->Active());
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("openvpn запущен")));

  mgr_.reset();
  glog_->refuse.reset();
  glog_->events.clear();
  install(testdata("nointerp.sh"));
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "launch-failed");
  EXPECT_EQ(glog_->get(), (std::vector<std::string>{"made 10.9.0. 10.9.1.", "close", "gone"}));
  EXPECT_TRUE(entries(paths_.RunDir).empty());
}

// A run whose routes could not all be removed still ends; the log says so.
TEST_F(GuardedTest, CloseFailureIsLogged) {
  install(testdata("exit1.sh"));
  glog_->closeFails = Error("устройство velmora-tun занято другим процессом");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitEnd());
  EXPECT_THAT(log_.str(), HasSubstr("маршруты запуска не убраны полностью: устройство velmora-tun занято другим процессом"));
}

// The configuration openvpn gets names the tunnel device of the platform and installs no
// routes of its own.
TEST_F(SessionTest, ConfigurationNamesTheDeviceAndMakesNoRoutes) {
  install(testdata("trapterm.sh"));
  ASSERT_TRUE(start());
  std::string conf = ReadFile(sessionDir() + "/c.ovpn");
  EXPECT_THAT(conf, HasSubstr("\nroute-noexec\ndev velmora-tun\ndev-type tun\ndisable-dco\n"));
  EXPECT_THAT(conf, HasSubstr("\npull-filter ignore \"\"\nmanagement 127.0.0.1 "));
  EXPECT_TRUE(mgr_->Stop());
}

class AttachedTest : public SessionTest {
 protected:
  void startAttached() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[1];
    auto r = mgr_->Start(request(velmora::testing::FixtureProfile(), port_, kPw, kRoutes), OwnerFromFd(sv[0]));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    SessionTest::TearDown();
  }
  int client_ = -1;
};

TEST_F(AttachedTest, ClosingTheConnectionStopsTheRun) {
  install(testdata("trapterm.sh"));
  startAttached();
  std::this_thread::sleep_for(300ms);
  close(client_);
  client_ = -1;
  auto e = waitEnd();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 0);
  EXPECT_THAT(e->Stderr, HasSubstr("SIGTERM received"));
  EXPECT_TRUE(entries(paths_.RunDir).empty());
}

TEST_F(AttachedTest, OneByteStopsTheRunAndTheConnectionIsClosed) {
  install(testdata("trapterm.sh"));
  startAttached();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(write(client_, "x", 1), 1);
  auto e = waitEnd();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 0);
  pollfd p{client_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char b;
  EXPECT_EQ(read(client_, &b, 1), 0);
}

TEST_F(AttachedTest, RunEndingByItselfClosesTheConnection) {
  install(testdata("exit1.sh"));
  startAttached();
  pollfd p{client_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char b;
  EXPECT_EQ(read(client_, &b, 1), 0);
  auto e = waitEnd();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 1);
}

TEST_F(AttachedTest, NoDescriptorLeaksAcrossManyRuns) {
  install(testdata("trapterm.sh"));
  int before = openFds();
  for (int i = 0; i < 15; i++) {
    ASSERT_TRUE(start());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(mgr_->Stop());
  }
  for (int i = 0; i < 10; i++) {
    startAttached();
    close(client_);
    client_ = -1;
    ASSERT_TRUE(waitEnd());
  }
  mgr_.reset();
  EXPECT_EQ(openFds(), before);
}

// Reads from fd until want appears or the time is up; gives everything read.
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(SessionTest, RealOpenVPNManagementAndWipe) {
  VELMORA_REQUIRE_ROOT();  // openvpn makes its tun device
  install("/usr/sbin/openvpn");
  int port = FreePort();
  auto pid = start(port);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_GT(*pid, 0);
  const std::string dir = sessionDir();
  EXPECT_EQ(ReadFile(dir + "/m.pw"), kPw + "\n");

  // Keep every secret file open, to read its bytes after the wipe.
  struct Held {
    std::string name;
    int fd;
    off_t size;
  };
  std::vector<Held> held;
  for (const char* n : {"profile.ovpn", "m.pw", "c.ovpn"}) {
    int fd = open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << n;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    EXPECT_GT(st.st_size, 0) << n;
    held.push_back({n, fd, st.st_size});
  }

  // The management interface answers on 127.0.0.1 and takes the password of m.pw.
  int c = -1;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(c);
    c = -1;
    ASSERT_TRUE(mgr_->Active()) << mgr_->Status().Last->Stderr;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "management port never opened";
    std::this_thread::sleep_for(50ms);
  }
  std::string prompt = readUntil(c, "ENTER PASSWORD:", 5000ms);
  EXPECT_THAT(prompt, HasSubstr("ENTER PASSWORD:"));
  std::string line = kPw + "\n";
  ASSERT_EQ(write(c, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_THAT(readUntil(c, "SUCCESS: password is correct", 5000ms),
              HasSubstr("SUCCESS: password is correct"));
  // openvpn waits for a hold release while the interface is connected; SIGTERM ends it.
  EXPECT_TRUE(mgr_->Active());
  EXPECT_TRUE(mgr_->Stop());
  close(c);
  auto s = mgr_->Status();
  EXPECT_FALSE(s.Active);
  ASSERT_TRUE(s.Last);
  // openvpn catches SIGTERM and exits by itself.
  EXPECT_TRUE(s.Last->Code == 0 || s.Last->Signal == "SIGTERM") << s.Last->Code << s.Last->Signal;
  EXPECT_THAT(s.Last->Stderr, HasSubstr("MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:" +
                                        std::to_string(port)));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(entries(paths_.RunDir).empty());
  for (const Held& h : held) {
    std::string bytes(static_cast<size_t>(h.size), 'x');
    EXPECT_EQ(pread(h.fd, bytes.data(), bytes.size(), 0), h.size) << h.name;
    EXPECT_EQ(bytes, std::string(static_cast<size_t>(h.size), '\0')) << h.name;
    close(h.fd);
  }
}

}  // namespace
}  // namespace velmora::session
