/*
 * Tests the route prefixes, the configuration tail and the joined configuration, first as text and
 * then against the installed openvpn. The text tests compare whole tails line by line, and one
 * replays the pull filters over sample pushed options to see which get through. The last test
 * needs root, the test user velmora-alice and /usr/sbin/openvpn: it starts the program on a built
 * configuration, talks to its management port and stops it while it is still held, so no tunnel
 * comes up. Adding or moving a tail line means changing the expected lists, the indexes and the
 * line counts here together.
 */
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

// The checked prefixes of texts that are valid.
std::vector<RoutePrefix> prefixes(const Routes& texts) {
  // A text that is refused fails the test without ending it, since gtest's ASSERT macros cannot be
  // used in a function that returns a value; the caller goes on with an empty list.
  auto r = NormalizeRoutes(texts);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<RoutePrefix>{};
}

// The way back from prefixes, so that results can be compared with plain strings.
Routes texts(const std::vector<RoutePrefix>& routes) {
  Routes out;
  for (const RoutePrefix& p : routes) out.push_back(p.Text());
  return out;
}

// The refused forms fall in two groups: 256 and 999 fit the pattern's three digits and fail on the
// range, while leading zeros, four digits and stray characters never match it. The NUL case gives
// its length, 8, because a plain literal would end at the NUL and become the valid "10.9.1.".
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
  for (const Case& c : cases) {
    EXPECT_EQ(ValidRoute(c.prefix), c.ok) << c.prefix;
    // A prefix taken is the same text again.
    if (auto p = ParseRoute(c.prefix); c.ok && p) {
      EXPECT_EQ(p->Text(), c.prefix);
    }
  }
  // Both ends of the range, to show that the value fits the uint8_t without wrapping.
  EXPECT_EQ(ParseRoute("10.9.255.")->N(), 255);
  EXPECT_EQ(ParseRoute("10.9.0.")->N(), 0);
}

