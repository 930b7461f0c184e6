// The macOS routing tables as bytes: built and tested on every platform, read from the
// kernel only by source_routesock.cpp.

#include "internal/routeguard/routesock.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/routeguard/bytes.h"

namespace velmora::routeguard {
namespace {

using Sockaddrs = std::span<const uint8_t>[rs::kMaxAddrs];

// The sockaddrs of one message body by RTAX slot; false when one runs past the body. An
// empty one (length 0) takes 4 bytes, as the kernel pads it (rtsock.c ROUNDUP32).
bool sockaddrs(std::span<const uint8_t> b, int addrs, Sockaddrs& sa) {
  size_t off = 0;
  for (int i = 0; i < rs::kMaxAddrs; ++i) {
    if ((addrs & (1 << i)) == 0) continue;
    if (off >= b.size()) return false;
    size_t len = b[off];
    if (len > b.size() - off) return false;
    sa[i] = b.subspan(off, len);
    off += len == 0 ? 4 : ((len - 1) | 3) + 1;
  }
  return true;
}

int fullLength(Family f) { return f == Family::V4 ? 32 : 128; }

// A prefix of the family with len clamped to its width and addr masked to len.
Prefix prefixOf(Family f, const std::array<uint8_t, 16>& a, int len) {
  Prefix p;
  p.family = f;
  p.len = std::clamp(len, 0, fullLength(f));
  for (int i = 0; i * 8 < p.len; ++i) {
    int bits = std::min(8, p.len - i * 8);
    p.addr[i] = static_cast<uint8_t>(a[i] & (0xff00 >> bits));
  }
  return p;
}

// An IPv4 or IPv6 address out of a sockaddr; false for other families or short ones. The
// kernel keeps the interface of a link-local IPv6 address inside it (bytes 2 and 3, the
// KAME form); that is cleared, as netstat does, so that fe80::1 reads as fe80::1.
bool addrOf(std::span<const uint8_t> sa, Family* fam, std::array<uint8_t, 16>* a) {
  if (sa.size() < 2) return false;
  *a = {};
  if (sa[1] == rs::kAfInet && sa.size() >= rs::kInAddrOffset + 4) {
    *fam = Family::V4;
    std::memcpy(a->data(), sa.data() + rs::kInAddrOffset, 4);
    return true;
  }
  if (sa[1] == rs::kAfInet6 && sa.size() >= rs::kIn6AddrOffset + 16) {
    *fam = Family::V6;
    std::memcpy(a->data(), sa.data() + rs::kIn6AddrOffset, 16);
    bool linkLocal = (*a)[0] == 0xfe && ((*a)[1] & 0xc0) == 0x80;
    bool localMulticast = (*a)[0] == 0xff && (((*a)[1] & 0x0f) == 1 || ((*a)[1] & 0x0f) == 2);
    if (linkLocal || localMulticast) (*a)[2] = (*a)[3] = 0;
    return true;
  }
  return false;
}

// The prefix length of a netmask sockaddr, read at the address family's offset whatever
// its own family byte says (radix.c rn_addmask fills the bytes before the address with
// ones); the kernel shortens masks to their last non-zero byte (an empty one is /0). The
// leading one bits count, so a mask with holes counts as the wider prefix.
int maskLength(std::span<const uint8_t> sa, Family fam) {
  size_t from = fam == Family::V4 ? rs::kInAddrOffset : rs::kIn6AddrOffset;
  size_t n = fam == Family::V4 ? 4 : 16;
  int len = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = from + i < sa.size() ? sa[from + i] : 0;
    for (int bit = 7; bit >= 0; --bit) {
      if ((byte & (1 << bit)) == 0) return len;
      ++len;
    }
  }
  return len;
}

uint32_t linkIndex(std::span<const uint8_t> sa) {
  if (sa.size() < rs::kDlIndexOffset + 2 || sa[1] != rs::kAfLink) return 0;
  return load<uint16_t>(sa, rs::kDlIndexOffset);
}

// Where the walk of one answer is: the point-to-point interfaces listed so far, whose
// addresses have a peer.
struct Walk {
  Snapshot* out;
  std::vector<std::pair<uint32_t, bool>> links;  // index, point-to-point
};

enum class Took : uint8_t { Record, Nothing, Malformed };

// One route of a dump (rtsock.c sysctl_dumpentry: rtm_index is the route's interface and
// rtm_pid, rtm_seq and rtm_errno are 0; route_output stamps every message a process
// writes with its pid and answers with RTF_DONE or an errno).
Took route(std::span<const uint8_t> m, Walk& w) {
  if (m.size() < rs::kRtMsgSize) return Took::Malformed;
  int flags = load<int32_t>(m, rs::kRtFlags);
  if (load<int32_t>(m, rs::kRtPid) != 0 || load<int32_t>(m, rs::kRtSeq) != 0 ||
      load<int32_t>(m, rs::kRtErrno) != 0 || (flags & rs::kFlagDone) != 0) {
    return Took::Nothing;
  }
  Sockaddrs sa;
  if (!sockaddrs(m.subspan(rs::kRtMsgSize), load<int32_t>(m, rs::kRtAddrs), sa)) {
    return Took::Malformed;
  }
  Family fam;
  std::array<uint8_t, 16> dst;
  if (!addrOf(sa[rs::kDst], &fam, &dst)) return Took::Nothing;  // another family's table
  int addrs = load<int32_t>(m, rs::kRtAddrs);
  // A host route has no mask in the tree (route.c rtrequest_common_locked).
  int len = (flags & rs::kFlagHost) != 0 || (addrs & (1 << rs::kNetmask)) == 0
                ? fullLength(fam)
                : maskLength(sa[rs::kNetmask], fam);
  Route r;
  r.dst = prefixOf(fam, dst, len);
  r.ifindex = load<uint16_t>(m, rs::kRtIndex);
  if (r.ifindex == 0) r.ifindex = linkIndex(sa[rs::kGateway]);
  if ((flags & (rs::kFlagReject | rs::kFlagBlackhole)) != 0) {
    r.type = RouteType::Reject;
    r.ifindex = 0;  // its interface (lo0 for a gateway of 127.0.0.1) only refuses
  } else if ((flags & (rs::kFlagLocal | rs::kFlagBroadcast | rs::kFlagMulticast)) != 0) {
    r.type = RouteType::Local;
  }
  r.ours = (flags & kMark) != 0;
  r.cloned = (flags & (rs::kFlagWasCloned | rs::kFlagLlinfo)) != 0;
  w.out->routes.push_back(r);
  return Took::Record;
}

// One interface of an interface listing (rtsock.c sysctl_iflist: RTM_IFINFO with the
// link-layer sockaddr, which holds the name, then an RTM_NEWADDR per address).
Took link(std::span<const uint8_t> m, Walk& w) {
  if (m.size() < rs::kIfMsgSize) return Took::Malformed;
  Sockaddrs sa;
  if (!sockaddrs(m.subspan(rs::kIfMsgSize), load<int32_t>(m, rs::kIfmAddrs), sa)) {
    return Took::Malformed;
  }
  std::span<const uint8_t> dl = sa[rs::kIfp];
  uint32_t index = load<uint16_t>(m, rs::kIfmIndex);
  if (index == 0 || dl.size() < rs::kDlDataOffset || dl[1] != rs::kAfLink) return Took::Malformed;
  size_t nlen = dl[rs::kDlNlenOffset];
  if (nlen == 0 || nlen > dl.size() - rs::kDlDataOffset) return Took::Malformed;
  int flags = load<int32_t>(m, rs::kIfmFlags);
  Link l;
  l.ifindex = index;
  l.name.assign(reinterpret_cast<const char*>(dl.data() + rs::kDlDataOffset), nlen);
  l.up = (flags & rs::kIffUp) != 0;
  w.out->links.push_back(std::move(l));
  w.links.emplace_back(index, (flags & rs::kIffPointToPoint) != 0);
  return Took::Record;
}

Took address(std::span<const uint8_t> m, Walk& w) {
  if (m.size() < rs::kIfaMsgSize) return Took::Malformed;
  int addrs = load<int32_t>(m, rs::kIfaAddrs);
  Sockaddrs sa;
  if (!sockaddrs(m.subspan(rs::kIfaMsgSize), addrs, sa)) return Took::Malformed;
  uint32_t index = load<uint16_t>(m, rs::kIfaIndex);
  // An address belongs to the interface listed before it; without that, it is no one's.
  auto l = std::find_if(w.links.rbegin(), w.links.rend(),
                        [index](const auto& e) { return e.first == index; });
  if (index == 0 || l == w.links.rend()) return Took::Nothing;
  Family fam;
  std::array<uint8_t, 16> a;
  if (!addrOf(sa[rs::kIfa], &fam, &a)) return Took::Nothing;
  int full = fullLength(fam);
  Address ad;
  ad.ifindex = index;
  ad.net = prefixOf(fam, a, (addrs & (1 << rs::kNetmask)) == 0 ? full : maskLength(sa[rs::kNetmask], fam));
  ad.host = prefixOf(fam, a, full);
  // RTAX_BRD is the broadcast address on a broadcast interface, the peer on a
  // point-to-point one (in.c in_ifinit).
  Family pfam;
  std::array<uint8_t, 16> peer;
  if (l->second && addrOf(sa[rs::kBrd], &pfam, &peer) && pfam == fam && peer != a) {
    ad.peer = prefixOf(fam, peer, full);
  }
  w.out->addresses.push_back(ad);
  return Took::Record;
}

// The messages of buf whole; stops at the first that does not fit. False when buf does not
// end with a whole message.
template <typename F>
bool eachMessage(std::span<const uint8_t> buf, F&& take) {
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < 4) return false;
    uint16_t len = load<uint16_t>(buf, off);
    if (len < 4 || len > buf.size() - off) return false;
    if (!take(buf.subspan(off, len))) return false;
    off += len;
  }
  return true;
}

