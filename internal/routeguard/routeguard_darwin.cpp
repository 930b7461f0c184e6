// The macOS side of the watcher of routeguard.h (Guard, its Source of records): a PF_ROUTE
// socket whose messages it reads as they come, the routing sysctls for the whole state,
// the interface listing, and the down and delete the watcher asks for. OpenSource of
// source.h, which reads the kernel's tables, replaces it together with that watcher.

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
#include "internal/routeguard/bytes.h"
#include "internal/routeguard/routeguard.h"

namespace velmora::routeguard {
namespace {

constexpr size_t kBuf = 8192;
constexpr int kRcvBuf = 1 << 20;

// The sockaddrs of one message by RTAX slot; false when one runs past the message.
bool sockaddrs(std::span<const uint8_t> b, int addrs, std::span<const uint8_t> (&sa)[RTAX_MAX]) {
  size_t off = 0;
  for (int i = 0; i < RTAX_MAX; ++i) {
    if ((addrs & (1 << i)) == 0) continue;
    if (off >= b.size()) return false;
    size_t len = b[off];
    if (len > b.size() - off) return false;
    sa[i] = b.subspan(off, len);
    off += len == 0 ? 4 : ((len - 1) | 3) + 1;
  }
  return true;
}

// An IPv4 or IPv6 address out of a sockaddr; false for other families or short ones.
bool addrOf(std::span<const uint8_t> sa, Family* fam, std::array<uint8_t, 16>* a) {
  if (sa.size() < 2) return false;
  *a = {};
  if (sa[1] == AF_INET && sa.size() >= offsetof(sockaddr_in, sin_addr) + 4) {
    *fam = Family::V4;
    std::memcpy(a->data(), sa.data() + offsetof(sockaddr_in, sin_addr), 4);
    return true;
  }
  if (sa[1] == AF_INET6 && sa.size() >= offsetof(sockaddr_in6, sin6_addr) + 16) {
    *fam = Family::V6;
    std::memcpy(a->data(), sa.data() + offsetof(sockaddr_in6, sin6_addr), 16);
    return true;
  }
  return false;
}

// The prefix length of a netmask sockaddr, which the kernel may shorten (an empty one is
// /0); the leading one bits count, so a mask with holes counts as the wider prefix.
int maskLen(std::span<const uint8_t> sa, Family fam) {
  size_t from = fam == Family::V4 ? offsetof(sockaddr_in, sin_addr) : offsetof(sockaddr_in6, sin6_addr);
  size_t n = fam == Family::V4 ? 4 : 16;
  int len = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = from + i < sa.size() ? sa[from + i] : 0;
    for (int bit = 7; bit >= 0; --bit) {
      if ((byte & (1 << bit)) == 0) return len;
      ++len;
    }
  }
  return len;
}

uint32_t linkIndex(std::span<const uint8_t> sa) {
  if (sa.size() < offsetof(sockaddr_dl, sdl_index) + 2 || sa[1] != AF_LINK) return 0;
  return load<uint16_t>(sa, offsetof(sockaddr_dl, sdl_index));
}

void route(std::span<const uint8_t> m, std::vector<Record>& out) {
  if (m.size() < sizeof(rt_msghdr)) return;
  uint32_t index = load<uint16_t>(m, offsetof(rt_msghdr, rtm_index));
  int flags = load<int32_t>(m, offsetof(rt_msghdr, rtm_flags));
  int addrs = load<int32_t>(m, offsetof(rt_msghdr, rtm_addrs));
  std::span<const uint8_t> sa[RTAX_MAX];
  if (!sockaddrs(m.subspan(sizeof(rt_msghdr)), addrs, sa)) return;
  Family fam;
  std::array<uint8_t, 16> dst;
  if (!addrOf(sa[RTAX_DST], &fam, &dst)) return;
  int full = fam == Family::V4 ? 32 : 128;
  int len = (flags & RTF_HOST) != 0 || (addrs & RTA_NETMASK) == 0 ? full : maskLen(sa[RTAX_NETMASK], fam);
  if (index == 0) index = linkIndex(sa[RTAX_IFP]);
  if (index == 0) index = linkIndex(sa[RTAX_GATEWAY]);
  out.push_back(MakeRecord(Kind::Route, fam, dst, len, index));
}

void address(std::span<const uint8_t> m, std::vector<Record>& out) {
  if (m.size() < sizeof(ifa_msghdr)) return;
  int addrs = load<int32_t>(m, offsetof(ifa_msghdr, ifam_addrs));
  uint32_t index = load<uint16_t>(m, offsetof(ifa_msghdr, ifam_index));
  std::span<const uint8_t> sa[RTAX_MAX];
  if (!sockaddrs(m.subspan(sizeof(ifa_msghdr)), addrs, sa) || index == 0) return;
  Family fam;
  std::array<uint8_t, 16> a;
  if (!addrOf(sa[RTAX_IFA], &fam, &a)) return;
  int full = fam == Family::V4 ? 32 : 128;
  int len = (addrs & RTA_NETMASK) == 0 ? full : maskLen(sa[RTAX_NETMASK], fam);
  out.push_back(MakeRecord(Kind::Address, fam, a, len, index));
  Family pfam;
  std::array<uint8_t, 16> peer;
  if (addrOf(sa[RTAX_BRD], &pfam, &peer) && pfam == fam && peer != a) {
    out.push_back(MakeRecord(Kind::Address, fam, peer, full, index));
  }
}

// The records of the routing messages in buf: RTM_ADD, RTM_CHANGE and RTM_GET with their
// destination and netmask, RTM_NEWADDR with the address, its netmask and peer.
std::vector<Record> decode(std::span<const uint8_t> buf) {
  std::vector<Record> out;
  size_t off = 0;
  while (off + 4 <= buf.size()) {
    uint16_t len = load<uint16_t>(buf, off);
    if (len < 4 || len > buf.size() - off) break;
    std::span<const uint8_t> m = buf.subspan(off, len);
    if (m[2] == RTM_VERSION) {
      uint8_t type = m[3];
      if (type == RTM_ADD || type == RTM_CHANGE || type == RTM_GET) route(m, out);
      else if (type == RTM_NEWADDR) address(m, out);
    }
    off += len;
  }
  return out;
}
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
    return decode(std::span<const uint8_t>(buf, *r));
  }

  Result<std::vector<Record>> Dump() override {
    std::vector<Record> out;
    for (int what : {NET_RT_DUMP, NET_RT_IFLIST}) {
      auto b = table(what);
      if (!b) return std::unexpected(b.error());
      auto rs = decode(*b);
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
