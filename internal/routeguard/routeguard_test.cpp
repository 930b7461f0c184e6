// The route guard: the machine's rules on tables of readings, the start check, the
// rtnetlink decoder on messages captured from a Linux kernel (testdata/linux/capture.py)
// whole, cut and damaged, the guard's loop on a source of the test's own (coalescing,
// failures, stop), and, as root, the guard on a real kernel in a scratch network namespace:
// a tun device held by the test process as openvpn holds it, real routes and addresses
// added with ip, the guard's routes and actions observed in the kernel.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs.h"
#include "internal/routeguard/machine.h"
#include "internal/routeguard/netlink.h"
#include "internal/routeguard/routeguard.h"
#include "tests/harness.h"

namespace velmora::routeguard {

// Readable failures.
void PrintTo(const Action& a, std::ostream* os) {
  static const char* kinds[] = {"RouteToTunnel", "Unroute", "DownTunnel", "End", "Reread"};
  *os << kinds[static_cast<int>(a.kind)] << "(" << a.ifindex << (a.what.empty() ? "" : ", " + a.what) << ")";
}

namespace {

// The checked prefixes of texts that are valid.
std::vector<ovconfig::RoutePrefix> prefixes(const std::vector<std::string>& texts) {
  auto r = ovconfig::NormalizeRoutes(texts);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<ovconfig::RoutePrefix>{};
}

using namespace std::chrono_literals;
using velmora::testing::ReadFile;
using velmora::testing::RunProgram;
using velmora::testing::RunResult;
using velmora::testing::SourceDir;
using K = Action::Kind;

Prefix P(const std::string& cidr) {
  size_t slash = cidr.find('/');
  std::string a = cidr.substr(0, slash);
  int len = slash == std::string::npos ? -1 : std::stoi(cidr.substr(slash + 1));
  uint8_t b[16] = {};
  if (::inet_pton(AF_INET, a.c_str(), b) == 1) return MakePrefix(Family::V4, b, len < 0 ? 32 : len);
  EXPECT_EQ(::inet_pton(AF_INET6, a.c_str(), b), 1) << cidr;
  return MakePrefix(Family::V6, b, len < 0 ? 128 : len);
}

Route R(const std::string& cidr, uint32_t ifindex, RouteType type = RouteType::Unicast,
        bool ours = false, uint32_t table = 254) {
  Route r;
  r.dst = P(cidr);
  r.ifindex = ifindex;
  r.type = type;
  r.ours = ours;
  r.table = table;
  return r;
}

Address A(uint32_t ifindex, const std::string& net, const std::string& host,
          const std::string& peer = "") {
  Address a;
  a.ifindex = ifindex;
  a.net = P(net);
  a.host = P(host);
  if (!peer.empty()) a.peer = P(peer);
  return a;
}

// ---- Prefixes ----

TEST(Prefix, MaskedAndCompared) {
  EXPECT_EQ(PrefixText(P("10.9.3.77/1")), "0.0.0.0/1");
  EXPECT_EQ(PrefixText(P("10.9.3.77/30")), "10.9.3.76/30");
  EXPECT_EQ(PrefixText(P("10.9.3.77/99")), "10.9.3.77/32");
  EXPECT_EQ(PrefixText(P("2001:db8:99:1::5/48")), "2001:db8:99::/48");
  EXPECT_EQ(P("10.9.3.1/24"), P("10.9.3.200/24"));
  EXPECT_EQ(RequestedNet(3), P("10.9.3.0/24"));
  struct Case {
    const char* outer;
    const char* inner;
    bool contains, overlaps;
  } cases[] = {
      {"10.9.3.0/24", "10.9.3.128/25", true, true},
      {"10.9.3.128/25", "10.9.3.0/24", false, true},
      {"10.9.3.0/24", "10.9.4.0/24", false, false},
      {"0.0.0.0/0", "10.9.3.7/32", true, true},
      {"10.9.3.0/24", "10.9.3.0/24", true, true},
      {"192.168.77.0/24", "192.168.77.1/32", true, true},
      {"0.0.0.0/0", "::/0", false, false},  // the families never meet
      {"fe80::/10", "fe80::1/128", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Contains(P(c.outer), P(c.inner)), c.contains) << c.outer << " " << c.inner;
    EXPECT_EQ(Overlaps(P(c.outer), P(c.inner)), c.overlaps) << c.outer << " " << c.inner;
  }
  EXPECT_EQ(MakePolicy(prefixes({"10.9.0.", "10.9.255.", "10.9.30."})).prefixes, (std::vector<uint8_t>{0, 255, 30}));
}

// ---- The machine ----

constexpr uint32_t kLo = 1, kLan = 2, kTun = 7;

// A run as it should be: lo, the LAN (192.168.77.5/24, the default route), the tunnel up
// with 10.201.0.2/24 and its kernel entries, the helper's reject and tunnel routes of
// 10.9.3.0/24, the lookup of 10.9.3.1 through the tunnel.
Snapshot honest() {
  Snapshot s;
  s.links = {{kLo, "lo", true}, {kLan, "eth0", true}, {kTun, "velmora-tun", true}};
  s.addresses = {A(kLo, "127.0.0.0/8", "127.0.0.1"), A(kLan, "192.168.77.0/24", "192.168.77.5"),
                 A(kTun, "10.201.0.0/24", "10.201.0.2")};
  s.routes = {
      R("0.0.0.0/0", kLan),
      R("192.168.77.0/24", kLan),
      R("127.0.0.1/32", kLo, RouteType::Local, false, 255),
      R("192.168.77.5/32", kLan, RouteType::Local, false, 255),
      R("10.201.0.0/24", kTun),
      R("10.201.0.2/32", kTun, RouteType::Local, false, 255),
      R("10.201.0.255/32", kTun, RouteType::Local, false, 255),
      R("10.9.3.0/24", 0, RouteType::Reject, true),
      R("10.9.3.0/24", kTun, RouteType::Unicast, true),
      R("fe80::/64", kLan),
      R("ff00::/8", kLan, RouteType::Local, false, 255),
  };
  s.lookups = {{false, kTun}};
  s.tunnel = kTun;
  return s;
}

// The same run before the tunnel has its address: no kernel entries of it, no tunnel
// route, the lookup refused at the reject route.
Snapshot unaddressed() {
  Snapshot s = honest();
  std::erase_if(s.addresses, [](const Address& a) { return a.ifindex == kTun; });
  std::erase_if(s.routes, [](const Route& r) { return r.ifindex == kTun; });
  s.lookups = {{true, 0}};
  return s;
}

const Policy kPolicy{{3}};  // 10.9.3.
const auto t0 = SteadyClock::time_point{} + 100s;

Action end(const std::string& what) { return {K::End, 0, what}; }
Action down() { return {K::DownTunnel, kTun, ""}; }

// Each row: a reading, and what two readings of it give (the first asks for the second).
TEST(Machine, Table) {
  struct Row {
    const char* name;
    std::function<void(Snapshot&)> change;
    std::vector<Action> want;  // empty: the reading keeps the promise
    Snapshot (*base)() = honest;
  } rows[] = {
      {"an honest run", [](Snapshot&) {}, {}},
      {"a run with several addresses and a peer of its own",
       [](Snapshot& s) {
         s.addresses.push_back(A(kTun, "10.202.0.5/32", "10.202.0.6", "10.202.0.5"));
         s.routes.push_back(R("10.202.0.5/32", kTun));
         s.routes.push_back(R("10.202.0.6/32", kTun, RouteType::Local, false, 255));
       },
       {}},
      {"no address pushed: the reject route holds the /24", [](Snapshot&) {}, {}, unaddressed},
      {"the address came: the /24 goes into the tunnel",
       [](Snapshot& s) { std::erase_if(s.routes, [](const Route& r) { return r.ours && r.ifindex == kTun; }); },
       {{K::RouteToTunnel, kTun, ""}}},
      {"the tunnel went down with its route in place",
       [](Snapshot& s) { s.links[2].up = false; },
       {{K::Unroute, kTun, ""}}},
      {"openvpn let go of the device",
       [](Snapshot& s) { s.tunnel = 0; },
       {{K::Unroute, kTun, ""}}},
      {"openvpn made a device anew: the route moves",
       [](Snapshot& s) {
         s.links[2].ifindex = 8;
         for (Address& a : s.addresses) if (a.ifindex == kTun) a.ifindex = 8;
         for (Route& r : s.routes) if (r.ifindex == kTun && !r.ours) r.ifindex = 8;
         s.tunnel = 8;
         s.lookups = {{false, kTun}};
       },
       {{K::Unroute, kTun, ""}, {K::RouteToTunnel, 8, ""}}},
      {"a second interface appears (docker)",
       [](Snapshot& s) {
         s.links.push_back({9, "docker0", true});
         s.addresses.push_back(A(9, "172.18.0.0/16", "172.18.0.1"));
         s.routes.push_back(R("172.18.0.0/16", 9));
       },
       {}},
      {"a cloned host route through the LAN", [](Snapshot& s) {
         Route r = R("10.9.3.7/32", kLan);
         r.cloned = true;
         s.routes.push_back(r);
       }, {}},
      // macOS: the /24 through the tunnel as its two halves, no lookups, the local entry
      // of the tunnel's address on lo0.
      {"the /24 carried by its two halves",
       [](Snapshot& s) {
         std::erase_if(s.routes, [](const Route& r) { return r.ours && r.ifindex == kTun; });
         s.routes.push_back(R("10.9.3.0/25", kTun, RouteType::Unicast, true, 0));
         s.routes.push_back(R("10.9.3.128/25", kTun, RouteType::Unicast, true, 0));
         s.routes.push_back(R("10.201.0.2/32", kLo, RouteType::Local, false, 0));
         s.lookups.clear();
       },
       {}},
      {"one half missing",
       [](Snapshot& s) {
         std::erase_if(s.routes, [](const Route& r) { return r.ours && r.ifindex == kTun; });
         s.routes.push_back(R("10.9.3.128/25", kTun, RouteType::Unicast, true, 0));
         s.lookups.clear();
       },
       {{K::RouteToTunnel, kTun, ""}}},
      {"someone's reject route inside the /24",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.0/25", 0, RouteType::Reject)); }, {}},
      {"the lookup refused although the route is there",
       [](Snapshot& s) { s.lookups = {{true, 0}}; }, {}},

      // On the tunnel.
      {"redirect-gateway def1",
       [](Snapshot& s) { s.routes.push_back(R("0.0.0.0/1", kTun)); },
       {down(), end("маршрут 0.0.0.0/1 через velmora-tun")}},
      {"a default route into the tunnel",
       [](Snapshot& s) { s.routes.push_back(R("0.0.0.0/0", kTun)); },
       {down(), end("маршрут 0.0.0.0/0 через velmora-tun")}},
      {"a route into the /24 on the tunnel that is not the helper's",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.64/26", kTun)); },
       {down(), end("маршрут 10.9.3.64/26 через velmora-tun")}},
      {"an address with a /1 mask",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "128.0.0.0/1", "198.51.100.2"); },
       {down(), end("адрес 128.0.0.0/1 на velmora-tun")}},
      {"a net30 peer outside the private networks",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "1.1.1.1/32", "10.201.0.6", "1.1.1.1"); },
       {down(), end("адрес 1.1.1.1/32 на velmora-tun")}},
      {"ifconfig 10.9.0.2 255.255.0.0",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "10.9.0.0/16", "10.9.0.2"); },
       {down(), end("адрес 10.9.0.0/16 на velmora-tun")}},
      {"the tunnel's address inside the requested /24",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "10.9.3.0/24", "10.9.3.2"); },
       {down(), end("адрес 10.9.3.0/24 на velmora-tun")}},
      {"a net30 address inside the /24, the peer on the LAN router",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "192.168.77.1/32", "10.9.3.2", "192.168.77.1"); },
       {down(), end("адрес 10.9.3.2/32 на velmora-tun")}},
      {"the peer is the LAN router",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "192.168.77.1/32", "10.201.0.6", "192.168.77.1"); },
       {down(), end("адрес 192.168.77.1/32 на velmora-tun перекрывает маршрут 192.168.77.0/24 через eth0")}},
      {"the tunnel's subnet is the LAN",
       [](Snapshot& s) { s.addresses[2] = A(kTun, "192.168.77.0/24", "192.168.77.9"); },
       {down(), end("адрес 192.168.77.0/24 на velmora-tun перекрывает маршрут 192.168.77.0/24 через eth0")}},
      {"the tunnel's subnet inside a wider route of the LAN",
       [](Snapshot& s) { s.routes.push_back(R("10.0.0.0/8", kLan)); },
       {down(), end("адрес 10.201.0.0/24 на velmora-tun перекрывает маршрут 10.0.0.0/8 через eth0")}},
      {"a global IPv6 address",
       [](Snapshot& s) { s.addresses.push_back(A(kTun, "2001:db8::/64", "2001:db8::2")); },
       {down(), end("адрес 2001:db8::/64 на velmora-tun")}},
      {"an IPv6 default route through the tunnel",
       [](Snapshot& s) { s.routes.push_back(R("::/0", kTun)); },
       {down(), end("маршрут ::/0 через velmora-tun")}},
      {"IPv6 link-local and multicast on the tunnel",
       [](Snapshot& s) {
         s.addresses.push_back(A(kTun, "fe80::/64", "fe80::1"));
         s.routes.push_back(R("fe80::/64", kTun));
         s.routes.push_back(R("fe80::1/128", kTun, RouteType::Local, false, 255));
         s.routes.push_back(R("ff00::/8", kTun, RouteType::Local, false, 255));
       },
       {}},
      {"a kernel entry of no address of the tunnel",
       [](Snapshot& s) { s.routes.push_back(R("10.202.0.1/32", kTun, RouteType::Local, false, 255)); },
       {down(), end("маршрут 10.202.0.1/32 через velmora-tun")}},

      // Elsewhere: the run ends, nothing else is touched.
      {"a route into the /24 through the LAN, another table",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.128/25", kLan, RouteType::Unicast, false, 100)); },
       {end("маршрут 10.9.3.128/25 через eth0, не через туннель")}},
      {"the LAN is the requested network",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.0/24", kLan)); },
       {end("маршрут 10.9.3.0/24 через eth0, не через туннель")}},
      {"an address of the /24 on the LAN (its local entry)",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.5/32", kLan, RouteType::Local, false, 255)); },
       {end("маршрут 10.9.3.5/32 через eth0, не через туннель")}},
      {"a route into the /24 by a next-hop object",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.0/24", 0, RouteType::Unicast, false, 254)); },
       {end("маршрут 10.9.3.0/24 через #0, не через туннель")}},
      {"a wider LAN route loses to the helper's /24",
       [](Snapshot& s) { s.routes.push_back(R("10.9.0.0/16", kLan, RouteType::Unicast, false, 100)); },
       {}},
      {"a policy rule sends the /24 to the LAN",
       [](Snapshot& s) { s.lookups = {{false, kLan}}; },
       {end("запрошенная сеть 10.9.3.0/24 уходит через eth0")}},
      {"the reject route is gone",
       [](Snapshot& s) { std::erase_if(s.routes, [](const Route& r) { return r.type == RouteType::Reject; }); },
       {end("заградительный маршрут 10.9.3.0/24 пропал")}},
      {"the reject route is gone, no tunnel yet",
       [](Snapshot& s) { std::erase_if(s.routes, [](const Route& r) { return r.type == RouteType::Reject; }); },
       {end("заградительный маршрут 10.9.3.0/24 пропал")}, unaddressed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Snapshot s = row.base();
    row.change(s);
    Machine m(kPolicy);
    std::vector<Action> first = m.Step(s, t0);
    if (row.want.empty()) {
      EXPECT_EQ(first, std::vector<Action>{});
      continue;
    }
    EXPECT_EQ(first, (std::vector<Action>{{K::Reread, 0, ""}}));
    EXPECT_EQ(m.Step(s, t0 + 1ms), row.want);
    bool ended = row.want.back().kind == K::End;
    EXPECT_EQ(m.Ended(), ended);
    if (ended) {
      EXPECT_EQ(m.Step(s, t0 + 2ms), std::vector<Action>{}) << "nothing after the end";
    }
  }
}