void putSockaddrIn(std::vector<uint8_t>& m, const std::array<uint8_t, 4>& a, uint8_t len) {
  // sockaddr_in of the given length, padded to 4 bytes (route.c ROUNDUP, NEXTADDR).
  std::array<uint8_t, rs::kSinSize> sin{};
  sin[0] = len;
  sin[1] = rs::kAfInet;
  std::memcpy(sin.data() + rs::kInAddrOffset, a.data(), 4);
  size_t padded = ((len - 1) | 3) + 1;
  m.insert(m.end(), sin.begin(), sin.begin() + padded);
}

// A netmask as route(8) sends it: a sockaddr_in shortened to its last non-zero byte
// (route.c mask_addr).
void putMask(std::vector<uint8_t>& m, int len) {
  uint32_t bits = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  std::array<uint8_t, 4> a = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                              static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  uint8_t sl = rs::kInAddrOffset + 4;
  while (sl > rs::kInAddrOffset && a[sl - rs::kInAddrOffset - 1] == 0) --sl;
  putSockaddrIn(m, a, sl);
}

// The header of a message of type and flags with the RTAX_DST, GATEWAY and NETMASK slots
// named in addrs; its length is filled in by finish.
std::vector<uint8_t> header(uint8_t type, int flags, int addrs, int32_t seq) {
  std::vector<uint8_t> m(rs::kRtMsgSize, 0);
  m[2] = rs::kVersion;
  m[3] = type;
  std::memcpy(m.data() + rs::kRtFlags, &flags, 4);
  std::memcpy(m.data() + rs::kRtAddrs, &addrs, 4);
  std::memcpy(m.data() + rs::kRtSeq, &seq, 4);
  return m;
}

