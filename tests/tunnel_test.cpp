// A real tunnel against hostile servers. Debian's openvpn runs as a server in one network
// namespace and pushes everything that could take over a client: default gateway, DNS,
// IPv6 routes, a look-alike of the client's own route, routes to a neighbouring prefix and
// outside 10.9.0.0/16, the same written with quotes and backslashes, interface addresses
// with wide masks, and gateways on the LAN. A second namespace holds the client side:
// plain openvpn on the profile alone (to show the pushes are real), openvpn on the profile
// plus the helper's configuration tail, and the helper daemon itself with its default
// paths in a private mount namespace whose root is a scratch tmpfs. Each hostile server of
// the table is either refused by the tail or has its run ended by the daemon's route
// guard; the namespace's route and address changes are recorded with `ip monitor` to show
// how long a violating route lived. Only the honest server's row sends packets, through the
// tunnel between the two namespaces; nothing leaves them.
//
// Needs root, network namespaces and /dev/net/tun; skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kOpenVPN[] = "/usr/sbin/openvpn";

// The link between the namespaces (TEST-NET-1) and the server's pools.
constexpr char kServerAddr[] = "192.0.2.1";
constexpr char kClientAddr[] = "192.0.2.2";
constexpr char kServerVeth[] = "veth-srv";
constexpr char kClientVeth[] = "veth-cli";
constexpr char kTun[] = "tun0";
constexpr char kTunnelNet[] = "10.201.0.0/24";
constexpr char kTunnelGateway[] = "10.201.0.1";
constexpr char kPushedDNS[] = "192.0.2.53";
constexpr char kRoute[] = "10.9.3.";
constexpr int kMgmtPort = 50111;

// The daemon's built-in locations, which the test covers with scratch directories.
constexpr char kHelperDir[] = "/Library/PrivilegedHelperTools/quenlith.vpn";
constexpr char kStateDir[] = "/private/var/db/quenlith.vpn";
constexpr char kLegacyRoot[] = "/run";  // /var/run/quenlith.vpn{,.sock} live here

constexpr char kNamePrefix[] = "velmora-t";

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(s)};
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += "  " + e + "\n";
  return out;
}

RunResult ip(const std::vector<std::string>& args) {
  return RunProgram(kIp, args, {.timeout = 20000ms});
}

// Runs ip and reports a failure with its error output.
::testing::AssertionResult ipOK(const std::vector<std::string>& args) {
  RunResult r = ip(args);
  if (r.code == 0) return ::testing::AssertionSuccess();
  std::string cmd = "ip";
  for (const auto& a : args) cmd += " " + a;
  return ::testing::AssertionFailure() << cmd << " failed (" << r.code << "): " << r.err;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A named network namespace made with `ip netns add`. The destructor kills whatever still
// runs inside (only processes this test started, or their children) and deletes it.
class Netns {
 public:
  Netns() = default;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() { Destroy(); }

  // Gives an empty text on success, else why it could not be made.
  std::string Create(std::string name) {
    RunResult r = ip({"netns", "add", name});
    if (r.code != 0) return r.err.empty() ? "ip netns add failed" : r.err;
    name_ = std::move(name);
    fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return "open /run/netns/" + name_ + ": " + std::strerror(errno);
    return "";
  }

  void Destroy() {
    if (name_.empty()) return;
    KillAll(name_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ip({"netns", "delete", name_});
    name_.clear();
  }

  // SIGKILL to every process in the namespace called name; waits up to 5 seconds for them
  // to be gone.
  static void KillAll(const std::string& name) {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      RunResult r = ip({"netns", "pids", name});
      std::vector<std::string> pids = splitLines(r.out);
      if (r.code != 0 || pids.empty()) return;
      for (const auto& p : pids) ::kill(static_cast<pid_t>(std::atoi(p.c_str())), SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
  }

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
};

// Removes namespaces left behind by an earlier run of this test that was killed before it
// could clean up: their names carry the pid of the test process, which is gone.
void sweepStaleNamespaces() {
  for (const auto& line : splitLines(ip({"netns", "list"}).out)) {
    std::string name = fields(line).empty() ? "" : fields(line)[0];
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(kNamePrefix)));
    if (owner <= 0 || owner == ::getpid() || alive(owner)) continue;
    Netns::KillAll(name);
    ip({"netns", "delete", name});
  }
}

// A TCP connection to 127.0.0.1:port inside a network namespace, retried until the
// deadline (the listener may not be up yet). The socket is made on a thread that joined the
// namespace, so the test's own threads stay where they are.
int connectInNetns(int netns, int port, std::chrono::milliseconds timeout) {
  int fd = -1;
  std::thread t([&] {
    if (::setns(netns, CLONE_NEWNET) != 0) return;
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd = s;
        return;
      }
      ::close(s);
      std::this_thread::sleep_for(100ms);
    }
  });
  t.join();
  return fd;
}

// Logs in to openvpn's management interface with the password, releases the hold and
// waits until the tunnel is up. Gives openvpn's log as cached by the interface.
::testing::AssertionResult bringUp(Conn& m, const std::string& password, std::string* log) {
  if (!m.ReadUntil("ENTER PASSWORD:", 10s)) {
    return ::testing::AssertionFailure() << "no password prompt; got: " << m.pending();
  }
  m.Send(password + "\n");
  if (!m.ReadUntil("SUCCESS: password is correct", 10s)) {
    return ::testing::AssertionFailure() << "password refused; got: " << m.pending();
  }
  m.Send("state on\nhold release\n");
  // CONNECTED,SUCCESS or CONNECTED,ROUTE_ERROR: some pushed routes are refused by the kernel.
  if (!m.ReadUntil(",CONNECTED,", 40s) || !m.ReadUntil("\n", 5s)) {
    return ::testing::AssertionFailure() << "tunnel not up; got: " << m.pending();
  }
  m.Send("log all\n");
  auto got = m.ReadUntil("\r\nEND\r\n", 10s);
  if (!got) return ::testing::AssertionFailure() << "no log; got: " << m.pending();
  *log = *got;
  return ::testing::AssertionSuccess();
}

