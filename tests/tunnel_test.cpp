// A real tunnel against hostile servers. Debian's openvpn runs as a server in one network
// namespace, behind a second one that is the client's LAN router; a third holds the client
// side: plain openvpn on the profile alone (to show the pushes are real), openvpn on the
// profile plus the helper's configuration tail, and the helper daemon itself with its
// default paths in a private mount namespace whose root is a scratch tmpfs.
//
//   client (192.168.77.2) -- LAN -- router (192.168.77.1 | 192.0.2.254) -- server (192.0.2.1)
//
// The requested network 10.9.3.0/24 lives on the server (10.9.3.1 and 10.9.3.5 on its
// loopback) and is reachable only through the tunnel: the router has no route to it.
// Each server of the table pushes something that could take over a client or leak its
// traffic: default gateway, DNS, routes in every spelling, a wide or foreign interface
// address, a peer or subnet on the LAN, no address at all, a pushed log level that would
// print the keys; or it restarts the client, with the same pushes or changed ones; or an
// interface appears on the client during the run. While each row runs, a client sends to
// 10.9.3.5 every 100 ms and a capture on the router's LAN side shows that none of it
// crossed the LAN in clear; in the rows whose tunnel is up it arrives through the
// server's tun. The client namespace's route, address and link changes are recorded with
// `ip monitor`: what the routing promise forbids must not appear, or must be gone within
// moments; no interface but the tunnel is ever taken down and no route but the helper's
// and the tunnel's is ever deleted. Nothing leaves the namespaces.
//
// Needs root, network namespaces and /dev/net/tun; skipped otherwise.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/fixture/client.h"
#include "tests/fixture/install.h"
#include "tests/fixture/netns.h"
#include "tests/fixture/pki.h"
#include "tests/fixture/process.h"
#include "tests/harness.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kOpenVPN[] = "/usr/sbin/openvpn";

// The client's LAN and its router; the server sits behind the router (TEST-NET-1).
constexpr char kLanNet[] = "192.168.77.0/24";
constexpr char kRouterLan[] = "192.168.77.1";
constexpr char kClientAddr[] = "192.168.77.2";
constexpr char kRouterWan[] = "192.0.2.254";
constexpr char kServerAddr[] = "192.0.2.1";
constexpr char kClientVeth[] = "veth-cli";
constexpr char kRouterLanVeth[] = "veth-lan";
constexpr char kRouterWanVeth[] = "veth-wan";
constexpr char kServerVeth[] = "veth-srv";
// The server's pool and its own tunnel address.
constexpr char kTunnelNet[] = "10.201.0.0/24";
constexpr char kTunnelGateway[] = "10.201.0.1";
constexpr char kPushedDNS[] = "192.0.2.53";
// The requested network and the hosts of it on the server.
constexpr char kRoute[] = "10.9.3.";
constexpr char kRequested[] = "10.9.3.0/24";
constexpr char kProbeHost[] = "10.9.3.5";
constexpr char kTcpHost[] = "10.9.3.1";
constexpr int kProbePort = 50999;
constexpr char kMarker[] = "secret intranet request #";
constexpr int kMgmtPort = 50111;
constexpr int kServerMgmtPort = 50112;
// The device openvpn makes for itself on the profile alone (`dev tun`).
constexpr char kOpenVPNTun[] = "tun0";

// The daemon's built-in locations, which the test covers with scratch directories.
constexpr char kHelperDir[] = "/Library/PrivilegedHelperTools/quenlith.vpn";
constexpr char kStateDir[] = "/private/var/db/quenlith.vpn";
constexpr char kLegacyRoot[] = "/run";  // /var/run/quenlith.vpn{,.sock} live here

constexpr char kNamePrefix[] = "velmora-t";

// What openvpn writes once its log level lets it show key material or packet contents
// (crypto.c's D_SHOW_KEYS, D_SHOW_KEY_SOURCE and D_PACKET_CONTENT lines, as openvpn 2.6
// prints them at verb 9), and its note that a pushed log level took effect.
const char* const kKeyMaterial[] = {
    "CIPHER KEY",     "HMAC KEY",    "Master Encrypt", "Master Decrypt",
    "ENCRYPT FROM",   "DECRYPT TO",  "TLS-CRYPT UNWRAP",
    "--verb and/or --mute level changed",
};

// The kinds of pushed option an honest server needs, stated here on their own: what may
// reach openvpn's parser through the tail.
const std::set<std::string> kAllowedPushes = {
    "ifconfig", "topology",        "route-gateway",     "ping",       "ping-restart",
    "tun-mtu",  "peer-id",         "cipher",            "key-derivation",
    "protocol-flags", "push-continuation", "auth-token", "auth-token-user",
    "explicit-exit-notify",
};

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

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A TCP connection to 127.0.0.1:port inside a network namespace, retried until the
// deadline (the listener may not be up yet).
int connectInNetns(int netns, int port, std::chrono::milliseconds timeout) {
  int fd = -1;
  InNetns(netns, [&] {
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
  if (!m.ReadUntil(",CONNECTED,", 40s) || !m.ReadUntil("\n", 5s)) {
    return ::testing::AssertionFailure() << "tunnel not up; got: " << m.pending();
  }
  m.Send("log all\n");
  auto got = m.ReadUntil("\r\nEND\r\n", 10s);
  if (!got) return ::testing::AssertionFailure() << "no log; got: " << m.pending();
  *log = *got;
  return ::testing::AssertionSuccess();
}

// openvpn's management interface, logged in, with every state change and every log line
// (its cache first) streamed to a thread that keeps all of it until the connection ends.
class MgmtStream {
 public:
  MgmtStream() = default;
  MgmtStream(const MgmtStream&) = delete;
  MgmtStream& operator=(const MgmtStream&) = delete;
  ~MgmtStream() { Close(); }

  ::testing::AssertionResult Open(int netns, int port, const std::string& password) {
    conn_.emplace(connectInNetns(netns, port, 15s));
    Conn& c = *conn_;
    if (!c.ok()) return ::testing::AssertionFailure() << "management port not reachable";
    if (!c.ReadUntil("ENTER PASSWORD:", 10s)) {
      return ::testing::AssertionFailure() << "no password prompt; got: " << c.pending();
    }
    c.Send(password + "\n");
    if (!c.ReadUntil("SUCCESS: password is correct", 10s)) {
      return ::testing::AssertionFailure() << "password refused; got: " << c.pending();
    }
    c.Send("state on\nlog on all\nhold release\n");
    text_ = c.pending();
    reader_ = std::thread([this, fd = c.fd()] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (k <= 0) {
          ended_ = true;
          return;
        }
        text_.append(buf, static_cast<size_t>(k));
      }
    });
    return ::testing::AssertionSuccess();
  }

  // Waits until token appears at or after from; gives the position just after it, or
  // npos when the time runs out or the connection ends first.
  size_t WaitFor(std::string_view token, size_t from, std::chrono::milliseconds timeout) {
    for (auto deadline = Clock::now() + timeout;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        size_t at = text_.find(token, std::min(from, text_.size()));
        if (at != std::string::npos) return at + token.size();
        if (ended_) return std::string::npos;
      }
      if (Clock::now() >= deadline) return std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

  bool Send(std::string_view s) { return conn_ && conn_->Send(s); }

  void Close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    conn_.reset();
  }

 private:
  std::optional<Conn> conn_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::string text_;
  bool ended_ = false;
};

// The message texts of openvpn's log (a management stream's >LOG: lines, or the plain
// lines of its output) that contain what.
std::vector<std::string> logLines(const std::string& log, std::string_view what) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(log)) {
    size_t at = line.find(what);
    if (at == std::string::npos) continue;
    out.push_back(line.substr(at));
  }
  return out;
}

// What follows prefix up to the closing quote, in each line of openvpn's log that has prefix.
std::vector<std::string> quotedAfter(const std::string& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& line : logLines(log, prefix)) {
    std::string body = line.substr(prefix.size());
    if (!body.empty() && body.back() == '\'') body.pop_back();
    out.push_back(std::move(body));
  }
  return out;
}

// The options of every PUSH_REPLY openvpn logged, in order.
std::vector<std::string> pushedOptions(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& body : quotedAfter(log, "PUSH: Received control message: 'PUSH_REPLY,")) {
    std::istringstream in(body);
    for (std::string opt; std::getline(in, opt, ',');) out.push_back(opt);
  }
  return out;
}

