// The guard's rules over one reading, and the two-reading confirmation.

#include "internal/routeguard/machine.h"

#include <algorithm>

#include "internal/base/format.h"

namespace velmora::routeguard {
namespace {

Prefix v4(uint8_t a, uint8_t b, int len) {
  const uint8_t addr[4] = {a, b, 0, 0};
  return MakePrefix(Family::V4, addr, len);
}

Prefix v6(uint8_t a, uint8_t b, int len) {
  uint8_t addr[16] = {a, b};
  return MakePrefix(Family::V6, addr, len);
}

const Prefix kPrivate[] = {v4(10, 0, 8), v4(172, 16, 12), v4(192, 168, 16), v4(100, 64, 10)};
const Prefix kLinkLocal6 = v6(0xfe, 0x80, 10);
const Prefix kMulticast6 = v6(0xff, 0x00, 8);

bool privateV4(const Prefix& p) {
  return std::any_of(std::begin(kPrivate), std::end(kPrivate),
                     [&](const Prefix& net) { return Contains(net, p); });
}

// Whether p lies inside a requested /24 or covers one.
bool touchesRequested(const Policy& policy, const Prefix& p) {
  return std::any_of(policy.prefixes.begin(), policy.prefixes.end(),
                     [&](uint8_t n) { return Overlaps(RequestedNet(n), p); });
}

// A route into a requested /24 that is /24 or longer.
bool intoRequested(const Policy& policy, const Prefix& p) {
  return p.family == Family::V4 && p.len >= 24 && touchesRequested(policy, p);
}

bool touchesRequestedNet(const Policy& policy, const Prefix& p) {
  return std::any_of(policy.prefixes.begin(), policy.prefixes.end(),
                     [&](uint8_t n) { return Contains(RequestedNet(n), p); });
}

// A tunnel route of the helper: a unicast route with the helper's mark of a requested /24
// or a part of one (macOS carries each /24 as its two /25 halves).
bool helperRoute(const Policy& policy, const Route& r) {
  return r.ours && !r.cloned && r.type == RouteType::Unicast && r.dst.family == Family::V4 &&
         r.dst.len >= 24 && touchesRequestedNet(policy, r.dst);
}

bool helperRouteOf(const Route& r, uint8_t n, uint32_t ifindex) {
  return r.ours && !r.cloned && r.type == RouteType::Unicast && r.ifindex == ifindex &&
         Contains(RequestedNet(n), r.dst);
}

// Whether the helper's tunnel routes through ifindex carry all of 10.9.n.0/24: the /24, or
// both its halves.
bool carried(const Snapshot& s, uint8_t n, uint32_t ifindex) {
  auto has = [&](const Prefix& p) {
    return std::any_of(s.routes.begin(), s.routes.end(),
                       [&](const Route& r) { return helperRouteOf(r, n, ifindex) && r.dst == p; });
  };
  const uint8_t low[4] = {10, 9, n, 0}, high[4] = {10, 9, n, 128};
  return has(RequestedNet(n)) ||
         (has(MakePrefix(Family::V4, low, 25)) && has(MakePrefix(Family::V4, high, 25)));
}

bool hasReject(const Snapshot& s, uint8_t n) {
  return std::any_of(s.routes.begin(), s.routes.end(), [&](const Route& r) {
    return r.ours && !r.cloned && r.type == RouteType::Reject && r.dst == RequestedNet(n);
  });
}

std::string linkName(const Snapshot& s, uint32_t ifindex) {
  for (const Link& l : s.links) {
    if (l.ifindex == ifindex && !l.name.empty()) return l.name;
  }
  return Format("#%d", ifindex);
}

// A route of another interface that takes traffic of a requested /24 away from the
// helper's routes: /24 or longer, unicast or the kernel's own entries, any table. Reject
// routes send nothing anywhere.
const Route* requestedElsewhere(const Policy& policy, const Snapshot& s, uint32_t tunnel) {
  for (const Route& r : s.routes) {
    if (r.cloned || r.type == RouteType::Reject || helperRoute(policy, r)) continue;
    if (tunnel != 0 && r.ifindex == tunnel) continue;  // judged as the tunnel's
    // A unicast route without an interface (a next-hop object) still leads somewhere.
    if (r.ifindex == 0 && r.type != RouteType::Unicast) continue;
    if (intoRequested(policy, r.dst)) return &r;
  }
  return nullptr;
}

// Why an IPv4 address may not be the tunnel's: the prefix at fault, or none.
std::optional<Prefix> badTunnelAddress(const Policy& policy, const Address& a) {
  if (a.net.len < 24 || !privateV4(a.net) || touchesRequested(policy, a.net)) return a.net;
  if (!privateV4(a.host) || touchesRequested(policy, a.host)) return a.host;
  if (a.peer && (!privateV4(*a.peer) || touchesRequested(policy, *a.peer))) return *a.peer;
  return std::nullopt;
}

}  // namespace

Machine::Machine(Policy policy) : policy_(std::move(policy)) {}

Machine::Call Machine::judge(const Snapshot& s) const {
  const uint32_t t = s.tunnel;
  auto fail = [&](std::string what, bool onTunnel) {
    Call c;
    c.end = true;
    c.down = onTunnel ? t : 0;
    c.what = std::move(what);
    return c;
  };

  // The tunnel's own addresses first: what its routes may be follows from them.
  std::vector<const Address*> own;
  if (t != 0) {
    for (const Address& a : s.addresses) {
      if (a.ifindex != t) continue;
      if (a.host.family == Family::V6) {
        if (!Contains(kLinkLocal6, a.host) || !Contains(kLinkLocal6, a.net)) {
          return fail(Format("адрес %s на %s", PrefixText(a.net), linkName(s, t)), true);
        }
        continue;
      }
      if (auto bad = badTunnelAddress(policy_, a)) {
        return fail(Format("адрес %s на %s", PrefixText(*bad), linkName(s, t)), true);
      }
      for (const Route& r : s.routes) {
        if (r.cloned || r.ifindex == 0 || r.ifindex == t || r.dst.len == 0 ||
            r.dst.family != Family::V4) {
          continue;
        }
        // The kernel's entry of the tunnel's own address, where it hangs it elsewhere
        // (macOS: on lo0).
        if (r.type == RouteType::Local && r.dst == a.host) continue;
        const Prefix* hit = Overlaps(r.dst, a.net) ? &a.net
                            : a.peer && Contains(r.dst, *a.peer) ? &*a.peer
                                                                 : nullptr;
        if (hit) {
          return fail(Format("адрес %s на %s перекрывает маршрут %s через %s", PrefixText(*hit),
                             linkName(s, t), PrefixText(r.dst), linkName(s, r.ifindex)),
                      true);
        }
      }
      own.push_back(&a);
    }
    for (const Route& r : s.routes) {
      if (r.ifindex != t || r.cloned || helperRoute(policy_, r)) continue;
      bool ok = false;
      if (r.dst.family == Family::V6) {
        ok = Contains(kLinkLocal6, r.dst) || Contains(kMulticast6, r.dst);
      } else if (r.type == RouteType::Local) {
        ok = std::any_of(own.begin(), own.end(), [&](const Address* a) {
          return Contains(a->net, r.dst) || r.dst == a->host || (a->peer && r.dst == *a->peer);
        });
      } else if (r.type == RouteType::Unicast) {
        ok = std::any_of(own.begin(), own.end(), [&](const Address* a) {
          return r.dst == a->net || (a->peer && r.dst == *a->peer);
        });
      }
      if (!ok) return fail(Format("маршрут %s через %s", PrefixText(r.dst), linkName(s, t)), true);
    }
  }

  if (const Route* r = requestedElsewhere(policy_, s, t)) {
    return fail(Format("маршрут %s через %s, не через туннель", PrefixText(r->dst),
                       linkName(s, r->ifindex)),
                false);
  }
  for (uint8_t n : policy_.prefixes) {
    if (!hasReject(s, n)) {
      return fail(Format("заградительный маршрут %s пропал", PrefixText(RequestedNet(n))), false);
    }
  }
  if (s.lookups.size() == policy_.prefixes.size()) {
    for (size_t i = 0; i < s.lookups.size(); ++i) {
      const Lookup& l = s.lookups[i];
      if (l.nowhere || (t != 0 && l.ifindex == t)) continue;
      uint8_t n = policy_.prefixes[i];
      if (std::any_of(s.routes.begin(), s.routes.end(),
                      [&](const Route& r) { return helperRouteOf(r, n, l.ifindex); })) {
        continue;
      }
      return fail(Format("запрошенная сеть %s уходит через %s", PrefixText(RequestedNet(n)),
                         linkName(s, l.ifindex)),
                  false);
    }
  }

  // The helper's tunnel routes: through the tunnel while it is up with an address, and
  // nowhere else.
  Call c;
  bool up = std::any_of(s.links.begin(), s.links.end(),
                        [&](const Link& l) { return l.ifindex == t && l.up; });
  bool addressed = std::any_of(own.begin(), own.end(),
                               [](const Address* a) { return a->host.family == Family::V4; });
  const uint32_t want = t != 0 && up && addressed ? t : 0;
  for (const Route& r : s.routes) {
    if (helperRoute(policy_, r) && r.ifindex != want &&
        std::find(c.unroute.begin(), c.unroute.end(), r.ifindex) == c.unroute.end()) {
      c.unroute.push_back(r.ifindex);
    }
  }
  std::sort(c.unroute.begin(), c.unroute.end());
  if (want != 0) {
    for (uint8_t n : policy_.prefixes) {
      if (!carried(s, n, want)) {
        c.routeTo = want;
        break;
      }
    }
  }
  return c;
}

std::vector<Action> Machine::Step(const Snapshot& s, SteadyClock::time_point now) {
  if (ended_) return {};
  Call c = judge(s);
  if (!c.end && c.unroute.empty() && c.routeTo == 0) {
    pending_.reset();
    return {};
  }
  if (!pending_ || !pending_->same(c) || now - pendingAt_ > kConfirmWithin) {
    pending_ = c;
    pendingAt_ = now;
    return {Action{Action::Kind::Reread, 0, ""}};
  }
  pending_.reset();
  std::vector<Action> out;
  if (c.end) {
    ended_ = true;
    if (c.down != 0) out.push_back({Action::Kind::DownTunnel, c.down, ""});
    out.push_back({Action::Kind::End, 0, c.what});
    return out;
  }
  for (uint32_t i : c.unroute) out.push_back({Action::Kind::Unroute, i, ""});
  if (c.routeTo != 0) out.push_back({Action::Kind::RouteToTunnel, c.routeTo, ""});
  return out;
}

Status CheckStart(const Policy& policy, const Snapshot& s) {
  if (const Route* r = requestedElsewhere(policy, s, 0)) {
    return Fail(Format("маршрут %s через %s перекрывает запрошенную сеть", PrefixText(r->dst),
                       linkName(s, r->ifindex)));
  }
  for (uint8_t n : policy.prefixes) {
    if (!hasReject(s, n)) {
      return Fail(Format("заградительный маршрут %s не проложен", PrefixText(RequestedNet(n))));
    }
  }
  for (size_t i = 0; i < s.lookups.size() && i < policy.prefixes.size(); ++i) {
    if (!s.lookups[i].nowhere) {
      return Fail(Format("запрошенная сеть %s уходит через %s",
                         PrefixText(RequestedNet(policy.prefixes[i])),
                         linkName(s, s.lookups[i].ifindex)));
    }
  }
  return {};
}

}  // namespace velmora::routeguard
