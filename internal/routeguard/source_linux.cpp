// The Linux source: rtnetlink for the tables and the helper's routes, /dev/net/tun for the
// tunnel's device, /proc for the device the run's openvpn holds.
//
// Two netlink sockets: one subscribed to link, address, route and rule changes, which only
// wakes the guard (another process cannot send to it: rtnetlink refuses unicasts between
// user sockets to anyone without CAP_NET_ADMIN), and one for requests, whose answers are
// read in full and matched to their request by sequence number.

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/routeguard/netlink.h"
#include "internal/routeguard/source.h"

namespace velmora::routeguard {

static_assert(nl::kHeaderSize == sizeof(nlmsghdr));
static_assert(nl::kErrorSize == sizeof(nlmsgerr));
static_assert(nl::kRtmsgSize == sizeof(rtmsg));
static_assert(nl::kIfaddrmsgSize == sizeof(ifaddrmsg));
static_assert(nl::kIfinfomsgSize == sizeof(ifinfomsg));
static_assert(nl::kAttrHeader == sizeof(rtattr));
static_assert(nl::kNexthopSize == sizeof(rtnexthop));
static_assert(nl::kAttrTypeMask == static_cast<uint16_t>(NLA_TYPE_MASK) && nl::kIfNameSize == IFNAMSIZ);
static_assert(nl::kError == NLMSG_ERROR && nl::kDone == NLMSG_DONE);
static_assert(nl::kNewLink == RTM_NEWLINK && nl::kNewAddr == RTM_NEWADDR && nl::kNewRoute == RTM_NEWROUTE);
static_assert(nl::kAfInet == AF_INET && nl::kAfInet6 == AF_INET6);
static_assert(nl::kIffUp == IFF_UP && nl::kRtmFCloned == RTM_F_CLONED);
static_assert(nl::kRtnUnicast == RTN_UNICAST && nl::kRtnLocal == RTN_LOCAL &&
              nl::kRtnBroadcast == RTN_BROADCAST && nl::kRtnAnycast == RTN_ANYCAST &&
              nl::kRtnMulticast == RTN_MULTICAST && nl::kRtnBlackhole == RTN_BLACKHOLE &&
              nl::kRtnUnreachable == RTN_UNREACHABLE && nl::kRtnProhibit == RTN_PROHIBIT);
static_assert(nl::kRtaDst == RTA_DST && nl::kRtaOif == RTA_OIF &&
              nl::kRtaMultipath == RTA_MULTIPATH && nl::kRtaTable == RTA_TABLE);
static_assert(nl::kIfaAddress == IFA_ADDRESS && nl::kIfaLocal == IFA_LOCAL &&
              nl::kIflaIfname == IFLA_IFNAME);
static_assert(offsetof(ifaddrmsg, ifa_index) == 4 && offsetof(ifinfomsg, ifi_index) == 4 &&
              offsetof(ifinfomsg, ifi_flags) == 8 && offsetof(rtmsg, rtm_flags) == 8);
static_assert(offsetof(rtmsg, rtm_table) == 4 && offsetof(rtmsg, rtm_protocol) == 5 &&
              offsetof(rtmsg, rtm_type) == 7 && offsetof(rtnexthop, rtnh_ifindex) == 4);

namespace {

// The tunnel's device: made by the helper before openvpn starts and named in the
// configuration, so openvpn opens exactly it. 11 bytes, under IFNAMSIZ.
constexpr char kDevice[] = "velmora-tun";
static_assert(sizeof kDevice <= IFNAMSIZ);
constexpr char kTunPath[] = "/dev/net/tun";
constexpr char kIPv6Conf[] = "/proc/sys/net/ipv6/conf";

constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                             RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;
constexpr size_t kRecvBuf = 64 * 1024;  // above the kernel's largest dump datagram
constexpr int kDrainMax = 256;          // datagrams discarded per Drain

// A netlink route socket bound to groups; the failure keeps errno.
Result<UniqueFd> openSocket(unsigned groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return Fail(Error::Sys("socket rtnetlink", errno));
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Fail(Error::Sys("bind rtnetlink", errno));
  }
  return fd;
}

// One request message being built: the header, a fixed body, attributes.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    put(&h, sizeof h);
  }
  template <typename T>
  void body(const T& b) { put(&b, sizeof b); }
  void attr(uint16_t type, const void* data, size_t n) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
    put(&a, sizeof a);
    put(data, n);
  }
  void attr32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  // The finished message with its length and sequence number.
  std::span<const uint8_t> done(uint32_t seq) {
    uint32_t len = static_cast<uint32_t>(b_.size());
    std::memcpy(b_.data(), &len, sizeof len);
    std::memcpy(b_.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
    return b_;
  }

 private:
  void put(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    b_.resize(NLMSG_ALIGN(b_.size()));
  }
  std::vector<uint8_t> b_;
};

