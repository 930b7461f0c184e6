// The route guard's decisions: a pure function of what a reading of the kernel's tables
// showed (and the time it was taken) to what the guard does next. Tested in a table, with
// no kernel; guard.cpp feeds it from a Source and applies what it gives.
//
// While a run is active, the requested 10.9.N.0/24 networks go through the tunnel and
// nowhere else, and nothing else goes into the tunnel:
//  - the tunnel is the interface of the tun/utun descriptor the run's openvpn holds
//    (Snapshot::tunnel), never an interface that merely appeared; every other interface is
//    someone else's and is never downed, nor are its routes deleted;
//  - the helper's tunnel routes exist exactly while the tunnel is up with an IPv4 address
//    it may have; otherwise only the reject routes hold the /24s;
//  - on the tunnel only these may appear: the helper's routes, the tunnel's own IPv4
//    address and its prefix (private, /24 or longer, outside every requested /24) or
//    point-to-point peer (private, outside every requested /24), the kernel's local and
//    broadcast entries of that address, and IPv6 link-local and multicast prefixes;
//  - the tunnel's prefix and its peer overlap no route of another interface (the default
//    route aside);
//  - no other interface has a route into a requested /24 (/24 or longer);
//  - where lookups are read, each requested /24 goes where the helper's routes say.
// A violation on the tunnel takes the tunnel down and ends the run; any other ends it.
// A Machine belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/routeguard/table.h"

namespace velmora::routeguard {

using SteadyClock = std::chrono::steady_clock;

struct Action {
  enum class Kind : uint8_t {
    RouteToTunnel,  // Source::RouteToTunnel(ifindex)
    Unroute,        // Source::Unroute(ifindex)
    DownTunnel,     // Source::DownInterface(ifindex), the tunnel's
    End,            // the run must end; what says why, in Russian
  };
  Kind kind = Kind::End;
  uint32_t ifindex = 0;
  std::string what;

  bool operator==(const Action&) const = default;
};

class Machine {
 public:
  explicit Machine(Policy policy);

  // The actions for one reading taken at now, in the order to apply them. After an End
  // it gives nothing more.
  std::vector<Action> Step(const Snapshot& s, SteadyClock::time_point now);

  bool Ended() const;
};

// Before openvpn starts, with the reject routes installed: whether the table lets the run
// keep its promise. Refused while another interface has a route into a requested /24 (/24
// or longer, in any table) or a lookup of a requested /24 does not end at the reject route;
// the message names the route.
Status CheckStart(const Policy& policy, const Snapshot& s);

}  // namespace velmora::routeguard