// Two requested prefixes: each has its reject route and its lookup.
TEST(Machine, EveryPrefixIsJudged) {
  const Policy two = MakePolicy(prefixes({"10.9.3.", "10.9.250."}));
  Snapshot s = honest();
  s.routes.push_back(R("10.9.250.0/24", 0, RouteType::Reject, true));
  s.routes.push_back(R("10.9.250.0/24", kTun, RouteType::Unicast, true));
  s.lookups = {{false, kTun}, {false, kTun}};
  Machine m(two);
  EXPECT_EQ(m.Step(s, t0), std::vector<Action>{});

  Snapshot missing = s;
  std::erase_if(missing.routes, [](const Route& r) { return r.ours && r.dst == P("10.9.250.0/24") && r.ifindex == kTun; });
  EXPECT_EQ(m.Step(missing, t0), (std::vector<Action>{{K::Reread, 0, ""}}));
  EXPECT_EQ(m.Step(missing, t0), (std::vector<Action>{{K::RouteToTunnel, kTun, ""}}));

  Snapshot leaking = s;
  leaking.lookups[1] = {false, kLan};
  Machine n(two);
  (void)n.Step(leaking, t0);
  EXPECT_EQ(n.Step(leaking, t0), (std::vector<Action>{end("запрошенная сеть 10.9.250.0/24 уходит через eth0")}));
}

