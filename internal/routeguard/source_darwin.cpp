// The macOS Source: the kernel's tables from the routing sysctls (NET_RT_DUMP,
// NET_RT_IFLIST), the tunnel from the run's openvpn's utun control socket (libproc), the
// helper's routes written to a PF_ROUTE socket one message at a time, and a second
// PF_ROUTE socket that only wakes the guard.
//
// Nothing read from a routing socket is trusted: any local user may write to one, and
// what the kernel refuses it still hands to every routing socket (rtsock.c route_output:
// a message whose length field disagrees with its size is passed on untouched, a refused
// one with rtm_errno set); the kernel also drops messages for a full socket without a
// word. So a message only wakes the guard, which then reads the tables, and re-reads them
// every second besides.

#include <libproc.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <sys/sockio.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/routeguard/routesock.h"
#include "internal/routeguard/source.h"

namespace velmora::routeguard {

static_assert(rs::kVersion == RTM_VERSION);
static_assert(rs::kAdd == RTM_ADD && rs::kDelete == RTM_DELETE && rs::kGet == RTM_GET);
static_assert(rs::kNewAddr == RTM_NEWADDR && rs::kIfInfo == RTM_IFINFO);
static_assert(rs::kRtMsgSize == sizeof(rt_msghdr));
static_assert(rs::kRtIndex == offsetof(rt_msghdr, rtm_index));
static_assert(rs::kRtFlags == offsetof(rt_msghdr, rtm_flags));
static_assert(rs::kRtAddrs == offsetof(rt_msghdr, rtm_addrs));
static_assert(rs::kRtPid == offsetof(rt_msghdr, rtm_pid));
static_assert(rs::kRtSeq == offsetof(rt_msghdr, rtm_seq));
static_assert(rs::kRtErrno == offsetof(rt_msghdr, rtm_errno));
static_assert(rs::kIfMsgSize == sizeof(if_msghdr));
static_assert(rs::kIfmAddrs == offsetof(if_msghdr, ifm_addrs));
static_assert(rs::kIfmFlags == offsetof(if_msghdr, ifm_flags));
static_assert(rs::kIfmIndex == offsetof(if_msghdr, ifm_index));
static_assert(rs::kIfaMsgSize == sizeof(ifa_msghdr));
static_assert(rs::kIfaAddrs == offsetof(ifa_msghdr, ifam_addrs));
static_assert(rs::kIfaIndex == offsetof(ifa_msghdr, ifam_index));
static_assert(rs::kFlagUp == RTF_UP && rs::kFlagGateway == RTF_GATEWAY && rs::kFlagHost == RTF_HOST);
static_assert(rs::kFlagReject == RTF_REJECT && rs::kFlagDone == RTF_DONE && rs::kFlagLlinfo == RTF_LLINFO);
static_assert(rs::kFlagStatic == RTF_STATIC && rs::kFlagBlackhole == RTF_BLACKHOLE);
static_assert(rs::kFlagProto1 == RTF_PROTO1 && rs::kFlagWasCloned == RTF_WASCLONED);
static_assert(rs::kFlagLocal == RTF_LOCAL && rs::kFlagBroadcast == RTF_BROADCAST &&
              rs::kFlagMulticast == RTF_MULTICAST);
static_assert(rs::kIffUp == IFF_UP && rs::kIffPointToPoint == IFF_POINTOPOINT);
static_assert(rs::kDst == RTAX_DST && rs::kGateway == RTAX_GATEWAY && rs::kNetmask == RTAX_NETMASK);
static_assert(rs::kIfp == RTAX_IFP && rs::kIfa == RTAX_IFA && rs::kBrd == RTAX_BRD);
static_assert(rs::kMaxAddrs == RTAX_MAX);
static_assert(rs::kAfInet == AF_INET && rs::kAfInet6 == AF_INET6 && rs::kAfLink == AF_LINK);
static_assert(rs::kSinSize == sizeof(sockaddr_in));
static_assert(rs::kInAddrOffset == offsetof(sockaddr_in, sin_addr));
static_assert(rs::kIn6AddrOffset == offsetof(sockaddr_in6, sin6_addr));
static_assert(rs::kDlIndexOffset == offsetof(sockaddr_dl, sdl_index));
static_assert(rs::kDlNlenOffset == offsetof(sockaddr_dl, sdl_nlen));
static_assert(rs::kDlDataOffset == offsetof(sockaddr_dl, sdl_data));
static_assert(rs::kSockaddrMax == sizeof(sockaddr_storage));

namespace {

using namespace std::chrono_literals;

// How many waiting messages one Drain discards at most; the guard reads the tables after
// it whatever was left.
constexpr int kDrainMax = 256;

// One routing sysctl's whole answer: what (NET_RT_DUMP, NET_RT_IFLIST) of family af (0:
// all) and arg (an interface index for NET_RT_IFLIST, 0: all). The kernel gives ENOMEM when
// the table grew between the size and the copy; then again, with room to spare.
Result<std::vector<uint8_t>> table(int what, int af, int arg) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, af, what, arg};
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

// The answers decoded into one Snapshot; a failure when one is not a whole answer, since
// a table the guard cannot read whole is not one it may judge.
Status readInto(int what, int af, Snapshot* s) {
  auto b = table(what, af, 0);
  if (!b) return std::unexpected(b.error());
  if (!DecodeRouteSocket(*b, s)) return Fail("ядро выдало таблицу маршрутов, которую не удалось разобрать");
  return {};
}

// The IPv4 routes alone: what the writes check before they change anything.
Result<std::vector<Route>> ipv4Routes() {
  Snapshot s;
  if (Status st = readInto(NET_RT_DUMP, AF_INET, &s); !st) return std::unexpected(st.error());
  return std::move(s.routes);
}

// The utun interface that the process pid holds a connected utun control socket of
// (if_utun.c: the control com.apple.net.utun_control, unit n for utun<n-1>); empty when it
// holds none, or has ended.
Result<std::string> tunnelOf(pid_t pid) {
  // proc_pidinfo gives 0 both for nothing and for a failure; errno tells them apart. A
  // process that has ended (ESRCH) holds no tunnel.
  auto list = [pid](void* buf, int size, int* got) -> Status {
    errno = 0;
    *got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, buf, size);
    if (*got <= 0 && errno != 0 && errno != ESRCH) return Fail(Error::Sys("proc_pidinfo", errno));
    return {};
  };
  std::vector<proc_fdinfo> fds;
  for (int attempt = 0;; ++attempt) {
    // Without a buffer the kernel gives the size of the descriptor table and 20 more
    // (proc_info.c proc_pidfdlist); a full buffer may mean the table grew meanwhile.
    int need = 0, got = 0;
    if (Status s = list(nullptr, 0, &need); !s) return std::unexpected(s.error());
    if (need <= 0) return std::string();
    fds.resize(static_cast<size_t>(need) / sizeof(proc_fdinfo) * (attempt + 1));
    int bytes = static_cast<int>(fds.size() * sizeof(proc_fdinfo));
    if (Status s = list(fds.data(), bytes, &got); !s) return std::unexpected(s.error());
    fds.resize(got <= 0 ? 0 : static_cast<size_t>(got) / sizeof(proc_fdinfo));
    if (got < bytes || attempt == 3) break;
  }
  std::vector<ControlSocket> controls;
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    // A descriptor closed since the listing gives nothing: it is not the tunnel any more.
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != sizeof si) continue;
    if (si.psi.soi_kind != SOCKINFO_KERN_CTL) continue;
    const kern_ctl_info& k = si.psi.soi_proto.pri_kern_ctl;
    controls.push_back({std::string(k.kcsi_name, ::strnlen(k.kcsi_name, sizeof k.kcsi_name)), k.kcsi_unit});
  }
  return TunnelOf(controls);
}

