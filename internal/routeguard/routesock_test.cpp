// The macOS half on bytes laid out as XNU and route(8) lay them out
// (testdata/darwin/make_fixtures.py, which cites the lines of each shape): the routing
// sysctls' answers decoded into a Snapshot field by field, whole and cut short; routing
// socket messages that are not a dump; the messages the helper writes against route(8)'s;
// the helper's own routes among others; the utun of a process's control sockets; and the
// guard's decisions on those tables.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/routeguard/machine.h"
#include "internal/routeguard/routesock.h"
#include "tests/harness.h"

namespace velmora::routeguard {
namespace {

using velmora::testing::ReadFile;
using velmora::testing::SourceDir;

std::vector<uint8_t> fixture(const std::string& name) {
  std::string s = ReadFile(SourceDir() + "/internal/routeguard/testdata/darwin/" + name);
  EXPECT_FALSE(s.empty()) << name;
  return std::vector<uint8_t>(s.begin(), s.end());
}

Prefix pfx(const char* text, int len) {
  Prefix p;
  bool v6 = std::strchr(text, ':') != nullptr;
  p.family = v6 ? Family::V6 : Family::V4;
  EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, text, p.addr.data()), 1) << text;
  p.len = len;
  return p;
}

std::string text(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(p.family == Family::V4 ? AF_INET : AF_INET6, p.addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(p.len);
}

// Every field of each record, by kind, so that comparing these lines compares them all.
struct Lines {
  std::vector<std::string> links, addresses, routes;
};

Lines kinds(const Snapshot& s) {
  Lines out;
  for (const Link& l : s.links) {
    out.links.push_back("link " + std::to_string(l.ifindex) + " " + l.name + (l.up ? " up" : " down"));
  }
  for (const Address& a : s.addresses) {
    out.addresses.push_back("address " + std::to_string(a.ifindex) + " " + text(a.net) + " " +
                            text(a.host) + (a.peer ? " peer " + text(*a.peer) : ""));
  }
  const char* types[] = {"unicast", "reject", "local", "other"};
  for (const Route& r : s.routes) {
    out.routes.push_back("route " + text(r.dst) + " if " + std::to_string(r.ifindex) + " " +
                         types[static_cast<int>(r.type)] + (r.ours ? " ours" : "") +
                         (r.cloned ? " cloned" : "") +
                         (r.table != 0 ? " table " + std::to_string(r.table) : ""));
  }
  return out;
}

std::vector<std::string> lines(const Snapshot& s) {
  Lines k = kinds(s);
  std::vector<std::string> out = k.links;
  out.insert(out.end(), k.addresses.begin(), k.addresses.end());
  out.insert(out.end(), k.routes.begin(), k.routes.end());
  return out;
}

std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += "  " + l + "\n";
  return out;
}

Snapshot decoded(const std::vector<uint8_t>& b, bool* whole = nullptr) {
  Snapshot s;
  bool w = DecodeRouteSocket(b, &s);
  if (whole != nullptr) *whole = w;
  return s;
}

