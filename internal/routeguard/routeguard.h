// The route guard: while a tunnel runs, it watches the kernel's routes and interface
// addresses and reports the first one that breaks the routing promise of the run.
//
// The tunnel's interface is learned from kernel facts only: every interface that did not
// exist when the guard started (and every index that went away since) counts as the
// tunnel's. On such an interface only these may appear: IPv4 prefixes of /24 or longer
// inside 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 100.64.0.0/10 (the requested
// 10.9.N.0/24 networks are among them, and so is the tunnel's own subnet when it is that
// narrow), and IPv6 link-local (fe80::/10) and multicast (ff00::/8) prefixes. On every
// other interface no route may lead into a requested /24. And once the tunnel's interface
// has an IPv4 address, the route of every requested /24 must appear on it within
// kRouteDeadline.
//
// Records, Policy and Check are plain values and pure functions, safe on any thread. The
// decoders are pure functions of the bytes they are given: short, truncated or unknown
// messages give no record and are never trusted. A Guard owns one thread that sleeps in
// poll(2) on a routing socket; it costs nothing while no run is active (none exists) and
// does no per-packet work (the kernel tells it only about route, address and link changes).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs.h"

#include "internal/base/error.h"

namespace velmora::routeguard {

enum class Family : uint8_t { V4, V6 };

enum class Kind : uint8_t {
  Route,     // a route added or changed
  Address,   // an address prefix added to an interface
  LinkGone,  // an interface went away; its index is no longer one of the existing ones
};

// One fact from the kernel. addr is in network byte order, masked to len bits (the first
// 4 bytes for V4). ifindex 0: the route names no interface (blackhole, unreachable).
struct Record {
  Kind kind = Kind::Route;
  Family family = Family::V4;
  std::array<uint8_t, 16> addr{};
  int len = 0;
  uint32_t ifindex = 0;

  bool operator==(const Record&) const = default;
};

// A V4 or V6 record; addr is masked to len here.
Record MakeRecord(Kind kind, Family family, std::span<const uint8_t> addr, int len,
                  uint32_t ifindex);

// What a run permits: the N of each requested 10.9.N.0/24, and the interface indexes that
// existed when the run started (sorted).
struct Policy {
  std::vector<uint8_t> prefixes;
  std::vector<uint32_t> existing;
};

// Policy for route prefixes of the form "10.9.N." (as NormalizeRoutes gives them) and the
// indexes of the interfaces present now.
Policy MakePolicy(const std::vector<std::string>& routes, std::vector<uint32_t> existing);

enum class Verdict : uint8_t {
  Allowed,
  OutsideTunnel,      // on the tunnel's interface, outside what it may carry
  RequestedElsewhere, // a route into a requested /24 through another interface
};

// The decision for one record. Pure.
Verdict Check(const Policy& policy, const Record& r);

// The N of the requested 10.9.N.0/24 when r is exactly that route on the tunnel's
// interface. Pure.
std::optional<uint8_t> RequestedRoute(const Policy& policy, const Record& r);

// How long after the tunnel's interface got its IPv4 address the route of every requested
// /24 must be there; without it that traffic would follow the default route in clear.
inline constexpr std::chrono::seconds kRouteDeadline{5};

// "0.0.0.0/1", "2001:db8::/48".
std::string PrefixText(const Record& r);

// Linux rtnetlink: the records of the messages in buf (one datagram or a dump answer):
// RTM_NEWROUTE (one record per interface of the route, multipath included), RTM_NEWADDR
// (the prefix and, when it differs, the local address), RTM_DELLINK. Everything else,
// short or malformed messages included, gives nothing; a malformed message ends the walk.
std::vector<Record> DecodeNetlink(std::span<const uint8_t> buf);

// The platform's routing socket, subscribed to route, address and link changes. One
// thread uses it; Read and Dump receive into a buffer on that thread's stack (64 KiB on
// Linux), so nothing of it outlives the call.
class Source {
 public:
  virtual ~Source() = default;
  // Opens and subscribes. Changes made after it returns are seen by Read.
  static Result<std::unique_ptr<Source>> Open();
  // The descriptor to poll for input.
  virtual int Fd() const = 0;
  // The records of one message that is ready (possibly none). *lost is set when the
  // kernel dropped messages since the last read; the caller then takes a Dump.
  virtual Result<std::vector<Record>> Read(bool* lost) = 0;
  // Every current route and address.
  virtual Result<std::vector<Record>> Dump() = 0;
  // The indexes of the interfaces present now.
  virtual Result<std::vector<uint32_t>> Links() = 0;
};

// Takes the interface down (IFF_UP cleared): the kernel stops routing through it at once.
// Used on the tunnel's own interface only, which the run's end removes anyway.
Status DownInterface(uint32_t ifindex);

// Removes an IPv4 route into a requested /24 that leads through another interface (the
// kernel's main table, that destination, prefix and interface); any other record is refused.
Status DeleteRoute(const Record& r);
// DeleteRoute's work on the platform's routing socket, for an IPv4 route with an interface.
Status DeleteIPv4Route(const Record& r);

// The watcher of one run.
class Guard {
 public:
  // Called at most once, on the guard's thread, with the offending item in Russian
  // ("маршрут 0.0.0.0/1 через tun0"); the guard watches no more after it returns. When the
  // item is on the tunnel's interface, that interface has already been taken down; a route
  // into a requested /24 through another interface that appeared during the run has
  // already been deleted (one found at the start is left alone).
  using OnViolation = std::function<void(const std::string& what)>;

  // Opens the routing socket, records the existing interfaces and starts the thread,
  // which first checks a dump of the current routes and addresses. Any failure (the
  // socket, the interface list, the thread) gives an Error and leaves nothing running.
  static Result<std::unique_ptr<Guard>> Start(const std::vector<std::string>& routes,
                                              OnViolation onViolation);

  // Asks the thread to end and returns at once; no violation is reported after this.
  // Safe from any thread, also from inside OnViolation.
  void RequestStop();

  // RequestStop, then waits for the thread. Not from inside OnViolation.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Guard() = default;
  void loop();
  // The text for a violating record, with the interface's name.
  static std::string describe(const Record& r, Verdict v);

  std::unique_ptr<Source> src_;
  Policy policy_;
  OnViolation onViolation_;
  UniqueFd wakeR_, wakeW_;  // RequestStop wakes the loop through this pipe
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::routeguard