// What one reading shows and the next does not is never acted on; a confirmation must
// come soon and agree.
TEST(Machine, OnlyTwoAgreeingReadingsAct) {
  Snapshot bad = honest();
  bad.routes.push_back(R("0.0.0.0/1", kTun));
  const std::vector<Action> reread = {{K::Reread, 0, ""}};

  Machine m(kPolicy);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Step(bad, t0 + i * 10ms), reread);
    EXPECT_EQ(m.Step(honest(), t0 + i * 10ms + 1ms), std::vector<Action>{});
  }
  EXPECT_FALSE(m.Ended());

  // Too far apart: the second reading only starts a new confirmation.
  EXPECT_EQ(m.Step(bad, t0), reread);
  EXPECT_EQ(m.Step(bad, t0 + kConfirmWithin + 1ms), reread);
  EXPECT_EQ(m.Step(bad, t0 + kConfirmWithin + 2ms), (std::vector<Action>{down(), end("маршрут 0.0.0.0/1 через velmora-tun")}));

  // A route change asked for differently each time waits until two readings agree.
  Machine r(kPolicy);
  Snapshot at8 = unaddressed();
  at8.addresses.push_back(A(8, "10.201.0.0/24", "10.201.0.2"));
  at8.links.push_back({8, "velmora-tun", true});
  at8.tunnel = 8;
  Snapshot at7 = honest();
  std::erase_if(at7.routes, [](const Route& x) { return x.ours && x.ifindex == kTun; });
  EXPECT_EQ(r.Step(at7, t0), reread);
  EXPECT_EQ(r.Step(at8, t0), reread);
  EXPECT_EQ(r.Step(at8, t0), (std::vector<Action>{{K::RouteToTunnel, 8, ""}}));

  // Any two readings that both call for an end end it, whichever violation the second
  // names.
  Machine e(kPolicy);
  Snapshot lan = honest();
  lan.routes.push_back(R("10.9.3.0/25", kLan));
  Snapshot lan2 = honest();
  lan2.routes.push_back(R("10.9.3.128/25", kLan));
  EXPECT_EQ(e.Step(lan, t0), reread);
  EXPECT_EQ(e.Step(lan2, t0), (std::vector<Action>{end("маршрут 10.9.3.128/25 через eth0, не через туннель")}));
}