// The request socket: one request at a time, its answer read to the end.
class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)), buf_(kRecvBuf) {}

  // Sends m and hands each message of its answer (header included) to take, up to
  // NLMSG_DONE. An error answer fails with the kernel's reason.
  Status dump(Msg& m, const std::function<void(std::span<const uint8_t>)>& take) {
    const uint32_t seq = ++seq_;
    if (Status s = send(m.done(seq)); !s) return s;
    for (;;) {
      auto n = recv();
      if (!n) return Fail(n.error());
      std::span<const uint8_t> b(buf_.data(), *n);
      for (size_t off = 0; b.size() - off >= sizeof(nlmsghdr);) {
        nlmsghdr h;
        std::memcpy(&h, b.data() + off, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > b.size() - off) break;
        std::span<const uint8_t> msg = b.subspan(off, h.nlmsg_len);
        off += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), b.size() - off);
        if (h.nlmsg_seq != seq) continue;  // what is left of an earlier request
        if (h.nlmsg_type == NLMSG_DONE) return {};
        if (h.nlmsg_type == NLMSG_ERROR) return Fail(errorOf(msg));
        take(msg);
      }
    }
  }

  // Sends m and gives the first message of its answer, copied out.
  Result<std::vector<uint8_t>> ask(Msg& m) {
    const uint32_t seq = ++seq_;
    if (Status s = send(m.done(seq)); !s) return std::unexpected(s.error());
    for (;;) {
      auto n = recv();
      if (!n) return std::unexpected(n.error());
      std::span<const uint8_t> b(buf_.data(), *n);
      for (size_t off = 0; b.size() - off >= sizeof(nlmsghdr);) {
        nlmsghdr h;
        std::memcpy(&h, b.data() + off, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > b.size() - off) break;
        if (h.nlmsg_seq == seq) {
          return std::vector<uint8_t>(b.begin() + static_cast<long>(off),
                                      b.begin() + static_cast<long>(off + h.nlmsg_len));
        }
        off += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), b.size() - off);
      }
    }
  }

  // A change with an acknowledgement: 0, or the kernel's errno.
  Result<int> change(Msg& m) {
    auto a = ask(m);
    if (!a) return std::unexpected(a.error());
    if (a->size() < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail(Error::Sys("rtnetlink", EPROTO));
    nlmsghdr h;
    std::memcpy(&h, a->data(), sizeof h);
    if (h.nlmsg_type != NLMSG_ERROR) return Fail(Error::Sys("rtnetlink", EPROTO));
    nlmsgerr e;
    std::memcpy(&e, a->data() + NLMSG_HDRLEN, sizeof e);
    return -e.error;
  }

 private:
  static Error errorOf(std::span<const uint8_t> msg) {
    nlmsgerr e{};
    if (msg.size() >= NLMSG_LENGTH(sizeof e)) std::memcpy(&e, msg.data() + NLMSG_HDRLEN, sizeof e);
    return Error::Sys("rtnetlink", e.error < 0 ? -e.error : EPROTO);
  }

  Status send(std::span<const uint8_t> m) {
    sockaddr_nl k{};
    k.nl_family = AF_NETLINK;
    ssize_t r = RetryEintr([&] {
      return ::sendto(fd_.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&k), sizeof k);
    });
    if (r < 0) return Fail(Error::Sys("send rtnetlink", errno));
    return {};
  }

  // One datagram from the kernel (anything from another sender is dropped unread). A
  // datagram larger than the buffer would lose its end: that is a failure, not a shorter
  // answer.
  Result<size_t> recv() {
    for (;;) {
      sockaddr_nl from{};
      socklen_t fl = sizeof from;
      ssize_t r = RetryEintr([&] {
        fl = sizeof from;
        return ::recvfrom(fd_.get(), buf_.data(), buf_.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
      });
      if (r < 0) return Fail(Error::Sys("recv rtnetlink", errno));
      if (static_cast<size_t>(r) > buf_.size()) return Fail(Error::Sys("recv rtnetlink", EMSGSIZE));
      if (fl == sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0) return static_cast<size_t>(r);
    }
  }

  UniqueFd fd_;
  std::vector<uint8_t> buf_;
  uint32_t seq_ = 0;
};

