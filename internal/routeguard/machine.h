// The route guard's decisions: a pure function of what a reading of the kernel's tables
// showed (and the time it was taken) to what the guard does next. Tested in a table, with
// no kernel; routeguard.cpp feeds it from a Source and applies what it gives.
//
// While a run is active, the requested 10.9.N.0/24 networks go through the tunnel and
// nowhere else, and nothing else goes into the tunnel:
//  - the tunnel is the interface of the tun/utun descriptor the run's openvpn holds
//    (Snapshot::tunnel), never an interface that merely appeared; every other interface is
//    someone else's and is never downed, nor are its routes deleted;
//  - the helper's tunnel routes exist exactly while the tunnel is up with an IPv4 address
//    it may have; otherwise only the reject routes hold the /24s, and those stay all along;
//  - on the tunnel only these may appear: the helper's routes, the tunnel's own IPv4
//    address and its prefix (private, /24 or longer, outside every requested /24) or
//    point-to-point peer (private, outside every requested /24), the kernel's local and
//    broadcast entries of that address, and IPv6 link-local and multicast prefixes;
//  - the tunnel's prefix and its peer overlap no route of another interface (the default
//    route aside);
//  - no other interface has a route into a requested /24 (/24 or longer, any table);
//  - where lookups are read, each requested /24 goes nowhere or where the helper's routes
//    say.
// A violation on the tunnel takes the tunnel down and ends the run; any other ends it.
// Host entries the kernel cloned (Route::cloned) are not judged.
//
// Readings of different tables are not taken at one instant, so one reading may show a
// state that never was (a route dumped before its address went, the address dump taken
// after). The machine acts on a violation, and changes the helper's routes, only when two
// successive readings, at most kConfirmWithin apart, call for the same thing; after the
// first it asks the loop for another reading at once (Action::Kind::Reread).
// A Machine belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/routeguard/table.h"

namespace velmora::routeguard {

using SteadyClock = std::chrono::steady_clock;

// How far apart two readings may be for the second to confirm the first.
inline constexpr std::chrono::seconds kConfirmWithin{2};

struct Action {
  enum class Kind : uint8_t {
    RouteToTunnel,  // Source::RouteToTunnel(ifindex)
    Unroute,        // Source::Unroute(ifindex)
    DownTunnel,     // Source::DownInterface(ifindex), the tunnel's
    End,            // the run must end; what says why, in Russian
    Reread,         // take another reading now; nothing is done until it confirms this one
  };
  Kind kind = Kind::End;
  uint32_t ifindex = 0;
  std::string what;

  bool operator==(const Action&) const = default;
};

class Machine {
 public:
  explicit Machine(Policy policy);

  // The actions for one reading taken at now, in the order to apply them: nothing while
  // the table keeps the promise; Reread for a first reading that calls for something;
  // then [Unroute...][RouteToTunnel], or [DownTunnel] End. After an End it gives nothing
  // more.
  std::vector<Action> Step(const Snapshot& s, SteadyClock::time_point now);

  bool Ended() const { return ended_; }

 private:
  // What one reading calls for; two readings agree when these are equal.
  struct Call {
    bool end = false;
    uint32_t down = 0;                // the tunnel to take down with the end
    std::vector<uint32_t> unroute;    // where the helper's tunnel routes must go from
    uint32_t routeTo = 0;             // where they must be made
    std::string what;                 // why the end (not compared)

    bool same(const Call& o) const {
      return end == o.end && down == o.down && unroute == o.unroute && routeTo == o.routeTo;
    }
  };

  Call judge(const Snapshot& s) const;

  Policy policy_;
  bool ended_ = false;
  std::optional<Call> pending_;
  SteadyClock::time_point pendingAt_{};
};

// Before openvpn starts, with the reject routes installed: whether the table lets the run
// keep its promise. Refused while another interface has a route into a requested /24 (/24
// or longer, in any table), a reject route of the helper is missing, or a lookup of a
// requested /24 does not go nowhere; the message names the route
// ("маршрут 10.9.3.128/25 через eth0 перекрывает запрошенную сеть").
Status CheckStart(const Policy& policy, const Snapshot& s);

}  // namespace velmora::routeguard