TEST(CheckStart, Table) {
  auto clean = [] {
    Snapshot s = unaddressed();
    s.tunnel = 0;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    std::string err;  // empty: the start may go on
  } cases[] = {
      {"nothing in the way", [](Snapshot&) {}, ""},
      {"a more specific route through the LAN in another table",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.128/25", kLan, RouteType::Unicast, false, 100)); },
       "маршрут 10.9.3.128/25 через eth0 перекрывает запрошенную сеть"},
      {"the LAN is the requested network",
       [](Snapshot& s) { s.routes.push_back(R("10.9.3.0/24", kLan)); },
       "маршрут 10.9.3.0/24 через eth0 перекрывает запрошенную сеть"},
      {"a policy rule sends the /24 elsewhere",
       [](Snapshot& s) { s.lookups = {{false, kLan}}; },
       "запрошенная сеть 10.9.3.0/24 уходит через eth0"},
      {"the reject route did not take",
       [](Snapshot& s) { std::erase_if(s.routes, [](const Route& r) { return r.type == RouteType::Reject; }); },
       "заградительный маршрут 10.9.3.0/24 не проложен"},
      {"a wider route through the LAN", [](Snapshot& s) { s.routes.push_back(R("10.9.0.0/16", kLan)); }, ""},
      {"a cloned host entry from before", [](Snapshot& s) {
         Route r = R("10.9.3.7/32", kLan);
         r.cloned = true;
         s.routes.push_back(r);
       }, ""},
      {"someone's prohibit route", [](Snapshot& s) { s.routes.push_back(R("10.9.3.0/25", 0, RouteType::Reject)); }, ""},
      {"no lookups (macOS)", [](Snapshot& s) { s.lookups.clear(); }, ""},
  };
  for (const Case& c : cases) {
    Snapshot s = clean();
    c.change(s);
    Status st = CheckStart(kPolicy, s);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.name;
  }
}

// ---- The rtnetlink decoder ----

std::vector<uint8_t> fixture(const std::string& name) {
  std::string s = ReadFile(SourceDir() + "/internal/routeguard/testdata/linux/" + name);
  EXPECT_FALSE(s.empty()) << name;
  return std::vector<uint8_t>(s.begin(), s.end());
}

Snapshot decode(std::span<const uint8_t> b) {
  Snapshot s;
  DecodeNetlink(b, &s);
  return s;
}

