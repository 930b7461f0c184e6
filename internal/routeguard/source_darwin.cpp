// The macOS routing socket: PF_ROUTE, which reports every route and address change to
// each reader; the current state comes from the routing sysctls, in the same message form.

#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sockio.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "internal/base/fs.h"
#include "internal/routeguard/routeguard.h"
#include "internal/routeguard/routesock.h"

namespace velmora::routeguard {

static_assert(rs::kVersion == RTM_VERSION);
static_assert(rs::kAdd == RTM_ADD && rs::kChange == RTM_CHANGE && rs::kGet == RTM_GET);
static_assert(rs::kNewAddr == RTM_NEWADDR);
static_assert(rs::kRtMsgSize == sizeof(rt_msghdr));
static_assert(rs::kRtIndex == offsetof(rt_msghdr, rtm_index));
static_assert(rs::kRtFlags == offsetof(rt_msghdr, rtm_flags));
static_assert(rs::kRtAddrs == offsetof(rt_msghdr, rtm_addrs));
static_assert(rs::kIfaMsgSize == sizeof(ifa_msghdr));
static_assert(rs::kIfaAddrs == offsetof(ifa_msghdr, ifam_addrs));
static_assert(rs::kIfaIndex == offsetof(ifa_msghdr, ifam_index));
static_assert(rs::kFlagHost == RTF_HOST);
static_assert(rs::kDst == RTAX_DST && rs::kGateway == RTAX_GATEWAY && rs::kNetmask == RTAX_NETMASK);
static_assert(rs::kIfp == RTAX_IFP && rs::kIfa == RTAX_IFA && rs::kBrd == RTAX_BRD);
static_assert(rs::kMaxAddrs == RTAX_MAX);
static_assert(rs::kAfInet == AF_INET && rs::kAfInet6 == AF_INET6 && rs::kAfLink == AF_LINK);
static_assert(rs::kInAddrOffset == offsetof(sockaddr_in, sin_addr));
static_assert(rs::kIn6AddrOffset == offsetof(sockaddr_in6, sin6_addr));
static_assert(rs::kDlIndexOffset == offsetof(sockaddr_dl, sdl_index));

namespace {

constexpr size_t kBuf = 8192;
constexpr int kRcvBuf = 1 << 20;

// One routing sysctl's whole answer.
Result<std::vector<uint8_t>> table(int what) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, 0, what, 0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t n = 0;
    if (::sysctl(mib, 6, nullptr, &n, nullptr, 0) != 0) return Fail(Error::Sys("sysctl", errno));
    std::vector<uint8_t> buf(n + n / 4 + 1024);
    n = buf.size();
    if (::sysctl(mib, 6, buf.data(), &n, nullptr, 0) == 0) {
      buf.resize(n);
      return buf;
    }
    if (errno != ENOMEM) return Fail(Error::Sys("sysctl", errno));
  }
  return Fail(Error::Sys("sysctl", ENOMEM));
}

class RouteSocketSource final : public Source {
 public:
  explicit RouteSocketSource(UniqueFd fd) : fd_(std::move(fd)) {}

  int Fd() const override { return fd_.get(); }

  Result<std::vector<Record>> Read(bool* lost) override {
    *lost = false;
    uint8_t buf[kBuf];  // on the guard thread's stack, as on Linux
    auto r = ReadSome(fd_.get(), reinterpret_cast<char*>(buf), sizeof buf, "PF_ROUTE");
    if (!r) {
      int err = r.error().Errno();
      if (err == ENOBUFS) {
        *lost = true;
        return std::vector<Record>{};
      }
      if (err == EAGAIN) return std::vector<Record>{};
      return Fail(Error::Sys("read PF_ROUTE", err));
    }
    if (*r == 0) return Fail(Error("сокет маршрутов закрылся"));
    return DecodeRouteSocket(std::span<const uint8_t>(buf, *r));
  }

  Result<std::vector<Record>> Dump() override {
    std::vector<Record> out;
    for (int what : {NET_RT_DUMP, NET_RT_IFLIST}) {
      auto b = table(what);
      if (!b) return std::unexpected(b.error());
      auto rs = DecodeRouteSocket(*b);
      out.insert(out.end(), rs.begin(), rs.end());
    }
    return out;
  }

  Result<std::vector<uint32_t>> Links() override {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return Fail(Error::Sys("if_nameindex", errno));
    std::vector<uint32_t> out;
    for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name != nullptr; ++i) {
      out.push_back(i->if_index);
    }
    ::if_freenameindex(list);
    return out;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Status DownInterface(uint32_t ifindex) {
  ifreq ifr{};
  if (::if_indextoname(ifindex, ifr.ifr_name) == nullptr) return Fail(Error::Sys("if_indextoname", errno));
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd.valid()) return Fail(Error::Sys("socket", errno));
  Status s;
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
    s = Fail(Error::Sys("SIOCGIFFLAGS", ifr.ifr_name, errno));
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) s = Fail(Error::Sys("SIOCSIFFLAGS", ifr.ifr_name, errno));
  }
  return s;
}

Status DeleteIPv4Route(const Record& r) {
  // RTM_DELETE of that destination and netmask; the kernel finds the route itself.
  struct {
    rt_msghdr h;
    sockaddr_in dst;
    sockaddr_in mask;
  } m{};
  m.h.rtm_msglen = sizeof m;
  m.h.rtm_version = RTM_VERSION;
  m.h.rtm_type = RTM_DELETE;
  m.h.rtm_addrs = RTA_DST | RTA_NETMASK;
  m.h.rtm_seq = 1;
  m.h.rtm_pid = SelfPid();
  m.dst.sin_len = sizeof m.dst;
  m.dst.sin_family = AF_INET;
  std::memcpy(&m.dst.sin_addr, r.addr.data(), 4);
  m.mask.sin_len = sizeof m.mask;
  m.mask.sin_family = AF_INET;
  uint32_t bits = r.len == 0 ? 0 : ~uint32_t{0} << (32 - r.len);
  m.mask.sin_addr.s_addr = htonl(bits);
  UniqueFd fd(::socket(PF_ROUTE, SOCK_RAW, AF_INET));
  if (!fd.valid()) return Fail(Error::Sys("socket PF_ROUTE", errno));
  // One message, written whole or refused.
  if (auto w = WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(&m), sizeof m)); !w) {
    return Fail(Error::Sys("write PF_ROUTE", w.error().Errno()));
  }
  return {};
}

Result<std::unique_ptr<Source>> Source::Open() {
  UniqueFd fd(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
  if (!fd.valid()) return Fail(Error::Sys("socket PF_ROUTE", errno));
  (void)SetCloseOnExec(fd.get());
  int size = kRcvBuf;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return std::unique_ptr<Source>(new RouteSocketSource(std::move(fd)));
}

}  // namespace velmora::routeguard