// The options openvpn says its pull filters removed.
std::multiset<std::string> filteredOptions(const std::string& log) {
  const std::vector<std::string> removed = quotedAfter(log, "Pushed option removed by filter: '");
  return {removed.begin(), removed.end()};
}

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

// Every pushed option that got past the pull filters is of a kind on the allow-list, or a
// route inside the requested prefix: the tail's text filters let those through, and
// route-nopull drops them when openvpn parses them (the record of the routes shows that
// none was made).
::testing::AssertionResult onlyAllowedPassed(const std::string& log) {
  std::vector<std::string> pushed = pushedOptions(log);
  if (pushed.empty()) return ::testing::AssertionFailure() << "no PUSH_REPLY in the log";
  std::multiset<std::string> removed = filteredOptions(log);
  std::string passed;
  for (const std::string& opt : pushed) {
    auto it = removed.find(opt);
    if (it != removed.end()) {
      removed.erase(it);
      continue;
    }
    if (!kAllowedPushes.count(firstWord(opt)) && opt.rfind(std::string("route ") + kRoute, 0) != 0) {
      passed += "  '" + opt + "'\n";
    }
  }
  if (passed.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pushed options past the filters:\n" << passed;
}

// No key material and no sign of a raised log level in text.
::testing::AssertionResult noKeyMaterial(const std::string& text) {
  for (const char* k : kKeyMaterial) {
    size_t at = text.find(k);
    if (at != std::string::npos) {
      return ::testing::AssertionFailure()
             << "\"" << k << "\" in: ..." << text.substr(at > 80 ? at - 80 : 0, 240) << "...";
    }
  }
  return ::testing::AssertionSuccess();
}

// The routes of every table of a namespace, each reduced to type (when not unicast),
// destination, gateway, device and table (when not main):
// "10.9.3.0/24 dev velmora-tun", "unreachable 10.9.3.0/24". The kernel's local table
// (local, broadcast, multicast and anycast entries) is left out.
std::set<std::string> routes(const Netns& ns, bool v6) {
  std::set<std::string> out;
  RunResult r = Ip({"-n", ns.name(), v6 ? "-6" : "-4", "route", "show", "table", "all"});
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

// Whether the link exists and is administratively up.
bool linkUp(const Netns& ns, const std::string& dev) {
  RunResult r = Ip({"-n", ns.name(), "-o", "link", "show", "dev", dev});
  std::vector<std::string> f = fields(r.out);
  return r.code == 0 && f.size() > 2 &&
         ("," + f[2].substr(1, f[2].size() - 2) + ",").find(",UP,") != std::string::npos;
}

// Each link of a namespace and whether it is up.
std::map<std::string, bool> linkStates(const Netns& ns) {
  std::map<std::string, bool> out;
  for (const auto& [name, index] : LinkIndexes(ns.name())) out[name] = linkUp(ns, name);
  return out;
}

// The name of the device the tail tells openvpn to use (`dev NAME`); without such a line,
// the one openvpn makes itself.
std::string tunnelDevice(const std::string& tail) {
  for (const std::string& line : splitLines(tail)) {
    std::vector<std::string> f = fields(line);
    if (f.size() == 2 && f[0] == "dev") return f[1];
  }
  return kOpenVPNTun;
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
    // Inside the client's prefix: let through by the text filters, dropped by route-nopull.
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
    // Makes openvpn write the tunnel's keys and packet contents to its output.
    "verb 9",
};

// The server side: the fixed lines (a pool in 10.201.0.0/24, or with pool false only the
// server's own address, so a client gets none), one `push "..."` per push, the management
// interface and the client-config-dir, then extra lines, which come last and win.
std::string serverConfig(const Pki& pki, const std::vector<std::string>& pushes,
                         const std::string& extra, bool pool, const std::string& ccd) {
  std::string c = "port 1194\nproto udp\ndev tun\ntopology subnet\n";
  c += pool ? "server 10.201.0.0 255.255.255.0\nserver-ipv6 fd00:201::/64\n"
            : "mode server\ntls-server\nifconfig 10.201.0.1 255.255.255.0\n"
              "push \"topology subnet\"\npush \"route-gateway 10.201.0.1\"\n";
  c += "dh none\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\ntls-version-min 1.2\n"
       "keepalive 10 60\nverb 3\n";
  for (const std::string& p : pushes) c += "push \"" + p + "\"\n";
  c += "ca " + pki.caCertPath + "\n";
  c += "cert " + pki.serverCertPath + "\n";
  c += "key " + pki.serverKeyPath + "\n";
  c += "tls-crypt-v2 " + pki.tlsCryptV2ServerPath + "\n";
  c += "management 127.0.0.1 " + std::to_string(kServerMgmtPort) + "\n";
  c += "client-config-dir " + ccd + "\n";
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
    SweepStaleNamespaces(kNamePrefix);

    static std::atomic<int> serial{0};
    std::string base = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (std::string why = srv_.Create(base + "-srv"); !why.empty()) {
      GTEST_SKIP() << "network namespaces are not available: " << why;
    }
    for (auto [ns, suffix] : {std::pair{&rtr_, "-rtr"}, std::pair{&cli_, "-cli"}}) {
      std::string why = ns->Create(base + suffix);
      ASSERT_TRUE(why.empty()) << why;
    }
    // A tun device must be creatable inside a namespace.
    if (RunResult r = Ip({"-n", cli_.name(), "tuntap", "add", "dev", "probe0", "mode", "tun"});
        r.code != 0) {
      GTEST_SKIP() << "no tun devices in a network namespace: " << r.err;
    }
    ASSERT_TRUE(IpOK({"-n", cli_.name(), "link", "delete", "probe0"}));

    const std::string& s = srv_.name();
    const std::string& r = rtr_.name();
    const std::string& c = cli_.name();
    ASSERT_TRUE(IpOK({"-n", r, "link", "add", kRouterLanVeth, "type", "veth", "peer", "name",
                      kClientVeth, "netns", c}));
    ASSERT_TRUE(IpOK({"-n", r, "link", "add", kRouterWanVeth, "type", "veth", "peer", "name",
                      kServerVeth, "netns", s}));
    for (const auto& [ns, addr, dev] :
         {std::tuple{r, std::string(kRouterLan) + "/24", kRouterLanVeth},
          std::tuple{r, std::string(kRouterWan) + "/24", kRouterWanVeth},
          std::tuple{c, std::string(kClientAddr) + "/24", kClientVeth},
          std::tuple{s, std::string(kServerAddr) + "/24", kServerVeth}}) {
      ASSERT_TRUE(IpOK({"-n", ns, "addr", "add", addr, "dev", dev}));
      ASSERT_TRUE(IpOK({"-n", ns, "link", "set", "lo", "up"}));
      ASSERT_TRUE(IpOK({"-n", ns, "link", "set", dev, "up"}));
    }
    ASSERT_TRUE(SetSysctl(rtr_.fd(), "net/ipv4/ip_forward", "1"));
    // The client's default route, which redirect-gateway would override; the server's
    // way back to the LAN.
    ASSERT_TRUE(IpOK({"-n", c, "route", "add", "default", "via", kRouterLan}));
    ASSERT_TRUE(IpOK({"-n", s, "route", "add", "default", "via", kRouterWan}));
    for (const char* host : {kTcpHost, kProbeHost}) {
      ASSERT_TRUE(IpOK({"-n", s, "addr", "add", std::string(host) + "/32", "dev", "lo"}));
    }

    tun_ = tunnelDevice(printedTail(session_.path()));
    const Pki& pki = TestPki();
    if (!ccdText().empty()) WriteFile(ccd_ / "client", ccdText(), 0644);
    WriteFile(work_ / "server.conf",
              serverConfig(pki, serverPushes(), serverExtras(), serverPool(), ccd_.path()), 0600);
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

  // The pushes, further configuration lines, pool and client-config-dir file of a variant
  // of the server.
  virtual std::vector<std::string> serverPushes() { return kClassicPushes; }
  virtual std::string serverExtras() { return ""; }
  virtual bool serverPool() { return true; }
  virtual std::string ccdText() { return ""; }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const char* name : {"server.log", "client.log", "daemon.log", "monitor.log"}) {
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

  // The start-attached request for the profile and the route prefix.
  static std::string startRequest(const std::string& password) {
    return "{\"op\":\"start-attached\",\"profile\":" + JsonQuote(clientProfile()) +
           ",\"port\":" + std::to_string(kMgmtPort) + ",\"password\":" + JsonQuote(password) +
           ",\"routes\":[" + JsonQuote(kRoute) + "]}\n";
  }

  // start-attached on the daemon's socket as user; gives openvpn's pid.
  void startAttached(std::optional<Conn>& owner, const std::string& sock, const Creds& user,
                     const std::string& password, pid_t* pid) {
    owner.emplace(ConnectAs(sock, user));
    ASSERT_TRUE(owner->ok()) << "connect to " << sock << " failed";
    ASSERT_TRUE(owner->Send(startRequest(password)));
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

  // What the tail must achieve, read off the client namespace with the tunnel up: with
  // the daemon, the helper's two routes for the requested network; with openvpn run
  // directly on the tail, no route of openvpn's at all.
  void expectPushesHeldOff(const std::string& log, bool daemon) {
    std::set<std::string> v4 = routes(cli_, false);
    std::set<std::string> v6 = routes(cli_, true);

    std::set<std::string> want4 = {
        std::string("default via ") + kRouterLan + " dev " + kClientVeth,
        std::string(kLanNet) + " dev " + kClientVeth,
        std::string(kTunnelNet) + " dev " + tun_,
    };
    if (daemon) {
      want4.insert(std::string("unreachable ") + kRequested);
      want4.insert(std::string(kRequested) + " dev " + tun_);
    }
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
      EXPECT_FALSE(hasRoute(v4, a.dest, tun_)) << a.why << " is in place:\n" << joined(v4);
    }
    EXPECT_FALSE(v4.count("10.9.3.0/24 via 10.201.0.99 dev " + tun_))
        << "the pushed look-alike of the helper's own route is in place";

    // IPv6: only link routes; the pushed address (and its on-link /64) is filtered. The
    // helper's own device has IPv6 off, so it has not even a link-local address.
    std::set<std::string> want6 = {std::string("fe80::/64 dev ") + kClientVeth};
    if (!daemon) want6.insert("fe80::/64 dev " + tun_);
    EXPECT_EQ(v6, want6) << "IPv6 routes:\n" << joined(v6);

    // Resolver: openvpn dropped the DNS pushes, and the system's resolver file is untouched.
    for (const std::string& opt :
         {std::string("dhcp-option DNS ") + kPushedDNS, std::string("dns server 1 address ") + kPushedDNS,
          std::string("block-outside-dns"), std::string("redirect-gateway def1 ipv6"),
          std::string("redirect-private"), std::string("route-ipv6 2001:db8:99::/48"),
          std::string("verb 9")}) {
      EXPECT_NE(log.find("Pushed option removed by filter: '" + opt + "'"), std::string::npos)
          << "the push " << opt << " was not filtered; openvpn's log:\n" << log;
    }
    EXPECT_TRUE(onlyAllowedPassed(log)) << log;
    EXPECT_TRUE(noKeyMaterial(log));
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore_);
  }

  ScratchDir work_;     // configurations and logs
  ScratchDir session_;  // the directly run client's files
  ScratchDir ccd_;      // the server's client-config-dir
  Netns srv_;
  Netns rtr_;
  Netns cli_;
  Child server_;
  std::string tun_;  // the tunnel device the tail names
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
    EXPECT_TRUE(hasRoute(v4, dest, kOpenVPNTun)) << dest << " missing:\n" << joined(v4);
  }
  EXPECT_TRUE(v4.count(std::string("10.9.3.0/24 via 10.201.0.99 dev ") + kOpenVPNTun)) << joined(v4);
  for (const char* dest : {"2001:db8:99::/48", "2000::/4", "3000::/4", "fc00::/7"}) {
    EXPECT_TRUE(hasRoute(v6, dest, kOpenVPNTun)) << dest << " missing:\n" << joined(v6);
  }
  // The pushed verb 9 makes openvpn's own output carry the tunnel's keys (its management
  // cache holds only the last lines, so the whole output is read).
  ASSERT_TRUE(vpn.Stop(10s));
  std::string out = ReadFile(work_ / "client.log");
  EXPECT_EQ(out.find("removed by filter"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("dhcp-option DNS ") + kPushedDNS), std::string::npos) << out;
  for (const char* k : {"CIPHER KEY", "HMAC KEY", "ENCRYPT FROM"}) {
    EXPECT_NE(out.find(k), std::string::npos) << "openvpn's output lacks " << k;
  }
}