template <typename T>
bool isPrefixOf(const std::vector<T>& part, const std::vector<T>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every cut of a buffer decodes to a part of what the whole gives: a cut message adds
// nothing, never a record of its own.
void expectCutsAreSafe(const std::vector<uint8_t>& b, const char* name) {
  Snapshot whole = decode(b);
  for (size_t n = 0; n < b.size(); ++n) {
    Snapshot part = decode(std::span<const uint8_t>(b.data(), n));
    ASSERT_TRUE(isPrefixOf(part.links, whole.links) && isPrefixOf(part.addresses, whole.addresses) &&
                isPrefixOf(part.routes, whole.routes))
        << name << " cut at " << n;
  }
}

// Captured in a scratch namespace: lo is 1, velmora-tun 2, lan1 3 and lan0 4.
constexpr uint32_t kCapTun = 2, kCapLan = 4;


TEST(DecodeNetlink, CapturedMessages) {
  struct Case {
    const char* file;
    std::vector<Link> links;
    std::vector<Address> addresses;
    std::vector<Route> routes;
  } cases[] = {
      {"link-tun.bin", {{kCapTun, "velmora-tun", true}}, {}, {}},
      {"addr-subnet.bin", {}, {A(kCapTun, "10.201.0.0/24", "10.201.0.2")}, {}},
      // 198.51.100.2/1: the prefix the kernel routes on-link.
      {"addr-wide.bin", {}, {A(kCapTun, "128.0.0.0/1", "198.51.100.2")}, {}},
      // ip addr add 10.9.3.2 peer 192.0.2.1: IFA_LOCAL is ours, IFA_ADDRESS the peer's.
      {"addr-peer.bin", {}, {A(kCapTun, "192.0.2.1/32", "10.9.3.2", "192.0.2.1")}, {}},
      {"addr6-global.bin", {}, {A(kCapTun, "2001:db8:99::/64", "2001:db8:99::2")}, {}},
      {"route-subnet.bin", {}, {}, {R("10.201.0.0/24", kCapTun)}},
      {"route-local.bin", {}, {}, {R("10.201.0.2/32", kCapTun, RouteType::Local, false, 255)}},
      {"route6-multicast.bin", {}, {}, {R("ff00::/8", kCapTun, RouteType::Local, false, 255)}},
      {"route-reject.bin", {}, {}, {R("10.9.3.0/24", 0, RouteType::Reject, true)}},
      {"route-tunnel.bin", {}, {}, {R("10.9.3.0/24", kCapTun, RouteType::Unicast, true)}},
      {"route-def1-half.bin", {}, {}, {R("0.0.0.0/1", kCapTun)}},
      // One next hop on the tunnel, one through the LAN.
      {"route-multipath.bin", {}, {}, {R("10.9.4.0/24", kCapTun), R("10.9.4.0/24", kCapLan)}},
      {"route-table100.bin", {}, {}, {R("10.9.3.128/25", kCapLan, RouteType::Unicast, false, 100)}},
      {"route-deleted.bin", {}, {}, {}},
      {"link-gone.bin", {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = fixture(c.file);
    Snapshot s = decode(b);
    EXPECT_EQ(s.links, c.links) << c.file;
    EXPECT_EQ(s.addresses, c.addresses) << c.file;
    EXPECT_EQ(s.routes, c.routes) << c.file;
    expectCutsAreSafe(b, c.file);
  }
}

TEST(DecodeNetlink, Dumps) {
  Snapshot links = decode(fixture("dump-links.bin"));
  EXPECT_EQ(links.links, (std::vector<Link>{{1, "lo", true}, {kCapTun, "velmora-tun", true},
                                             {3, "lan1", true}, {kCapLan, "lan0", true}}));
  Snapshot addrs = decode(fixture("dump-addrs.bin"));
  auto has = [](const auto& v, const auto& x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  EXPECT_TRUE(has(addrs.addresses, A(kCapTun, "10.201.0.0/24", "10.201.0.2")));
  EXPECT_TRUE(has(addrs.addresses, A(kCapLan, "192.0.2.0/24", "192.0.2.2")));
  EXPECT_TRUE(has(addrs.addresses, A(1, "127.0.0.0/8", "127.0.0.1")));
  Snapshot routes = decode(fixture("dump-routes.bin"));
  // Every table: main, 100 and local, both families.
  for (const Route& r : {R("10.9.3.0/24", 0, RouteType::Reject, true), R("10.9.3.0/24", kCapTun, RouteType::Unicast, true),
                         R("0.0.0.0/1", kCapTun), R("10.9.4.0/24", kCapLan),
                         R("10.9.3.128/25", kCapLan, RouteType::Unicast, false, 100),
                         R("10.201.0.2/32", kCapTun, RouteType::Local, false, 255),
                         R("ff00::/8", kCapTun, RouteType::Local, false, 255)}) {
    EXPECT_TRUE(has(routes.routes, r)) << PrefixText(r.dst) << " via " << r.ifindex;
  }
  for (const char* f : {"dump-links.bin", "dump-addrs.bin", "dump-routes.bin"}) expectCutsAreSafe(fixture(f), f);
}

TEST(DecodeLookup, Answers) {
  struct Case {
    const char* file;
    std::optional<Lookup> want;
  } cases[] = {
      {"lookup-tunnel.bin", Lookup{false, kCapTun}},
      // A policy rule sends 10.9.5.0/24 to table 100, through the LAN.
      {"lookup-lan.bin", Lookup{false, kCapLan}},
      // The reject route: the kernel answers EHOSTUNREACH.
      {"lookup-unreachable.bin", Lookup{true, 0}},
      // Not answers to a lookup.
      {"route-reject.bin", std::nullopt},
      {"link-tun.bin", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = fixture(c.file);
    auto got = DecodeLookup(b);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.file;
    for (size_t n = 0; n < b.size(); ++n) {
      EXPECT_FALSE(DecodeLookup(std::span<const uint8_t>(b.data(), n))) << c.file << " cut at " << n;
    }
    if (got) {
      EXPECT_EQ(got->nowhere, c.want->nowhere) << c.file;
      EXPECT_EQ(got->ifindex, c.want->ifindex) << c.file;
    }
  }
  // The same answer decoded as a table entry is a clone, which the machine never judges.
  Snapshot s = decode(fixture("lookup-tunnel.bin"));
  ASSERT_EQ(s.routes.size(), 1u);
  EXPECT_TRUE(s.routes[0].cloned);
  EXPECT_EQ(s.routes[0].dst, P("10.9.3.1/32"));
}

// Damaged headers and attributes: nothing of the damaged message, nothing after a broken
// header; an attribute of the wrong size is never read as an address.
TEST(DecodeNetlink, Damage) {
  std::vector<uint8_t> two = fixture("route-def1-half.bin");
  const size_t first = two.size();
  std::vector<uint8_t> tail = fixture("route-tunnel.bin");
  two.insert(two.end(), tail.begin(), tail.end());
  ASSERT_EQ(decode(two).routes.size(), 2u);
  // The attributes of the first message, to find its destination.
  size_t dstAt = 0;
  for (size_t off = 28; off + 4 <= first;) {
    uint16_t len, type;
    std::memcpy(&len, &two[off], 2);
    std::memcpy(&type, &two[off + 2], 2);
    if (type == nl::kRtaDst) dstAt = off;
    off += (len + 3u) & ~3u;
  }
  ASSERT_NE(dstAt, 0u);
  struct Damage {
    const char* what;
    size_t off;
    std::vector<uint8_t> bytes;
    size_t want;  // routes left of the two
  } damages[] = {
      {"message length below the header", 0, {8, 0, 0, 0}, 0},
      {"message length past the buffer", 0, {0xff, 0xff, 0, 0}, 0},
      {"unknown family", 16, {7}, 1},
      {"prefix length above 32", 17, {33}, 1},
      {"attribute length below its header", 28, {2, 0}, 1},
      {"attribute length past the message", 28, {0xff, 0}, 1},
      {"unknown message type", 4, {99, 0}, 1},
      {"destination of 6 bytes", dstAt, {10, 0}, 1},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> b = two;
    std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + static_cast<long>(d.off));
    Snapshot s = decode(b);
    EXPECT_EQ(s.routes.size(), d.want) << d.what;
    for (const Route& r : s.routes) EXPECT_EQ(r.dst, P("10.9.3.0/24")) << d.what;
  }
  // A link name without its terminating zero, or longer than a name can be.
  std::vector<uint8_t> link = fixture("link-tun.bin");
  auto at = std::search(link.begin(), link.end(), std::begin("velmora-tun"), std::end("velmora-tun"));
  ASSERT_NE(at, link.end());
  std::vector<uint8_t> unterminated = link;
  unterminated[at - link.begin() + 11] = 'x';
  EXPECT_TRUE(decode(unterminated).links.empty());
}

// ---- The loop, on a source of the test's own ----

// The tables as the test sets them, with the guard's changes applied to them as a kernel
// would; every call recorded.
class FakeSource final : public Source {
 public:
  struct State {
    std::mutex mu;
    Snapshot table;
    std::vector<std::string> calls;
    int reads = 0;
    pid_t pid = 0;
    std::optional<Error> readFails, routeFails, installFails;
    std::chrono::milliseconds period{0};
    UniqueFd wakeR, wakeW;

    void set(Snapshot s) {
      std::lock_guard lock(mu);
      table = std::move(s);
    }
    // A routing message: wakes the guard.
    void message() { (void)WriteAll(wakeW.get(), "m"); }
    std::vector<std::string> log() {
      std::lock_guard lock(mu);
      return calls;
    }
    int readCount() {
      std::lock_guard lock(mu);
      return reads;
    }
  };

  explicit FakeSource(std::shared_ptr<State> st) : st_(std::move(st)) {}

  int Fd() const override { return st_->wakeR.get(); }
  void Drain() override {
    char buf[512];
    pollfd p{st_->wakeR.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && ::read(st_->wakeR.get(), buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
  }
  std::chrono::milliseconds Period() const override { return st_->period; }
  Result<Snapshot> Read(const Policy&, pid_t openvpn) override {
    std::lock_guard lock(st_->mu);
    ++st_->reads;
    st_->pid = openvpn;
    if (st_->readFails) return Fail(*st_->readFails);
    return st_->table;
  }
  Status InstallRun(const Policy&) override { return record("install", st_->installFails); }
  Status RouteToTunnel(const Policy& p, uint32_t ifindex) override {
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("route " + std::to_string(ifindex));
    if (st_->routeFails) return Fail(*st_->routeFails);
    for (uint8_t n : p.prefixes) st_->table.routes.push_back(R(PrefixText(RequestedNet(n)), ifindex, RouteType::Unicast, true));
    return {};
  }
  Status Unroute(const Policy&, uint32_t ifindex) override {
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("unroute " + std::to_string(ifindex));
    std::erase_if(st_->table.routes, [&](const Route& r) { return r.ours && r.ifindex == ifindex; });
    return {};
  }
  Status DownInterface(uint32_t ifindex) override {
    std::lock_guard lock(st_->mu);
    st_->calls.push_back("down " + std::to_string(ifindex));
    for (Link& l : st_->table.links) if (l.ifindex == ifindex) l.up = false;
    return {};
  }
  Status RemoveRun(const Policy&) override { return record("remove", std::nullopt); }

 private:
  Status record(const std::string& what, const std::optional<Error>& fail) {
    std::lock_guard lock(st_->mu);
    st_->calls.push_back(what);
    if (fail) return Fail(*fail);
    return {};
  }
  std::shared_ptr<State> st_;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::make_shared<FakeSource::State>();
    auto p = MakePipe();
    ASSERT_TRUE(p);
    st_->wakeR = std::move(p->Read);
    st_->wakeW = std::move(p->Write);
    Snapshot s = unaddressed();
    s.tunnel = 0;
    st_->set(s);
  }

  Result<std::unique_ptr<Guard>> start(Options opt = {}) {
    return StartGuard(std::make_unique<FakeSource>(st_), prefixes({"10.9.3."}),
                      [this](const std::string& what) {
                        std::lock_guard lock(mu_);
                        ends_.push_back(what);
                        cv_.notify_all();
                      },
                      std::move(opt));
  }

  std::vector<std::string> ends(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !ends_.empty(); });
    return ends_;
  }

  // Waits until the source's calls include what.
  bool called(const std::string& what, std::chrono::milliseconds wait = 5s) {
    for (auto deadline = SteadyClock::now() + wait; SteadyClock::now() < deadline;) {
      auto log = st_->log();
      if (std::find(log.begin(), log.end(), what) != log.end()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::shared_ptr<FakeSource::State> st_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ends_;
};

TEST_F(LoopTest, StartRefusalsLeaveNothing) {
  {
    st_->installFails = Error("устройство velmora-tun занято другим процессом");
    auto g = start();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "сторож маршрутов: устройство velmora-tun занято другим процессом");
    EXPECT_EQ(st_->log(), (std::vector<std::string>{"install", "remove"}));
  }
  st_->installFails.reset();
  st_->calls.clear();
  {
    Snapshot s = unaddressed();
    s.tunnel = 0;
    s.routes.push_back(R("10.9.3.128/25", kLan));
    st_->set(s);
    auto g = start();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "маршрут 10.9.3.128/25 через eth0 перекрывает запрошенную сеть");
    EXPECT_EQ(st_->log(), (std::vector<std::string>{"install", "remove"}));
  }
  st_->calls.clear();
  {
    st_->readFails = Error("recv rtnetlink: no buffer space available");
    auto g = start();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "сторож маршрутов: recv rtnetlink: no buffer space available");
    EXPECT_EQ(st_->log(), (std::vector<std::string>{"install", "remove"}));
  }
}

// Before Watch nothing is read; after it the tunnel's address brings the route (two
// readings), its loss takes it away; Close removes the run once.
TEST_F(LoopTest, RoutesFollowTheTunnel) {
  auto g = start();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(st_->readCount(), 1);  // the start's check
  st_->message();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(st_->readCount(), 1) << "read before openvpn started";

  Snapshot up = honest();
  std::erase_if(up.routes, [](const Route& r) { return r.ours && r.ifindex == kTun; });
  up.lookups = {{true, 0}};
  st_->set(up);
  (*g)->Watch(4242);
  ASSERT_TRUE(called("route 7"));
  EXPECT_EQ(st_->pid, 4242);

  Snapshot lost = unaddressed();  // the address went and the kernel took the route with it
  lost.routes.push_back(R("10.9.3.0/24", kTun, RouteType::Unicast, true));
  st_->set(lost);
  st_->message();
  ASSERT_TRUE(called("unroute 7"));
  EXPECT_TRUE(ends(100ms).empty());

  EXPECT_TRUE((*g)->Close());
  EXPECT_TRUE((*g)->Close());
  auto log = st_->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "remove"), 1);
}

// A violation on the tunnel: down first, then the end; nothing is read after it.
TEST_F(LoopTest, ViolationDownsTheTunnelAndEnds) {
  auto g = start();
  ASSERT_TRUE(g);
  Snapshot bad = honest();
  bad.routes.push_back(R("0.0.0.0/1", kTun));
  st_->set(bad);
  (*g)->Watch(1);
  auto e = ends(5s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], "маршрут 0.0.0.0/1 через velmora-tun");
  auto log = st_->log();
  EXPECT_EQ(log, (std::vector<std::string>{"install", "down 7"}));
  int reads = st_->readCount();
  st_->message();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(st_->readCount(), reads);
}

