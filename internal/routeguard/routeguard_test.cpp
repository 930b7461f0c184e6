// The decision on a table of records; the rtnetlink decoder on messages captured from a
// Linux kernel, whole and cut short; and, as root, a guard watching a scratch network
// namespace while real routes and addresses are added there.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/routeguard/routeguard.h"
#include "tests/harness.h"

namespace velmora::routeguard {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ReadFile;
using velmora::testing::RunProgram;
using velmora::testing::RunResult;
using velmora::testing::SourceDir;

Record v4(const char* text, int len, uint32_t ifindex, Kind kind = Kind::Route) {
  uint8_t a[4];
  EXPECT_EQ(::inet_pton(AF_INET, text, a), 1) << text;
  return MakeRecord(kind, Family::V4, a, len, ifindex);
}

Record v6(const char* text, int len, uint32_t ifindex, Kind kind = Kind::Route) {
  uint8_t a[16];
  EXPECT_EQ(::inet_pton(AF_INET6, text, a), 1) << text;
  return MakeRecord(kind, Family::V6, a, len, ifindex);
}

Record gone(uint32_t ifindex) {
  Record r;
  r.kind = Kind::LinkGone;
  r.ifindex = ifindex;
  return r;
}

std::string show(const Record& r) {
  const char* kinds[] = {"route", "address", "link-gone"};
  return std::string(kinds[static_cast<int>(r.kind)]) + " " + PrefixText(r) + " if " +
         std::to_string(r.ifindex);
}

std::string show(const std::vector<Record>& rs) {
  std::string out;
  for (const Record& r : rs) out += "  " + show(r) + "\n";
  return out;
}

TEST(Check, Table) {
  // Interfaces 1 (lo) and 2 (the LAN) existed before the run; 7 is the tunnel's.
  const Policy p = MakePolicy({"10.9.3.", "10.9.250."}, {2, 1});
  constexpr uint32_t kTun = 7, kLan = 2;
  struct Case {
    Record r;
    Verdict want;
    const char* why;
  } cases[] = {
      {v4("10.9.3.0", 24, kTun), Verdict::Allowed, "the requested /24"},
      {v4("10.9.250.0", 24, kTun), Verdict::Allowed, "the second requested /24"},
      {v4("10.9.3.64", 26, kTun), Verdict::Allowed, "inside a requested /24"},
      {v4("10.201.0.0", 24, kTun), Verdict::Allowed, "the tunnel's own /24 subnet"},
      {v4("10.201.0.2", 24, kTun, Kind::Address), Verdict::Allowed, "the tunnel's address"},
      {v4("10.201.0.2", 32, kTun), Verdict::Allowed, "the local entry of that address"},
      {v4("10.201.0.255", 32, kTun), Verdict::Allowed, "its broadcast entry"},
      {v4("172.31.7.0", 24, kTun), Verdict::Allowed, "a /24 at the top of 172.16.0.0/12"},
      {v4("192.168.9.0", 28, kTun), Verdict::Allowed, "a /28 inside 192.168.0.0/16"},
      {v4("100.127.1.0", 24, kTun), Verdict::Allowed, "a /24 at the top of 100.64.0.0/10"},
      {v4("10.9.5.5", 32, kTun), Verdict::Allowed, "a host inside 10.0.0.0/8 (a net30 peer)"},
      {v4("0.0.0.0", 1, kTun), Verdict::OutsideTunnel, "redirect-gateway def1, first half"},
      {v4("128.0.0.0", 1, kTun), Verdict::OutsideTunnel, "redirect-gateway def1, second half"},
      {v4("0.0.0.0", 0, kTun), Verdict::OutsideTunnel, "a default route"},
      {v4("198.51.100.0", 24, kTun), Verdict::OutsideTunnel, "a public /24"},
      {v4("198.51.100.2", 1, kTun, Kind::Address), Verdict::OutsideTunnel, "an address with a /1 mask"},
      {v4("1.1.1.1", 32, kTun, Kind::Address), Verdict::OutsideTunnel, "a net30 peer outside"},
      {v4("1.1.1.1", 32, kTun), Verdict::OutsideTunnel, "the host route to that peer"},
      {v4("10.9.0.0", 16, kTun), Verdict::OutsideTunnel, "private but wider than /24"},
      {v4("10.9.3.0", 23, kTun), Verdict::OutsideTunnel, "a requested /24 with a wider mask"},
      {v4("172.32.0.0", 24, kTun), Verdict::OutsideTunnel, "just above 172.16.0.0/12"},
      {v4("100.128.0.0", 24, kTun), Verdict::OutsideTunnel, "just above 100.64.0.0/10"},
      {v4("11.0.0.0", 24, kTun), Verdict::OutsideTunnel, "just above 10.0.0.0/8"},
      {v6("fe80::", 64, kTun), Verdict::Allowed, "the link-local prefix"},
      {v6("fe80::1234", 128, kTun), Verdict::Allowed, "a link-local address"},
      {v6("ff00::", 8, kTun), Verdict::Allowed, "the multicast table entry"},
      {v6("2001:4860:4860::", 64, kTun, Kind::Address), Verdict::OutsideTunnel, "a global /64"},
      {v6("2001:db8:99::", 48, kTun), Verdict::OutsideTunnel, "a pushed IPv6 route"},
      {v6("2000::", 3, kTun), Verdict::OutsideTunnel, "redirect-gateway ipv6"},
      {v6("fd00:201::", 64, kTun), Verdict::OutsideTunnel, "a unique-local prefix"},
      {v6("::", 0, kTun), Verdict::OutsideTunnel, "the IPv6 default"},
      {v6("fe80::", 9, kTun), Verdict::OutsideTunnel, "wider than link-local"},
      {v4("10.9.3.0", 24, kLan), Verdict::RequestedElsewhere, "route-gateway on the LAN"},
      {v4("10.9.3.0", 25, kLan), Verdict::RequestedElsewhere, "net_gateway for the lower half"},
      {v4("10.9.3.128", 25, kLan), Verdict::RequestedElsewhere, "and the upper half"},
      {v4("10.9.250.77", 32, kLan), Verdict::RequestedElsewhere, "a host inside the second /24"},
      {v4("10.9.3.0", 24, 1), Verdict::RequestedElsewhere, "even on loopback"},
      {v4("10.9.3.0", 24, kLan, Kind::Address), Verdict::Allowed, "addresses elsewhere are not routes"},
      {v4("10.9.4.0", 24, kLan), Verdict::Allowed, "an unrequested /24 on the LAN"},
      {v4("10.9.0.0", 16, kLan), Verdict::Allowed, "a wider LAN route loses to the /24"},
      {v4("0.0.0.0", 0, kLan), Verdict::Allowed, "the LAN's default route"},
      {v6("2001:db8::", 32, kLan), Verdict::Allowed, "IPv6 on the LAN"},
      {v4("0.0.0.0", 1, 0), Verdict::Allowed, "no interface (unreachable, blackhole)"},
      {gone(2), Verdict::Allowed, "an interface going away"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(p, c.r), c.want) << c.why << ": " << show(c.r);
  }
}

TEST(RequestedRoute, OnlyTheRequestedSlash24OnTheTunnel) {
  const Policy p = MakePolicy({"10.9.3.", "10.9.250."}, {1, 2});
  struct Case {
    Record r;
    std::optional<uint8_t> want;
  } cases[] = {
      {v4("10.9.3.0", 24, 7), 3},
      {v4("10.9.250.0", 24, 7), 250},
      {v4("10.9.4.0", 24, 7), std::nullopt},     // not requested
      {v4("10.9.3.0", 25, 7), std::nullopt},     // half of it
      {v4("10.9.3.0", 23, 7), std::nullopt},     // wider
      {v4("10.9.3.0", 24, 2), std::nullopt},     // on the LAN
      {v4("10.9.3.0", 24, 0), std::nullopt},     // no interface
      {v4("10.9.3.0", 24, 7, Kind::Address), std::nullopt},
      {v4("11.9.3.0", 24, 7), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestedRoute(p, c.r), c.want) << show(c.r);
}

TEST(MakeRecord, MasksTheAddressToItsLength) {
  EXPECT_EQ(PrefixText(v4("10.9.3.77", 1, 7)), "0.0.0.0/1");
  EXPECT_EQ(PrefixText(v4("10.9.3.77", 0, 7)), "0.0.0.0/0");
  EXPECT_EQ(PrefixText(v4("10.9.3.77", 30, 7)), "10.9.3.76/30");
  EXPECT_EQ(PrefixText(v4("10.9.3.77", 99, 7)), "10.9.3.77/32");
  EXPECT_EQ(PrefixText(v6("2001:db8:99:1::5", 48, 7)), "2001:db8:99::/48");
  EXPECT_EQ(PrefixText(v6("fe80::1", 200, 7)), "fe80::1/128");
}

std::vector<uint8_t> fixture(const std::string& rel) {
  std::string s = ReadFile(SourceDir() + "/internal/routeguard/testdata/" + rel);
  EXPECT_FALSE(s.empty()) << rel;
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct DecodeCase {
  const char* file;
  std::vector<Record> want;
};

// Every prefix of a message buffer decodes to a prefix of what the whole gives: a cut
// message contributes nothing, never a record of its own.
void expectCutsAreSafe(const std::vector<uint8_t>& b,
                       std::vector<Record> (*decode)(std::span<const uint8_t>), const char* file) {
  std::vector<Record> whole = decode(b);
  for (size_t n = 0; n < b.size(); ++n) {
    std::vector<Record> part = decode(std::span<const uint8_t>(b.data(), n));
    ASSERT_LE(part.size(), whole.size()) << file << " cut at " << n;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()))
        << file << " cut at " << n << ":\n" << show(part);
  }
}

// Captured in a scratch namespace: lo is 1, the tun device 2, a veth pair 3 and 4.
TEST(DecodeNetlink, CapturedMessages) {
  const DecodeCase cases[] = {
      {"linux/route-def1-half.bin", {v4("0.0.0.0", 1, 2)}},
      {"linux/route-requested.bin", {v4("10.9.3.0", 24, 2)}},
      {"linux/route6-global.bin", {v6("2001:db8:99::", 48, 2)}},
      {"linux/route6-multicast.bin", {v6("ff00::", 8, 2)}},
      // 198.51.100.2/1: local and peer address are the same, one record.
      {"linux/addr-wide.bin", {v4("128.0.0.0", 1, 2, Kind::Address)}},
      {"linux/route-wide-onlink.bin", {v4("128.0.0.0", 1, 2)}},
      {"linux/addr-peer.bin",
       {v4("1.1.1.1", 32, 2, Kind::Address), v4("10.9.3.2", 32, 2, Kind::Address)}},
      {"linux/route-peer-host.bin", {v4("1.1.1.1", 32, 2)}},
      {"linux/addr6-global.bin", {v6("2001:4860:4860::", 64, 2, Kind::Address)}},
      // 10.9.4.0/24 with one next hop on the tun device and one through the veth.
      {"linux/route-multipath.bin", {v4("10.9.4.0", 24, 2), v4("10.9.4.0", 24, 4)}},
      {"linux/link-gone.bin", {gone(3)}},
      {"linux/route-deleted.bin", {}},
      {"linux/link-new.bin", {}},
  };
  for (const DecodeCase& c : cases) {
    std::vector<uint8_t> b = fixture(c.file);
    EXPECT_EQ(DecodeNetlink(b), c.want) << c.file << " gave:\n" << show(DecodeNetlink(b));
    expectCutsAreSafe(b, DecodeNetlink, c.file);
  }
}

TEST(DecodeNetlink, DumpAndDamage) {
  std::vector<uint8_t> dump = fixture("linux/dump.bin");
  std::vector<Record> rs = DecodeNetlink(dump);
  // The route dump of the capture: every route of every table.
  EXPECT_EQ(rs.size(), 14u) << show(rs);
  EXPECT_NE(std::find(rs.begin(), rs.end(), v4("128.0.0.0", 1, 2)), rs.end()) << show(rs);
  EXPECT_NE(std::find(rs.begin(), rs.end(), v6("2001:db8:99::", 48, 2)), rs.end()) << show(rs);
  expectCutsAreSafe(dump, DecodeNetlink, "dump");

  // Damaged headers and attributes: nothing from the damaged message or after it.
  std::vector<uint8_t> half = fixture("linux/route-def1-half.bin");
  struct Damage {
    const char* what;
    size_t off;
    std::vector<uint8_t> bytes;
    size_t want;
  } damages[] = {
      {"message length below the header", 0, {8, 0, 0, 0}, 0},
      {"message length past the buffer", 0, {0xff, 0, 0, 0}, 0},
      {"unknown family", 16, {7}, 0},
      {"prefix length above 32", 17, {33}, 0},
      {"attribute length below its header", 28, {2, 0}, 0},
      {"attribute length past the message", 28, {0xff, 0}, 0},
      {"unknown message type", 4, {99, 0}, 0},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> b = half;
    ASSERT_LE(d.off + d.bytes.size(), b.size());
    std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + static_cast<long>(d.off));
    EXPECT_EQ(DecodeNetlink(b).size(), d.want) << d.what << ":\n" << show(DecodeNetlink(b));
  }
  // A destination attribute of the wrong size is not read as an address.
  std::vector<uint8_t> b = half;
  for (size_t off = 28; off + 4 <= b.size();) {
    uint16_t len, type;
    std::memcpy(&len, &b[off], 2);
    std::memcpy(&type, &b[off + 2], 2);
    if (type == 1) {
      uint16_t shorter = 6;
      std::memcpy(&b[off], &shorter, 2);
      break;
    }
    off += (len + 3u) & ~3u;
  }
  EXPECT_TRUE(DecodeNetlink(b).empty()) << show(DecodeNetlink(b));
}