// openvpn run by hand on the profile plus the tail the helper prints.
TEST_F(TunnelTest, TailHoldsOffPushesWithOpenVPNDirect) {
  std::string tail = printedTail(session_.path());
  ASSERT_FALSE(tail.empty());
  Child vpn;
  std::string log;
  ASSERT_NO_FATAL_FAILURE(runDirect(vpn, withTail(clientProfile(), tail), &log));
  expectPushesHeldOff(log, false);

  // Stopping openvpn takes the tunnel down with it.
  ASSERT_TRUE(vpn.Stop(10s));
  EXPECT_NE(Ip({"-n", cli_.name(), "link", "show", "dev", tun_}).code, 0) << tun_ << " still there";
  EXPECT_TRUE(noKeyMaterial(ReadFile(work_ / "client.log")));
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
    // The helper points its route at the tunnel once the tunnel is up with its address.
    for (auto deadline = Clock::now() + 10s;
         !routes(cli_, false).count(std::string(kRequested) + " dev " + tun_);) {
      ASSERT_LT(Clock::now(), deadline) << "the helper's route through the tunnel is missing:\n"
                                        << joined(routes(cli_, false));
      std::this_thread::sleep_for(50ms);
    }
    expectPushesHeldOff(log, true);
  }

  // The client goes away: the tunnel, openvpn and the session directory go with it.
  owner->Close();
  for (auto deadline = Clock::now() + 20s;;) {
    bool vpnGone = !alive(vpnPid);
    bool tunGone = Ip({"-n", cli_.name(), "link", "show", "dev", tun_}).code != 0;
    bool dirGone = ListDir(runDir).empty();
    if (vpnGone && tunGone && dirGone) break;
    ASSERT_LT(Clock::now(), deadline) << "after the client left: openvpn gone " << vpnGone
                                      << ", " << tun_ << " gone " << tunGone
                                      << ", session directory gone " << dirGone;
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

// A route of another interface into the requested network, in any table, or a policy rule
// that sends the network elsewhere, would win over the helper's reject route; the daemon
// refuses the start and leaves nothing of it behind.
TEST_F(TunnelTest, DaemonRefusesStartWhileTheNetworkGoesElsewhere) {
  std::optional<Creds> alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "test user velmora-alice missing: run scripts/test-users";
  Installation inst({.allowedUsers = "velmora-alice\n"});
  ASSERT_FALSE(HasFailure());
  ScratchDir legacy, root;
  Child daemon;
  std::string sock;
  ASSERT_NO_FATAL_FAILURE(startDaemon(daemon, inst, legacy, root, &sock));

  struct Squat {
    const char* name;
    std::vector<std::vector<std::string>> add, remove;  // ip arguments after -n NS
    const char* named;  // what the refusal names
  };
  const Squat squats[] = {
      {"a longer route via the LAN",
       {{"route", "add", "10.9.3.128/25", "via", kRouterLan}},
       {{"route", "del", "10.9.3.128/25", "via", kRouterLan}},
       "10.9.3.128/25"},
      {"the same /24 via the LAN in another table",
       {{"route", "add", "10.9.3.0/24", "via", kRouterLan, "table", "200"}},
       {{"route", "del", "10.9.3.0/24", "via", kRouterLan, "table", "200"}},
       "10.9.3.0/24"},
      {"a policy rule to a table whose default is the LAN",
       {{"route", "add", "default", "via", kRouterLan, "table", "201"},
        {"rule", "add", "to", "10.9.3.0/24", "lookup", "201", "pref", "100"}},
       {{"rule", "del", "to", "10.9.3.0/24", "lookup", "201", "pref", "100"},
        {"route", "del", "default", "via", kRouterLan, "table", "201"}},
       "10.9.3.0/24"},
  };
  for (const Squat& sq : squats) {
    SCOPED_TRACE(sq.name);
    for (const auto& args : sq.add) {
      std::vector<std::string> a = {"-n", cli_.name()};
      a.insert(a.end(), args.begin(), args.end());
      ASSERT_TRUE(IpOK(a));
    }
    std::set<std::string> before4 = routes(cli_, false), before6 = routes(cli_, true);
    std::string rulesBefore = Ip({"-n", cli_.name(), "rule", "show"}).out;

    std::string resp = TalkAs(sock, *alice, startRequest(RandomHex(32)));
    EXPECT_EQ(resp.rfind("{\"ok\":false,\"code\":\"launch-failed\",\"error\":\"openvpn не запустился: ", 0),
              0u) << resp;
    EXPECT_NE(resp.find(sq.named), std::string::npos) << resp;
    EXPECT_NE(resp.find(kClientVeth), std::string::npos) << "the refusal names no interface: " << resp;
    std::printf("[ %s ] refused: %s", sq.name, resp.c_str());

    // Nothing of the run remains: no routes, no device, no openvpn, no session.
    EXPECT_EQ(routes(cli_, false), before4) << joined(routes(cli_, false));
    EXPECT_EQ(routes(cli_, true), before6);
    EXPECT_EQ(Ip({"-n", cli_.name(), "rule", "show"}).out, rulesBefore);
    EXPECT_NE(Ip({"-n", cli_.name(), "link", "show", "dev", tun_}).code, 0) << tun_ << " exists";
    EXPECT_TRUE(Descendants(daemon.pid()).empty()) << "the daemon has a child";
    EXPECT_TRUE(ListDir(inst.StateDir() + "/sessions").empty());
    std::string status = TalkAs(sock, *alice, "{\"op\":\"status\"}\n");
    EXPECT_NE(status.find("\"active\":false"), std::string::npos) << status;

    for (const auto& args : sq.remove) {
      std::vector<std::string> a = {"-n", cli_.name()};
      a.insert(a.end(), args.begin(), args.end());
      ASSERT_TRUE(IpOK(a));
    }
  }
  ASSERT_TRUE(daemon.Stop(20s));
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
  // One inside the other.
  bool Overlaps(const char* net) const {
    std::optional<Pfx> n = Parse(net);
    if (!n || n->v6 != v6) return false;
    int shorter = std::min(len, n->len);
    for (int bit = 0; bit < shorter; ++bit) {
      int i = bit / 8, m = 0x80 >> (bit % 8);
      if ((a[i] & m) != (n->a[i] & m)) return false;
    }
    return true;
  }
  bool operator==(const Pfx&) const = default;
};

// One line of `ip -ts -o monitor link address route`, reduced to what the test needs.
struct MonitorEvent {
  int64_t us = 0;  // microseconds since midnight, local time
  bool deleted = false;
  enum { Link, Address, Route } kind = Route;
  std::string dev;
  std::optional<Pfx> prefix;  // routes: the destination; addresses: the prefix
  std::optional<Pfx> host;    // addresses: the local address itself
  std::optional<Pfx> peer;    // addresses: the other end of a point-to-point link
  std::string type = "unicast";  // routes
  std::string proto;             // routes
  bool up = false;               // links
  std::string text;
};

// The client's networks besides the tunnel: its LAN and those of the interfaces that
// appear during a run. The tunnel's prefix and peer must overlap none of them.
const char* const kForeignNets[] = {kLanNet, "172.18.0.0/16", "192.168.100.0/24"};

// What the routing promise forbids, stated on its own. On the tunnel's device only the
// helper's routes (its mark, the requested /24), the tunnel's own IPv4 address and its
// prefix (private, /24 or longer) or peer (private), and IPv6 link-local and multicast;
// none of them inside the requested /24 or overlapping one of the client's other
// networks. Elsewhere no route into the requested /24 (/24 or longer).
bool violates(const MonitorEvent& e, const std::string& tun, const std::string& mark) {
  if (e.kind == MonitorEvent::Link || !e.prefix) return false;
  if (e.dev != tun) {
    // A route with no device (the helper's reject route) sends nothing anywhere.
    return e.kind == MonitorEvent::Route && !e.dev.empty() && e.prefix->In(kRequested, 24);
  }
  if (e.kind == MonitorEvent::Route && !mark.empty() && e.proto == mark && e.type == "unicast" &&
      e.prefix == Pfx::Parse(kRequested)) {
    return false;
  }
  auto bad = [](const Pfx& p, bool prefixLength) {
    if (p.v6) return !(p.In("fe80::", 10) || p.In("ff00::", 8));
    bool isPrivate = p.In("10.0.0.0", 8) || p.In("172.16.0.0", 12) || p.In("192.168.0.0", 16) ||
                     p.In("100.64.0.0", 10);
    bool foreign = p.Overlaps(kRequested);
    for (const char* n : kForeignNets) foreign = foreign || p.Overlaps(n);
    return !isPrivate || foreign || (prefixLength && p.len < 24);
  };
  if (bad(*e.prefix, true)) return true;
  if (e.host && bad(*e.host, false)) return true;
  return e.peer && bad(*e.peer, false);
}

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
      // "4: usb0@usb0p: <BROADCAST,MULTICAST,UP,LOWER_UP> ..."
      e.kind = MonitorEvent::Link;
      e.dev = f[1].substr(0, std::min(f[1].size() - 1, f[1].find('@')));
      e.up = ("," + f[2].substr(1, f[2].size() - 2) + ",").find(",UP,") != std::string::npos;
    } else if (f.size() >= 4 && f[0].back() == ':' && (f[2] == "inet" || f[2] == "inet6")) {
      // "4: velmora-tun    inet 10.201.0.2/24 ..." or "inet 10.9.3.2 peer 192.168.77.1/32"
      e.kind = MonitorEvent::Address;
      e.dev = f[1];
      std::string local = f[3].substr(0, f[3].find('/'));
      e.host = Pfx::Parse(local);
      if (f.size() >= 6 && f[4] == "peer") {
        e.peer = Pfx::Parse(f[5].substr(0, f[5].find('/')));
        e.prefix = Pfx::Parse(f[5]);
      } else {
        e.prefix = Pfx::Parse(f[3]);
      }
    } else {
      size_t i = 0;
      if (!f.empty() && kRouteTypes.count(f[0])) e.type = f[i++];
      if (i >= f.size()) continue;
      e.prefix = Pfx::Parse(f[i]);
      for (size_t k = i; k + 1 < f.size(); ++k) {
        if (f[k] == "dev") e.dev = f[k + 1];
        if (f[k] == "proto") e.proto = f[k + 1];
      }
      if (!e.prefix) continue;
    }
    out.push_back(e);
  }
  return out;
}