// A guard that cannot read, or cannot change what it must, ends the run.
TEST_F(LoopTest, FailuresEndTheRun) {
  {
    auto g = start();
    ASSERT_TRUE(g);
    st_->readFails = Error("recv rtnetlink: bad file descriptor");
    (*g)->Watch(1);
    EXPECT_EQ(ends(5s), (std::vector<std::string>{"сторож маршрутов: recv rtnetlink: bad file descriptor"}));
  }
  st_->readFails.reset();
  ends_.clear();
  {
    auto g = start();
    ASSERT_TRUE(g);
    Snapshot up = honest();
    std::erase_if(up.routes, [](const Route& r) { return r.ours && r.ifindex == kTun; });
    st_->set(up);
    st_->routeFails = Error("маршрут 10.9.3.0/24 не проложен: rtnetlink: file exists");
    (*g)->Watch(1);
    EXPECT_EQ(ends(5s), (std::vector<std::string>{"сторож маршрутов: маршрут 10.9.3.0/24 не проложен: rtnetlink: file exists"}));
  }
}

// A flood of routing messages costs at most one reading per interval (and the second a
// reading asked for); the tables' last state is read.
TEST_F(LoopTest, AFloodIsCoalesced) {
  auto g = start();
  ASSERT_TRUE(g);
  st_->set(honest());
  (*g)->Watch(1);
  std::this_thread::sleep_for(30ms);
  int before = st_->readCount();
  auto began = SteadyClock::now();
  while (SteadyClock::now() - began < 400ms) {
    for (int i = 0; i < 50; ++i) st_->message();
    std::this_thread::sleep_for(1ms);
  }
  auto took = SteadyClock::now() - began;
  int reads = st_->readCount() - before;
  EXPECT_GE(reads, 2) << "the guard did not look at all";
  EXPECT_LE(reads, took / 20ms + 2) << "a reading per message";
  // The last change is seen.
  Snapshot bad = honest();
  bad.routes.push_back(R("10.9.3.0/25", kLan));
  st_->set(bad);
  st_->message();
  EXPECT_EQ(ends(5s), (std::vector<std::string>{"маршрут 10.9.3.0/25 через eth0, не через туннель"}));
}

// Where messages may be lost without a word (macOS), the tables are read on a period.
TEST_F(LoopTest, PeriodicReadings) {
  st_->period = 30ms;
  auto g = start();
  ASSERT_TRUE(g);
  st_->set(honest());
  (*g)->Watch(1);
  std::this_thread::sleep_for(400ms);
  int reads = st_->readCount();
  EXPECT_GE(reads, 3) << "no readings without messages";
  EXPECT_LE(reads, 20);
}

// After Stop no reading and no change; the end callback is not made either.
TEST_F(LoopTest, NothingAfterStop) {
  auto g = start();
  ASSERT_TRUE(g);
  st_->set(honest());
  (*g)->Watch(1);
  std::this_thread::sleep_for(30ms);
  (*g)->Stop();
  int reads = st_->readCount();
  Snapshot bad = honest();
  bad.routes.push_back(R("0.0.0.0/1", kTun));
  st_->set(bad);
  st_->message();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(st_->readCount(), reads);
  EXPECT_TRUE(ends(10ms).empty());
  (*g)->Watch(2);  // too late: stays stopped
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(st_->readCount(), reads);
}

// ---- The guard on a real kernel, in a scratch network namespace ----

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kDev[] = "velmora-tun";