rtmsg routeHead(uint8_t type, uint8_t scope) {
  rtmsg m{};
  m.rtm_family = AF_INET;
  m.rtm_dst_len = 24;
  m.rtm_table = RT_TABLE_MAIN;
  m.rtm_protocol = kHelperProtocol;
  m.rtm_scope = scope;
  m.rtm_type = type;
  return m;
}

// Deletes one of the helper's IPv4 routes of prefix n: its type and metric, through oif
// (0: any). The helper's mark is part of what the kernel matches, so no route of anyone
// else is ever removed. Gives whether one was.
Result<bool> deleteOurs(Conn& c, uint8_t n, uint8_t type, uint32_t metric, uint32_t oif) {
  Msg m(RTM_DELROUTE, NLM_F_ACK);
  m.body(routeHead(type, RT_SCOPE_NOWHERE));
  m.attr(RTA_DST, RequestedNet(n).addr.data(), 4);
  m.attr32(RTA_PRIORITY, metric);
  if (oif != 0) m.attr32(RTA_OIF, oif);
  auto r = c.change(m);
  if (!r) return std::unexpected(r.error());
  if (*r == ESRCH || *r == ENODEV) return false;
  if (*r != 0) return Fail(Error::Sys("rtnetlink", *r).Wrap(Format("маршрут %s не удалён: %%v", PrefixText(RequestedNet(n)))));
  return true;
}

// Adds one of the helper's routes of prefix n (exclusively: a route of the same prefix
// and metric is never replaced); one of the helper's own in the way is deleted first.
Status addOurs(Conn& c, uint8_t n, uint8_t type, uint8_t scope, uint32_t metric, uint32_t oif) {
  const std::string net = PrefixText(RequestedNet(n));
  for (int attempt = 0;; ++attempt) {
    Msg m(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    m.body(routeHead(type, scope));
    m.attr(RTA_DST, RequestedNet(n).addr.data(), 4);
    m.attr32(RTA_PRIORITY, metric);
    if (oif != 0) m.attr32(RTA_OIF, oif);
    auto r = c.change(m);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return {};
    if (*r != EEXIST || attempt > 0) {
      return Fail(Error::Sys("rtnetlink", *r).Wrap(Format("маршрут %s не проложен: %%v", net)));
    }
    for (;;) {
      auto d = deleteOurs(c, n, type, metric, 0);
      if (!d) return std::unexpected(d.error());
      if (!*d) break;
    }
  }
}

// The tunnel's device, attached on a new descriptor of /dev/net/tun. excl: only if it
// does not exist yet.
Result<UniqueFd> attach(bool excl, int* err) {
  auto fd = OpenDevice(kTunPath);
  if (!fd) return fd;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, kDevice, sizeof kDevice);
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (excl ? IFF_TUN_EXCL : 0));
  if (::ioctl(fd->get(), TUNSETIFF, &ifr) != 0) {
    *err = errno;
    return Fail(Error::Sys("ioctl TUNSETIFF", kDevice, errno));
  }
  return fd;
}