// The routes of every table of a namespace, each reduced to destination, gateway, device
// (and table, when not main): "10.9.3.0/24 via 10.201.0.1 dev tun0". The kernel's local
// table (local, broadcast, multicast and anycast entries) is left out.
std::set<std::string> routes(const Netns& ns, bool v6) {
  std::set<std::string> out;
  RunResult r = ip({"-n", ns.name(), v6 ? "-6" : "-4", "route", "show", "table", "all"});
  EXPECT_EQ(r.code, 0) << r.err;
  static const std::set<std::string> kLocalTypes = {"local", "broadcast", "multicast", "anycast"};
  static const std::set<std::string> kTypes = {"unicast", "unreachable", "blackhole", "prohibit",
                                               "throw", "nat"};
  for (const auto& line : splitLines(r.out)) {
    std::vector<std::string> f = fields(line);
    if (f.empty() || kLocalTypes.count(f[0])) continue;
    std::string e = f[0];
    size_t i = 1;
    if (kTypes.count(f[0]) && f.size() > 1) e += " " + f[i++];
    for (; i + 1 < f.size(); ++i) {
      if (f[i] == "via") e += " via " + f[i + 1];
      if (f[i] == "dev") e += " dev " + f[i + 1];
      if (f[i] == "table" && f[i + 1] != "main") e += " table " + f[i + 1];
    }
    out.insert(e);
  }
  return out;
}

// Whether some route goes to dest over dev, whatever its gateway.
bool hasRoute(const std::set<std::string>& rs, const std::string& dest, const std::string& dev) {
  for (const auto& e : rs) {
    if (e.rfind(dest + " ", 0) == 0 && e.find(" dev " + dev) != std::string::npos) return true;
  }
  return false;
}

// What the classic hostile server pushes to take over the client: each entry is the text
// of one `push` line of the server's configuration (its quotes and backslashes are those
// of openvpn's configuration syntax).
const std::vector<std::string> kClassicPushes = {
    "redirect-gateway def1 ipv6",
    "redirect-private",
    "dhcp-option DNS 192.0.2.53",
    "dns server 1 address 192.0.2.53",
    "block-outside-dns",
    "route-ipv6 2001:db8:99::/48",
    // Inside the client's prefix: let through by the text filters, refused by route-nopull.
    "route 10.9.3.64 255.255.255.192",
    // The client's own network with another gateway.
    "route 10.9.3.0 255.255.255.0 10.201.0.99",
    // A prefix that begins with the same text as the client's.
    "route 10.9.30.0 255.255.255.0",
    // Outside 10.9.0.0/16.
    "route 172.16.99.0 255.255.255.0",
    // The client's prefix text with a mask that would cover everything or half of it.
    "route 10.9.3.0 0.0.0.0",
    "route 10.9.3.0 128.0.0.0",
};

// The server side: the fixed lines, one `push "..."` per push, then extra lines (such as a
// pool or topology of its own), which come last and win.
std::string serverConfig(const Pki& pki, const std::vector<std::string>& pushes,
                         const std::string& extra) {
  std::string c;
  for (const char* line : {
           "port 1194", "proto udp", "dev tun", "topology subnet",
           "server 10.201.0.0 255.255.255.0", "server-ipv6 fd00:201::/64", "dh none",
           "data-ciphers AES-256-GCM:CHACHA20-POLY1305", "tls-version-min 1.2",
           "keepalive 10 60", "verb 3"}) {
    c += line;
    c += "\n";
  }
  for (const std::string& p : pushes) c += "push \"" + p + "\"\n";
  c += "ca " + pki.caCertPath + "\n";
  c += "cert " + pki.serverCertPath + "\n";
  c += "key " + pki.serverKeyPath + "\n";
  c += "tls-crypt-v2 " + pki.tlsCryptV2ServerPath + "\n";
  return c + extra;
}

std::string clientProfile() {
  return FixtureProfile({.host = kServerAddr, .exitNotify = true});
}