// lo0 is 1, en0 (192.168.1.23/24) 4, utun3 (10.201.0.2, peer 10.201.0.1) 9; a run for
// 10.9.3.0/24 with the tunnel up.
TEST(DecodeRouteSocket, DumpAndInterfaceListingIntoOneSnapshot) {
  Snapshot s;
  ASSERT_TRUE(DecodeRouteSocket(fixture("dump.bin"), &s));
  ASSERT_TRUE(DecodeRouteSocket(fixture("iflist.bin"), &s));
  const std::vector<std::string> want = {
      "link 1 lo0 up",
      "link 4 en0 up",
      "link 9 utun3 up",
      // A loopback address's destination is itself: no peer.
      "address 1 127.0.0.0/8 127.0.0.1/32",
      "address 1 ::1/128 ::1/128",
      // en0's broadcast address is in the same slot as a peer, and is none.
      "address 4 192.168.1.0/24 192.168.1.23/32",
      "address 9 10.201.0.2/32 10.201.0.2/32 peer 10.201.0.1/32",
      // The interface the kernel keeps inside a link-local address is cleared.
      "address 9 fe80::/64 fe80::1c:4b/128",
      // The default route and its scoped twin: a mask of no length is /0.
      "route 0.0.0.0/0 if 4 unicast",
      "route 0.0.0.0/0 if 4 unicast",
      "route 10.9.3.0/25 if 9 unicast ours",
      // Through lo0, which only refuses: no interface.
      "route 10.9.3.0/24 if 0 reject ours",
      // From before the run, through en0: a clone, not judged.
      "route 10.9.3.7/32 if 4 unicast cloned",
      "route 10.9.3.128/25 if 9 unicast ours",
      "route 10.201.0.1/32 if 9 unicast",
      "route 127.0.0.1/32 if 1 local",
      "route 192.168.1.0/24 if 4 unicast",
      // The router's ARP entry.
      "route 192.168.1.1/32 if 4 unicast cloned",
      "route 224.0.0.0/4 if 4 local",
      "route fe80::/64 if 9 unicast",
  };
  EXPECT_EQ(lines(s), want) << joined(lines(s));
  EXPECT_EQ(s.tunnel, 0u);
  EXPECT_TRUE(s.lookups.empty());
}

// Every cut of an answer gives the records of the whole messages before it and no more,
// and says the answer is not whole unless the cut falls between messages.
TEST(DecodeRouteSocket, CutAnswersGiveOnlyWholeRecords) {
  auto startsWith = [](const std::vector<std::string>& whole, const std::vector<std::string>& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
  };
  for (const char* name : {"dump.bin", "iflist.bin"}) {
    const std::vector<uint8_t> b = fixture(name);
    const Lines all = kinds(decoded(b));
    std::vector<size_t> boundaries;
    for (size_t off = 0; off < b.size(); off += static_cast<size_t>(b[off] | b[off + 1] << 8)) {
      boundaries.push_back(off);
    }
    for (size_t n = 0; n < b.size(); ++n) {
      bool whole = false;
      Snapshot s = decoded(std::vector<uint8_t>(b.begin(), b.begin() + n), &whole);
      EXPECT_EQ(whole, std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end())
          << name << " cut at " << n;
      Lines part = kinds(s);
      EXPECT_TRUE(startsWith(all.links, part.links) && startsWith(all.addresses, part.addresses) &&
                  startsWith(all.routes, part.routes))
          << name << " cut at " << n << ":\n" << joined(lines(s));
    }
  }
}