// Removes the device if nobody holds it: attached, made non-persistent, let go.
Result<bool> removeDevice() {
  if (::if_nametoindex(kDevice) == 0) return false;
  int err = 0;
  auto fd = attach(false, &err);
  if (!fd) {
    if (err == EBUSY || err == EINVAL || err == EPERM) {
      return Fail(Format("устройство %s занято другим процессом", kDevice));
    }
    return Fail(fd.error());
  }
  if (::ioctl(fd->get(), TUNSETPERSIST, 0) != 0) return Fail(Error::Sys("ioctl TUNSETPERSIST", kDevice, errno));
  fd->reset();  // the last descriptor of a device that does not persist takes it away
  return true;
}

// Writes value into the IPv6 setting name of the device (a sysctl file of /proc).
Status ipv6Setting(int confFd, const char* name, std::string_view value) {
  std::string path = Format("%s/%s/%s", kIPv6Conf, kDevice, name);
  auto fd = OpenWriteAt(confFd, name, path);
  if (!fd) return Fail(fd.error());
  if (Status s = WriteAll(fd->get(), value, path); !s) return s;
  return fd->Close(path);
}

// Makes the device: tun, no packet information, persistent, owned by us, IPv6 off and
// router advertisements refused while it is still down. One of that name nobody holds is
// removed first. The owner keeps other users from attaching to the device while openvpn
// does not hold it: kernels before the tun_permitted() fix (drivers/net/tun.c, 2025) let
// anyone attach to a persistent device that has neither owner nor group.
Status makeDevice() {
  int err = 0;
  auto fd = attach(true, &err);
  if (!fd && err == EBUSY) {
    if (auto r = removeDevice(); !r) return std::unexpected(r.error());
    fd = attach(true, &err);
  }
  if (!fd) return Fail(fd.error());
  if (::ioctl(fd->get(), TUNSETPERSIST, 1) != 0) return Fail(Error::Sys("ioctl TUNSETPERSIST", kDevice, errno));
  if (::ioctl(fd->get(), TUNSETOWNER, static_cast<unsigned long>(EffectiveUID())) != 0) {
    return Fail(Error::Sys("ioctl TUNSETOWNER", kDevice, errno));
  }
  // A kernel without IPv6 has no settings to change.
  if (auto ipv6 = Lstat(kIPv6Conf); ipv6 || ipv6.error().Errno() != ENOENT) {
    auto conf = OpenDir(Format("%s/%s", kIPv6Conf, kDevice));
    if (!conf) return Fail(conf.error());
    if (Status s = ipv6Setting(conf->get(), "accept_ra", "0\n"); !s) return s;
    if (Status s = ipv6Setting(conf->get(), "disable_ipv6", "1\n"); !s) return s;
  }
  return {};
}

// The name of the tun device the process holds ("iff:" of a /dev/net/tun descriptor's
// fdinfo), or empty. A process that cannot be read (gone, a zombie) holds none.
std::string heldDevice(pid_t pid) {
  const std::string fdPath = Format("/proc/%d/fd", pid);
  const std::string infoPath = Format("/proc/%d/fdinfo", pid);
  auto fds = OpenDir(fdPath);
  if (!fds) return "";
  auto names = ListDir(fds->get(), fdPath);
  if (!names) return "";
  for (const std::string& n : *names) {
    auto target = ReadLinkAt(fds->get(), n, fdPath);
    if (!target || *target != kTunPath) continue;
    auto info = OpenDir(infoPath);
    if (!info) return "";
    auto f = OpenFileAt(info->get(), n, infoPath);
    if (!f) continue;
    auto text = ReadUpTo(f->get(), 4096, infoPath);
    if (!text) continue;
    std::string_view t = *text;
    size_t at = t.rfind("\niff:\t") != std::string_view::npos ? t.rfind("\niff:\t") + 1
                : t.starts_with("iff:\t")                     ? 0
                                                              : std::string_view::npos;
    if (at == std::string_view::npos) continue;  // not attached to a device
    std::string_view name = t.substr(at + 5);
    return std::string(name.substr(0, name.find('\n')));
  }
  return "";
}

class NetlinkSource final : public Source {
 public:
  NetlinkSource(UniqueFd events, UniqueFd requests)
      : events_(std::move(events)), conn_(std::move(requests)) {}

