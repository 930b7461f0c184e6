// rtnetlink messages as bytes, decoded into a Snapshot. Every record is built whole from
// a message that checked out, then added: a malformed attribute anywhere in a message
// leaves no trace of it.

#include "internal/routeguard/netlink.h"

#include <cstring>
#include <string>
#include <vector>

#include "internal/routeguard/bytes.h"

namespace velmora::routeguard {
namespace {

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Calls f(type, payload) for each attribute of a well-formed list; false if malformed.
// f may refuse an attribute by returning false.
template <typename F>
bool eachAttr(std::span<const uint8_t> b, F f) {
  size_t off = 0;
  while (off + nl::kAttrHeader <= b.size()) {
    uint16_t len = load<uint16_t>(b, off);
    uint16_t type = load<uint16_t>(b, off + 2) & nl::kAttrTypeMask;
    if (len < nl::kAttrHeader || len > b.size() - off) return false;
    if (!f(type, b.subspan(off + nl::kAttrHeader, len - nl::kAttrHeader))) return false;
    off += align4(len);
  }
  // Trailing bytes too few for an attribute header are padding only if the list ends in
  // them exactly at the alignment; anything else is a cut message.
  return off >= b.size();
}

bool family(uint8_t af, Family* f) {
  if (af == nl::kAfInet) *f = Family::V4;
  else if (af == nl::kAfInet6) *f = Family::V6;
  else return false;
  return true;
}

size_t addrSize(Family f) { return f == Family::V4 ? 4 : 16; }
int fullLen(Family f) { return f == Family::V4 ? 32 : 128; }

// An address attribute of the family's size.
bool readAddr(std::span<const uint8_t> v, Family f, std::array<uint8_t, 16>* out) {
  if (v.size() != addrSize(f)) return false;
  out->fill(0);
  std::memcpy(out->data(), v.data(), v.size());
  return true;
}

bool link(std::span<const uint8_t> p, Snapshot* s) {
  if (p.size() < nl::kIfinfomsgSize) return false;
  int32_t index = load<int32_t>(p, 4);
  uint32_t flags = load<uint32_t>(p, 8);
  std::string name;
  bool named = false;
  bool ok = eachAttr(p.subspan(nl::kIfinfomsgSize), [&](uint16_t type, std::span<const uint8_t> v) {
    if (type != nl::kIflaIfname) return true;
    // A name of 1 to 15 bytes and its terminating zero.
    size_t n = 0;
    while (n < v.size() && v[n] != 0) ++n;
    if (n == 0 || n == v.size() || n >= nl::kIfNameSize) return false;
    name.assign(reinterpret_cast<const char*>(v.data()), n);
    named = true;
    return true;
  });
  if (!ok || !named || index <= 0) return false;
  s->links.push_back(Link{static_cast<uint32_t>(index), std::move(name), (flags & nl::kIffUp) != 0});
  return true;
}

bool address(std::span<const uint8_t> p, Snapshot* s) {
  if (p.size() < nl::kIfaddrmsgSize) return false;
  Family fam;
  if (!family(p[0], &fam)) return false;
  int len = p[1];
  uint32_t index = load<uint32_t>(p, 4);
  if (len > fullLen(fam) || index == 0) return false;
  std::optional<std::array<uint8_t, 16>> addr, local;
  bool ok = eachAttr(p.subspan(nl::kIfaddrmsgSize), [&](uint16_t type, std::span<const uint8_t> v) {
    if (type != nl::kIfaAddress && type != nl::kIfaLocal) return true;
    std::array<uint8_t, 16> a;
    if (!readAddr(v, fam, &a)) return false;
    (type == nl::kIfaAddress ? addr : local) = a;
    return true;
  });
  if (!ok || (!addr && !local)) return false;
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS the peer's on a point-to-point
  // link and the same address elsewhere (IPv6 sends only IFA_ADDRESS).
  const std::array<uint8_t, 16>& self = local ? *local : *addr;
  const std::array<uint8_t, 16>& far = addr ? *addr : *local;
  Address a;
  a.ifindex = index;
  a.net = MakePrefix(fam, far.data(), len);
  a.host = MakePrefix(fam, self.data(), fullLen(fam));
  if (far != self) a.peer = MakePrefix(fam, far.data(), fullLen(fam));
  s->addresses.push_back(a);
  return true;
}

RouteType routeType(uint8_t t) {
  switch (t) {
    case nl::kRtnUnicast:
      return RouteType::Unicast;
    case nl::kRtnLocal:
    case nl::kRtnBroadcast:
    case nl::kRtnAnycast:
    case nl::kRtnMulticast:
      return RouteType::Local;
    case nl::kRtnBlackhole:
    case nl::kRtnUnreachable:
    case nl::kRtnProhibit:
      return RouteType::Reject;
    default:
      return RouteType::Other;
  }
}

// The fields of a route message, checked; the interfaces of its next hops in ifs.
bool routeFields(std::span<const uint8_t> p, Route* r, std::vector<uint32_t>* ifs) {
  if (p.size() < nl::kRtmsgSize) return false;
  Family fam;
  if (!family(p[0], &fam)) return false;
  int len = p[1];
  if (len > fullLen(fam)) return false;
  r->table = p[4];
  r->ours = p[5] == kHelperProtocol;
  r->type = routeType(p[7]);
  r->cloned = (load<uint32_t>(p, 8) & nl::kRtmFCloned) != 0;
  std::array<uint8_t, 16> dst{};
  bool haveDst = false;
  bool ok = eachAttr(p.subspan(nl::kRtmsgSize), [&](uint16_t type, std::span<const uint8_t> v) {
    switch (type) {
      case nl::kRtaDst:
        haveDst = true;
        return readAddr(v, fam, &dst);
      case nl::kRtaOif:
        if (v.size() != 4) return false;
        ifs->push_back(load<uint32_t>(v, 0));
        return true;
      case nl::kRtaTable:
        if (v.size() != 4) return false;
        r->table = load<uint32_t>(v, 0);
        return true;
      case nl::kRtaMultipath:
        for (size_t off = 0; off < v.size();) {
          if (v.size() - off < nl::kNexthopSize) return false;
          uint16_t nlen = load<uint16_t>(v, off);
          if (nlen < nl::kNexthopSize || nlen > v.size() - off) return false;
          ifs->push_back(load<uint32_t>(v, off + 4));
          off += align4(nlen);
        }
        return true;
      default:
        return true;
    }
  });
  // A prefix without its destination is not a route the decoder can name.
  if (!ok || (len > 0 && !haveDst)) return false;
  r->dst = MakePrefix(fam, dst.data(), len);
  return true;
}

bool route(std::span<const uint8_t> p, Snapshot* s) {
  Route r;
  std::vector<uint32_t> ifs;
  if (!routeFields(p, &r, &ifs)) return false;
  if (ifs.empty()) ifs.push_back(0);
  for (uint32_t i : ifs) {
    r.ifindex = i;
    s->routes.push_back(r);
  }
  return true;
}

}  // namespace

void DecodeNetlink(std::span<const uint8_t> buf, Snapshot* s) {
  size_t off = 0;
  while (buf.size() - off >= nl::kHeaderSize) {
    uint32_t len = load<uint32_t>(buf, off);
    uint16_t type = load<uint16_t>(buf, off + 4);
    if (len < nl::kHeaderSize || len > buf.size() - off) break;
    std::span<const uint8_t> p = buf.subspan(off + nl::kHeaderSize, len - nl::kHeaderSize);
    if (type == nl::kNewLink) {
      (void)link(p, s);
    } else if (type == nl::kNewAddr) {
      (void)address(p, s);
    } else if (type == nl::kNewRoute) {
      (void)route(p, s);
    }
    off += std::min<size_t>(align4(len), buf.size() - off);
  }
}

std::optional<Lookup> DecodeLookup(std::span<const uint8_t> buf) {
  if (buf.size() < nl::kHeaderSize) return std::nullopt;
  uint32_t len = load<uint32_t>(buf, 0);
  uint16_t type = load<uint16_t>(buf, 4);
  if (len < nl::kHeaderSize || len > buf.size()) return std::nullopt;
  std::span<const uint8_t> p = buf.subspan(nl::kHeaderSize, len - nl::kHeaderSize);
  if (type == nl::kError) {
    if (p.size() < nl::kErrorSize) return std::nullopt;
    int32_t err = load<int32_t>(p, 0);
    if (err >= 0) return std::nullopt;  // an acknowledgement is no answer
    return Lookup{true, 0};
  }
  if (type != nl::kNewRoute) return std::nullopt;
  Route r;
  std::vector<uint32_t> ifs;
  if (!routeFields(p, &r, &ifs) || ifs.size() != 1 || ifs[0] == 0) return std::nullopt;
  if (r.type == RouteType::Reject) return Lookup{true, 0};
  return Lookup{false, ifs[0]};
}

}  // namespace velmora::routeguard