// ---- The guard on a real kernel, in a scratch network namespace. ----

constexpr char kIp[] = "/usr/sbin/ip";

RunResult ip(const std::vector<std::string>& args) {
  return RunProgram(kIp, args, {.timeout = std::chrono::milliseconds(20000)});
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
    ok({"link", "set", "lo", "up"});
    ok({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    ok({"link", "set", "lan0", "up"});
    ok({"link", "set", "lan1", "up"});
    ok({"addr", "add", "192.0.2.2/24", "dev", "lan0"});
  }
  void TearDown() override {
    guard_.reset();
    if (!ns_.empty()) ip({"netns", "delete", ns_});
  }

  void ok(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns_});
    RunResult r = ip(args);
    ASSERT_EQ(r.code, 0) << "ip " << args[2] << ": " << r.err;
  }

  // Starts the guard from a thread inside the namespace (its socket, interface list and
  // thread belong there).
  void startGuard(std::vector<std::string> routes) {
    int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string err;
    std::thread t([&] {
      if (::setns(fd, CLONE_NEWNET) != 0) {
        err = std::string("setns: ") + std::strerror(errno);
        return;
      }
      auto g = Guard::Start(routes, [this](const std::string& what) {
        std::lock_guard lock(mu_);
        reports_.push_back(what);
        cv_.notify_all();
      });
      if (!g) err = g.error().Message();
      else guard_ = std::move(*g);
    });
    t.join();
    ::close(fd);
    ASSERT_TRUE(guard_) << err;
  }

  // The reports so far, after waiting up to d for the first one.
  std::vector<std::string> reports(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return !reports_.empty(); });
    return reports_;
  }

  std::string ns_;
  std::unique_ptr<Guard> guard_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// Each row: what the tunnel's interface is given after the guard started, and the report
