// The routing-socket source (macOS): the kernel's tables from the routing sysctls
// (NET_RT_DUMP, NET_RT_IFLIST), the tunnel from the run's openvpn's utun control socket, the
// helper's routes written to a PF_ROUTE socket one message at a time, and a second
// PF_ROUTE socket that only wakes the guard, all through the platform layer.
//
// Nothing read from a routing socket is trusted: any local user may write to one, and
// what the kernel refuses it still hands to every routing socket (rtsock.c route_output:
// a message whose length field disagrees with its size is passed on untouched, a refused
// one with rtm_errno set); the kernel also drops messages for a full socket without a
// word. So a message only wakes the guard, which then reads the tables, and re-reads them
// every second besides.

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/routeguard/routesock.h"
#include "internal/routeguard/source.h"

namespace velmora::routeguard {

namespace {

using namespace std::chrono_literals;

// How many waiting messages one Drain discards at most; the guard reads the tables after
// it whatever was left.
constexpr int kDrainMax = 256;

// The answers decoded into one Snapshot; a failure when one is not a whole answer, since
// a table the guard cannot read whole is not one it may judge.
Status readInto(platform::RouteTable what, int af, Snapshot* s) {
  auto b = platform::ReadRouteTable(what, af, 0);
  if (!b) return std::unexpected(b.error());
  if (!DecodeRouteSocket(*b, s)) return Fail("ядро выдало таблицу маршрутов, которую не удалось разобрать");
  return {};
}

// The IPv4 routes alone: what the writes check before they change anything.
Result<std::vector<Route>> ipv4Routes() {
  Snapshot s;
  if (Status st = readInto(platform::RouteTable::kRoutes, rs::kAfInet, &s); !st) return std::unexpected(st.error());
  return std::move(s.routes);
}

// The utun interface that the process pid holds a connected utun control socket of
// (if_utun.c: the control com.apple.net.utun_control, unit n for utun<n-1>); empty when it
// holds none, or has ended.
Result<std::string> tunnelOf(pid_t pid) {
  auto controls = platform::KernelControlsOf(pid);
  if (!controls) return std::unexpected(controls.error());
  return TunnelOf(*controls);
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

// Writes one message: 0, or the kernel's refusal (the write's own errno).
int sendMessage(int fd, const std::vector<uint8_t>& m) {
  Status s = platform::SendToKernel(fd, m);
  return s ? 0 : s.error().Errno();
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

}  // namespace

Result<int> RemoveRouteSockLeftovers() {
  auto write = platform::OpenRouteWriter();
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

namespace {

class RouteSockSource final : public Source {
 public:
  RouteSockSource(UniqueFd wake, UniqueFd write) : wake_(std::move(wake)), write_(std::move(write)) {}

  int Fd() const override { return wake_.get(); }

  // A socket that cannot be read any more leaves the re-reading every second.
  void Drain() override { (void)platform::DiscardWaiting(wake_.get(), kDrainMax); }

  std::chrono::milliseconds Period() const override { return 1000ms; }

  Result<Snapshot> Read(const Policy&, pid_t openvpn) override {
    openvpn_ = openvpn;
    Snapshot s;
    for (platform::RouteTable what : {platform::RouteTable::kRoutes, platform::RouteTable::kInterfaces}) {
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
    auto iflist = platform::ReadRouteTable(platform::RouteTable::kInterfaces, 0, ifindex);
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
    std::string name = platform::InterfaceName(ifindex);
    if (!runTunnel(name)) return Fail(Format("интерфейс #%d не туннель openvpn: он не отключается", ifindex));
    return platform::SetInterfaceDown(name);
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

Result<std::unique_ptr<Source>> OpenRouteSockSource() {
  return SourceOver<RouteSockSource>(platform::OpenRouteMonitor(), platform::OpenRouteWriter());
}


}  // namespace velmora::routeguard