RunResult ip(const std::vector<std::string>& args) {
  return RunProgram(kIp, args, {.timeout = 20000ms});
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora::testing::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    static int serial = 0;
    ns_ = "velmora-rg" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    RunResult r = ip({"netns", "add", ns_});
    if (r.code != 0) GTEST_SKIP() << "no network namespaces: " << r.err;
    nsFd_ = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsFd_, 0);
    ok({"link", "set", "lo", "up"});
    ok({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    ok({"link", "set", "lan0", "up"});
    ok({"link", "set", "lan1", "up"});
    ok({"addr", "add", "192.168.77.2/24", "dev", "lan0"});
    ok({"route", "add", "default", "via", "192.168.77.1"});
  }
  void TearDown() override {
    if (guard_) inNs([&] { (void)guard_->Close(); });
    guard_.reset();
    if (tun_ >= 0) ::close(tun_);
    if (nsFd_ >= 0) ::close(nsFd_);
    if (!ns_.empty()) ip({"netns", "delete", ns_});
  }

  void ok(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns_});
    RunResult r = ip(args);
    ASSERT_EQ(r.code, 0) << "ip " << args[2] << " " << args[3] << ": " << r.err;
  }
  std::string show(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns_});
    return ip(args).out;
  }

  // Runs f on a thread inside the namespace: the guard's sockets, its device and its
  // thread belong there.
  void inNs(const std::function<void()>& f) {
    std::thread t([&] {
      if (::setns(nsFd_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns: " << std::strerror(errno);
        return;
      }
      f();
    });
    t.join();
  }

  Status startGuard(std::vector<std::string> routes = {"10.9.3."}) {
    Status out;
    inNs([&] {
      auto g = StartGuard(prefixes(routes), [this](const std::string& what) {
        std::lock_guard lock(mu_);
        ends_.push_back(what);
        cv_.notify_all();
      });
      if (!g) out = Fail(g.error());
      else guard_ = std::move(*g);
    });
    return out;
  }

  // The test process takes the device as openvpn does (TUNSETIFF on /dev/net/tun) and
  // is given to the guard as openvpn.
  void holdTunnel() {
    inNs([&] {
      tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ASSERT_GE(tun_, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, kDev);
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      ASSERT_EQ(::ioctl(tun_, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    });
    guard_->Watch(::getpid());
  }

  std::vector<std::string> ends(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return !ends_.empty(); });
    return ends_;
  }

  // Waits until `ip route get 10.9.3.1` contains what.
  ::testing::AssertionResult lookupShows(const std::string& what, std::chrono::milliseconds d = 5s) {
    std::string got;
    for (auto deadline = SteadyClock::now() + d; SteadyClock::now() < deadline;) {
      RunResult r = ip({"-n", ns_, "route", "get", "10.9.3.1"});
      got = r.out + r.err;
      if (got.find(what) != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(5ms);
    }
    return ::testing::AssertionFailure() << "ip route get 10.9.3.1: " << got;
  }

  bool up(const std::string& dev) {
    std::string l = show({"-o", "link", "show", "dev", dev});
    std::string flags = l.substr(0, l.find('>'));
    return flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
  }

  // The helper's routes ("proto 86") of every table, one per line.
  std::string ours() { return show({"route", "show", "table", "all", "proto", "86"}); }

  // A tunnel as an honest server leaves it: the device up with its address.
  void honestTunnel() {
    ASSERT_TRUE(startGuard());
    ASSERT_NO_FATAL_FAILURE(holdTunnel());
    ok({"link", "set", kDev, "up"});
    ok({"addr", "add", "10.201.0.2/24", "dev", kDev});
    ASSERT_TRUE(lookupShows("dev velmora-tun"));
  }

  std::string ns_;
  int nsFd_ = -1, tun_ = -1;
  std::unique_ptr<Guard> guard_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ends_;
};

// Before openvpn: the device (down, IPv6 off, router advertisements refused) and the reject
// route; with the tunnel's address the /24 goes into it; without, nowhere; at the end
// nothing of the run is left.
TEST_F(GuardTest, FailClosedRoutesFollowTheTunnel) {
  ASSERT_TRUE(startGuard());
  std::string dev = show({"-d", "link", "show", "dev", kDev});
  EXPECT_NE(dev.find("tun"), std::string::npos) << dev;
  EXPECT_FALSE(up(kDev));
  EXPECT_EQ(show({"route", "show", "table", "all", "proto", "86"}),
            "unreachable 10.9.3.0/24 metric 2147483647 \n");
  EXPECT_TRUE(lookupShows("No route to host"));
  inNs([] {
    EXPECT_EQ(ReadFile(std::string("/proc/sys/net/ipv6/conf/") + kDev + "/disable_ipv6"), "1\n");
    EXPECT_EQ(ReadFile(std::string("/proc/sys/net/ipv6/conf/") + kDev + "/accept_ra"), "0\n");
  });

  ASSERT_NO_FATAL_FAILURE(holdTunnel());
  ok({"link", "set", kDev, "up"});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lookupShows("No route to host")) << "routed before the tunnel had an address";
  ok({"addr", "add", "10.201.0.2/24", "dev", kDev});
  EXPECT_TRUE(lookupShows("dev velmora-tun"));
  EXPECT_NE(ours().find("10.9.3.0/24 dev velmora-tun scope link metric 10"), std::string::npos) << ours();
  // No IPv6 on the device at all.
  EXPECT_EQ(show({"-6", "addr", "show", "dev", kDev}), "");

  // A reconnect: the address goes (the kernel takes the route with it), comes back.
  ok({"addr", "del", "10.201.0.2/24", "dev", kDev});
  EXPECT_TRUE(lookupShows("No route to host"));
  ok({"addr", "add", "10.201.0.3/24", "dev", kDev});
  EXPECT_TRUE(lookupShows("dev velmora-tun"));
  // openvpn lets go of the device: the route goes.
  ::close(tun_);
  tun_ = -1;
  ok({"link", "set", "lan1", "mtu", "1400"});  // any routing message wakes the guard
  EXPECT_TRUE(lookupShows("No route to host"));
  EXPECT_TRUE(ends(50ms).empty()) << ends_[0];

  Status closed;
  inNs([&] { closed = guard_->Close(); });
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(ours(), "");
  EXPECT_NE(ip({"-n", ns_, "link", "show", "dev", kDev}).code, 0) << "the device is left";
  EXPECT_TRUE(up("lan0"));
}