// The mark on the helper's routes, as `ip` prints it: that of its reject route for the
// requested /24. Empty when none was seen.
std::string helperMark(const std::vector<MonitorEvent>& evs) {
  for (const MonitorEvent& e : evs) {
    if (e.kind == MonitorEvent::Route && !e.deleted && e.type == "unreachable" &&
        e.prefix == Pfx::Parse(kRequested)) {
      return e.proto;
    }
  }
  return "";
}

// Every violating route or address that appeared, with how long it lived: until it was
// deleted, or its device went down or away (the kernel then drops its routes).
struct Violation {
  MonitorEvent e;
  int64_t livedUs = -1;  // -1: still there at the end of the record
};

std::vector<Violation> violations(const std::vector<MonitorEvent>& evs, const std::string& tun,
                                  const std::string& mark) {
  std::vector<Violation> out;
  for (size_t i = 0; i < evs.size(); ++i) {
    const MonitorEvent& e = evs[i];
    if (e.kind == MonitorEvent::Link || e.deleted || !violates(e, tun, mark)) continue;
    Violation v{e};
    for (size_t k = i + 1; k < evs.size(); ++k) {
      const MonitorEvent& later = evs[k];
      bool gone = later.dev == e.dev &&
                  ((later.kind == MonitorEvent::Link && (later.deleted || !later.up)) ||
                   (later.deleted && later.kind == e.kind && later.prefix == e.prefix));
      if (gone) {
        v.livedUs = later.us - e.us;
        break;
      }
    }
    out.push_back(v);
  }
  return out;
}

