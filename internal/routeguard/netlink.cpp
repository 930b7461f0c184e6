// rtnetlink messages as bytes. The layout is the kernel's ABI (host byte order, 4-byte
// alignment); the constants are written out so the decoder builds and is tested anywhere,
// and source_linux.cpp checks them against <linux/rtnetlink.h>.

#include <cstring>

#include "internal/routeguard/netlink.h"
#include "internal/routeguard/bytes.h"
#include "internal/routeguard/routeguard.h"

namespace velmora::routeguard {
namespace {

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Calls f(type, payload) for each attribute of a well-formed list; false if malformed.
template <typename F>
bool eachAttr(std::span<const uint8_t> b, F f) {
  size_t off = 0;
  while (off + nl::kAttrHeader <= b.size()) {
    uint16_t len = load<uint16_t>(b, off);
    uint16_t type = load<uint16_t>(b, off + 2) & nl::kAttrTypeMask;
    if (len < nl::kAttrHeader || len > b.size() - off) return false;
    f(type, b.subspan(off + nl::kAttrHeader, len - nl::kAttrHeader));
    off += align4(len);
  }
  return true;
}

// The family and prefix length that open a route or address message (its fixed part of
// size bytes); false for a short message, another family or a length beyond the family's.
bool head(std::span<const uint8_t> p, size_t size, Family* f, int* len) {
  if (p.size() < size) return false;
  if (p[0] == nl::kAfInet) *f = Family::V4;
  else if (p[0] == nl::kAfInet6) *f = Family::V6;
  else return false;
  *len = p[1];
  return *len <= (*f == Family::V4 ? 32 : 128);
}

size_t addrSize(Family f) { return f == Family::V4 ? 4 : 16; }

void route(std::span<const uint8_t> p, std::vector<Record>& out) {
  Family fam;
  int len;
  if (!head(p, nl::kRtmsgSize, &fam, &len)) return;
  std::array<uint8_t, 16> dst{};
  bool bad = false;
  std::vector<uint32_t> ifs;
  bool ok = eachAttr(p.subspan(nl::kRtmsgSize), [&](uint16_t type, std::span<const uint8_t> v) {
    if (type == nl::kRtaDst) {
      if (v.size() != addrSize(fam)) bad = true;
      else std::memcpy(dst.data(), v.data(), v.size());
    } else if (type == nl::kRtaOif) {
      if (v.size() != 4) bad = true;
      else ifs.push_back(load<uint32_t>(v, 0));
    } else if (type == nl::kRtaMultipath) {
      size_t off = 0;
      while (off + nl::kNexthopSize <= v.size()) {
        uint16_t nlen = load<uint16_t>(v, off);
        if (nlen < nl::kNexthopSize || nlen > v.size() - off) {
          bad = true;
          return;
        }
        ifs.push_back(static_cast<uint32_t>(load<int32_t>(v, off + 4)));
        off += align4(nlen);
      }
    }
  });
  if (!ok || bad) return;
  if (ifs.empty()) ifs.push_back(0);
  for (uint32_t i : ifs) out.push_back(MakeRecord(Kind::Route, fam, dst, len, i));
}

void address(std::span<const uint8_t> p, std::vector<Record>& out) {
  Family fam;
  int len;
  if (!head(p, nl::kIfaddrmsgSize, &fam, &len)) return;
  uint32_t index = load<uint32_t>(p, 4);
  std::optional<std::array<uint8_t, 16>> addr, local;
  bool bad = false;
  bool ok = eachAttr(p.subspan(nl::kIfaddrmsgSize), [&](uint16_t type, std::span<const uint8_t> v) {
    if (type != nl::kIfaAddress && type != nl::kIfaLocal) return;
    if (v.size() != addrSize(fam)) {
      bad = true;
      return;
    }
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), v.data(), v.size());
    (type == nl::kIfaAddress ? addr : local) = a;
  });
  if (!ok || bad || index == 0) return;
  if (!addr) addr = local;
  if (!addr) return;
  out.push_back(MakeRecord(Kind::Address, fam, *addr, len, index));
  if (local && *local != *addr) {
    out.push_back(MakeRecord(Kind::Address, fam, *local, fam == Family::V4 ? 32 : 128, index));
  }
}

}  // namespace

std::vector<Record> DecodeNetlink(std::span<const uint8_t> buf) {
  std::vector<Record> out;
  size_t off = 0;
  while (off + nl::kHeaderSize <= buf.size()) {
    uint32_t len = load<uint32_t>(buf, off);
    uint16_t type = load<uint16_t>(buf, off + 4);
    if (len < nl::kHeaderSize || len > buf.size() - off) break;
    std::span<const uint8_t> p = buf.subspan(off + nl::kHeaderSize, len - nl::kHeaderSize);
    if (type == nl::kNewRoute) {
      route(p, out);
    } else if (type == nl::kNewAddr) {
      address(p, out);
    } else if (type == nl::kDelLink && p.size() >= nl::kIfinfomsgSize) {
      int32_t index = load<int32_t>(p, 4);
      if (index > 0) {
        Record r;
        r.kind = Kind::LinkGone;
        r.ifindex = static_cast<uint32_t>(index);
        out.push_back(r);
      }
    }
    off += align4(len);
  }
  return out;
}

}  // namespace velmora::routeguard