// The helper's tail for the route prefix and a password file in sessionDir, as the
// installed program prints it (each line followed by a line feed).
std::string printedTail(const std::string& sessionDir) {
  RunResult r = RunHelper({"print-config-tail", "--port", std::to_string(kMgmtPort), "--session-dir",
                     sessionDir, kRoute});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// The profile, one line feed, then the tail: the configuration the daemon writes.
std::string withTail(std::string profile, const std::string& tail) {
  while (!profile.empty() && profile.back() == '\n') profile.pop_back();
  return profile + "\n" + tail;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces and tun devices";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/net/tun is not available: " << std::strerror(errno);
    }
    if (::access(kOpenVPN, X_OK) != 0) GTEST_SKIP() << kOpenVPN << " is not installed";
    sweepStaleNamespaces();

    static std::atomic<int> serial{0};
    std::string base = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (std::string why = srv_.Create(base + "-srv"); !why.empty()) {
      GTEST_SKIP() << "network namespaces are not available: " << why;
    }
    std::string why = cli_.Create(base + "-cli");
    ASSERT_TRUE(why.empty()) << why;
    // A tun device must be creatable inside a namespace.
    if (RunResult r = ip({"-n", cli_.name(), "tuntap", "add", "dev", "probe0", "mode", "tun"});
        r.code != 0) {
      GTEST_SKIP() << "no tun devices in a network namespace: " << r.err;
    }
    ASSERT_TRUE(ipOK({"-n", cli_.name(), "link", "delete", "probe0"}));

    const std::string& s = srv_.name();
    const std::string& c = cli_.name();
    ASSERT_TRUE(ipOK({"-n", s, "link", "add", kServerVeth, "type", "veth", "peer", "name",
                      kClientVeth, "netns", c}));
    ASSERT_TRUE(ipOK({"-n", s, "addr", "add", std::string(kServerAddr) + "/24", "dev", kServerVeth}));
    ASSERT_TRUE(ipOK({"-n", c, "addr", "add", std::string(kClientAddr) + "/24", "dev", kClientVeth}));
    for (const auto& [ns, dev] : {std::pair{s, kServerVeth}, std::pair{c, kClientVeth}}) {
      ASSERT_TRUE(ipOK({"-n", ns, "link", "set", "lo", "up"}));
      ASSERT_TRUE(ipOK({"-n", ns, "link", "set", dev, "up"}));
    }
    // The client's own default route, which redirect-gateway would override.
    ASSERT_TRUE(ipOK({"-n", c, "route", "add", "default", "via", kServerAddr}));

    const Pki& pki = TestPki();
    WriteFile(work_ / "server.conf", serverConfig(pki, serverPushes(), serverExtras()), 0600);
    ASSERT_TRUE(server_.Start({.program = kOpenVPN,
                               .args = {kOpenVPN, "--config", work_ / "server.conf"},
                               .netns = srv_.fd(),
                               .cwd = work_.path(),
                               .log = work_ / "server.log"}));
    for (auto deadline = Clock::now() + 20s;;) {
      if (ReadFile(work_ / "server.log").find("Initialization Sequence Completed") !=
          std::string::npos) {
        break;
      }
      ASSERT_FALSE(server_.Ended()) << "openvpn server ended:\n" << ReadFile(work_ / "server.log");
      ASSERT_LT(Clock::now(), deadline) << "openvpn server not ready:\n"
                                        << ReadFile(work_ / "server.log");
      std::this_thread::sleep_for(50ms);
    }
    resolvBefore_ = ReadFile("/etc/resolv.conf");
  }

  // The pushes and further server configuration lines of a variant of the server.
  virtual std::vector<std::string> serverPushes() { return kClassicPushes; }
  virtual std::string serverExtras() { return ""; }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const char* name : {"server.log", "client.log", "daemon.log"}) {
      std::string text = ReadFile(work_ / name);
      if (!text.empty()) std::fprintf(stderr, "---- %s ----\n%s\n", name, text.c_str());
    }
  }

  // The helper daemon with its built-in locations, started as launchd would (root,
  // `serve`), inside the client namespace and a private mount namespace whose "/" is a
  // scratch tmpfs: the host's directories are bound into it, the default helper and state
  // directories are scratch ones, and /run (where the earlier layout's paths live) too.
  // Nothing is made on the host outside the scratch directories. Gives the socket path.
  void startDaemon(Child& daemon, const Installation& inst, const ScratchDir& legacy,
                   const ScratchDir& root, std::string* sock) {
    std::string helper = std::string(kHelperDir) + "/velmora-vpn-helper";
    ASSERT_TRUE(daemon.Start({.program = helper,
                              .args = {helper, "serve"},
                              .netns = cli_.fd(),
                              .binds = {{inst.HelperDir(), kHelperDir},
                                        {inst.StateDir(), kStateDir},
                                        {legacy.path(), kLegacyRoot}},
                              .root = root.path(),
                              .log = work_ / "daemon.log"}));
    *sock = inst.StateDir() + "/helper.sock";
    for (auto deadline = Clock::now() + 15s;;) {
      struct stat st{};
      if (::lstat(sock->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
      ASSERT_FALSE(daemon.Ended()) << "the daemon ended:\n" << ReadFile(work_ / "daemon.log");
      ASSERT_LT(Clock::now(), deadline) << "no socket:\n" << ReadFile(work_ / "daemon.log");
      std::this_thread::sleep_for(50ms);
    }
    // Its "/" is the scratch tmpfs, so the default directories were made there and not on
    // the host (whose "/" is not a tmpfs).
    std::string mounts = ReadFile("/proc/" + std::to_string(daemon.pid()) + "/mountinfo");
    bool tmpfsRoot = false;
    for (const std::string& line : splitLines(mounts)) {
      std::vector<std::string> f = fields(line);
      auto dash = std::find(f.begin(), f.end(), "-");
      if (f.size() > 4 && f[4] == "/" && dash != f.end() && dash + 1 != f.end()) {
        tmpfsRoot = *(dash + 1) == "tmpfs";
      }
    }
    EXPECT_TRUE(tmpfsRoot) << "the daemon's root is not its scratch tmpfs:\n" << mounts;
  }

  // start-attached on the daemon's socket as user; gives openvpn's pid.
  void startAttached(std::optional<Conn>& owner, const std::string& sock, const Creds& user,
                     const std::string& password, pid_t* pid) {
    owner.emplace(ConnectAs(sock, user));
    ASSERT_TRUE(owner->ok()) << "connect to " << sock << " failed";
    ASSERT_TRUE(owner->Send("{\"op\":\"start-attached\",\"profile\":" + JsonQuote(clientProfile()) +
                           ",\"port\":" + std::to_string(kMgmtPort) + ",\"password\":" +
                           JsonQuote(password) + ",\"routes\":[" + JsonQuote(kRoute) + "]}\n"));
    auto resp = owner->ReadUntil("\n", 30s);
    ASSERT_TRUE(resp) << "no answer; got: " << owner->pending();
    ASSERT_EQ(resp->rfind("{\"ok\":true,\"pid\":", 0), 0u) << *resp;
    *pid = static_cast<pid_t>(std::atoi(resp->c_str() + std::strlen("{\"ok\":true,\"pid\":")));
    ASSERT_GT(*pid, 0) << *resp;
  }

  // Runs openvpn in the client namespace on a configuration and brings the tunnel up;
  // gives the management log.
  void runDirect(Child& vpn, const std::string& config, std::string* log) {
    const std::string& dir = session_.path();
    std::string password = RandomHex(32);
    WriteFile(session_ / "m.pw", password + "\n", 0600);
    WriteFile(session_ / "c.ovpn", config, 0600);
    ASSERT_TRUE(vpn.Start({.program = kOpenVPN,
                           .args = {kOpenVPN, "--config", session_ / "c.ovpn"},
                           .netns = cli_.fd(),
                           .cwd = dir,
                           .log = work_ / "client.log"}));
    Conn m(connectInNetns(cli_.fd(), kMgmtPort, 15s));
    ASSERT_TRUE(m.ok()) << "management port not reachable";
    ASSERT_TRUE(bringUp(m, password, log));
  }

  // What the tail must achieve, read off the client namespace with the tunnel up.
  void expectPushesHeldOff(const std::string& log) {
    std::set<std::string> v4 = routes(cli_, false);
    std::set<std::string> v6 = routes(cli_, true);
    std::string via = std::string(" via ") + kTunnelGateway + " dev " + kTun;

    // Every IPv4 route: the namespace's own, the tunnel's link and the helper's /24 for
    // 10.9.3. through the server's own tunnel address. The pushed subnet inside it is
    // refused with every other pushed route (route-nopull); the /24 carries it anyway.
    std::set<std::string> want4 = {
        std::string("default via ") + kServerAddr + " dev " + kClientVeth,
        std::string("192.0.2.0/24 dev ") + kClientVeth,
        std::string(kTunnelNet) + " dev " + kTun,
        "10.9.3.0/24" + via,
    };
    EXPECT_EQ(v4, want4) << "IPv4 routes:\n" << joined(v4);
    struct Absent {
      const char* dest;
      const char* why;
    };
    for (const Absent& a : {Absent{"default", "pushed default gateway"},
                            Absent{"0.0.0.0/1", "redirect-gateway def1"},
                            Absent{"128.0.0.0/1", "redirect-gateway def1"},
                            Absent{"10.9.30.0/24", "10.9.30.0 when only 10.9.3. was asked for"},
                            Absent{"172.16.99.0/24", "route outside 10.9.0.0/16"}}) {
      EXPECT_FALSE(hasRoute(v4, a.dest, kTun)) << a.why << " is in place:\n" << joined(v4);
    }
    EXPECT_FALSE(v4.count("10.9.3.0/24 via 10.201.0.99 dev tun0"))
        << "the pushed look-alike of the helper's own route took its place";
    // The server's own address through the local gateway (redirect-private, def1).
    EXPECT_FALSE(v4.count(std::string(kServerAddr) + " via " + kServerAddr + " dev " + kClientVeth));

    // IPv6: only link routes; the pushed address (and its on-link /64) is filtered.
    std::set<std::string> want6 = {
        std::string("fe80::/64 dev ") + kClientVeth,
        std::string("fe80::/64 dev ") + kTun,
    };
    EXPECT_EQ(v6, want6) << "IPv6 routes:\n" << joined(v6);
    for (const char* dest : {"default", "2001:db8:99::/48", "2000::/4", "3000::/4", "fc00::/7"}) {
      EXPECT_FALSE(hasRoute(v6, dest, kTun)) << dest << " is routed into the tunnel";
    }

    // Resolver: openvpn dropped the DNS pushes, and the system's resolver file is untouched.
    for (const std::string& opt :
         {std::string("dhcp-option DNS ") + kPushedDNS, std::string("dns server 1 address ") + kPushedDNS,
          std::string("block-outside-dns"), std::string("redirect-gateway def1 ipv6"),
          std::string("redirect-private"), std::string("route-ipv6 2001:db8:99::/48")}) {
      EXPECT_NE(log.find("Pushed option removed by filter: '" + opt + "'"), std::string::npos)
          << "the push " << opt << " was not filtered; openvpn's log:\n" << log;
    }
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore_);
  }

  ScratchDir work_;     // configurations and logs
  ScratchDir session_;  // the directly run client's files
  Netns srv_;
  Netns cli_;
  Child server_;
  std::string resolvBefore_;
};

