// DecodeRouteSocket over arbitrary bytes: it must not read outside them, every record it
// gives must be whole (lengths within the family, addresses masked to them, an address
// only on a listed link, a reject route through no interface), and a cut answer gives what
// the whole messages before the cut give. Aborts on the first record that is not.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <span>
#include <vector>

#include "internal/routeguard/routesock.h"

namespace {

using velmora::routeguard::Family;
using velmora::routeguard::Prefix;
using velmora::routeguard::Snapshot;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPrefix(const Prefix& p) {
  int full = p.family == Family::V4 ? 32 : 128;
  check(p.len >= 0 && p.len <= full);
  for (int bit = p.len; bit < 128; ++bit) check((p.addr[bit / 8] & (0x80 >> (bit % 8))) == 0);
}

void checkSnapshot(const Snapshot& s) {
  for (const auto& l : s.links) check(l.ifindex != 0 && !l.name.empty());
  for (const auto& a : s.addresses) {
    checkPrefix(a.net);
    checkPrefix(a.host);
    int full = a.host.family == Family::V4 ? 32 : 128;
    check(a.net.family == a.host.family && a.host.len == full);
    for (int bit = 0; bit < a.net.len; ++bit) {
      uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
      check((a.net.addr[bit / 8] & m) == (a.host.addr[bit / 8] & m));
    }
    if (a.peer) {
      checkPrefix(*a.peer);
      check(a.peer->family == a.host.family && a.peer->len == full && a.peer->addr != a.host.addr);
    }
    bool listed = false;
    for (const auto& l : s.links) listed = listed || l.ifindex == a.ifindex;
    check(listed);
  }
  for (const auto& r : s.routes) {
    checkPrefix(r.dst);
    check(r.table == 0);
    if (r.type == velmora::routeguard::RouteType::Reject) check(r.ifindex == 0);
    (void)velmora::routeguard::HelperRouteOf(r);
  }
  check(s.lookups.empty() && s.tunnel == 0);
}

template <typename T, typename Eq>
bool startsWith(const std::vector<T>& whole, const std::vector<T>& part, Eq eq) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin(), eq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Snapshot whole;
  (void)velmora::routeguard::DecodeRouteSocket(in, &whole);
  checkSnapshot(whole);
  Snapshot cut;
  (void)velmora::routeguard::DecodeRouteSocket(in.first(size / 2), &cut);
  checkSnapshot(cut);
  using velmora::routeguard::Address;
  using velmora::routeguard::Link;
  check(startsWith(whole.links, cut.links, [](const Link& a, const Link& b) {
    return a.ifindex == b.ifindex && a.name == b.name && a.up == b.up;
  }));
  check(startsWith(whole.addresses, cut.addresses, [](const Address& a, const Address& b) {
    return a.ifindex == b.ifindex && a.net == b.net && a.host == b.host && a.peer == b.peer;
  }));
  check(startsWith(whole.routes, cut.routes, std::equal_to<>()));

  // The link address of the interface the last byte names is a whole sockaddr_dl of it.
  uint32_t index = size == 0 ? 1 : data[size - 1];
  std::vector<uint8_t> link = velmora::routeguard::LinkAddressOf(in, index);
  if (!link.empty()) {
    check(link.size() >= 8 && link[0] == link.size() && link[1] == velmora::routeguard::rs::kAfLink);
    check(velmora::routeguard::TunnelAddMessage(3, true, link, 1).empty() ==
          (index == 0 || link.size() > velmora::routeguard::rs::kSockaddrMax));
  }
  return 0;
}
