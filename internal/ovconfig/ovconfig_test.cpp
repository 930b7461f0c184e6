#include "internal/ovconfig/ovconfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/profile/profile.h"
#include "tests/fixture/client.h"
#include "tests/fixture/pki.h"
#include "tests/harness.h"

namespace velmora::ovconfig {
namespace {

using Routes = std::vector<std::string>;

TEST(ValidRoute, Forms) {
  struct Case {
    std::string prefix;
    bool ok;
  } cases[] = {
      {"10.9.0.", true},    {"10.9.255.", true},  {"10.9.3.", true},    {"10.9.99.", true},
      {"10.9.256.", false}, {"10.9.999.", false}, {"10.9.00.", false},  {"10.9.01.", false},
      {"10.9.007.", false}, {"10.9.1", false},    {"10.9..", false},    {" 10.9.1.", false},
      {"10.9.1.\n", false}, {"10.9.1. ", false},  {"10.9.1.0", false},  {"10x9.1.", false},
      {"10.8.1.", false},   {"", false},          {"10.9.1000.", false}, {std::string("10.9.1.\0", 8), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidRoute(c.prefix), c.ok) << c.prefix;
}

TEST(NormalizeRoutes, CountDuplicatesAndOrder) {
  const std::string count = "нужно от 1 до 4 префиксов маршрутов";
  const std::string bad = "префикс маршрута должен быть вида 10.9.N. (N от 0 до 255)";
  struct Case {
    Routes in;
    Routes want;      // when err is empty
    std::string err;
  } cases[] = {
      {{}, {}, count},
      {{"10.9.1.", "10.9.2.", "10.9.3.", "10.9.4.", "10.9.5."}, {}, count},
      {Routes(5, "10.9.1."), {}, count},
      {Routes(5, "bogus"), {}, count},  // the count is checked before any entry
      {Routes(4, "10.9.1."), {"10.9.1."}, ""},
      {{"10.9.7.", "10.9.2.", "10.9.7."}, {"10.9.7.", "10.9.2."}, ""},
      {{"10.9.1.", "10.9.256."}, {}, bad},
      {{"10.9.256.", "10.9.1."}, {}, bad},
      {{"10.9.0.", "10.9.255.", "10.9.10.", "10.9.1."}, {"10.9.0.", "10.9.255.", "10.9.10.", "10.9.1."}, ""},
  };
  for (const Case& c : cases) {
    auto r = NormalizeRoutes(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(Tail, WorkedExampleAndOrder) {
  const std::vector<std::string> want = {
      "script-security 1",
      "management-hold",
      "management-log-cache 200",
      "verb 3",
      "route-nopull",
      "pull-filter ignore \"\\\"\"",
      "pull-filter ignore \"'\"",
      "pull-filter ignore \"\\\\\"",
      "pull-filter ignore \"ifconfig-ipv6\"",
      "pull-filter ignore \"redirect-gateway\"",
      "pull-filter ignore \"redirect-private\"",
      "pull-filter ignore \"dhcp-option\"",
      "pull-filter ignore \"dns\"",
      "pull-filter ignore \"block-outside-dns\"",
      "pull-filter ignore \"route-ipv6\"",
      "route 10.9.3.0 255.255.255.0",
      "pull-filter ignore \"route 10.9.3.0 255.255.255.0\"",
      "pull-filter accept \"route 10.9.3.\"",
      "pull-filter ignore \"route \"",
      "management 127.0.0.1 50111 /RUN/s.test/m.pw",
  };
  EXPECT_EQ(TailWithManagement({"10.9.3."}, 50111, "/RUN/s.test/m.pw"), want);
  EXPECT_EQ(TailWithManagement({"10.9.3."}, -1, "/tmp/x//m.pw").back(), "management 127.0.0.1 -1 /tmp/x//m.pw");

  auto t = TailWithManagement({"10.9.7.", "10.9.2."}, 1, "p");
  ASSERT_EQ(t.size(), 17u + 3 * 2);
  EXPECT_EQ(t[15], "route 10.9.7.0 255.255.255.0");
  EXPECT_EQ(t[16], "pull-filter ignore \"route 10.9.7.0 255.255.255.0\"");
  EXPECT_EQ(t[17], "route 10.9.2.0 255.255.255.0");
  EXPECT_EQ(t[18], "pull-filter ignore \"route 10.9.2.0 255.255.255.0\"");
  EXPECT_EQ(t[19], "pull-filter accept \"route 10.9.7.\"");
  EXPECT_EQ(t[20], "pull-filter accept \"route 10.9.2.\"");
  EXPECT_EQ(t[21], "pull-filter ignore \"route \"");
  for (size_t k = 1; k <= 4; ++k) {
    Routes r;
    for (size_t n = 0; n < k; ++n) r.push_back("10.9." + std::to_string(n) + ".");
    EXPECT_EQ(TailWithManagement(r, 1, "p").size(), 17 + 3 * k);
  }
}

TEST(Build, JoinsProfileAndTailWithOneLineFeed) {
  auto b = [](std::string_view p) {
    return std::string(BuildSecret(p, {"10.9.3."}, 50111, "/RUN/s.test/m.pw").view());
  };
  std::string expectTail;
  for (const auto& l : TailWithManagement({"10.9.3."}, 50111, "/RUN/s.test/m.pw")) expectTail += l + "\n";
  EXPECT_EQ(b("client"), "client\n" + expectTail);
  EXPECT_EQ(b("client\n"), "client\n" + expectTail);
  EXPECT_EQ(b("client\n\n\n"), "client\n" + expectTail);
  EXPECT_EQ(b("client\r\n"), "client\r\n" + expectTail);
  EXPECT_EQ(b(""), "\n" + expectTail);
  EXPECT_EQ(b("\n\n"), "\n" + expectTail);
  EXPECT_TRUE(b("x").ends_with("management 127.0.0.1 50111 /RUN/s.test/m.pw\n"));
}

// The real peer: the configuration Build writes is started by the system's openvpn as an
// unprivileged user, reaches the management hold and takes the password from the file.

// A management client: connects with retries until the deadline.
class Management {
 public:
  explicit Management(int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Management() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
  // Reads until the text received so far contains what, or 10 seconds pass.
  bool waitFor(const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[1024];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return seen_.find(what) != std::string::npos;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& seen() const { return seen_; }

 private:
  int fd_ = -1;
  std::string seen_;
};

TEST(RealOpenVPN, BuiltConfigurationReachesTheManagementHold) {
  using namespace velmora::testing;
  VELMORA_REQUIRE_ROOT();
  auto alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "run scripts/test-users";
  const std::vector<std::vector<std::string>> routeSets = {
      {"10.9.3."}, {"10.9.0.", "10.9.255."}, {"10.9.1.", "10.9.10.", "10.9.100."},
      {"10.9.7.", "10.9.2.", "10.9.7.", "10.9.4.", }};
  std::mt19937_64 rng(std::random_device{}());
  int run = 0;
  for (const auto& requested : routeSets) {
    SCOPED_TRACE("run " + std::to_string(run++));
    auto routes = NormalizeRoutes(requested);
    ASSERT_TRUE(routes);
    ScratchDir dir;
    const std::string pw = std::to_string(rng()) + std::to_string(rng());
    const std::string pwPath = dir / "m.pw";
    WriteFile(pwPath, pw + "\n", 0600);
    ASSERT_EQ(::chown(pwPath.c_str(), alice->uid, alice->gid), 0);
    const int port = velmora::testing::FreePort();
    const std::string profileText = velmora::testing::FixtureProfile(
        {.proto = run % 2 == 0 ? "udp" : "tcp-client", .exitNotify = run % 2 == 0});
    ASSERT_TRUE(profile::Validate(profileText));
    const std::string conf(BuildSecret(profileText, *routes, port, pwPath).view());
    WriteFile(dir / "c.ovpn", conf, 0644);

    auto result = std::async(std::launch::async, [&] {
      return RunProgram("/usr/sbin/openvpn", {"--config", dir / "c.ovpn"},
                        {.as = *alice, .cwd = dir.path(), .timeout = std::chrono::milliseconds(30000)});
    });

    {
      // A wrong password only brings the prompt again.
      Management wrong(port);
      ASSERT_TRUE(wrong.connected());
      ASSERT_TRUE(wrong.waitFor("ENTER PASSWORD:")) << wrong.seen();
      wrong.send("not-" + pw + "\n");
      EXPECT_TRUE(wrong.waitFor("ENTER PASSWORD:ENTER PASSWORD:")) << wrong.seen();
      EXPECT_EQ(wrong.seen().find("SUCCESS"), std::string::npos) << wrong.seen();
    }
    Management m(port);
    ASSERT_TRUE(m.connected());
    ASSERT_TRUE(m.waitFor("ENTER PASSWORD:")) << m.seen();
    m.send(pw + "\n");
    ASSERT_TRUE(m.waitFor("SUCCESS: password is correct")) << m.seen();
    EXPECT_TRUE(m.waitFor(">HOLD:Waiting for hold release")) << m.seen();
    m.send("pid\n");
    ASSERT_TRUE(m.waitFor("SUCCESS: pid=")) << m.seen();
    size_t at = m.seen().find("SUCCESS: pid=") + 13;
    pid_t pid = static_cast<pid_t>(std::stol(m.seen().substr(at)));
    ASSERT_GT(pid, 1);
    // The process really runs under the unprivileged user's ids.
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::string uid = std::to_string(alice->uid);
    EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << status;
    ASSERT_EQ(::kill(pid, SIGTERM), 0);

    RunResult r = result.get();
    EXPECT_TRUE(r.code == 0 || r.signal == SIGTERM) << r.code << " " << r.signal << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Need hold release from management interface"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("Options error"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace velmora::ovconfig