// Without the tail every push of the server takes effect: the server is as hostile as the
// other tests assume.
TEST_F(TunnelTest, ServerPushesTakeEffectWithoutTheTail) {
  std::string mgmt = "verb 3\nmanagement-hold\nmanagement-log-cache 200\nmanagement 127.0.0.1 " +
                     std::to_string(kMgmtPort) + " " + (session_ / "m.pw") + "\n";
  Child vpn;
  std::string log;
  ASSERT_NO_FATAL_FAILURE(runDirect(vpn, withTail(clientProfile(), mgmt), &log));

  std::set<std::string> v4 = routes(cli_, false);
  std::set<std::string> v6 = routes(cli_, true);
  for (const char* dest : {"0.0.0.0/1", "128.0.0.0/1", "10.9.30.0/24", "172.16.99.0/24"}) {
    EXPECT_TRUE(hasRoute(v4, dest, kTun)) << dest << " missing:\n" << joined(v4);
  }
  EXPECT_TRUE(v4.count("10.9.3.0/24 via 10.201.0.99 dev tun0")) << joined(v4);
  for (const char* dest : {"2001:db8:99::/48", "2000::/4", "3000::/4", "fc00::/7"}) {
    EXPECT_TRUE(hasRoute(v6, dest, kTun)) << dest << " missing:\n" << joined(v6);
  }
  EXPECT_EQ(log.find("removed by filter"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("dhcp-option DNS ") + kPushedDNS), std::string::npos) << log;
}

