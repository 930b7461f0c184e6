// What the route guard reads of the kernel's tables, as plain values: the interfaces, the
// addresses on them, every route of every table, where traffic to each requested /24 goes
// now, and which interface is the run's tunnel. A Snapshot is one reading; both systems'
// sources fill the same shape, and the guard's decisions (machine.h) are pure functions of
// it. Values only; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/ovconfig/ovconfig.h"

namespace velmora::routeguard {

enum class Family : uint8_t { V4, V6 };

// An address and a prefix length; addr is in network byte order, masked to len bits (only
// the first 4 bytes are used for V4), so two prefixes compare equal when they are the same
// network.
struct Prefix {
  Family family = Family::V4;
  std::array<uint8_t, 16> addr{};
  int len = 0;

  bool operator==(const Prefix&) const = default;
};

// A prefix of the family; len is clamped to the family's width and addr masked to it.
Prefix MakePrefix(Family family, const uint8_t* addr, int len);
// Whether outer contains inner (same family, outer.len <= inner.len, equal in outer's bits).
bool Contains(const Prefix& outer, const Prefix& inner);
// Whether one of the two contains the other.
bool Overlaps(const Prefix& a, const Prefix& b);
// "10.9.3.0/24", "fe80::/64".
std::string PrefixText(const Prefix& p);

struct Link {
  uint32_t ifindex = 0;
  std::string name;
  bool up = false;  // IFF_UP

  bool operator==(const Link&) const = default;
};

// An address on an interface: net is the network it is in (the address masked to the
// interface's prefix length, 10.201.0.0/24), host the address itself (10.201.0.2/32), and
// peer the other end of a point-to-point link, full length, when the kernel reports one
// that differs from the address.
struct Address {
  uint32_t ifindex = 0;
  Prefix net;
  Prefix host;
  std::optional<Prefix> peer;

  bool operator==(const Address&) const = default;
};

enum class RouteType : uint8_t {
  Unicast,  // traffic goes out of ifindex
  Reject,   // nowhere: unreachable, prohibit, blackhole (Linux), RTF_REJECT/RTF_BLACKHOLE (macOS)
  Local,    // the kernel's own entry for an address of an interface: local, broadcast,
            // anycast, multicast (Linux's local table); RTF_LOCAL/RTF_BROADCAST/RTF_MULTICAST
  Other,    // anything else the kernel may hold (throw, nat, ...)
};

struct Route {
  Prefix dst;
  uint32_t ifindex = 0;      // 0: none (reject routes)
  RouteType type = RouteType::Unicast;
  bool ours = false;         // carries the helper's own mark (see source.h)
  // Not a route the table was given: a host entry the kernel cloned for one destination
  // (macOS RTF_WASCLONED) or a neighbour entry (ARP/ND, RTF_LLINFO). The kernel drops the
  // clones a new, more specific route covers; the guard does not judge them.
  bool cloned = false;
  uint32_t table = 0;        // Linux: the routing table (254 main, 255 local); 0 elsewhere

  bool operator==(const Route&) const = default;
};

// Where an output route lookup for the first host of a requested /24 (10.9.N.1) goes now,
// policy rules and every table honoured.
struct Lookup {
  bool nowhere = true;   // refused (unreachable, prohibit, blackhole, no route)
  uint32_t ifindex = 0;  // when not nowhere: the interface it leaves by
};

// One reading of the kernel's state.
struct Snapshot {
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;
  // One per requested prefix, in Policy order, where the system has policy routing
  // (Linux); empty where it has none (macOS), and the table's own entries decide.
  std::vector<Lookup> lookups;
  // The interface of the tun/utun descriptor the run's openvpn holds; 0 while it holds none
  // (not started yet, not connected yet, between a close and a reopen of its device).
  uint32_t tunnel = 0;
};

// What a run permits: the N of each requested 10.9.N.0/24, in request order.
struct Policy {
  std::vector<uint8_t> prefixes;
};

// Policy for the checked route prefixes of a run.
Policy MakePolicy(const std::vector<ovconfig::RoutePrefix>& routes);

// The requested network 10.9.n.0/24.
Prefix RequestedNet(uint8_t n);

}  // namespace velmora::routeguard