TEST(NormalizeRoutes, CountDuplicatesAndOrder) {
  // The 4 in this text is kMaxRoutes, so a new limit changes the message and the rows around it.
  const std::string count = "нужно от 1 до 4 префиксов маршрутов";
  const std::string bad = "префикс маршрута должен быть вида 10.9.N. (N от 0 до 255)";
  struct Case {
    // Five equal prefixes fail although one would remain, because the count is taken before
    // duplicates are dropped; four equal ones pass and give a single prefix. The row 7, 2, 7 gives
    // 7, 2, which shows that first occurrences keep their order and nothing is sorted.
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
      EXPECT_EQ(texts(*r), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The allow-list's lines: what a server may push, then the filter that removes the rest.
const std::vector<std::string> kAllowList = {
    "pull-filter accept \"ifconfig \"",
    "pull-filter accept \"topology \"",
    "pull-filter accept \"route-gateway \"",
    "pull-filter accept \"ping \"",
    "pull-filter accept \"ping-restart \"",
    "pull-filter accept \"tun-mtu \"",
    "pull-filter accept \"peer-id \"",
    "pull-filter accept \"cipher \"",
    "pull-filter accept \"key-derivation \"",
    "pull-filter accept \"protocol-flags \"",
    "pull-filter accept \"push-continuation \"",
    "pull-filter accept \"auth-token \"",
    "pull-filter accept \"auth-token-user \"",
    "pull-filter accept \"explicit-exit-notify\"",
    "pull-filter ignore \"\"",
};

TEST(Tail, WorkedExampleAndOrder) {
  std::vector<std::string> want = {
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
      "route-noexec",
      "dev velmora-tun",
      "dev-type tun",
      "disable-dco",
  };
  // The allow-list comes after the route filters: the first match wins, and its closing empty
  // filter would swallow the route accepts if it stood before them.
  want.insert(want.end(), kAllowList.begin(), kAllowList.end());
  want.push_back("management 127.0.0.1 50111 /RUN/s.test/m.pw");
  EXPECT_EQ(TailWithManagement(prefixes({"10.9.3."}), 50111, "/RUN/s.test/m.pw", "velmora-tun"), want);
  // Port and path are copied in as they are: a negative port and a doubled slash come out
  // unchanged.
  EXPECT_EQ(TailWithManagement(prefixes({"10.9.3."}), -1, "/tmp/x//m.pw", "").back(), "management 127.0.0.1 -1 /tmp/x//m.pw");

  // Without a device (openvpn makes its own): the same but for the three device lines.
  std::vector<std::string> noDevice = want;
  // Indexes 20 to 22 are "dev", "dev-type" and "disable-dco": 15 fixed lines, three for the one
  // prefix, the catch-all route filter and route-noexec come before them.
  noDevice.erase(noDevice.begin() + 20, noDevice.begin() + 23);
  EXPECT_EQ(TailWithManagement(prefixes({"10.9.3."}), 50111, "/RUN/s.test/m.pw", ""), noDevice);

  // With two prefixes the order between groups shows: route and exact ignore in pairs, then all
  // the accepts, then the catch-all. The prefixes keep the order of the request, 7 before 2.
  auto t = TailWithManagement(prefixes({"10.9.7.", "10.9.2."}), 1, "p", "");
  ASSERT_EQ(t.size(), TailSize(2, false));
  EXPECT_EQ(t[15], "route 10.9.7.0 255.255.255.0");
  EXPECT_EQ(t[16], "pull-filter ignore \"route 10.9.7.0 255.255.255.0\"");
  EXPECT_EQ(t[17], "route 10.9.2.0 255.255.255.0");
  EXPECT_EQ(t[18], "pull-filter ignore \"route 10.9.2.0 255.255.255.0\"");
  EXPECT_EQ(t[19], "pull-filter accept \"route 10.9.7.\"");
  EXPECT_EQ(t[20], "pull-filter accept \"route 10.9.2.\"");
  EXPECT_EQ(t[21], "pull-filter ignore \"route \"");
  EXPECT_EQ(t[22], "route-noexec");
  for (size_t k = 1; k <= 4; ++k) {
    Routes r;
    // Each prefix has a different number, as equal ones would be merged and the tail would have
    // fewer than 3 * k route lines.
    for (size_t n = 0; n < k; ++n) r.push_back("10.9." + std::to_string(n) + ".");
    // 33 is 18 fixed lines, the 14 allowed kinds and the final ignore; the device adds three more.
    // One prefix thus gives 36 or 39 lines. The numbers are written out so that a change to
    // kPushAllowed is noticed here.
    EXPECT_EQ(TailWithManagement(prefixes(r), 1, "p", "").size(), 33 + 3 * k);
    EXPECT_EQ(TailWithManagement(prefixes(r), 1, "p", "d").size(), 36 + 3 * k);
    EXPECT_EQ(TailSize(k, true), 36 + 3 * k);
  }
}

// openvpn applies the first filter whose text begins the pushed line (after leading
// spaces). Played over the tail, an honest server's pushes pass and everything else, in
// any spelling, is removed: the tail refuses by what it allows.
TEST(Tail, FiltersAdmitOnlyTheAllowedKinds) {
  std::vector<std::string> filters;  // {accept|ignore, text}
  for (const std::string& l : TailWithManagement(prefixes({"10.9.3."}), 1, "p", "velmora-tun")) {
    // Lines that are not filters play no part in what a server may push.
    if (l.rfind("pull-filter ", 0) != 0) continue;
    size_t q = l.find('"');
    ASSERT_NE(q, std::string::npos) << l;
    // Takes what stands between the first quote and the closing one at the end of the line; for
    // the last filter that is nothing.
    std::string text = l.substr(q + 1, l.size() - q - 2);
    // The configuration's own escapes: \" and \\ stand for one character.
    std::string raw;
    // A backslash is dropped and the character after it kept, so the two characters \" become one
    // quote, as in the text openvpn compares with.
    for (size_t i = 0; i < text.size(); ++i) raw += text[i] == '\\' && i + 1 < text.size() ? text[++i] : text[i];
    // "pull-filter " is 12 characters long, so the action starts at 12 and runs to the next space.
    // An entry then reads "accept ping ", where the first space parts the action from the text and
    // the later one belongs to the text.
    filters.push_back(l.substr(12, l.find(' ', 12) - 12) + " " + raw);
  }
  auto accepted = [&](std::string line) {
    // On a blank or empty line nothing is found and the erase takes the whole line, which then
    // matches only the empty filter.
    line.erase(0, line.find_first_not_of(" \t"));
    for (const std::string& f : filters) {
      size_t sp = f.find(' ');
      // Compares the start of the line with the filter's text, and the first match decides.
      // "tun-mtu-extra 32" does not begin with "tun-mtu " because of the space, so it falls
      // through to the final ignore.
      if (line.compare(0, f.size() - sp - 1, f, sp + 1) == 0) return f.substr(0, sp) == "accept";
    }
    // An option that no filter matches is let through, so the refusals below depend on the empty
    // filter at the end of the list.
    return true;
  };
  struct Case {
    const char* pushed;
    bool accepted;
  } cases[] = {
      // An honest 2.6 server's PUSH_REPLY, element by element.
      {"route-gateway 10.201.0.1", true},
      {"topology subnet", true},
      {"ping 10", true},
      {"ping-restart 60", true},
      {"ifconfig 10.201.0.2 255.255.255.0", true},
      {"peer-id 0", true},
      {"cipher AES-256-GCM", true},
      {"protocol-flags cc-exit tls-ekm dyn-tls-crypt", true},
      {"key-derivation tls-ekm", true},
      {"tun-mtu 1500", true},
      {"push-continuation 1", true},
      {"auth-token SESS_ID_AT_abc", true},
      {"auth-token-user YWxpY2U=", true},
      {"explicit-exit-notify", true},
      {"explicit-exit-notify 1", true},
      {"  ping 10", true},
      // What the tail must keep away.
      {"verb 9", false},
      {"inactive 1", false},
      {"ping-exit 1", false},
      {"ping-timer-rem", false},
      {"route-metric 1", false},
      {"route-delay 1", false},
      {"ifconfig-ipv6 2001:db8::2/64 2001:db8::1", false},
      {"tun-mtu-extra 32", false},
      {"setenv FOO bar", false},
      {"echo hello", false},
      {"dhcp-option DNS 192.0.2.53", false},
      {"redirect-gateway def1", false},
      {"route 172.16.99.0 255.255.255.0", false},
      {"\"verb\" 9", false},
      {"'verb' 9", false},
      {"\\verb 9", false},
      {"ping\t10", false},
      {"pingx 10", false},
      {"comp-lzo yes", false},
      {"", false},
  };
  // "ping<tab>10" is refused because the filter text ends in a space, and the quoted forms because
  // the filters for quotes and backslashes come first.
  for (const Case& c : cases) EXPECT_EQ(accepted(c.pushed), c.accepted) << c.pushed;
}

TEST(Build, JoinsProfileAndTailWithOneLineFeed) {
  auto b = [](std::string_view p) {
    // The copy is made while the temporary SecretBuffer still exists; a view returned from here
    // would point into cleared storage.
    return std::string(BuildSecret(p, prefixes({"10.9.3."}), 50111, "/RUN/s.test/m.pw", "velmora-tun").view());
  };
  std::string expectTail;
  for (const auto& l : TailWithManagement(prefixes({"10.9.3."}), 50111, "/RUN/s.test/m.pw", "velmora-tun")) expectTail += l + "\n";
  EXPECT_EQ(b("client"), "client\n" + expectTail);
  EXPECT_EQ(b("client\n"), "client\n" + expectTail);
  EXPECT_EQ(b("client\n\n\n"), "client\n" + expectTail);
  // Only line feeds are trimmed, so a carriage return before them stays part of the profile.
  EXPECT_EQ(b("client\r\n"), "client\r\n" + expectTail);
  // An empty profile still gets its separating line feed, so the configuration starts with an
  // empty line.
  EXPECT_EQ(b(""), "\n" + expectTail);
  EXPECT_EQ(b("\n\n"), "\n" + expectTail);
  EXPECT_TRUE(b("x").ends_with("management 127.0.0.1 50111 /RUN/s.test/m.pw\n"));
}

// The real peer: the configuration Build writes is started by the system's openvpn as an
// unprivileged user, reaches the management hold and takes the password from the file.

// A management client: connects with retries until the deadline.
class Management {
 public:
  // The port is not open until openvpn has started, so refused connections are expected and tried
  // again every 50 ms for up to 20 seconds. Each try takes a new socket, because the state of a
  // socket after a failed connect is not specified. When time runs out fd_ stays -1, and callers
  // must ask connected() first.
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
  // The negation is there because GCC still warns about an ignored write result behind a plain
  // cast to void. A failed write shows up later, when waitFor does not find the answer.
  void send(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
  // Reads until the text received so far contains what, or 10 seconds pass.
  bool waitFor(const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search covers everything received since the connection was made, so a text split over
    // two reads is found, and one that came earlier succeeds at once. To wait for a second prompt
    // the caller must ask for the prompt twice in a row.
    while (seen_.find(what) == std::string::npos) {
      // Worked out anew on each round, so data that trickles in cannot stretch the 10 seconds.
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
  // Grows for the life of the connection and is never cleared.
  std::string seen_;
};

TEST(RealOpenVPN, BuiltConfigurationReachesTheManagementHold) {
  using namespace velmora::testing;
  // Root is needed to give the password file away and to start openvpn as another user.
  VELMORA_REQUIRE_ROOT();
  auto alice = User("velmora-alice");
  ASSERT_TRUE(alice) << "run scripts/test-users";
  // One to three networks, the ends of the range, and a request with a duplicate that
  // NormalizeRoutes reduces to three prefixes.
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
    // The file is readable by its owner alone, and openvpn runs as alice, so it has to belong to
    // her.
    ASSERT_EQ(::chown(pwPath.c_str(), alice->uid, alice->gid), 0);
    const int port = velmora::testing::FreePort();
    // run was already raised for the trace, so the passes use 1 to 4: TCP, UDP, TCP, UDP. The exit
    // notice goes with UDP, the one transport openvpn allows it on.
    const std::string profileText = velmora::testing::FixtureProfile(
        {.proto = run % 2 == 0 ? "udp" : "tcp-client", .exitNotify = run % 2 == 0});
    ASSERT_TRUE(profile::Validate(profileText));
    const std::string conf(BuildSecret(profileText, *routes, port, pwPath, "velmora-tun").view());
    WriteFile(dir / "c.ovpn", conf, 0644);

    // RunProgram occupies its own thread while this one plays the management client. The lambda
    // borrows dir and alice, which is sound because result is declared after them and its
    // destructor waits for the thread, also when an ASSERT leaves the test early.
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
      // Two prompts in a row mean that the first password was refused and the connection kept
      // open.
      EXPECT_TRUE(wrong.waitFor("ENTER PASSWORD:ENTER PASSWORD:")) << wrong.seen();
      EXPECT_EQ(wrong.seen().find("SUCCESS"), std::string::npos) << wrong.seen();
    }
    // openvpn serves one management client at a time, so the block above closes the first
    // connection before this one is made.
    Management m(port);
    ASSERT_TRUE(m.connected());
    ASSERT_TRUE(m.waitFor("ENTER PASSWORD:")) << m.seen();
    m.send(pw + "\n");
    ASSERT_TRUE(m.waitFor("SUCCESS: password is correct")) << m.seen();
    EXPECT_TRUE(m.waitFor(">HOLD:Waiting for hold release")) << m.seen();
    m.send("pid\n");
    ASSERT_TRUE(m.waitFor("SUCCESS: pid=")) << m.seen();
    // 13 is the length of "SUCCESS: pid="; stol reads the digits from there and stops at the first
    // other character.
    size_t at = m.seen().find("SUCCESS: pid=") + 13;
    pid_t pid = static_cast<pid_t>(std::stol(m.seen().substr(at)));
    // Guards the kill below, which runs as root: 0 would signal this test's own process group, -1
    // nearly every process and 1 init.
    ASSERT_GT(pid, 1);
    // The process really runs under the unprivileged user's ids.
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::string uid = std::to_string(alice->uid);
    // The line lists the real, effective, saved and file system ids, and all four must be alice's,
    // so no way back to root is left in them.
    EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << status;
    // The hold is never released, so the process must be stopped before result.get(), which would
    // otherwise wait for the 30-second timeout.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);

    RunResult r = result.get();
    // openvpn may catch the signal and leave with code 0 or be ended by it; both count as a normal
    // stop.
    EXPECT_TRUE(r.code == 0 || r.signal == SIGTERM) << r.code << " " << r.signal << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Need hold release from management interface"), std::string::npos) << r.out;
    // openvpn reports a line it does not accept as an "Options error", so its absence shows that
    // the profile and the tail were parsed.
    EXPECT_EQ((r.out + r.err).find("Options error"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace velmora::ovconfig