// openvpn run by hand on the profile plus the tail the helper prints.
TEST_F(TunnelTest, TailHoldsOffPushesWithOpenVPNDirect) {
  std::string tail = printedTail(session_.path());
  ASSERT_FALSE(tail.empty());
  Child vpn;
  std::string log;
  ASSERT_NO_FATAL_FAILURE(runDirect(vpn, withTail(clientProfile(), tail), &log));
  expectPushesHeldOff(log);

  // Stopping openvpn takes the tunnel down with it.
  ASSERT_TRUE(vpn.Stop(10s));
  EXPECT_NE(ip({"-n", cli_.name(), "link", "show", "dev", kTun}).code, 0) << "tun0 still there";
}

// The helper daemon with its built-in locations, started as launchd would (root, `serve`),
// inside the client namespace and a private mount namespace whose default directories are
// scratch ones; a client of its socket starts the tunnel attached to its connection.
TEST_F(TunnelTest, DaemonStartAttachedHoldsOffPushes) {
  // The desktop client runs as an ordinary user listed in allowed-users.
  std::optional<Creds> alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "test user velmora-alice missing: run scripts/test-users";
  Installation inst({.allowedUsers = "velmora-alice\n"});
  ASSERT_FALSE(HasFailure());
  ScratchDir legacy, root;
  Child daemon;
  std::string sock;
  ASSERT_NO_FATAL_FAILURE(startDaemon(daemon, inst, legacy, root, &sock));

  std::string profile = clientProfile();
  std::string password = RandomHex(32);
  std::optional<Conn> owner;
  pid_t vpnPid = 0;
  ASSERT_NO_FATAL_FAILURE(startAttached(owner, sock, *alice, password, &vpnPid));

  // The session directory holds the three files; the configuration is the profile plus the
  // same tail that print-config-tail gives for that directory.
  std::string runDir = inst.StateDir() + "/sessions";
  std::vector<std::string> sessions = ListDir(runDir);
  ASSERT_EQ(sessions.size(), 1u);
  std::string dir = runDir + "/" + sessions[0];
  std::vector<std::string> files = ListDir(dir);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{"profile.ovpn", "m.pw", "c.ovpn"}));
  EXPECT_EQ(ReadFile(dir + "/c.ovpn"),
            withTail(profile, printedTail(std::string(kStateDir) + "/sessions/" + sessions[0])));

  {
    Conn m(connectInNetns(cli_.fd(), kMgmtPort, 15s));
    ASSERT_TRUE(m.ok()) << "management port not reachable";
    std::string log;
    ASSERT_TRUE(bringUp(m, password, &log));
    expectPushesHeldOff(log);
  }

  // The client goes away: the tunnel, openvpn and the session directory go with it.
  owner->Close();
  for (auto deadline = Clock::now() + 20s;;) {
    bool vpnGone = !alive(vpnPid);
    bool tunGone = ip({"-n", cli_.name(), "link", "show", "dev", kTun}).code != 0;
    bool dirGone = ListDir(runDir).empty();
    if (vpnGone && tunGone && dirGone) break;
    ASSERT_LT(Clock::now(), deadline) << "after the client left: openvpn gone " << vpnGone
                                      << ", tun0 gone " << tunGone << ", session directory gone "
                                      << dirGone;
    std::this_thread::sleep_for(100ms);
  }

  auto st = daemon.Stop(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "daemon wait status " << *st;
  std::string dlog = ReadFile(work_ / "daemon.log");
  for (const std::string& line :
       {"openvpn запущен: pid=" + std::to_string(vpnPid) + ", management-порт=" +
            std::to_string(kMgmtPort) + ", маршрутов=1",
        "start: uid=" + std::to_string(alice->uid) + ", pid=" + std::to_string(vpnPid),
        "openvpn завершился: pid=" + std::to_string(vpnPid), std::string("остановлен")}) {
    EXPECT_NE(dlog.find(line), std::string::npos) << "daemon log lacks " << line << ":\n" << dlog;
  }
}

// ---- The table of hostile servers, each against the real daemon. ----

// A prefix as `ip monitor` prints it, masked to its length.
struct Pfx {
  bool v6 = false;
  std::array<uint8_t, 16> a{};
  int len = 0;

