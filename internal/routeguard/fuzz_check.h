// The checks a decoder's fuzz target makes of what it gave for arbitrary bytes:
// every record well formed (prefix length within the family's, address masked to it, an
// interface index where one is due) and decidable by the machine. Aborts on the first
// record that is not.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "internal/routeguard/machine.h"

namespace velmora::routeguard {

inline void CheckPrefix(const Prefix& p) {
  int full = p.family == Family::V4 ? 32 : 128;
  if (p.len < 0 || p.len > full) std::abort();
  if (MakePrefix(p.family, p.addr.data(), p.len) != p) std::abort();
  (void)PrefixText(p);
}

inline void CheckDecoded(const Snapshot& s) {
  for (const Link& l : s.links) {
    if (l.ifindex == 0 || l.name.empty() || l.name.size() > 15) std::abort();
  }
  for (const Address& a : s.addresses) {
    if (a.ifindex == 0) std::abort();
    CheckPrefix(a.net);
    CheckPrefix(a.host);
    if (a.host.len != (a.host.family == Family::V4 ? 32 : 128)) std::abort();
    if (a.net.family != a.host.family) std::abort();
    if (a.peer) {
      CheckPrefix(*a.peer);
      if (a.peer->family != a.host.family || *a.peer == a.host) std::abort();
    }
  }
  for (const Route& r : s.routes) CheckPrefix(r.dst);
  // Whatever the tables hold, every interface of them taken for the tunnel, the rules
  // decide without failing.
  static const Policy policy{{3, 250}};  // 10.9.3. and 10.9.250.
  (void)CheckStart(policy, s);
  Snapshot t = s;
  for (const Link& l : s.links) {
    t.tunnel = l.ifindex;
    Machine m(policy);
    (void)m.Step(t, SteadyClock::time_point{});
  }
}

}  // namespace velmora::routeguard