// Each row: what a hostile server (or anyone) does once the tunnel is up, and what the
// guard says. A cause on the tunnel takes it down; the LAN is never touched, nor its
// routes.
TEST_F(GuardTest, ViolationsTable) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> cmds;
    std::string says;
    bool tunnelDown;
  } rows[] = {
      {"redirect-gateway def1", {{"route", "add", "0.0.0.0/1", "dev", kDev}}, "маршрут 0.0.0.0/1 через velmora-tun", true},
      {"a /1 mask", {{"addr", "add", "198.51.100.2/1", "dev", kDev}}, "адрес 128.0.0.0/1 на velmora-tun", true},
      {"the peer on the LAN router",
       {{"addr", "add", "10.201.0.6", "peer", "192.168.77.1", "dev", kDev}},
       "адрес 192.168.77.1/32 на velmora-tun перекрывает маршрут 192.168.77.0/24 через lan0", true},
      {"the subnet of the LAN",
       {{"addr", "add", "192.168.77.77/24", "dev", kDev}},
       "адрес 192.168.77.0/24 на velmora-tun перекрывает маршрут 192.168.77.0/24 через lan0", true},
      {"a more specific route through the LAN",
       {{"route", "add", "10.9.3.128/25", "via", "192.168.77.1", "dev", "lan0", "table", "100"}},
       "маршрут 10.9.3.128/25 через lan0, не через туннель", false},
      {"a policy rule to a table that sends 10.9.0.0/16 through the LAN",
       {{"route", "add", "10.9.0.0/16", "via", "192.168.77.1", "dev", "lan0", "table", "101"},
        {"rule", "add", "to", "10.9.3.0/24", "lookup", "101", "pref", "50"}},
       "запрошенная сеть 10.9.3.0/24 уходит через lan0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ends_.clear();
    ASSERT_NO_FATAL_FAILURE(honestTunnel());
    for (const auto& c : row.cmds) ASSERT_NO_FATAL_FAILURE(ok(c));
    auto got = ends(5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], row.says);
    EXPECT_EQ(up(kDev), !row.tunnelDown);
    EXPECT_TRUE(up("lan0"));
    EXPECT_NE(show({"route", "show", "table", "all"}).find("default via 192.168.77.1 dev lan0"), std::string::npos);
    for (const auto& c : row.cmds) {
      if (c[0] == "route" && !row.tunnelDown) {
        EXPECT_NE(show({"route", "show", "table", "all"}).find(c[2]), std::string::npos) << "deleted: " << c[2];
      }
    }
    ::close(tun_);  // openvpn ends
    tun_ = -1;
    inNs([&] { EXPECT_TRUE(guard_->Close()); });
    guard_.reset();
    EXPECT_EQ(ours(), "");
    ip({"-n", ns_, "rule", "del", "pref", "50"});
    ip({"-n", ns_, "route", "flush", "table", "100"});
    ip({"-n", ns_, "route", "flush", "table", "101"});
  }
}

// Someone else's interface appearing during the run, with routes of its own, changes
// nothing: the run goes on and the interface stays up.
TEST_F(GuardTest, OtherInterfacesAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(honestTunnel());
  ok({"link", "add", "docker0", "type", "veth", "peer", "name", "docker1"});
  ok({"addr", "add", "172.18.0.1/16", "dev", "docker0"});
  ok({"link", "set", "docker0", "up"});
  ok({"route", "add", "198.51.100.0/24", "via", "192.168.77.1", "dev", "lan0"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ends(10ms).empty()) << ends_[0];
  EXPECT_TRUE(up("docker0"));
  EXPECT_TRUE(up(kDev));
  EXPECT_TRUE(lookupShows("dev velmora-tun"));
}

// The start is refused while the table would let the /24 go elsewhere, and nothing of the
// refused run remains.
TEST_F(GuardTest, StartRefusals) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::string err;
  } rows[] = {
      {"a /25 through the LAN in another table",
       {{"route", "add", "10.9.3.128/25", "via", "192.168.77.1", "dev", "lan0", "table", "100"}},
       "маршрут 10.9.3.128/25 через lan0 перекрывает запрошенную сеть"},
      {"a policy rule to a wider route through the LAN",
       {{"route", "add", "10.9.0.0/16", "via", "192.168.77.1", "dev", "lan0", "table", "101"},
        {"rule", "add", "to", "10.9.3.0/24", "lookup", "101", "pref", "50"}},
       "запрошенная сеть 10.9.3.0/24 уходит через lan0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& c : row.setup) ASSERT_NO_FATAL_FAILURE(ok(c));
    Status s = startGuard();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), row.err);
    EXPECT_EQ(ours(), "");
    EXPECT_NE(ip({"-n", ns_, "link", "show", "dev", kDev}).code, 0) << "the device is left";
    ip({"-n", ns_, "rule", "del", "pref", "50"});
    ip({"-n", ns_, "route", "flush", "table", "100"});
    ip({"-n", ns_, "route", "flush", "table", "101"});
  }
  // The device's name held by another process: refused; a stale persistent one that
  // nobody holds is replaced.
  int held = -1;
  inNs([&] {
    held = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, kDev);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(held, TUNSETIFF, &ifr), 0);
  });
  Status busy = startGuard();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "сторож маршрутов: устройство velmora-tun занято другим процессом");
  EXPECT_EQ(ours(), "");
  inNs([&] { ASSERT_EQ(::ioctl(held, TUNSETPERSIST, 1), 0); });
  ::close(held);
  ASSERT_TRUE(ip({"-n", ns_, "link", "show", "dev", kDev}).code == 0);
  EXPECT_TRUE(startGuard());
  inNs([] { EXPECT_EQ(ReadFile(std::string("/proc/sys/net/ipv6/conf/") + kDev + "/disable_ipv6"), "1\n"); });
}

// While openvpn does not hold the device, no other user can take it. (/dev/net/tun is open
// to everyone on most systems; the child opens it before it gives up root, as a user could.)
TEST_F(GuardTest, NoOtherUserAttachesToTheDevice) {
  auto alice = velmora::testing::User("velmora-alice");
  if (!alice) GTEST_SKIP() << "run scripts/test-users";
  ASSERT_TRUE(startGuard());
  int code = -1;
  inNs([&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open("/dev/net/tun", O_RDWR);
      if (fd < 0) ::_exit(3);
      if (::setgroups(0, nullptr) != 0 || ::setgid(alice->gid) != 0 || ::setuid(alice->uid) != 0) ::_exit(2);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, kDev);
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      ::_exit(::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno == EPERM ? 1 : 4);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  });
  EXPECT_EQ(code, 1) << "0: attached; 1: refused (EPERM); else: could not try";
}

// What a killed daemon's run leaves is found by its mark and removed by the next one.
TEST_F(GuardTest, LeftoversOfAKilledDaemonAreRemoved) {
  ASSERT_NO_FATAL_FAILURE(honestTunnel());
  ::close(tun_);
  tun_ = -1;
  // Someone else's route of the same network stays.
  ok({"route", "add", "10.9.7.0/24", "via", "192.168.77.1", "dev", "lan0"});
  guard_->Stop();
  Result<int> n = 0;
  inNs([&] { n = RemoveLeftovers(); });
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GE(*n, 2);  // the reject route and the device (the tunnel route went with openvpn's hold)
  EXPECT_EQ(ours(), "");
  EXPECT_NE(ip({"-n", ns_, "link", "show", "dev", kDev}).code, 0);
  EXPECT_NE(show({"route", "show"}).find("10.9.7.0/24 via 192.168.77.1 dev lan0"), std::string::npos);
  inNs([&] { n = RemoveLeftovers(); });
  EXPECT_EQ(n.value_or(-1), 0);
}

}  // namespace
}  // namespace velmora::routeguard