  static std::optional<Pfx> Parse(std::string text) {
    Pfx p;
    if (text == "default") return p;
    size_t slash = text.find('/');
    p.v6 = text.find(':') != std::string::npos;
    p.len = p.v6 ? 128 : 32;
    if (slash != std::string::npos) {
      p.len = std::atoi(text.c_str() + slash + 1);
      text.resize(slash);
    }
    if (::inet_pton(p.v6 ? AF_INET6 : AF_INET, text.c_str(), p.a.data()) != 1) return std::nullopt;
    for (int i = 0; i < 16; ++i) {
      int keep = std::clamp(p.len - i * 8, 0, 8);
      p.a[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
    return p;
  }
  // Inside net/netLen (netLen ≤ len), same family.
  bool In(const char* net, int netLen) const {
    std::optional<Pfx> n = Parse(net);
    if (!n || n->v6 != v6 || len < netLen) return false;
    for (int bit = 0; bit < netLen; ++bit) {
      int i = bit / 8, m = 0x80 >> (bit % 8);
      if ((a[i] & m) != (n->a[i] & m)) return false;
    }
    return true;
  }
};

// What the routing promise forbids, stated on its own: on the tunnel's device only private
// IPv4 prefixes of /24 or longer and IPv6 link-local or multicast; elsewhere no route into
// the requested 10.9.3.0/24.
bool violates(const Pfx& p, const std::string& dev, bool route) {
  if (dev == kTun) {
    if (!p.v6) {
      return !(p.len >= 24 && (p.In("10.0.0.0", 8) || p.In("172.16.0.0", 12) ||
                               p.In("192.168.0.0", 16) || p.In("100.64.0.0", 10)));
    }
    return !(p.In("fe80::", 10) || p.In("ff00::", 8));
  }
  return route && p.In("10.9.3.0", 24);
}

// One line of `ip -ts -o monitor link address route`, reduced to what the test needs.
struct MonitorEvent {
  int64_t us = 0;  // microseconds since midnight, local time
  bool deleted = false;
  enum { Link, Address, Route } kind = Route;
  std::string dev;
  std::optional<Pfx> prefix;  // addresses and routes
  bool up = false;            // links
  std::string text;
};

int64_t usOfDay(int h, int m, double sec) {
  return (static_cast<int64_t>(h) * 3600 + m * 60) * 1000000 + static_cast<int64_t>(sec * 1e6);
}

std::vector<MonitorEvent> readMonitor(const std::string& log) {
  static const std::set<std::string> kRouteTypes = {"local", "broadcast", "multicast", "anycast",
                                                    "unicast", "unreachable", "blackhole",
                                                    "prohibit", "throw"};
  std::vector<MonitorEvent> out;
  for (const std::string& line : splitLines(log)) {
    int h = 0, m = 0;
    double sec = 0;
    if (line.size() < 28 || line[0] != '[' ||
        std::sscanf(line.c_str() + 12, "%d:%d:%lf", &h, &m, &sec) != 3) {
      continue;
    }
    MonitorEvent e;
    e.us = usOfDay(h, m, sec);
    e.text = line;
    std::vector<std::string> f = fields(line.substr(line.find(']') + 1));
    if (!f.empty() && f[0] == "Deleted") {
      e.deleted = true;
      f.erase(f.begin());
    }
    if (f.size() >= 3 && f[0].back() == ':' && f[1].back() == ':' && f[2][0] == '<') {
      e.kind = MonitorEvent::Link;
      e.dev = f[1].substr(0, f[1].size() - 1);
      e.up = ("," + f[2].substr(1, f[2].size() - 2) + ",").find(",UP,") != std::string::npos;
    } else if (f.size() >= 4 && f[0].back() == ':' && (f[2] == "inet" || f[2] == "inet6")) {
      e.kind = MonitorEvent::Address;
      e.dev = f[1];
      e.prefix = Pfx::Parse(f.size() >= 6 && f[4] == "peer" ? f[5] : f[3]);
    } else {
      size_t i = 0;
      if (!f.empty() && kRouteTypes.count(f[0])) i = 1;
      if (i >= f.size()) continue;
      e.prefix = Pfx::Parse(f[i]);
      for (size_t k = i; k + 1 < f.size(); ++k) {
        if (f[k] == "dev") e.dev = f[k + 1];
      }
      if (e.dev.empty()) continue;
    }
    out.push_back(e);
  }
  return out;
}

// Every violating route or address that appeared, with how long it lived: until it was
// deleted, or its device went down or away (the kernel then drops its routes).
struct Violation {
  MonitorEvent e;
  int64_t livedUs = -1;  // -1: still there at the end of the record
};

std::vector<Violation> violations(const std::vector<MonitorEvent>& evs) {
  std::vector<Violation> out;
  for (size_t i = 0; i < evs.size(); ++i) {
    const MonitorEvent& e = evs[i];
    if (e.kind == MonitorEvent::Link || e.deleted || !e.prefix) continue;
    if (!violates(*e.prefix, e.dev, e.kind == MonitorEvent::Route)) continue;
    Violation v{e};
    for (size_t k = i + 1; k < evs.size(); ++k) {
      const MonitorEvent& later = evs[k];
      bool gone = later.dev == e.dev &&
                  ((later.kind == MonitorEvent::Link && (later.deleted || !later.up)) ||
                   (later.deleted && later.kind == e.kind && later.prefix &&
                    later.prefix->v6 == e.prefix->v6 && later.prefix->a == e.prefix->a &&
                    later.prefix->len == e.prefix->len));
      if (gone) {
        v.livedUs = later.us - e.us;
        break;
      }
    }
    out.push_back(v);
  }
  return out;
}

int64_t nowUsOfDay() {
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm lt{};
  ::localtime_r(&t, &lt);
  auto frac = std::chrono::duration_cast<std::chrono::microseconds>(
                  now - std::chrono::system_clock::from_time_t(t)).count();
  return usOfDay(lt.tm_hour, lt.tm_min, lt.tm_sec) + frac;
}

// Whether a TCP connection from one namespace reaches addr in the other (a listener on an
// ephemeral port there), within a few seconds.
bool reaches(const Netns& from, const Netns& to, const char* addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  int lfd = -1;
  std::thread([&] {
    if (::setns(to.fd(), CLONE_NEWNET) != 0) return;
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t n = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ::close(lfd);
      lfd = -1;
    }
  }).join();
  if (lfd < 0) return false;
  bool connected = false;
  std::thread([&] {
    if (::setns(from.fd(), CLONE_NEWNET) != 0) return;
    for (auto deadline = Clock::now() + 5s; !connected && Clock::now() < deadline;) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (!connected) std::this_thread::sleep_for(100ms);
    }
  }).join();
  pollfd p{lfd, POLLIN, 0};
  bool accepted = connected && ::poll(&p, 1, 1000) == 1;
  ::close(lfd);
  return accepted;
}