// (empty: none). The allowed rows are checked after a generous quiet time.
TEST_F(GuardTest, TunnelInterfaceTable) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> cmds;  // ip commands after the tun device is up
    std::vector<std::string> report;  // any one of these; empty: none
  } rows[] = {
      {"honest subnet",
       {{"addr", "add", "10.201.0.2/24", "dev", "tun9"},
        {"route", "add", "10.9.3.0/24", "via", "10.201.0.1", "dev", "tun9"}},
       {}},
      {"redirect-gateway def1",
       {{"addr", "add", "10.201.0.2/24", "dev", "tun9"},
        {"route", "add", "0.0.0.0/1", "via", "10.201.0.1", "dev", "tun9"}},
       {"маршрут 0.0.0.0/1 через tun9"}},
      {"interface address with a /1 mask",
       {{"addr", "add", "198.51.100.2/1", "dev", "tun9"}},
       {"адрес 128.0.0.0/1 на tun9"}},
      {"net30 peer outside",
       {{"addr", "add", "10.9.3.2", "peer", "1.1.1.1", "dev", "tun9"}},
       {"адрес 1.1.1.1/32 на tun9"}},
      {"global IPv6 address",
       {{"addr", "add", "2001:4860:4860::2/64", "dev", "tun9", "nodad"}},
       // The kernel announces the prefix route before the address.
       {"маршрут 2001:4860:4860::/64 через tun9", "адрес 2001:4860:4860::/64 на tun9"}},
      {"requested route never made",
       {{"addr", "add", "10.201.0.2/24", "dev", "tun9"}},
       {"маршрут 10.9.3.0/24 не проложен через туннель"}},
      {"requested prefix through the LAN",
       {{"route", "add", "10.9.3.0/25", "via", "192.0.2.1", "dev", "lan0"}},
       {"маршрут 10.9.3.0/25 через lan0, не через туннель"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    ASSERT_NO_FATAL_FAILURE(startGuard({"10.9.3."}));
    ASSERT_NO_FATAL_FAILURE(ok({"tuntap", "add", "dev", "tun9", "mode", "tun"}));
    ASSERT_NO_FATAL_FAILURE(ok({"link", "set", "tun9", "up"}));
    for (const auto& c : row.cmds) ASSERT_NO_FATAL_FAILURE(ok(c));
    std::vector<std::string> got = reports(row.report.empty() ? 500ms : kRouteDeadline + 5s);
    if (row.report.empty()) {
      EXPECT_TRUE(got.empty()) << got[0];
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(std::find(row.report.begin(), row.report.end(), got[0]), row.report.end()) << got[0];
      // The tunnel's interface is down by the time of the report; the LAN stays up.
      for (const char* dev : {"tun9", "lan0"}) {
        RunResult l = ip({"-n", ns_, "-o", "link", "show", "dev", dev});
        std::string flags = l.out.substr(0, l.out.find('>'));
        bool up = flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
        bool named = got[0].find(std::string(" ") + dev) != std::string::npos;
        EXPECT_EQ(up, !(named && std::string(dev) == "tun9")) << dev << ": " << l.out;
      }
      // A route into the requested prefix through the LAN is gone as well.
      RunResult r = ip({"-n", ns_, "route", "show", "dev", "lan0"});
      EXPECT_EQ(r.out.find("10.9.3."), std::string::npos) << r.out;
    }
    guard_.reset();
    ok({"link", "delete", "tun9"});
    ip({"-n", ns_, "route", "flush", "10.9.3.0/24"});
  }
}

// What is already there when the guard starts is checked too; interfaces that existed
// are not the tunnel's, so only the rule for the requested prefixes applies to them.
TEST_F(GuardTest, InitialStateIsChecked) {
  ok({"route", "add", "198.51.100.0/24", "via", "192.0.2.1", "dev", "lan0"});
  ASSERT_NO_FATAL_FAILURE(startGuard({"10.9.3."}));
  EXPECT_TRUE(reports(500ms).empty());
  guard_.reset();

  ok({"route", "add", "10.9.3.0/24", "via", "192.0.2.1", "dev", "lan0"});
  ASSERT_NO_FATAL_FAILURE(startGuard({"10.9.3."}));
  std::vector<std::string> got = reports(5000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "маршрут 10.9.3.0/24 через lan0, не через туннель");
  // The machine's own route is reported, not deleted.
  RunResult r = ip({"-n", ns_, "route", "show", "10.9.3.0/24"});
  EXPECT_NE(r.out.find("lan0"), std::string::npos) << r.out;
}

// A stopped guard reports nothing more, and a guard goes away promptly from its poll.
TEST_F(GuardTest, NothingAfterStop) {
  ASSERT_NO_FATAL_FAILURE(startGuard({"10.9.3."}));
  guard_->RequestStop();
  ok({"tuntap", "add", "dev", "tun9", "mode", "tun"});
  ok({"link", "set", "tun9", "up"});
  ok({"addr", "add", "198.51.100.2/1", "dev", "tun9"});
  EXPECT_TRUE(reports(300ms).empty());
  guard_.reset();
}

}  // namespace
}  // namespace velmora::routeguard
