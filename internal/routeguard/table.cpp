// Prefixes and the run's policy as plain values.

#include "internal/routeguard/table.h"

// inet_ntop, the same on both systems; the header gives AF_INET and AF_INET6 on both.
#include <arpa/inet.h>

#include <algorithm>

#include "internal/base/format.h"

namespace velmora::routeguard {
namespace {

int width(Family f) { return f == Family::V4 ? 32 : 128; }

// Whether the first bits bits of a and b agree.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

Prefix MakePrefix(Family family, const uint8_t* addr, int len) {
  Prefix p;
  p.family = family;
  p.len = std::clamp(len, 0, width(family));
  std::copy_n(addr, width(family) / 8, p.addr.begin());
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(p.len - i * 8, 0, 8);
    p.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return p;
}

bool Contains(const Prefix& outer, const Prefix& inner) {
  return outer.family == inner.family && outer.len <= inner.len &&
         samePrefix(outer.addr, inner.addr, outer.len);
}

bool Overlaps(const Prefix& a, const Prefix& b) { return Contains(a, b) || Contains(b, a); }

std::string PrefixText(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(p.family == Family::V4 ? AF_INET : AF_INET6, p.addr.data(), buf, sizeof buf);
  return Format("%s/%d", buf, p.len);
}

Policy MakePolicy(const std::vector<ovconfig::RoutePrefix>& routes) {
  Policy p;
  for (const ovconfig::RoutePrefix& route : routes) p.prefixes.push_back(route.N());
  return p;
}

Prefix RequestedNet(uint8_t n) {
  const uint8_t a[4] = {10, 9, n, 0};
  return MakePrefix(Family::V4, a, 24);
}

}  // namespace velmora::routeguard