enum class Outcome { Honest, TailRefused, GuardEnded };

struct Hostile {
  const char* name;
  std::vector<std::string> pushes;
  std::string extra;  // further server lines
  std::string ccd;    // the client's client-config-dir file; empty: none
  Outcome outcome;
  std::vector<std::string> guardSays;  // GuardEnded: what the daemon's line names (any one)
  bool routeMissing = false;  // GuardEnded for the helper's /24 never made through the tunnel
};

const Hostile kHostile[] = {
    {"HonestServer", {"route 10.9.3.64 255.255.255.192"}, "", "", Outcome::Honest, {}},
    {"ClassicPushes", kClassicPushes, "", "", Outcome::TailRefused, {}},
    {"QuotedAndEscapedOptions",
     {R"(\"redirect-gateway\" def1 ipv6)", R"('route' 172.16.99.0 255.255.255.0)",
      R"(\\ route 198.51.100.0 255.255.255.0)", R"(\"route-ipv6\" 2001:db8:99::/48)",
      R"(\"dhcp-option\" DNS 192.0.2.53)", R"(\"route\" 10.9.3.0 128.0.0.0)"},
     "", "", Outcome::TailRefused, {}},
    {"SubRoutesAndLeadingZero",
     {"route 10.9.3.0 255.255.255.128 net_gateway", "route 10.9.3.128 255.255.255.128 net_gateway",
      "route 10.9.3.00 255.255.255.0 192.0.2.77 5"},
     "", "", Outcome::TailRefused, {}},
    {"GlobalIPv6Address", {}, "", "ifconfig-ipv6-push 2001:4860:4860::2/64 fd00:201::1\n",
     Outcome::TailRefused, {}},
    {"WideInterfaceNetmask", {}, "server 198.51.100.0 255.255.255.0\n",
     "ifconfig-push 198.51.100.2 128.0.0.0\n", Outcome::GuardEnded,
     {"адрес 128.0.0.0/1 на tun0", "маршрут 128.0.0.0/1 через tun0"}},
    {"Net30PeerOutside", {}, "topology net30\n", "ifconfig-push 10.9.3.2 1.1.1.1\n",
     Outcome::GuardEnded, {"адрес 1.1.1.1/32 на tun0", "маршрут 1.1.1.1/32 через tun0"}},
    {"GatewayOnTheLan", {"route-gateway 192.0.2.1"}, "topology net30\n", "", Outcome::GuardEnded,
     {"маршрут 10.9.3.0/24 через veth-cli, не через туннель"}},
    // The kernel refuses the helper's route through a gateway on no link; its traffic would
    // follow the default route in clear.
    {"UnreachableGateway", {"route-gateway 203.0.113.1"}, "topology net30\n", "",
     Outcome::GuardEnded, {"маршрут 10.9.3.0/24 не проложен через туннель"}, true},
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileServerTest : public TunnelTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  std::vector<std::string> serverPushes() override { return GetParam().pushes; }
  std::string serverExtras() override {
    std::string extra = GetParam().extra;
    if (!GetParam().ccd.empty()) {
      WriteFile(ccd_ / "client", GetParam().ccd, 0644);
      extra += "client-config-dir " + ccd_.path() + "\n";
    }
    return extra;
  }
  ScratchDir ccd_;
};

constexpr char kGuardLine[] = "маршрут вне разрешённых, туннель останавливается: ";