  int Fd() const override { return events_.get(); }

  void Drain() override {
    char byte;
    for (int i = 0; i < kDrainMax; ++i) {
      // A datagram larger than the buffer is discarded whole.
      ssize_t r = RetryEintr([&] { return ::recv(events_.get(), &byte, 1, MSG_DONTWAIT | MSG_TRUNC); });
      if (r >= 0 || errno == ENOBUFS) continue;  // a lost message is no loss: Read follows
      if (errno != EAGAIN && errno != EWOULDBLOCK) lost_ = errno;
      return;
    }
  }

  std::chrono::milliseconds Period() const override { return std::chrono::milliseconds(0); }

  Result<Snapshot> Read(const Policy& policy, pid_t openvpn) override {
    if (lost_ != 0) return Fail(Error::Sys("recv rtnetlink", lost_));
    Snapshot s;
    auto take = [&s](std::span<const uint8_t> msg) { DecodeNetlink(msg, &s); };
    {
      // Without the counters, which are most of what the kernel gathers per link.
      Msg m(RTM_GETLINK, NLM_F_DUMP);
      m.body(ifinfomsg{});
      m.attr32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
      if (Status st = conn_.dump(m, take); !st) return std::unexpected(st.error());
    }
    {
      Msg m(RTM_GETADDR, NLM_F_DUMP);
      m.body(ifaddrmsg{});
      if (Status st = conn_.dump(m, take); !st) return std::unexpected(st.error());
    }
    {
      // Every family, every table.
      Msg m(RTM_GETROUTE, NLM_F_DUMP);
      m.body(rtmsg{});
      if (Status st = conn_.dump(m, take); !st) return std::unexpected(st.error());
    }
    for (uint8_t n : policy.prefixes) {
      // Where 10.9.N.1 would go now, policy rules and every table honoured.
      Msg m(RTM_GETROUTE, 0);
      rtmsg r{};
      r.rtm_family = AF_INET;
      r.rtm_dst_len = 32;
      m.body(r);
      const uint8_t host[4] = {10, 9, n, 1};
      m.attr(RTA_DST, host, sizeof host);
      auto a = conn_.ask(m);
      if (!a) return std::unexpected(a.error());
      auto l = DecodeLookup(*a);
      if (!l) return Fail(Format("rtnetlink: непонятный ответ на поиск маршрута к 10.9.%d.1", n));
      s.lookups.push_back(*l);
    }
    if (openvpn > 0) {
      std::string dev = heldDevice(openvpn);
      for (const Link& l : s.links) {
        if (!dev.empty() && l.name == dev) s.tunnel = l.ifindex;
      }
    }
    return s;
  }

  Status InstallRun(const Policy& policy) override {
    if (Status s = makeDevice(); !s) return s;
    for (uint8_t n : policy.prefixes) {
      if (Status s = addOurs(conn_, n, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE, kRejectMetric, 0); !s) return s;
    }
    return {};
  }

  Status RouteToTunnel(const Policy& policy, uint32_t ifindex) override {
    for (uint8_t n : policy.prefixes) {
      if (Status s = addOurs(conn_, n, RTN_UNICAST, RT_SCOPE_LINK, kTunnelMetric, ifindex); !s) return s;
    }
    return {};
  }

  Status Unroute(const Policy& policy, uint32_t ifindex) override {
    for (uint8_t n : policy.prefixes) {
      if (auto d = deleteOurs(conn_, n, RTN_UNICAST, kTunnelMetric, ifindex); !d) return std::unexpected(d.error());
    }
    return {};
  }

  Status DownInterface(uint32_t ifindex) override {
    // By index, so no name is looked up twice: IFF_UP cleared, nothing else changed.
    Msg m(RTM_NEWLINK, NLM_F_ACK);
    ifinfomsg link{};
    link.ifi_index = static_cast<int>(ifindex);
    link.ifi_change = IFF_UP;
    m.body(link);
    auto r = conn_.change(m);
    if (!r) return std::unexpected(r.error());
    if (*r != 0) return Fail(Error::Sys("rtnetlink", *r));
    return {};
  }

