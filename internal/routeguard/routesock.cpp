// macOS routing socket messages as bytes: built and tested on every platform, read from
// the kernel only by source_darwin.cpp.

#include <cstring>

#include "internal/routeguard/bytes.h"
#include "internal/routeguard/routeguard.h"
#include "internal/routeguard/routesock.h"

namespace velmora::routeguard {
namespace {

// The sockaddrs of one message by RTAX slot; false when one runs past the message.
bool sockaddrs(std::span<const uint8_t> b, int addrs, std::span<const uint8_t> (&sa)[rs::kMaxAddrs]) {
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

// An IPv4 or IPv6 address out of a sockaddr; false for other families or short ones.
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
    return true;
  }
  return false;
}

// The prefix length of a netmask sockaddr, which the kernel may shorten (an empty one is
// /0); the leading one bits count, so a mask with holes counts as the wider prefix.
int maskLen(std::span<const uint8_t> sa, Family fam) {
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

void route(std::span<const uint8_t> m, std::vector<Record>& out) {
  if (m.size() < rs::kRtMsgSize) return;
  uint32_t index = load<uint16_t>(m, rs::kRtIndex);
  int flags = load<int32_t>(m, rs::kRtFlags);
  int addrs = load<int32_t>(m, rs::kRtAddrs);
  std::span<const uint8_t> sa[rs::kMaxAddrs];
  if (!sockaddrs(m.subspan(rs::kRtMsgSize), addrs, sa)) return;
  Family fam;
  std::array<uint8_t, 16> dst;
  if (!addrOf(sa[rs::kDst], &fam, &dst)) return;
  int full = fam == Family::V4 ? 32 : 128;
  int len = (flags & rs::kFlagHost) != 0 || (addrs & (1 << rs::kNetmask)) == 0
                ? full
                : maskLen(sa[rs::kNetmask], fam);
  if (index == 0) index = linkIndex(sa[rs::kIfp]);
  if (index == 0) index = linkIndex(sa[rs::kGateway]);
  out.push_back(MakeRecord(Kind::Route, fam, dst, len, index));
}

void address(std::span<const uint8_t> m, std::vector<Record>& out) {
  if (m.size() < rs::kIfaMsgSize) return;
  int addrs = load<int32_t>(m, rs::kIfaAddrs);
  uint32_t index = load<uint16_t>(m, rs::kIfaIndex);
  std::span<const uint8_t> sa[rs::kMaxAddrs];
  if (!sockaddrs(m.subspan(rs::kIfaMsgSize), addrs, sa) || index == 0) return;
  Family fam;
  std::array<uint8_t, 16> a;
  if (!addrOf(sa[rs::kIfa], &fam, &a)) return;
  int full = fam == Family::V4 ? 32 : 128;
  int len = (addrs & (1 << rs::kNetmask)) == 0 ? full : maskLen(sa[rs::kNetmask], fam);
  out.push_back(MakeRecord(Kind::Address, fam, a, len, index));
  Family pfam;
  std::array<uint8_t, 16> peer;
  if (addrOf(sa[rs::kBrd], &pfam, &peer) && pfam == fam && peer != a) {
    out.push_back(MakeRecord(Kind::Address, fam, peer, full, index));
  }
}

}  // namespace

std::vector<Record> DecodeRouteSocket(std::span<const uint8_t> buf) {
  std::vector<Record> out;
  size_t off = 0;
  while (off + 4 <= buf.size()) {
    uint16_t len = load<uint16_t>(buf, off);
    if (len < 4 || len > buf.size() - off) break;
    std::span<const uint8_t> m = buf.subspan(off, len);
    if (m[2] == rs::kVersion) {
      uint8_t type = m[3];
      if (type == rs::kAdd || type == rs::kChange || type == rs::kGet) route(m, out);
      else if (type == rs::kNewAddr) address(m, out);
    }
    off += len;
  }
  return out;
}

}  // namespace velmora::routeguard