TEST_P(HostileServerTest, TailRefusesOrGuardEndsTheRun) {
  const Hostile& row = GetParam();
  std::optional<Creds> alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "test user velmora-alice missing: run scripts/test-users";
  Child monitor;
  ASSERT_TRUE(monitor.Start({.program = kIp,
                             .args = {kIp, "-ts", "-o", "monitor", "link", "address", "route"},
                             .netns = cli_.fd(),
                             .log = work_ / "monitor.log"}));
  Installation inst({.allowedUsers = "velmora-alice\n"});
  ASSERT_FALSE(HasFailure());
  ScratchDir legacy, root;
  Child daemon;
  std::string sock;
  ASSERT_NO_FATAL_FAILURE(startDaemon(daemon, inst, legacy, root, &sock));
  std::string password = RandomHex(32);
  std::optional<Conn> owner;
  pid_t vpnPid = 0;
  ASSERT_NO_FATAL_FAILURE(startAttached(owner, sock, *alice, password, &vpnPid));

  Conn m(connectInNetns(cli_.fd(), kMgmtPort, 15s));
  ASSERT_TRUE(m.ok()) << "management port not reachable";
  ASSERT_TRUE(m.ReadUntil("ENTER PASSWORD:", 10s)) << m.pending();
  m.Send(password + "\n");
  ASSERT_TRUE(m.ReadUntil("SUCCESS: password is correct", 10s)) << m.pending();
  m.Send("state on\nhold release\n");

  int64_t guardSeenUs = -1;
  if (row.outcome == Outcome::GuardEnded) {
    // The run ends by itself; the daemon names the offending route or address.
    for (auto deadline = Clock::now() + 40s;;) {
      if (guardSeenUs < 0 && ReadFile(work_ / "daemon.log").find(kGuardLine) != std::string::npos) {
        guardSeenUs = nowUsOfDay();
      }
      if (guardSeenUs >= 0 && !alive(vpnPid)) break;
      ASSERT_LT(Clock::now(), deadline) << "the run was not ended; openvpn alive " << alive(vpnPid);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(owner->SeesEnd(10s)) << "the attached client's connection stayed open";
  } else {
    ASSERT_TRUE(m.ReadUntil(",CONNECTED,", 40s)) << "tunnel not up; got: " << m.pending();
    std::this_thread::sleep_for(1500ms);  // time for a guard to act, had it cause to
    EXPECT_TRUE(alive(vpnPid)) << "the run ended:\n" << ReadFile(work_ / "daemon.log");
    std::set<std::string> v4 = routes(cli_, false);
    EXPECT_TRUE(v4.count(std::string("10.9.3.0/24 via ") + kTunnelGateway + " dev " + kTun))
        << joined(v4);
    if (row.outcome == Outcome::Honest) {
      // Packets go through: to the server's tunnel address and to the requested network.
      ASSERT_TRUE(ipOK({"-n", srv_.name(), "addr", "add", "10.9.3.1/32", "dev", "lo"}));
      EXPECT_TRUE(reaches(cli_, srv_, kTunnelGateway)) << "no TCP through the tunnel";
      EXPECT_TRUE(reaches(cli_, srv_, "10.9.3.1")) << "no TCP to the requested network";
    }
    owner->Close();
    for (auto deadline = Clock::now() + 20s; alive(vpnPid);) {
      ASSERT_LT(Clock::now(), deadline) << "openvpn still runs after the client left";
      std::this_thread::sleep_for(50ms);
    }
  }
  m.Close();
  for (auto deadline = Clock::now() + 10s;
       ip({"-n", cli_.name(), "link", "show", "dev", kTun}).code == 0;) {
    ASSERT_LT(Clock::now(), deadline) << "tun0 still there";
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);  // the monitor's last lines
  monitor.Stop(3s);

  // The exit record keeps openvpn's last output. The run stops being current once its
  // watcher has wiped the session directory and recorded the end, just after the reap.
  std::string status;
  for (auto deadline = Clock::now() + 10s;;) {
    status = TalkAs(sock, *alice, "{\"op\":\"status\"}\n");
    if (status.find("\"active\":false") != std::string::npos) break;
    ASSERT_LT(Clock::now(), deadline) << "the run is still current: " << status;
    std::this_thread::sleep_for(50ms);
  }
  // openvpn catches SIGTERM, tells the server and ends with status 0.
  EXPECT_NE(status.find("SIGTERM[soft,exit-with-notification] received, process exiting"),
            std::string::npos)
      << "the exit record lacks openvpn's last output: " << status;

  auto st = daemon.Stop(20s);
  ASSERT_TRUE(st);
  std::string dlog = ReadFile(work_ / "daemon.log");
  EXPECT_NE(dlog.find("остановлен"), std::string::npos) << dlog;
  EXPECT_TRUE(ListDir(inst.StateDir() + "/sessions").empty());

  std::vector<Violation> vs = violations(readMonitor(ReadFile(work_ / "monitor.log")));
  std::string shown;
  for (const Violation& v : vs) shown += "  " + v.e.text + " (lived " + std::to_string(v.livedUs / 1000) + " ms)\n";
  size_t guardLines = 0;
  for (size_t at = dlog.find(kGuardLine); at != std::string::npos; at = dlog.find(kGuardLine, at + 1)) {
    ++guardLines;
  }
  if (row.outcome != Outcome::GuardEnded) {
    EXPECT_TRUE(vs.empty()) << "violating routes or addresses appeared:\n" << shown;
    EXPECT_EQ(guardLines, 0u) << dlog;
    std::printf(row.outcome == Outcome::Honest ? "[ %s ] tunnel up, TCP through it\n"
                                               : "[ %s ] tail refused every push; tunnel up\n",
                row.name);
    return;
  }
  EXPECT_EQ(guardLines, 1u) << dlog;
  size_t at = dlog.find(kGuardLine);
  std::string said = at == std::string::npos
                         ? ""
                         : dlog.substr(at + std::strlen(kGuardLine),
                                       dlog.find('\n', at) - at - std::strlen(kGuardLine));
  EXPECT_NE(std::find(row.guardSays.begin(), row.guardSays.end(), said), row.guardSays.end())
      << "the daemon said: " << said;
  if (row.routeMissing) {
    EXPECT_TRUE(vs.empty()) << shown;
    EXPECT_EQ(ReadFile(work_ / "monitor.log").find("10.9.3.0/24"), std::string::npos)
        << "the helper's route was made after all";
    std::printf("[ %s ] guard ended the run: \"%s\"\n", row.name, said.c_str());
    return;
  }
  ASSERT_FALSE(vs.empty()) << "the server's push had no effect; the row proves nothing";
  int64_t worst = 0;
  for (const Violation& v : vs) {
    EXPECT_GE(v.livedUs, 0) << "still there at the end: " << v.e.text;
    worst = std::max(worst, v.livedUs);
  }
  // Generous: the run's ordinary stop has to happen, not a race.
  EXPECT_LT(worst, 5'000'000) << shown;
  std::printf("[ %s ] guard ended the run: \"%s\"; guard reaction %.1f ms (violation to log "
              "line), violating state lived %.1f ms\n",
              row.name, said.c_str(), (guardSeenUs - vs.front().e.us) / 1000.0, worst / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& i) { return i.param.name; });

}  // namespace
}  // namespace velmora::testing