  Status RemoveRun(const Policy& policy) override {
    Status first;
    auto keep = [&first](Status s) {
      if (!s && first) first = std::move(s);
    };
    for (uint8_t n : policy.prefixes) {
      for (auto [type, metric] : {std::pair{RTN_UNICAST, kTunnelMetric}, {RTN_UNREACHABLE, kRejectMetric}}) {
        for (int i = 0; i < 64; ++i) {  // one per interface it may be on; a bound all the same
          auto d = deleteOurs(conn_, n, static_cast<uint8_t>(type), metric, 0);
          if (!d) keep(std::unexpected(d.error()));
          if (!d || !*d) break;
        }
      }
    }
    if (auto r = removeDevice(); !r) keep(std::unexpected(r.error()));
    return first;
  }

 private:
  UniqueFd events_;
  Conn conn_;
  int lost_ = 0;  // the errno of a subscription that can no longer be read
};

}  // namespace

Result<std::unique_ptr<Source>> OpenSource() {
  auto events = openSocket(kGroups);
  if (!events) return std::unexpected(events.error());
  auto requests = openSocket(0);
  if (!requests) return std::unexpected(requests.error());
  return std::unique_ptr<Source>(new NetlinkSource(std::move(*events), std::move(*requests)));
}

Result<int> RemoveLeftovers() {
  auto fd = openSocket(0);
  if (!fd) return std::unexpected(fd.error());
  Conn c(std::move(*fd));
  // Every route with the helper's mark, in any table and family, as the dump names it:
  // the deletion carries its family, prefix, table, type, metric and the mark.
  std::vector<Msg> deletions;
  Msg dump(RTM_GETROUTE, NLM_F_DUMP);
  dump.body(rtmsg{});
  Status listed = c.dump(dump, [&deletions](std::span<const uint8_t> msg) {
    if (msg.size() < NLMSG_LENGTH(sizeof(rtmsg))) return;
    rtmsg r;
    std::memcpy(&r, msg.data() + NLMSG_HDRLEN, sizeof r);
    if (r.rtm_protocol != kHelperProtocol || (r.rtm_flags & RTM_F_CLONED) != 0) return;
    Msg m(RTM_DELROUTE, NLM_F_ACK);
    rtmsg head{};
    head.rtm_family = r.rtm_family;
    head.rtm_dst_len = r.rtm_dst_len;
    head.rtm_table = r.rtm_table;
    head.rtm_protocol = r.rtm_protocol;
    head.rtm_type = r.rtm_type;
    head.rtm_scope = RT_SCOPE_NOWHERE;
    m.body(head);
    std::span<const uint8_t> attrs = msg.subspan(NLMSG_SPACE(sizeof(rtmsg)));
    for (size_t off = 0; attrs.size() - off >= sizeof(rtattr);) {
      rtattr a;
      std::memcpy(&a, attrs.data() + off, sizeof a);
      if (a.rta_len < sizeof a || a.rta_len > attrs.size() - off) return;
      if (a.rta_type == RTA_DST || a.rta_type == RTA_PRIORITY || a.rta_type == RTA_TABLE ||
          a.rta_type == RTA_OIF) {
        m.attr(a.rta_type, attrs.data() + off + sizeof a, a.rta_len - sizeof a);
      }
      off += std::min<size_t>(RTA_ALIGN(a.rta_len), attrs.size() - off);
    }
    deletions.push_back(std::move(m));
  });
  if (!listed) return std::unexpected(listed.error());
  int removed = 0;
  Status first;
  for (Msg& m : deletions) {
    auto r = c.change(m);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) ++removed;
    else if (*r != ESRCH && first) first = Fail(Error::Sys("rtnetlink", *r).Wrap("маршрут не удалён: %v"));
  }
  auto dev = removeDevice();
  if (!dev) return std::unexpected(dev.error());
  if (!first) return std::unexpected(first.error());
  return removed + (*dev ? 1 : 0);
}

std::string_view TunnelDevice() { return kDevice; }

}  // namespace velmora::routeguard