// What reaches a routing socket is never a dump entry: a process's message is stamped
// with its pid, and an answer or a refusal carries RTF_DONE or an errno.
TEST(DecodeRouteSocket, RoutingSocketMessagesGiveNothing) {
  struct Case {
    const char* file;
    const char* what;
  } cases[] = {
      {"reflected-add.bin", "route(8)'s RTM_ADD as reflected: rtm_index 0, a gateway"},
      {"reflected-eperm.bin", "a user's RTM_ADD refused with EPERM, reflected with rtm_pid 0"},
      {"get-answer.bin", "the answer to another process's RTM_GET"},
      {"route8-add-reject.bin", "what route(8) writes"},
  };
  for (const Case& c : cases) {
    bool whole = false;
    Snapshot s = decoded(fixture(c.file), &whole);
    EXPECT_TRUE(whole) << c.what;
    EXPECT_TRUE(lines(s).empty()) << c.what << ":\n" << joined(lines(s));
  }

  // The first entry of the dump (the default route), changed in one field each.
  const std::vector<uint8_t> dump = fixture("dump.bin");
  const size_t len = dump[0] | dump[1] << 8;
  const std::vector<uint8_t> entry(dump.begin(), dump.begin() + len);
  ASSERT_EQ(lines(decoded(entry)).size(), 1u);
  auto with = [&](size_t off, int32_t v) {
    std::vector<uint8_t> b = entry;
    std::memcpy(&b[off], &v, 4);
    return b;
  };
  struct Change {
    std::vector<uint8_t> bytes;
    const char* what;
  } changes[] = {
      {with(rs::kRtPid, 812), "a sender's pid"},
      {with(rs::kRtSeq, 1), "a sequence number"},
      {with(rs::kRtErrno, 1), "an errno"},
      {with(rs::kRtFlags, rs::kFlagUp | rs::kFlagGateway | rs::kFlagDone), "RTF_DONE"},
      // The kernel's own RTM_ADD of a route (rtsock.c rt_newaddrmsg): pid 0, no RTF_DONE.
      {[&] { auto b = entry; b[3] = rs::kAdd; return b; }(), "another type"},
      {[&] { auto b = entry; b[2] = 4; return b; }(), "another version"},
  };
  for (const Change& c : changes) {
    bool whole = false;
    Snapshot s = decoded(c.bytes, &whole);
    EXPECT_TRUE(whole) << c.what;
    EXPECT_TRUE(lines(s).empty()) << c.what << ":\n" << joined(lines(s));
  }
}

// A malformed message gives nothing and the answer is not whole; what the whole messages
// before it gave stays.
TEST(DecodeRouteSocket, MalformedMessagesGiveNothingAndSaySo) {
  const std::vector<uint8_t> dump = fixture("dump.bin");
  const std::vector<uint8_t> iflist = fixture("iflist.bin");
  const size_t routeLen = dump[0] | dump[1] << 8;
  const size_t loLen = iflist[0] | iflist[1] << 8;
  const size_t loAddrLen = iflist[loLen] | iflist[loLen + 1] << 8;
  const std::vector<uint8_t> route(dump.begin(), dump.begin() + routeLen);
  const std::vector<uint8_t> lo0(iflist.begin(), iflist.begin() + loLen);
  const std::vector<uint8_t> lo0Addr(iflist.begin() + loLen, iflist.begin() + loLen + loAddrLen);
  auto edited = [](std::vector<uint8_t> b, auto edit) {
    edit(b);
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    bool whole;
    size_t records;
    const char* what;
  } cases[] = {
      {edited(route, [](auto& b) { b[rs::kRtMsgSize] = 200; }), false, 0,
       "a destination longer than its message"},
      {edited(route, [](auto& b) { b[0] = 40, b.resize(40); }), false, 0,
       "an RTM_GET shorter than its header"},
      {edited(route, [](auto& b) { b.insert(b.end(), {0, 0}); }), false, 1,
       "two stray bytes after a whole message"},
      {edited(route, [](auto& b) { b.insert(b.end(), {0, 0, 5, 4}); }), false, 1,
       "a message of length 0 after a whole one"},
      {edited(lo0, [](auto& b) { b[rs::kIfmAddrs] = 0; }), false, 0,
       "an interface without its link-layer sockaddr (no name)"},
      {lo0Addr, true, 0, "an address whose interface the answer did not list"},
      {edited(route, [](auto& b) { b[rs::kRtMsgSize + 1] = rs::kAfLink; }), true, 0,
       "a route of another family's table"},
  };
  for (const Case& c : cases) {
    bool whole = !c.whole;
    Snapshot s = decoded(c.bytes, &whole);
    EXPECT_EQ(whole, c.whole) << c.what;
    EXPECT_EQ(lines(s).size(), c.records) << c.what << ":\n" << joined(lines(s));
  }
}