std::vector<uint8_t> finish(std::vector<uint8_t> m) {
  uint16_t len = static_cast<uint16_t>(m.size());
  std::memcpy(m.data(), &len, 2);
  return m;
}

constexpr int kDstGatewayMask = (1 << rs::kDst) | (1 << rs::kGateway) | (1 << rs::kNetmask);

}  // namespace

bool DecodeRouteSocket(std::span<const uint8_t> buf, Snapshot* out) {
  Walk w{out, {}};
  return eachMessage(buf, [&w](std::span<const uint8_t> m) {
    if (m.size() < 4 || m[2] != rs::kVersion) return true;
    Took t = Took::Nothing;
    if (m[3] == rs::kGet) t = route(m, w);
    else if (m[3] == rs::kIfInfo) t = link(m, w);
    else if (m[3] == rs::kNewAddr) t = address(m, w);
    return t != Took::Malformed;
  });
}

std::vector<uint8_t> LinkAddressOf(std::span<const uint8_t> iflist, uint32_t ifindex) {
  std::vector<uint8_t> found;
  (void)eachMessage(iflist, [&](std::span<const uint8_t> m) {
    if (m[2] != rs::kVersion || m[3] != rs::kIfInfo || m.size() < rs::kIfMsgSize ||
        load<uint16_t>(m, rs::kIfmIndex) != ifindex) {
      return true;
    }
    Sockaddrs sa;
    if (sockaddrs(m.subspan(rs::kIfMsgSize), load<int32_t>(m, rs::kIfmAddrs), sa) &&
        sa[rs::kIfp].size() >= rs::kDlDataOffset && sa[rs::kIfp][1] == rs::kAfLink &&
        linkIndex(sa[rs::kIfp]) == ifindex) {
      found.assign(sa[rs::kIfp].begin(), sa[rs::kIfp].end());
    }
    return false;
  });
  return found;
}