// The name of interface ifindex now; empty when there is none.
std::string nameOf(uint32_t ifindex) {
  char name[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(ifindex, name) == nullptr) return {};
  return name;
}

std::string routeText(const HelperRoute& r) {
  if (r.kind == HelperRoute::Kind::Reject) return Format("10.9.%d.0/24", r.n);
  return Format("10.9.%d.%d/25", r.n, r.upper ? 128 : 0);
}

bool requested(const Policy& policy, uint8_t n) {
  for (uint8_t p : policy.prefixes) {
    if (p == n) return true;
  }
  return false;
}

// A PF_ROUTE socket for writing: shut for reading, as route(8) has its own, so that the
// copies of its own messages the kernel hands back do not pile up in it.
Result<UniqueFd> writer() {
  UniqueFd fd(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
  if (!fd.valid()) return Fail(Error::Sys("socket PF_ROUTE", errno));
  (void)SetCloseOnExec(fd.get());
  (void)::shutdown(fd.get(), SHUT_RD);
  return fd;
}

// Writes one message; the kernel's answer to RTM_ADD and RTM_DELETE is the write's own
// result (rtsock.c route_output returns its error through raw_usend), 0 or an errno.
int sendMessage(int fd, const std::vector<uint8_t>& m) {
  if (m.empty()) return EINVAL;
  ssize_t r = RetryEintr([&] { return ::send(fd, m.data(), m.size(), 0); });
  if (r < 0) return errno;
  return static_cast<size_t>(r) == m.size() ? 0 : EIO;
}

// Deletes the helper's route r; one gone already is no failure.
Status removeRoute(int fd, int32_t* seq, const HelperRoute& r) {
  int err = sendMessage(fd, DeleteMessage(r, ++*seq));
  if (err != 0 && err != ESRCH) return Fail(Error::Sys("RTM_DELETE", routeText(r), err));
  return {};
}

// Deletes every helper's route of routes that keep says to, the /25 halves before the
// /24s, so that between the two a /24 goes nowhere rather than anywhere. Best effort; the
// first failure is reported. count, when given, adds up what was deleted.
template <typename Keep>
Status removeAll(int fd, int32_t* seq, const std::vector<Route>& routes, Keep keep, int* count = nullptr) {
  Status first;
  for (HelperRoute::Kind kind : {HelperRoute::Kind::Half, HelperRoute::Kind::Reject}) {
    for (const Route& r : routes) {
      auto h = HelperRouteOf(r);
      if (!h || h->kind != kind || !keep(*h, r)) continue;
      Status s = removeRoute(fd, seq, *h);
      if (!s && first) first = s;
      if (s && count != nullptr) ++*count;
    }
  }
  return first;
}

class DarwinSource final : public Source {
 public:
  DarwinSource(UniqueFd wake, UniqueFd write) : wake_(std::move(wake)), write_(std::move(write)) {}

  int Fd() const override { return wake_.get(); }

  void Drain() override {
    uint8_t buf[512];  // a longer message is cut; nothing of it is read
    for (int i = 0; i < kDrainMax; ++i) {
      if (::recv(wake_.get(), buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EINTR) return;
    }
  }

  std::chrono::milliseconds Period() const override { return 1000ms; }

  Result<Snapshot> Read(const Policy&, pid_t openvpn) override {
    openvpn_ = openvpn;
    Snapshot s;
    for (int what : {NET_RT_DUMP, NET_RT_IFLIST}) {
      if (Status st = readInto(what, 0, &s); !st) return std::unexpected(st.error());
    }
    if (openvpn > 0) {
      auto name = tunnelOf(openvpn);
      if (!name) return std::unexpected(name.error());
      for (const Link& l : s.links) {
        if (!name->empty() && l.name == *name) s.tunnel = l.ifindex;
      }
    }
    return s;
  }

  Status InstallRun(const Policy& policy) override {
    for (uint8_t n : policy.prefixes) {
      int err = sendMessage(write_.get(), RejectAddMessage(n, ++seq_));
      if (err == 0) continue;
      HelperRoute want{HelperRoute::Kind::Reject, n, false};
      // There is a route of exactly that /24 already: the helper's own, left by a run
      // whose end could not remove it, is taken over; any other refuses the run.
      if (err == EEXIST) {
        auto routes = ipv4Routes();
        if (!routes) return std::unexpected(routes.error());
        bool ours = false;
        for (const Route& r : *routes) ours = ours || HelperRouteOf(r) == want;
        if (ours) continue;
        return Fail(Format("маршрут %s уже есть в таблице маршрутов, и он не помощника", routeText(want)));
      }
      return Fail(Error::Sys("RTM_ADD", routeText(want), err));
    }
    return {};
  }

  Status RouteToTunnel(const Policy& policy, uint32_t ifindex) override {
    auto iflist = table(NET_RT_IFLIST, 0, static_cast<int>(ifindex));
    if (!iflist) return std::unexpected(iflist.error());
    std::vector<uint8_t> link = LinkAddressOf(*iflist, ifindex);
    Snapshot named;
    (void)DecodeRouteSocket(*iflist, &named);
    if (link.empty() || named.links.empty() || !runTunnel(named.links.front().name)) {
      return Fail(Format("интерфейс #%d не туннель openvpn: маршруты через него не прокладываются", ifindex));
    }
    for (uint8_t n : policy.prefixes) {
      for (bool upper : {false, true}) {
        HelperRoute want{HelperRoute::Kind::Half, n, upper};
        int err = sendMessage(write_.get(), TunnelAddMessage(n, upper, link, ++seq_));
        if (err == 0) continue;
        if (err != EEXIST) return Fail(Error::Sys("RTM_ADD", routeText(want), err));
        // The /25 exists: the helper's through this interface is what was asked for; the
        // helper's through another (a tunnel made anew) is replaced; another's is refused.
        auto routes = ipv4Routes();
        if (!routes) return std::unexpected(routes.error());
        const Route* mine = nullptr;
        for (const Route& r : *routes) {
          if (HelperRouteOf(r) == want) mine = &r;
        }
        if (mine == nullptr) {
          return Fail(Format("маршрут %s уже есть в таблице маршрутов, и он не помощника", routeText(want)));
        }
        if (mine->ifindex == ifindex) continue;
        if (Status s = removeRoute(write_.get(), &seq_, want); !s) return s;
        if (int again = sendMessage(write_.get(), TunnelAddMessage(n, upper, link, ++seq_)); again != 0) {
          return Fail(Error::Sys("RTM_ADD", routeText(want), again));
        }
      }
    }
    return {};
  }

  Status Unroute(const Policy& policy, uint32_t ifindex) override {
    auto routes = ipv4Routes();
    if (!routes) return std::unexpected(routes.error());
    return removeAll(write_.get(), &seq_, *routes, [&](const HelperRoute& h, const Route& r) {
      return h.kind == HelperRoute::Kind::Half && r.ifindex == ifindex && requested(policy, h.n);
    });
  }

  Status DownInterface(uint32_t ifindex) override {
    ifreq ifr{};
    std::string name = nameOf(ifindex);
    if (!runTunnel(name) || name.size() >= sizeof ifr.ifr_name) {
      return Fail(Format("интерфейс #%d не туннель openvpn: он не отключается", ifindex));
    }
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd.valid()) return Fail(Error::Sys("socket", errno));
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return Fail(Error::Sys("SIOCGIFFLAGS", name, errno));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) return Fail(Error::Sys("SIOCSIFFLAGS", name, errno));
    return {};
  }

  Status RemoveRun(const Policy& policy) override {
    auto routes = ipv4Routes();
    if (!routes) return std::unexpected(routes.error());
    return removeAll(write_.get(), &seq_, *routes,
                     [&](const HelperRoute& h, const Route&) { return requested(policy, h.n); });
  }

 private:
  // Whether name is the utun the run's openvpn holds now. The guard only ever routes into
  // and downs the run's tunnel; checked again here, at the moment of the change, since an
  // index may name another interface by then.
  bool runTunnel(const std::string& name) const {
    if (openvpn_ <= 0 || !IsUtunName(name)) return false;
    auto now = tunnelOf(openvpn_);
    return now && *now == name;
  }

  UniqueFd wake_;
  UniqueFd write_;
  int32_t seq_ = 0;
  pid_t openvpn_ = 0;  // of the last Read
};

}  // namespace

Result<std::unique_ptr<Source>> OpenSource() {
  UniqueFd wake(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
  if (!wake.valid()) return Fail(Error::Sys("socket PF_ROUTE", errno));
  (void)SetCloseOnExec(wake.get());
  auto write = writer();
  if (!write) return std::unexpected(write.error());
  return std::unique_ptr<Source>(new DarwinSource(std::move(wake), std::move(*write)));
}

Result<int> RemoveLeftovers() {
  auto write = writer();
  if (!write) return std::unexpected(write.error());
  auto routes = ipv4Routes();
  if (!routes) return std::unexpected(routes.error());
  int32_t seq = 0;
  int removed = 0;
  Status s = removeAll(write->get(), &seq, *routes, [](const HelperRoute&, const Route&) { return true; },
                       &removed);
  if (!s) return std::unexpected(s.error());
  return removed;
}

std::string_view TunnelDevice() { return {}; }

}  // namespace velmora::routeguard