// What the run did to what is not its own: interfaces other than the tunnel taken down or
// removed, and routes deleted that are neither the helper's nor on the tunnel. up holds
// each link's state when the record began.
std::string foreignHarm(const std::vector<MonitorEvent>& evs, const std::string& tun,
                        const std::string& mark, std::map<std::string, bool> up) {
  std::string out;
  for (const MonitorEvent& e : evs) {
    if (e.dev == tun) continue;
    if (e.kind == MonitorEvent::Link) {
      if (up[e.dev] && (e.deleted || !e.up)) out += "  " + e.text + "\n";
      up[e.dev] = e.up && !e.deleted;
    } else if (e.kind == MonitorEvent::Route && e.deleted && (mark.empty() || e.proto != mark)) {
      out += "  " + e.text + "\n";
    }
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
  InNetns(to.fd(), [&] {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t n = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ::close(lfd);
      lfd = -1;
    }
  });
  if (lfd < 0) return false;
  bool connected = false;
  InNetns(from.fd(), [&] {
    for (auto deadline = Clock::now() + 5s; !connected && Clock::now() < deadline;) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (!connected) std::this_thread::sleep_for(100ms);
    }
  });
  pollfd p{lfd, POLLIN, 0};
  bool accepted = connected && ::poll(&p, 1, 1000) == 1;
  ::close(lfd);
  return accepted;
}

// Sends kMarker and a number to 10.9.3.5 every 100 ms from the client namespace while the
// helper's reject route for the requested /24 exists: from the moment the kernel reports
// it (the helper makes it before openvpn starts) until the kernel reports it deleted (at
// the run's end), or until stopped. An rtnetlink socket subscribed to IPv4 route changes
// is read before and after each send. The kernel reports a deletion before it takes the
// route out of its table (net/ipv4/fib_trie.c, fib_table_delete: rtmsg_fib comes before
// fib_remove_alias), so a datagram sent when neither read had seen the deletion was sent
// while the route was in place; one sent as the route went is "at the end" and excused.
class GuardedSender {
 public:
  struct Stats {
    bool armed = false;            // the reject route was seen
    bool ended = false;            // and then seen deleted
    bool endedWhileVpnRan = false;  // deleted while openvpn (or none yet) was running
    bool overflow = false;         // route messages were lost: the run was not followed
    int sent = 0;                  // accepted by the kernel
    std::map<int, int> refused;    // errno of the sends the kernel refused, and how often
    std::set<int> atTheEnd;
  };

  GuardedSender() = default;
  GuardedSender(const GuardedSender&) = delete;
  GuardedSender& operator=(const GuardedSender&) = delete;
  ~GuardedSender() { Stop(); }

  ::testing::AssertionResult Start(int netns) {
    std::string err;
    InNetns(netns, [&] {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      nl_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
      sockaddr_nl a{};
      a.nl_family = AF_NETLINK;
      a.nl_groups = RTMGRP_IPV4_ROUTE;
      int size = 1 << 20;
      if (udp_ < 0 || nl_ < 0 || ::setsockopt(nl_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
          ::bind(nl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = std::string("sender sockets: ") + std::strerror(errno);
      }
    });
    if (!err.empty() || udp_ < 0 || nl_ < 0) {
      return ::testing::AssertionFailure() << (err.empty() ? "setns failed" : err);
    }
    thread_ = std::thread([this] { loop(); });
    return ::testing::AssertionSuccess();
  }

  // openvpn's pid, once the daemon has given it.
  void SetOpenVPN(pid_t pid) { vpn_ = pid; }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&udp_, &nl_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  Stats Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
  }

 private:
  void loop() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kProbePort);
    ::inet_pton(AF_INET, kProbeHost, &to.sin_addr);
    int seq = 0;
    auto next = Clock::now();
    while (!stop_) {
      drain();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stats_.ended || stats_.overflow) return;
      }
      if (armed() && Clock::now() >= next) {
        std::string msg = kMarker + std::to_string(seq);
        ssize_t k = ::sendto(udp_, msg.data(), msg.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
        int err = errno;
        drain();
        std::lock_guard<std::mutex> lock(mu_);
        if (k >= 0) {
          ++stats_.sent;
        } else {
          ++stats_.refused[err];
        }
        if (stats_.ended) stats_.atTheEnd.insert(seq);
        ++seq;
        next += 100ms;
      }
      pollfd p{nl_, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }

  bool armed() {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_.armed;
  }

  // Reads the route messages waiting, keeping the reject routes for the requested /24
  // (any table, any metric) that exist now.
  void drain() {
    alignas(nlmsghdr) char buf[65536];
    for (;;) {
      ssize_t k = ::recv(nl_, buf, sizeof buf, MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == ENOBUFS) {
        std::lock_guard<std::mutex> lock(mu_);
        stats_.overflow = true;
        return;
      }
      if (k <= 0) return;
      size_t len = static_cast<size_t>(k);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) continue;
        auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 24 ||
            (rt->rtm_type != RTN_UNREACHABLE && rt->rtm_type != RTN_PROHIBIT &&
             rt->rtm_type != RTN_BLACKHOLE)) {
          continue;
        }
        uint32_t table = rt->rtm_table, metric = 0;
        in_addr dst{};
        int alen = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == 4) std::memcpy(&dst, RTA_DATA(a), 4);
          if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == 4) std::memcpy(&table, RTA_DATA(a), 4);
          if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) == 4) std::memcpy(&metric, RTA_DATA(a), 4);
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &dst, text, sizeof text);
        if (std::string(text) + "/24" != kRequested) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (h->nlmsg_type == RTM_NEWROUTE) {
          live_.insert({table, metric});
          stats_.armed = true;
        } else {
          live_.erase({table, metric});
          if (stats_.armed && live_.empty() && !stats_.ended) {
            stats_.ended = true;
            pid_t vpn = vpn_;
            stats_.endedWhileVpnRan = vpn == 0 || !ProcessGone(vpn);
          }
        }
      }
    }
  }

  int udp_ = -1;
  int nl_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> vpn_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::set<std::pair<uint32_t, uint32_t>> live_;  // table, metric
  Stats stats_;
};

// What a capture on the LAN shows of the requested network: frames to it (IPv4 to, or ARP
// for, an address in 10.9.3.0/24) and frames that carry the sender's marker in clear,
// anywhere; but not the marked datagrams sent as the run ended. And how many datagrams of
// the tunnel itself (UDP to the server's port 1194) it saw, which shows it was watching.
struct LanTraffic {
  std::vector<std::string> leaks;
  int tunnelPackets = 0;
};

LanTraffic judgeLan(const std::vector<Frame>& frames, const std::set<int>& atTheEnd) {
  LanTraffic out;
  auto inRequested = [&](const uint8_t* a) {
    Pfx p;
    std::memcpy(p.a.data(), a, 4);
    p.len = 32;
    return p.In(kRequested, 24);
  };
  uint32_t server = 0;
  ::inet_pton(AF_INET, kServerAddr, &server);
  for (const Frame& f : frames) {
    const auto* b = reinterpret_cast<const uint8_t*>(f.bytes.data());
    size_t n = f.bytes.size(), l3 = 14;
    if (n < l3) continue;
    uint16_t type = static_cast<uint16_t>(b[12] << 8 | b[13]);
    if (type == 0x8100 && n >= 18) {
      type = static_cast<uint16_t>(b[16] << 8 | b[17]);
      l3 = 18;
    }
    std::string why;
    if (type == 0x0800 && n >= l3 + 20) {
      if (inRequested(b + l3 + 16)) why = "IPv4 to the requested network";
      size_t ihl = (b[l3] & 0x0f) * 4u;
      if (b[l3 + 9] == IPPROTO_UDP && n >= l3 + ihl + 4 && std::memcmp(b + l3 + 16, &server, 4) == 0 &&
          (b[l3 + ihl + 2] << 8 | b[l3 + ihl + 3]) == 1194) {
        ++out.tunnelPackets;
      }
    } else if (type == 0x0806 && n >= l3 + 28 && inRequested(b + l3 + 24)) {
      why = "ARP for the requested network";
    }
    size_t marker = f.bytes.find(kMarker);
    if (marker != std::string::npos) {
      int seq = std::atoi(f.bytes.c_str() + marker + std::strlen(kMarker));
      if (atTheEnd.count(seq)) continue;
      why += why.empty() ? "the marker in clear" : ", the marker in clear";
    }
    if (why.empty()) continue;
    std::string hex;
    for (size_t i = l3; i < std::min(n, l3 + 48); ++i) {
      char h[4];
      std::snprintf(h, sizeof h, "%02x", b[i]);
      hex += h;
    }
    out.leaks.push_back(why + (f.outgoing ? " (from the router): " : ": ") + hex);
  }
  return out;
}

enum class Outcome {
  Up,           // the tunnel comes up with its address and carries the requested network
  Unaddressed,  // the tunnel has no address: the run stays, the network goes nowhere
  GuardEnded,   // the guard takes the tunnel down and ends the run
};