std::string UtunName(uint32_t unit) {
  // if_utun.c utun_ctl_connect: the interface is "utun%d" of sc_unit - 1.
  if (unit == 0) return {};
  return "utun" + std::to_string(unit - 1);
}

bool IsUtunName(std::string_view name) {
  constexpr std::string_view kUtun = "utun";
  if (name.size() <= kUtun.size() || name.substr(0, kUtun.size()) != kUtun) return false;
  std::string_view digits = name.substr(kUtun.size());
  return digits.size() <= 10 && std::all_of(digits.begin(), digits.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
}

std::string TunnelOf(const std::vector<ControlSocket>& sockets) {
  uint32_t unit = 0;
  for (const ControlSocket& s : sockets) {
    if (s.name != rs::kUtunControl || s.unit == 0) continue;
    if (unit != 0 && s.unit != unit) return {};
    unit = s.unit;
  }
  return UtunName(unit);
}

std::optional<HelperRoute> HelperRouteOf(const Route& r) {
  const Prefix& d = r.dst;
  if (!r.ours || r.cloned || d.family != Family::V4 || d.addr[0] != 10 || d.addr[1] != 9 ||
      r.table != 0) {
    return std::nullopt;
  }
  if (r.type == RouteType::Reject && d.len == 24) {
    return HelperRoute{HelperRoute::Kind::Reject, d.addr[2], false};
  }
  if (r.type == RouteType::Unicast && d.len == 25 && r.ifindex != 0) {
    return HelperRoute{HelperRoute::Kind::Half, d.addr[2], d.addr[3] == 128};
  }
  return std::nullopt;
}

std::vector<uint8_t> RejectAddMessage(uint8_t n, int32_t seq) {
  // route.c newroute: RTF_STATIC by default, RTF_REJECT and RTF_PROTO1 by keyword, then
  // RTF_UP, and RTF_GATEWAY since no -interface was given.
  int flags = rs::kFlagStatic | rs::kFlagReject | kMark | rs::kFlagUp | rs::kFlagGateway;
  std::vector<uint8_t> m = header(rs::kAdd, flags, kDstGatewayMask, seq);
  putSockaddrIn(m, {10, 9, n, 0}, rs::kSinSize);
  putSockaddrIn(m, {127, 0, 0, 1}, rs::kSinSize);
  putMask(m, 24);
  return finish(std::move(m));
}

std::vector<uint8_t> TunnelAddMessage(uint8_t n, bool upper, std::span<const uint8_t> link,
                                      int32_t seq) {
  if (link.size() < rs::kDlDataOffset || link.size() > rs::kSockaddrMax || link[0] != link.size() ||
      link[1] != rs::kAfLink || linkIndex(link) == 0) {
    return {};
  }
  // route.c newroute: RTF_STATIC, RTF_PROTO1, RTF_UP; -interface leaves out RTF_GATEWAY,
  // and getaddr copies the interface's own sockaddr_dl as the gateway.
  int flags = rs::kFlagStatic | kMark | rs::kFlagUp;
  std::vector<uint8_t> m = header(rs::kAdd, flags, kDstGatewayMask, seq);
  putSockaddrIn(m, {10, 9, n, static_cast<uint8_t>(upper ? 128 : 0)}, rs::kSinSize);
  m.insert(m.end(), link.begin(), link.end());
  m.resize(m.size() + ((-link.size()) & 3), 0);
  putMask(m, 25);
  return finish(std::move(m));
}

std::vector<uint8_t> DeleteMessage(const HelperRoute& r, int32_t seq) {
  // route.c newroute for "delete -net" with no gateway: RTF_STATIC, RTF_UP, RTF_GATEWAY,
  // and only RTA_DST and RTA_NETMASK. The kernel looks the route up by those two and the
  // scope alone (route.c rtrequest_common_locked, RTM_DELETE: rnh_deladdr).
  bool half = r.kind == HelperRoute::Kind::Half;
  int flags = rs::kFlagStatic | rs::kFlagUp | rs::kFlagGateway;
  std::vector<uint8_t> m = header(rs::kDelete, flags, (1 << rs::kDst) | (1 << rs::kNetmask), seq);
  putSockaddrIn(m, {10, 9, r.n, static_cast<uint8_t>(half && r.upper ? 128 : 0)}, rs::kSinSize);
  putMask(m, half ? 25 : 24);
  return finish(std::move(m));
}

}  // namespace velmora::routeguard
