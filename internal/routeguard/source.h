// The kernel's side of the route guard: it reads the kernel's tables into a Snapshot and
// makes the few changes the guard decides on, and nothing else. One implementation per
// routing interface, each built on every system over the platform layer's calls
// (source_netlink.cpp: rtnetlink, Linux; source_routesock.cpp: PF_ROUTE and the routing
// sysctls, macOS); OpenSource takes the one of this system. A test gives the guard one of
// its own.
//
// The helper's routes, per requested 10.9.N.0/24, carry the helper's mark so that a reading
// tells them apart from everyone else's and a later daemon can find a killed one's:
//  - a reject route for the /24, installed before openvpn starts and kept until the run's
//    end: while nothing better exists, traffic to the /24 goes nowhere;
//  - the tunnel's routes, which carry the /24 through the tunnel's interface (an interface
//    route, no gateway) and win over the reject route (Linux: the same /24 at a lower
//    metric; macOS: its two /25 halves, since the radix table holds one /24 entry). They
//    exist only while the tunnel is up with its address; when the tunnel's interface loses
//    its address or goes away, the kernel drops them with it and the reject route is
//    what remains, so there is no moment in which the /24 follows another route.
// One thread uses a Source; calls block for the system calls they make.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/routeguard/table.h"

namespace velmora::routeguard {

class Source {
 public:
  virtual ~Source() = default;

  // Readable whenever the kernel's routes, addresses or links may have changed (any
  // routing message, from anyone). -1: nothing to poll, the guard re-reads on its timer.
  virtual int Fd() const = 0;
  // Reads and discards whatever is waiting on Fd without blocking, up to a bound; the
  // messages only say that something changed, never what the guard trusts.
  virtual void Drain() = 0;
  // Where the kernel may drop routing messages without telling (macOS, when a socket's
  // buffer is full), how often the guard re-reads the tables unasked; zero: never.
  virtual std::chrono::milliseconds Period() const = 0;

  // The kernel's tables now, with the lookups for policy's prefixes and the tunnel of the
  // process openvpn (0: none started yet).
  virtual Result<Snapshot> Read(const Policy& policy, pid_t openvpn) = 0;

  // Before openvpn starts: the reject route of every prefix (and on Linux the tunnel's
  // device, see TunnelDevice). Fails when one cannot be made; what was made stays for
  // RemoveRun.
  virtual Status InstallRun(const Policy& policy) = 0;
  // The tunnel's routes of every prefix through ifindex (made or replaced).
  virtual Status RouteToTunnel(const Policy& policy, uint32_t ifindex) = 0;
  // The helper's tunnel routes through ifindex removed; the reject routes stay.
  virtual Status Unroute(const Policy& policy, uint32_t ifindex) = 0;
  // Takes the interface down (IFF_UP cleared). Only ever called for the run's tunnel.
  virtual Status DownInterface(uint32_t ifindex) = 0;
  // At the run's end, every way out: the helper's routes of every prefix and the device
  // it made. Best effort; the first failure is reported.
  virtual Status RemoveRun(const Policy& policy) = 0;
};

// The platform's source, opened and subscribed: changes made after it returns wake Fd.
Result<std::unique_ptr<Source>> OpenSource();
// Each interface's source, as OpenSource opens it.
Result<std::unique_ptr<Source>> OpenNetlinkSource();
Result<std::unique_ptr<Source>> OpenRouteSockSource();

// At daemon start-up: removes every route that carries the helper's mark and the helper's
// tunnel device, left behind by a daemon that was killed. Gives how many were removed.
Result<int> RemoveLeftovers();
Result<int> RemoveNetlinkLeftovers();
Result<int> RemoveRouteSockLeftovers();

// The name of the tunnel device the helper makes before openvpn starts and names in the
// configuration's `dev` line (Linux: made with IPv6 disabled and router advertisements
// refused, so nothing but the helper's routes and the tunnel's own address is ever on it);
// empty where openvpn makes its device itself (macOS: utun).
std::string_view TunnelDevice();
// The device of the rtnetlink source, "velmora-tun".
std::string_view NetlinkTunnelDevice();

// For the two sources: an S over its two sockets, the one that wakes the guard and the one
// it works through, or the first of their failures.
template <typename S>
Result<std::unique_ptr<Source>> SourceOver(Result<UniqueFd> wake, Result<UniqueFd> work) {
  if (!wake) return std::unexpected(wake.error());
  if (!work) return std::unexpected(work.error());
  return std::unique_ptr<Source>(new S(std::move(*wake), std::move(*work)));
}

}  // namespace velmora::routeguard
