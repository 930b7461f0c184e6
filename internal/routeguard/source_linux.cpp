// The Linux routing socket: rtnetlink, subscribed to IPv4/IPv6 route and address changes
// and to link changes (for interfaces that go away). Only the kernel's messages count;
// another process may send to the socket's port, and what it sends is dropped.

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <functional>

#include "internal/routeguard/netlink.h"
#include "internal/routeguard/routeguard.h"

namespace velmora::routeguard {

static_assert(nl::kHeaderSize == sizeof(nlmsghdr));
static_assert(nl::kRtmsgSize == sizeof(rtmsg));
static_assert(nl::kIfaddrmsgSize == sizeof(ifaddrmsg));
static_assert(nl::kIfinfomsgSize == sizeof(ifinfomsg));
static_assert(nl::kAttrHeader == sizeof(rtattr));
static_assert(nl::kNexthopSize == sizeof(rtnexthop));
static_assert(nl::kDone == NLMSG_DONE && nl::kNewLink == RTM_NEWLINK && nl::kDelLink == RTM_DELLINK);
static_assert(nl::kNewAddr == RTM_NEWADDR && nl::kGetAddr == RTM_GETADDR);
static_assert(nl::kNewRoute == RTM_NEWROUTE && nl::kGetRoute == RTM_GETROUTE);
static_assert(nl::kAfInet == AF_INET && nl::kAfInet6 == AF_INET6);
static_assert(nl::kRtaDst == RTA_DST && nl::kRtaOif == RTA_OIF && nl::kRtaMultipath == RTA_MULTIPATH);
static_assert(nl::kIfaAddress == IFA_ADDRESS && nl::kIfaLocal == IFA_LOCAL);
static_assert(offsetof(ifaddrmsg, ifa_index) == 4 && offsetof(ifinfomsg, ifi_index) == 4);
static_assert(offsetof(rtnexthop, rtnh_ifindex) == 4);

namespace {

constexpr size_t kBuf = 64 * 1024;
constexpr int kRcvBuf = 1 << 20;
constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                             RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;

// A route socket bound to groups; the failure keeps errno.
UniqueFd openSocket(unsigned groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return fd;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    fd.reset();
    errno = e;
  }
  return fd;
}

// One datagram from the kernel: its length, 0 for one from anyone else, -1 on failure.
ssize_t recvKernel(int fd, uint8_t* buf, size_t n) {
  sockaddr_nl from{};
  socklen_t fl = sizeof from;
  ssize_t r = RetryEintr([&] {
    fl = sizeof from;
    return ::recvfrom(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  });
  if (r < 0) return -1;
  if (fl != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return 0;
  return r;
}

// Sends a filled-in request to the kernel.
Status sendKernel(int fd, const nlmsghdr& h) {
  sockaddr_nl k{};
  k.nl_family = AF_NETLINK;
  if (::sendto(fd, &h, h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&k), sizeof k) < 0) {
    return Fail(Error::Sys("send rtnetlink", errno));
  }
  return {};
}

// A request of one fixed-size body after its header.
template <typename Body>
struct Request {
  explicit Request(uint16_t type) {
    h.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    h.nlmsg_type = type;
  }
  nlmsghdr h{};
  Body body{};
};

// The body of a link dump request: the link header and the mask of what to leave out.
struct linkDump {
  ifinfomsg link;
  rtattr maskAttr;
  uint32_t mask;
};

// Reading needs a buffer as large as the kernel's biggest datagram; it lives on the guard
// thread's stack for the length of one call, so nothing of it stays after the run.
class NetlinkSource final : public Source {
 public:
  explicit NetlinkSource(UniqueFd fd) : fd_(std::move(fd)) {}

  int Fd() const override { return fd_.get(); }

  Result<std::vector<Record>> Read(bool* lost) override {
    *lost = false;
    uint8_t buf[kBuf];
    ssize_t r = recvKernel(fd_.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == ENOBUFS) {
        *lost = true;
        return std::vector<Record>{};
      }
      if (errno == EAGAIN) return std::vector<Record>{};
      return Fail(Error::Sys("recv rtnetlink", errno));
    }
    return DecodeNetlink(std::span<const uint8_t>(buf, static_cast<size_t>(r)));
  }

  Result<std::vector<Record>> Dump() override {
    UniqueFd fd = openSocket(0);
    if (!fd.valid()) return Fail(Error::Sys("socket rtnetlink", errno));
    uint8_t buf[kBuf];
    std::vector<Record> out;
    auto decode = [&out](const nlmsghdr&, std::span<const uint8_t> msg) {
      auto rs = DecodeNetlink(msg);
      out.insert(out.end(), rs.begin(), rs.end());
    };
    for (auto [type, seq] : {std::pair<uint16_t, uint32_t>{RTM_GETROUTE, 1}, {RTM_GETADDR, 2}}) {
      Request<rtgenmsg> req(type);
      req.h.nlmsg_seq = seq;
      req.body.rtgen_family = AF_UNSPEC;
      if (Status s = dumpOne(fd.get(), req.h, buf, decode); !s) return std::unexpected(s.error());
    }
    return out;
  }

  Result<std::vector<uint32_t>> Links() override {
    UniqueFd fd = openSocket(0);
    if (!fd.valid()) return Fail(Error::Sys("socket rtnetlink", errno));
    // Without the counters, which are most of what the kernel would gather per link.
    Request<linkDump> req(RTM_GETLINK);
    req.h.nlmsg_seq = 3;
    req.body.link.ifi_family = AF_UNSPEC;
    req.body.maskAttr = {static_cast<unsigned short>(RTA_LENGTH(sizeof req.body.mask)), IFLA_EXT_MASK};
    req.body.mask = RTEXT_FILTER_SKIP_STATS;
    uint8_t buf[kBuf];
    std::vector<uint32_t> out;
    auto indexes = [&out](const nlmsghdr& h, std::span<const uint8_t> msg) {
      if (h.nlmsg_type != RTM_NEWLINK || msg.size() < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
      ifinfomsg link;
      std::memcpy(&link, msg.data() + NLMSG_HDRLEN, sizeof link);
      if (link.ifi_index > 0) out.push_back(static_cast<uint32_t>(link.ifi_index));
    };
    if (Status s = dumpOne(fd.get(), req.h, buf, indexes); !s) return std::unexpected(s.error());
    return out;
  }

 private:
  // Sends one dump request (its header filled in but for the flags) and hands each message
  // of the answer to take, up to NLMSG_DONE.
  static Status dumpOne(int fd, nlmsghdr& req, std::span<uint8_t> buf,
                        const std::function<void(const nlmsghdr&, std::span<const uint8_t>)>& take) {
    req.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const uint32_t seq = req.nlmsg_seq;
    if (Status s = sendKernel(fd, req); !s) return s;
    for (;;) {
      ssize_t r = recvKernel(fd, buf.data(), buf.size());
      if (r < 0) return Fail(Error::Sys("recv rtnetlink", errno));
      std::span<const uint8_t> b(buf.data(), static_cast<size_t>(r));
      for (size_t off = 0; off + sizeof(nlmsghdr) <= b.size();) {
        nlmsghdr h;
        std::memcpy(&h, b.data() + off, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > b.size() - off) break;
        // The answer ends with NLMSG_DONE (or an error message) of this request.
        if (h.nlmsg_seq == seq && h.nlmsg_type == NLMSG_DONE) return {};
        if (h.nlmsg_seq == seq && h.nlmsg_type == NLMSG_ERROR) {
          return Fail(Error("rtnetlink отказал в списке маршрутов"));
        }
        take(h, b.subspan(off, h.nlmsg_len));
        off += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }

  UniqueFd fd_;
};

// Sends one request (its nlmsghdr filled in but for flags and sequence) and reads the
// kernel's acknowledgement.
Status request(nlmsghdr* req) {
  UniqueFd fd = openSocket(0);
  if (!fd.valid()) return Fail(Error::Sys("socket rtnetlink", errno));
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req->nlmsg_seq = 1;
  if (Status s = sendKernel(fd.get(), *req); !s) return s;
  uint8_t buf[512];
  ssize_t r = recvKernel(fd.get(), buf, sizeof buf);
  nlmsgerr e{};
  if (r < static_cast<ssize_t>(NLMSG_LENGTH(sizeof e))) {
    return Fail(Error::Sys("recv rtnetlink", r < 0 ? errno : EPROTO));
  }
  std::memcpy(&e, buf + NLMSG_HDRLEN, sizeof e);
  if (e.error != 0) return Fail(Error::Sys("rtnetlink", -e.error));
  return {};
}

}  // namespace

Status DownInterface(uint32_t ifindex) {
  // By index, so no name is looked up twice: IFF_UP cleared, nothing else changed.
  Request<ifinfomsg> req(RTM_NEWLINK);
  req.body.ifi_family = AF_UNSPEC;
  req.body.ifi_index = static_cast<int>(ifindex);
  req.body.ifi_flags = 0;
  req.body.ifi_change = IFF_UP;
  return request(&req.h);
}

Status DeleteIPv4Route(const Record& r) {
  // The main table's route to that prefix through that interface, whatever its gateway,
  // metric or origin.
  struct {
    nlmsghdr h;
    rtmsg m;
    rtattr dstA;
    uint8_t dst[4];
    rtattr oifA;
    uint32_t oif;
  } req{};
  static_assert(sizeof req == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(4) + RTA_LENGTH(4));
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_DELROUTE;
  req.m.rtm_family = AF_INET;
  req.m.rtm_dst_len = static_cast<uint8_t>(r.len);
  req.m.rtm_table = RT_TABLE_MAIN;
  req.m.rtm_scope = RT_SCOPE_NOWHERE;
  req.dstA.rta_len = RTA_LENGTH(4);
  req.dstA.rta_type = RTA_DST;
  std::memcpy(req.dst, r.addr.data(), 4);
  req.oifA.rta_len = RTA_LENGTH(4);
  req.oifA.rta_type = RTA_OIF;
  req.oif = r.ifindex;
  return request(&req.h);
}

Result<std::unique_ptr<Source>> Source::Open() {
  UniqueFd fd = openSocket(kGroups);
  if (!fd.valid()) return Fail(Error::Sys("socket rtnetlink", errno));
  // Room for a burst of changes (openvpn's start adds a handful); a loss is noticed and
  // answered with a dump.
  int size = kRcvBuf;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return std::unique_ptr<Source>(new NetlinkSource(std::move(fd)));
}

}  // namespace velmora::routeguard