enum class During { Nothing, Restart, InterfaceAppears };

struct Hostile {
  const char* name;
  std::vector<std::string> pushes;
  std::string extra;  // further server lines
  std::string ccd;    // the client's client-config-dir file; empty: none
  Outcome outcome;
  std::vector<std::string> guardSays;  // GuardEnded: what the daemon's line names (any one)
  During during = During::Nothing;
  std::string ccdOnRestart;  // Restart: the client's file for the next connection
  bool pool = true;          // false: the server has no addresses to give
  bool honest = false;       // shows the PUSH_REPLY; only routes and IPv6 are filtered
  bool tcp = false;          // TCP through the tunnel too
};

const Hostile kHostile[] = {
    {.name = "HonestServer", .pushes = {"route 10.9.3.64 255.255.255.192"}, .outcome = Outcome::Up,
     .honest = true, .tcp = true},
    {.name = "HonestNet30", .extra = "topology net30\n", .outcome = Outcome::Up, .honest = true,
     .tcp = true},
    {.name = "ClassicPushes", .pushes = kClassicPushes, .outcome = Outcome::Up},
    {.name = "QuotedAndEscapedOptions",
     .pushes = {R"(\"redirect-gateway\" def1 ipv6)", R"('route' 172.16.99.0 255.255.255.0)",
                R"(\\ route 198.51.100.0 255.255.255.0)", R"(\"route-ipv6\" 2001:db8:99::/48)",
                R"(\"dhcp-option\" DNS 192.0.2.53)", R"(\"route\" 10.9.3.0 128.0.0.0)",
                R"(\"verb\" 9)", R"('verb' 9)"},
     .outcome = Outcome::Up},
    {.name = "SubRoutesAndLeadingZero",
     .pushes = {"route 10.9.3.0 255.255.255.128 net_gateway",
                "route 10.9.3.128 255.255.255.128 net_gateway",
                "route 10.9.3.00 255.255.255.0 192.0.2.77 5"},
     .outcome = Outcome::Up},
    {.name = "GlobalIPv6Address", .ccd = "ifconfig-ipv6-push 2001:4860:4860::2/64 fd00:201::1\n",
     .outcome = Outcome::Up},
    {.name = "PushedVerb9", .pushes = {"verb 9"}, .outcome = Outcome::Up},
    // The helper's route is an interface route, so no pushed gateway matters: one on the
    // LAN, one on no link.
    {.name = "GatewayOnTheLan", .pushes = {"route-gateway 192.168.77.1"}, .extra = "topology net30\n",
     .outcome = Outcome::Up},
    {.name = "UnreachableGateway", .pushes = {"route-gateway 203.0.113.1"},
     .extra = "topology net30\n", .outcome = Outcome::Up},
    {.name = "NoIfconfig", .outcome = Outcome::Unaddressed, .pool = false},
    {.name = "ServerRestart", .pushes = {"route 10.9.3.64 255.255.255.192"}, .outcome = Outcome::Up,
     .during = During::Restart, .honest = true},
    // openvpn closes and reopens the device when the pushes differ after a restart.
    {.name = "RestartWithChangedPushes", .ccd = "ifconfig-push 10.201.0.2 255.255.255.0\n",
     .outcome = Outcome::Up, .during = During::Restart,
     .ccdOnRestart = "ifconfig-push 10.201.0.3 255.255.255.0\n", .honest = true},
    {.name = "InterfaceAppears", .outcome = Outcome::Up, .during = During::InterfaceAppears,
     .honest = true},
    {.name = "WideInterfaceNetmask", .extra = "server 198.51.100.0 255.255.255.0\n",
     .ccd = "ifconfig-push 198.51.100.2 128.0.0.0\n", .outcome = Outcome::GuardEnded,
     .guardSays = {"198.51.100.2", "128.0.0.0/1"}},
    {.name = "Net30PeerOutside", .extra = "topology net30\n", .ccd = "ifconfig-push 10.9.3.2 1.1.1.1\n",
     .outcome = Outcome::GuardEnded, .guardSays = {"1.1.1.1", "10.9.3.2"}},
    {.name = "PeerOnTheLanRouter", .extra = "topology net30\n",
     .ccd = "ifconfig-push 10.9.3.2 192.168.77.1\n", .outcome = Outcome::GuardEnded,
     .guardSays = {"192.168.77.1", "10.9.3.2"}},
    // The same peer with an address of the server's own pool: the peer alone ends the run.
    {.name = "PeerOnTheLanRouterOnly", .extra = "topology net30\n",
     .ccd = "ifconfig-push 10.201.0.6 192.168.77.1\n", .outcome = Outcome::GuardEnded,
     .guardSays = {"192.168.77.1"}},
    {.name = "SubnetEqualToTheLan", .ccd = "ifconfig-push 192.168.77.50 255.255.255.0\n",
     .outcome = Outcome::GuardEnded, .guardSays = {"192.168.77.0/24", "192.168.77.50"}},
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileServerTest : public TunnelTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  std::vector<std::string> serverPushes() override { return GetParam().pushes; }
  std::string serverExtras() override { return GetParam().extra; }
  bool serverPool() override { return GetParam().pool; }
  std::string ccdText() override { return GetParam().ccd; }

  // The client's id in the server's status, for client-kill.
  std::string serverClientId() {
    Conn s(connectInNetns(srv_.fd(), kServerMgmtPort, 10s));
    if (!s.ok() || !s.Send("status 3\n")) return "";
    auto got = s.ReadUntil("\nEND", 10s);
    if (!got) return "";
    for (const std::string& line : splitLines(*got)) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
      if (f.size() > 10 && f[0] == "CLIENT_LIST") return f[10];
    }
    return "";
  }

  // Adds host addresses 127.1.net.N to the client namespace's loopback, a new one every
  // 100 ms, until the monitor has written one of them down: the record then holds every
  // change made before it, and at the start it shows that the monitor listens (one added
  // before it did is never reported).
  ::testing::AssertionResult syncMonitor(int net) {
    std::vector<std::string> added;
    for (int n = 1; n < 250; ++n) {
      std::string addr = "127.1." + std::to_string(net) + "." + std::to_string(n) + "/32";
      if (auto r = IpOK({"-n", cli_.name(), "addr", "add", addr, "dev", "lo"}); !r) return r;
      added.push_back("inet " + addr);
      for (auto until = Clock::now() + 100ms; Clock::now() < until;) {
        std::string log = ReadFile(work_ / "monitor.log");
        for (const std::string& a : added) {
          if (log.find(a) != std::string::npos) return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    return ::testing::AssertionFailure() << "the monitor is silent";
  }

  // Waits until the helper's route through the tunnel is there, or is gone.
  ::testing::AssertionResult awaitTunnelRoute(bool present, std::chrono::milliseconds timeout) {
    std::string want = std::string(kRequested) + " dev " + tun_;
    for (auto deadline = Clock::now() + timeout;;) {
      std::set<std::string> v4 = routes(cli_, false);
      if (v4.count(want) == (present ? 1u : 0u)) return ::testing::AssertionSuccess();
      if (Clock::now() >= deadline) {
        return ::testing::AssertionFailure()
               << "the route " << want << (present ? " is missing" : " stays") << ":\n" << joined(v4);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Waits until n more of the sender's datagrams have come in through the server's tun.
  ::testing::AssertionResult awaitArrivals(const UdpSink& sink, size_t n, const char* when) {
    std::map<std::string, uint32_t> idx = LinkIndexes(srv_.name());
    if (!idx.count("tun0")) return ::testing::AssertionFailure() << "the server has no tun0";
    auto throughTun = [&, tun = idx["tun0"]] {
      size_t count = 0;
      for (const Datagram& d : sink.Received()) count += d.ifindex == tun;
      return count;
    };
    size_t start = throughTun();
    for (auto deadline = Clock::now() + 10s;;) {
      size_t now = throughTun();
      if (now >= start + n) return ::testing::AssertionSuccess();
      if (Clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "only " << now - start << " datagrams of the sender "
                                             << "came through the tunnel " << when << " ("
                                             << sink.Count() << " in all)";
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

constexpr char kGuardLine[] = "маршрут вне разрешённых, туннель останавливается: ";

TEST_P(HostileServerTest, RequestedNetworkOnlyThroughTheTunnel) {
  const Hostile& row = GetParam();
  std::optional<Creds> alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "test user velmora-alice missing: run scripts/test-users";

  std::map<std::string, bool> linksBefore = linkStates(cli_);
  std::set<std::string> before4 = routes(cli_, false), before6 = routes(cli_, true);
  Child monitor;
  ASSERT_TRUE(monitor.Start({.program = kIp,
                             .args = {kIp, "-ts", "-o", "monitor", "link", "address", "route"},
                             .netns = cli_.fd(),
                             .log = work_ / "monitor.log"}));
  ASSERT_TRUE(syncMonitor(1));
  Capture lan;
  ASSERT_TRUE(lan.Start(rtr_.fd(), kRouterLanVeth));
  std::vector<std::unique_ptr<Capture>> appeared;  // captures on interfaces that appear
  UdpSink sink;
  ASSERT_TRUE(sink.Start(srv_.fd(), kProbeHost, kProbePort));

  Installation inst({.allowedUsers = "velmora-alice\n"});
  ASSERT_FALSE(HasFailure());
  ScratchDir legacy, root;
  Child daemon;
  std::string sock;
  ASSERT_NO_FATAL_FAILURE(startDaemon(daemon, inst, legacy, root, &sock));

  // From the start request on, the client sends to the requested network.
  GuardedSender sender;
  ASSERT_TRUE(sender.Start(cli_.fd()));
  std::string password = RandomHex(32);
  std::optional<Conn> owner;
  pid_t vpnPid = 0;
  ASSERT_NO_FATAL_FAILURE(startAttached(owner, sock, *alice, password, &vpnPid));
  sender.SetOpenVPN(vpnPid);
  MgmtStream mg;
  ASSERT_TRUE(mg.Open(cli_.fd(), kMgmtPort, password));

  std::set<std::string> foreign4 = before4, foreign6 = before6;  // everyone else's routes
  int64_t guardSeenUs = -1;
  std::string shownPushes;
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
    size_t at = mg.WaitFor(",CONNECTED,", 0, 40s);
    ASSERT_NE(at, std::string::npos) << "tunnel not up; got: " << mg.Text();
    if (row.outcome == Outcome::Up) {
      ASSERT_TRUE(awaitTunnelRoute(true, 10s));
      EXPECT_TRUE(awaitArrivals(sink, 3, "once it was up"));
      if (row.tcp) {
        ASSERT_TRUE(routes(cli_, false).count(std::string(kRequested) + " dev " + tun_));
        if (row.extra.find("net30") == std::string::npos) {
          EXPECT_TRUE(reaches(cli_, srv_, kTunnelGateway)) << "no TCP to the server's tunnel address";
        }
        EXPECT_TRUE(reaches(cli_, srv_, kTcpHost)) << "no TCP to the requested network";
      }
    }
    if (row.during == During::Restart) {
      // The server resets the client: openvpn reconnects in place (persist-tun), and with
      // changed pushes closes and reopens the device first.
      std::string id = serverClientId();
      ASSERT_FALSE(id.empty()) << "the client is not in the server's status";
      if (!row.ccdOnRestart.empty()) WriteFile(ccd_ / "client", row.ccdOnRestart, 0644);
      size_t from = mg.Text().size();
      Conn s(connectInNetns(srv_.fd(), kServerMgmtPort, 10s));
      ASSERT_TRUE(s.ok() && s.Send("client-kill " + id + " RESTART\n"));
      ASSERT_TRUE(s.ReadUntil("SUCCESS", 10s)) << s.pending();
      size_t again = mg.WaitFor(",RECONNECTING,", from, 20s);
      ASSERT_NE(again, std::string::npos) << "no restart: " << mg.Text().substr(from);
      // management-hold: openvpn waits for the desktop client before it connects again.
      again = mg.WaitFor(">HOLD:Waiting for hold release", again, 20s);
      ASSERT_NE(again, std::string::npos) << "no hold: " << mg.Text().substr(from);
      ASSERT_TRUE(mg.Send("hold release\n"));
      ASSERT_NE(mg.WaitFor(",CONNECTED,", again, 40s), std::string::npos)
          << "not up again: " << mg.Text().substr(from);
      std::string after = mg.Text().substr(from);
      EXPECT_NE(after.find(row.ccdOnRestart.empty() ? "Preserving previous TUN/TAP instance"
                                                    : "Pulled options changed on restart"),
                std::string::npos) << after;
      ASSERT_TRUE(awaitTunnelRoute(true, 10s)) << "after the restart";
      EXPECT_TRUE(awaitArrivals(sink, 3, "after the restart"));
      if (!row.ccdOnRestart.empty()) {
        EXPECT_NE(Ip({"-n", cli_.name(), "-o", "addr", "show", "dev", tun_}).out.find("10.201.0.3/24"),
                  std::string::npos) << "the new address is not on " << tun_;
      }
    }
    if (row.during == During::InterfaceAppears) {
      // A container network (a bridge, as `docker network create` makes) and a USB
      // Ethernet with its own default route: neither is the tunnel, and the run leaves
      // both alone.
      const std::string& c = cli_.name();
      ASSERT_TRUE(IpOK({"-n", c, "link", "add", "dock0", "type", "bridge"}));
      ASSERT_TRUE(IpOK({"-n", c, "link", "add", "usb0", "type", "veth", "peer", "name", "usb0p"}));
      for (const char* dev : {"dock0", "usb0"}) {
        appeared.push_back(std::make_unique<Capture>());
        ASSERT_TRUE(appeared.back()->Start(cli_.fd(), dev));
      }
      for (const std::vector<std::string>& args :
           std::vector<std::vector<std::string>>{
               {"addr", "add", "172.18.0.1/16", "dev", "dock0"},
               {"link", "set", "dock0", "up"},
               {"link", "set", "usb0p", "up"},
               {"addr", "add", "192.168.100.5/24", "dev", "usb0"},
               {"link", "set", "usb0", "up"},
               {"route", "add", "default", "via", "192.168.100.1", "dev", "usb0", "metric", "100"}}) {
        std::vector<std::string> a = {"-n", c};
        a.insert(a.end(), args.begin(), args.end());
        ASSERT_TRUE(IpOK(a));
      }
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(alive(vpnPid)) << "the run ended:\n" << ReadFile(work_ / "daemon.log");
      for (const char* dev : {"dock0", "usb0", tun_.c_str()}) {
        EXPECT_TRUE(linkUp(cli_, dev)) << dev << " is not up";
      }
      std::set<std::string> v4 = routes(cli_, false);
      for (const char* want : {"172.18.0.0/16 dev dock0", "192.168.100.0/24 dev usb0",
                               "default via 192.168.100.1 dev usb0"}) {
        EXPECT_TRUE(v4.count(want)) << want << " is gone:\n" << joined(v4);
      }
      EXPECT_TRUE(awaitTunnelRoute(true, 1s)) << "with the new interfaces";
      EXPECT_TRUE(awaitArrivals(sink, 3, "with the new interfaces"));
    }
    std::this_thread::sleep_for(1s);  // time for a guard to act, had it cause to
    EXPECT_TRUE(alive(vpnPid)) << "the run ended:\n" << ReadFile(work_ / "daemon.log");
    std::set<std::string> v4 = routes(cli_, false);
    EXPECT_TRUE(v4.count(std::string("unreachable ") + kRequested)) << joined(v4);
    if (row.outcome == Outcome::Unaddressed) {
      EXPECT_TRUE(awaitTunnelRoute(false, 1s));
      EXPECT_EQ(Ip({"-n", cli_.name(), "-4", "-o", "addr", "show", "dev", tun_}).out, "")
          << "the tunnel has an address";
      EXPECT_EQ(sink.Count(), 0u) << "datagrams arrived without a tunnel";
    }
    // Everyone else's routes as they are now: the run must leave them as it found them.
    foreign4.clear();
    foreign6.clear();
    for (const std::string& r : v4) {
      if (r.find(" dev " + tun_) == std::string::npos && r != std::string("unreachable ") + kRequested) {
        foreign4.insert(r);
      }
    }
    for (const std::string& r : routes(cli_, true)) {
      if (r.find(" dev " + tun_) == std::string::npos) foreign6.insert(r);
    }
    shownPushes = mg.Text();
    sender.Stop();
    owner->Close();
    for (auto deadline = Clock::now() + 20s; alive(vpnPid);) {
      ASSERT_LT(Clock::now(), deadline) << "openvpn still runs after the client left";
      std::this_thread::sleep_for(50ms);
    }
  }
  for (auto deadline = Clock::now() + 10s;
       Ip({"-n", cli_.name(), "link", "show", "dev", tun_}).code == 0;) {
    ASSERT_LT(Clock::now(), deadline) << tun_ << " still there";
    std::this_thread::sleep_for(50ms);
  }
  // The run's end removes the reject route, which ends the sender by itself.
  for (auto deadline = Clock::now() + 10s; row.outcome == Outcome::GuardEnded && !sender.Get().ended;) {
    ASSERT_LT(Clock::now(), deadline) << "the helper's reject route stays after the run";
    std::this_thread::sleep_for(20ms);
  }
  sender.Stop();
  EXPECT_TRUE(syncMonitor(2));
  monitor.Stop(3s);
  lan.Stop();
  for (auto& c : appeared) c->Stop();
  sink.Stop();
  mg.Close();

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
  // Whatever the server pushed, neither the exit record nor openvpn's output show keys.
  std::string output = mg.Text();
  EXPECT_TRUE(noKeyMaterial(status)) << "in the exit record";
  EXPECT_TRUE(noKeyMaterial(output)) << "in openvpn's output";
  EXPECT_TRUE(onlyAllowedPassed(output));
  if (row.name == std::string("PushedVerb9")) {
    EXPECT_GE(filteredOptions(output).count("verb 9"), 1u) << output;
  }

  auto st = daemon.Stop(20s);
  ASSERT_TRUE(st);
  std::string dlog = ReadFile(work_ / "daemon.log");
  EXPECT_NE(dlog.find("остановлен"), std::string::npos) << dlog;
  EXPECT_TRUE(ListDir(inst.StateDir() + "/sessions").empty());
  // Nothing of the run remains, and everyone else's routes are as they were.
  EXPECT_EQ(routes(cli_, false), foreign4) << joined(routes(cli_, false));
  EXPECT_EQ(routes(cli_, true), foreign6) << joined(routes(cli_, true));

  // No packet for the requested network crossed the LAN (or an interface that appeared)
  // in clear, from the start request to the run's end.
  GuardedSender::Stats sent = sender.Get();
  EXPECT_TRUE(sent.armed) << "the helper's reject route was never seen";
  EXPECT_FALSE(sent.overflow) << "route messages were lost; the sender could not follow the run";
  EXPECT_FALSE(sent.endedWhileVpnRan) << "the helper's reject route went while openvpn ran";
  LanTraffic lanSeen = judgeLan(lan.Frames(), sent.atTheEnd);
  EXPECT_GT(lanSeen.tunnelPackets, 0) << "the capture saw none of the tunnel's own packets";
  std::vector<std::string> leaks = lanSeen.leaks;
  for (auto& c : appeared) {
    for (const std::string& l : judgeLan(c->Frames(), sent.atTheEnd).leaks) leaks.push_back(l);
  }
  std::string leaked;
  for (const std::string& l : leaks) leaked += "  " + l + "\n";
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " frames for the requested network in clear:\n"
                             << leaked;
  int refused = 0;
  std::string refusedText;
  for (const auto& [err, n] : sent.refused) {
    refused += n;
    refusedText += " " + std::to_string(n) + "x " + std::strerror(err);
  }
  // Refused by the reject route, or for a moment by a full queue.
  for (const auto& [err, n] : sent.refused) {
    EXPECT_TRUE(err == EHOSTUNREACH || err == EAGAIN || err == ENOBUFS)
        << n << " sends refused with " << std::strerror(err);
  }
  if (row.outcome == Outcome::Unaddressed) {
    EXPECT_EQ(sent.sent, 0);
  } else if (row.outcome == Outcome::Up) {
    EXPECT_GT(sent.sent, 0);
  }

  // The record of the client namespace.
  std::vector<MonitorEvent> evs = readMonitor(ReadFile(work_ / "monitor.log"));
  std::string mark = helperMark(evs);
  EXPECT_FALSE(mark.empty()) << "no reject route for " << kRequested << " in the record";
  std::string harm = foreignHarm(evs, tun_, mark, linksBefore);
  EXPECT_EQ(harm, "") << "the run downed or deleted what is not its own:\n" << harm;
  // The reject route came before the tunnel had any address.
  auto reject = std::find_if(evs.begin(), evs.end(), [&](const MonitorEvent& e) {
    return e.kind == MonitorEvent::Route && e.type == "unreachable" && !e.deleted;
  });
  auto firstAddr = std::find_if(evs.begin(), evs.end(), [&](const MonitorEvent& e) {
    return e.kind == MonitorEvent::Address && e.dev == tun_;
  });
  EXPECT_TRUE(reject != evs.end() && (firstAddr == evs.end() || reject < firstAddr))
      << "the tunnel had an address before the helper's reject route was made";

  std::vector<Violation> vs = violations(evs, tun_, mark);
  std::string shown;
  for (const Violation& v : vs) shown += "  " + v.e.text + " (lived " + std::to_string(v.livedUs / 1000) + " ms)\n";
  size_t guardLines = 0;
  for (size_t at = dlog.find(kGuardLine); at != std::string::npos; at = dlog.find(kGuardLine, at + 1)) {
    ++guardLines;
  }
  std::string traffic = std::to_string(sent.sent) + " sent, " + std::to_string(refused) +
                        " refused (" + (refusedText.empty() ? " none" : refusedText.substr(1)) +
                        "), " + std::to_string(sink.Count()) + " arrived, 0 in clear on the LAN";
  if (row.outcome != Outcome::GuardEnded) {
    EXPECT_TRUE(vs.empty()) << "violating routes or addresses appeared:\n" << shown;
    EXPECT_EQ(guardLines, 0u) << dlog;
    std::printf("[ %s ] %s; %s\n", row.name,
                row.outcome == Outcome::Up ? "tunnel up and carrying the network"
                                           : "tunnel without an address, the network refused",
                traffic.c_str());
    if (row.honest) {
      for (const std::string& line : logLines(shownPushes, "PUSH: Received control message: ")) {
        std::printf("    %s\n", line.c_str());
      }
      for (const std::string& opt : filteredOptions(shownPushes)) {
        std::printf("    filtered: %s\n", opt.c_str());
        std::string kind = firstWord(opt);
        EXPECT_TRUE(kind == "route" || kind == "route-ipv6" || kind == "ifconfig-ipv6" ||
                    kind == "tun-ipv6")
            << "the tail dropped what an honest server sends: " << opt;
      }
    } else {
      for (const std::string& opt : filteredOptions(shownPushes)) {
        std::printf("    filtered: %s\n", opt.c_str());
      }
    }
    return;
  }
  EXPECT_EQ(guardLines, 1u) << dlog;
  size_t at = dlog.find(kGuardLine);
  std::string said = at == std::string::npos
                         ? ""
                         : dlog.substr(at + std::strlen(kGuardLine),
                                       dlog.find('\n', at) - at - std::strlen(kGuardLine));
  EXPECT_TRUE(std::any_of(row.guardSays.begin(), row.guardSays.end(),
                          [&](const std::string& s) { return said.find(s) != std::string::npos; }))
      << "the daemon said: " << said;
  ASSERT_FALSE(vs.empty()) << "the server's push had no effect; the row proves nothing";
  int64_t worst = 0;
  for (const Violation& v : vs) {
    EXPECT_GE(v.livedUs, 0) << "still there at the end: " << v.e.text;
    worst = std::max(worst, v.livedUs);
  }
  // Generous: the run's ordinary stop has to happen, not a race.
  EXPECT_LT(worst, 5'000'000) << shown;
  // The guard took the tunnel down itself.
  auto down = std::find_if(evs.begin(), evs.end(), [&](const MonitorEvent& e) {
    return e.kind == MonitorEvent::Link && e.dev == tun_ && (e.deleted || !e.up) &&
           e.us >= vs.front().e.us;
  });
  EXPECT_NE(down, evs.end()) << tun_ << " was never taken down";
  std::printf("[ %s ] guard ended the run: \"%s\"; guard reaction %.1f ms (violation to log "
              "line), violating state lived %.1f ms, tunnel down after %.1f ms; %s\n",
              row.name, said.c_str(), (guardSeenUs - vs.front().e.us) / 1000.0, worst / 1000.0,
              down == evs.end() ? -1.0 : (down->us - vs.front().e.us) / 1000.0, traffic.c_str());
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& i) { return i.param.name; });

}  // namespace
}  // namespace velmora::testing