TEST(LinkAddressOf, IsTheInterfacesOwnSockaddrDl) {
  const std::vector<uint8_t> iflist = fixture("iflist.bin");
  std::vector<uint8_t> utun3 = LinkAddressOf(iflist, 9);
  // dlil.c dlil_alloc_lladdr: 20 bytes, AF_LINK, index 9, IFT_OTHER, the name, no address.
  const std::vector<uint8_t> want = {20, 18, 9, 0, 1, 5, 0, 0, 'u', 't', 'u', 'n', '3',
                                     0,  0,  0, 0, 0, 0, 0};
  EXPECT_EQ(utun3, want);
  std::vector<uint8_t> en0 = LinkAddressOf(iflist, 4);
  ASSERT_EQ(en0.size(), 20u);
  EXPECT_EQ(en0[5], 3) << "name length";
  EXPECT_EQ(en0[6], 6) << "address length";
  EXPECT_TRUE(LinkAddressOf(iflist, 7).empty());
  EXPECT_TRUE(LinkAddressOf(fixture("dump.bin"), 9).empty());
}

// Each message the helper writes, against what route(8) writes for the same command
// (make_fixtures.py builds those from route.c's newroute and rtmsg). Both leave rtm_pid 0
// for the kernel (rtsock.c:375); rtm_seq is route(8)'s first, 1; the mark is route(8)'s
// -proto1.
TEST(RouteMessages, ByteForByteWhatRoute8Writes) {
  const std::vector<uint8_t> utun3 = LinkAddressOf(fixture("iflist.bin"), 9);
  ASSERT_FALSE(utun3.empty());
  struct Case {
    const char* file;
    std::vector<uint8_t> ours;
  } cases[] = {
      {"route8-add-reject.bin", RejectAddMessage(3, 1)},
      {"route8-add-lower.bin", TunnelAddMessage(3, false, utun3, 1)},
      {"route8-add-upper.bin", TunnelAddMessage(3, true, utun3, 1)},
      {"route8-delete-reject.bin", DeleteMessage({HelperRoute::Kind::Reject, 3, false}, 1)},
      {"route8-delete-lower.bin", DeleteMessage({HelperRoute::Kind::Half, 3, false}, 1)},
      {"route8-delete-upper.bin", DeleteMessage({HelperRoute::Kind::Half, 3, true}, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, fixture(c.file)) << c.file;

  // The sequence number is the caller's, and only it changes.
  std::vector<uint8_t> a = RejectAddMessage(250, 1), b = RejectAddMessage(250, 77);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (i < rs::kRtSeq || i >= rs::kRtSeq + 4) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_EQ(b[rs::kRtSeq], 77);
  EXPECT_EQ(a[rs::kRtMsgSize + 6], 250) << "the third byte of 10.9.250.0";
}

TEST(RouteMessages, NoTunnelRouteThroughWhatIsNotALinkAddress) {
  const std::vector<uint8_t> utun3 = LinkAddressOf(fixture("iflist.bin"), 9);
  ASSERT_EQ(utun3.size(), 20u);
  auto changed = [&](size_t off, uint8_t v) {
    std::vector<uint8_t> b = utun3;
    b[off] = v;
    return b;
  };
  struct Case {
    std::vector<uint8_t> link;
    const char* what;
  } cases[] = {
      {{}, "nothing"},
      {std::vector<uint8_t>(utun3.begin(), utun3.begin() + 6), "a cut sockaddr"},
      {changed(0, 24), "a length that is not its size"},
      {changed(1, rs::kAfInet), "another family"},
      {changed(rs::kDlIndexOffset, 0), "no interface index"},
  };
  for (const Case& c : cases) EXPECT_TRUE(TunnelAddMessage(3, false, c.link, 1).empty()) << c.what;
}

TEST(HelperRouteOf, OnlyTheHelpersOwnShapes) {
  auto route = [](const char* dst, int len, uint32_t ifindex, RouteType type, bool ours,
                  bool cloned = false) {
    Route r;
    r.dst = pfx(dst, len);
    r.ifindex = ifindex;
    r.type = type;
    r.ours = ours;
    r.cloned = cloned;
    return r;
  };
  using K = HelperRoute::Kind;
  struct Case {
    Route r;
    std::optional<HelperRoute> want;
    const char* what;
  } cases[] = {
      {route("10.9.3.0", 24, 0, RouteType::Reject, true), HelperRoute{K::Reject, 3, false}, "the reject /24"},
      {route("10.9.3.0", 25, 9, RouteType::Unicast, true), HelperRoute{K::Half, 3, false}, "the lower half"},
      {route("10.9.3.128", 25, 9, RouteType::Unicast, true), HelperRoute{K::Half, 3, true}, "the upper half"},
      {route("10.9.250.128", 25, 4, RouteType::Unicast, true), HelperRoute{K::Half, 250, true},
       "a half through any interface, for the end of a run"},
      {route("10.9.3.0", 24, 0, RouteType::Reject, false), std::nullopt, "another's reject route"},
      {route("10.9.3.0", 25, 9, RouteType::Unicast, false), std::nullopt, "another's half on the tunnel"},
      {route("10.9.3.7", 32, 9, RouteType::Unicast, true, true), std::nullopt,
       "a clone of a half (it inherits the mark, route.c RTM_RESOLVE)"},
      {route("10.9.3.0", 24, 9, RouteType::Unicast, true), std::nullopt, "a marked /24 that routes"},
      {route("10.9.3.0", 25, 0, RouteType::Reject, true), std::nullopt, "a marked reject /25"},
      {route("10.9.3.0", 25, 0, RouteType::Unicast, true), std::nullopt, "a half through no interface"},
      {route("10.8.3.0", 24, 0, RouteType::Reject, true), std::nullopt, "outside 10.9.0.0/16"},
      {route("10.9.3.64", 26, 9, RouteType::Unicast, true), std::nullopt, "a quarter"},
      {route("10.9.3.0", 24, 1, RouteType::Local, true), std::nullopt, "a local entry"},
      {route("fe80::", 25, 9, RouteType::Unicast, true), std::nullopt, "IPv6"},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperRouteOf(c.r), c.want) << c.what;

  // In the dump of a run with the tunnel up: its three routes, and nothing else.
  std::vector<HelperRoute> found;
  for (const Route& r : decoded(fixture("dump.bin")).routes) {
    if (auto h = HelperRouteOf(r)) found.push_back(*h);
  }
  const std::vector<HelperRoute> want = {
      {K::Half, 3, false}, {K::Reject, 3, false}, {K::Half, 3, true}};
  EXPECT_EQ(found, want);
}

TEST(Utun, TheInterfaceOfAProcesssControlSockets) {
  // if_utun.c: unit 1 is utun0.
  EXPECT_EQ(UtunName(1), "utun0");
  EXPECT_EQ(UtunName(4), "utun3");
  EXPECT_EQ(UtunName(0), "");

  for (auto [name, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"utun0", true}, {"utun3", true}, {"utun12", true}, {"utun", false}, {"utun3a", false},
           {"en0", false}, {"xutun3", false}, {"utun-1", false}, {"utun99999999999", false}}) {
    EXPECT_EQ(IsUtunName(name), want) << name;
  }

  const std::string utun(rs::kUtunControl);
  struct Case {
    std::vector<ControlSocket> sockets;
    std::string want;
    const char* what;
  } cases[] = {
      {{{utun, 4}}, "utun3", "openvpn's one utun socket"},
      {{{"com.apple.network.statistics", 2}, {utun, 0}, {utun, 4}}, "utun3",
       "beside another control and an unconnected utun socket"},
      {{{utun, 4}, {utun, 4}}, "utun3", "the same unit twice (a duplicated descriptor)"},
      {{{utun, 4}, {utun, 6}}, "", "two tunnels: neither is known for certain"},
      {{{"com.apple.net.utun_control2", 4}}, "", "a control of a similar name"},
      {{{utun, 0}}, "", "not connected yet"},
      {{}, "", "no control socket"},
  };
  for (const Case& c : cases) EXPECT_EQ(TunnelOf(c.sockets), c.want) << c.what;
}


// The guard's decisions on a Mac's tables as the sysctls give them: the dump and the
// interface listing of a run for 10.9.3.0/24 with openvpn holding utun3 (9), and single
// dump entries that break the promise. Each decision is confirmed by a second reading.
TEST(DarwinDecisions, OnTheTablesXnuGives) {
  using K = Action::Kind;
  const Policy policy = MakePolicy({*ovconfig::ParseRoute("10.9.3.")});
  constexpr uint32_t kUtun3 = 9;
  auto tables = [&](std::initializer_list<const char*> extra) {
    Snapshot s;
    EXPECT_TRUE(DecodeRouteSocket(fixture("dump.bin"), &s));
    for (const char* f : extra) EXPECT_TRUE(DecodeRouteSocket(fixture(f), &s)) << f;
    EXPECT_TRUE(DecodeRouteSocket(fixture("iflist.bin"), &s));
    s.tunnel = kUtun3;
    return s;
  };
  auto withoutHalves = [](Snapshot s) {
    std::erase_if(s.routes, [](const Route& r) { return r.ours && r.type == RouteType::Unicast; });
    return s;
  };
  auto held = [](Snapshot s, uint32_t t) {
    s.tunnel = t;
    return s;
  };
  struct Row {
    const char* what;
    Snapshot s;
    std::vector<Action> want;
  } rows[] = {
      // The scoped default, the clone of 10.9.3.7 through en0 from before the run, the ARP
      // entry, en0's multicast route, lo0's own entry and utun3's peer and link-local routes
      // are all as they should be.
      {"the run as it should be", tables({}), {}},
      {"the tunnel up without the helper's halves yet", withoutHalves(tables({})),
       {{K::RouteToTunnel, kUtun3, ""}}},
      {"openvpn holds no utun (between a close and a reopen)", held(tables({}), 0),
       {{K::Unroute, kUtun3, ""}}},
      {"a route into the network through the LAN", tables({"entry-lan-quarter.bin"}),
       {{K::End, 0, "маршрут 10.9.3.128/26 через en0, не через туннель"}}},
      {"half of everything through the tunnel", tables({"entry-def1-utun.bin"}),
       {{K::DownTunnel, kUtun3, ""}, {K::End, 0, "маршрут 0.0.0.0/1 через utun3"}}},
      // Routing socket messages are not the table: even a forged one in a reading's bytes
      // adds nothing.
      {"reflected messages in the bytes", tables({"reflected-add.bin", "reflected-eperm.bin",
                                                  "get-answer.bin"}),
       {}},
  };
  const auto t0 = SteadyClock::now();
  for (const Row& row : rows) {
    Machine m(policy);
    std::vector<Action> first = m.Step(row.s, t0);
    if (row.want.empty()) {
      EXPECT_TRUE(first.empty()) << row.what;
      continue;
    }
    EXPECT_EQ(first, (std::vector<Action>{{K::Reread, 0, ""}})) << row.what;
    EXPECT_EQ(m.Step(row.s, t0 + std::chrono::milliseconds(1)), row.want) << row.what;
  }
  // Before openvpn starts: the reject route alone is there, and a LAN route into the network
  // refuses the start.
  Snapshot before = held(withoutHalves(tables({})), 0);
  EXPECT_TRUE(CheckStart(policy, before)) << "the table before a start";
  Snapshot lan = before;
  ASSERT_TRUE(DecodeRouteSocket(fixture("entry-lan-quarter.bin"), &lan));
  auto refused = CheckStart(policy, lan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "маршрут 10.9.3.128/26 через en0 перекрывает запрошенную сеть");
}

}  // namespace
}  // namespace velmora::routeguard
