// rtnetlink as the Linux guard reads it: the decoder of the kernel's link, address and
// route messages into a Snapshot, the decoder of a route lookup's answer, and the ABI
// values they use. The values are Linux's, written out so the decoders build and are
// tested anywhere; source_linux.cpp checks each against the system headers. The decoders
// are pure functions of the bytes they are given (host byte order, 4-byte alignment);
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/routeguard/table.h"

namespace velmora::routeguard {

// The rtm_protocol value of every route the helper makes ("proto 86" in `ip route`); a
// route with it is Route::ours.
inline constexpr uint8_t kHelperProtocol = 86;
// The helper's metrics: the reject route of a requested /24 at the bottom, the tunnel's
// route of the same /24 above it.
inline constexpr uint32_t kRejectMetric = 2147483647;
inline constexpr uint32_t kTunnelMetric = 10;

// Appends to *s what the messages in buf (one datagram, a dump answer, or messages laid
// end to end) describe: RTM_NEWLINK a Link (index, IFLA_IFNAME, IFF_UP); RTM_NEWADDR an
// Address (IFA_ADDRESS masked to the prefix length as its net, IFA_LOCAL as its host, and
// IFA_ADDRESS as its peer where the two differ); RTM_NEWROUTE one Route per next hop
// (RTA_OIF or each of RTA_MULTIPATH; table from RTA_TABLE, else rtm_table; rtm_type as a
// RouteType; rtm_protocol kHelperProtocol as ours; RTM_F_CLONED as cloned). Every other
// message type is skipped. A message that is short or malformed adds nothing, never part
// of a record; a message header that is ends the walk.
void DecodeNetlink(std::span<const uint8_t> buf, Snapshot* s);

// The answer to one route lookup (RTM_GETROUTE without NLM_F_DUMP), its first message: an
// RTM_NEWROUTE with an output interface leaves by that interface; an NLMSG_ERROR with an
// error (unreachable, prohibited, no route) goes nowhere. Anything else (short, malformed,
// an acknowledgement, an answer without an interface) gives none.
std::optional<Lookup> DecodeLookup(std::span<const uint8_t> buf);

namespace nl {

inline constexpr size_t kHeaderSize = 16;    // struct nlmsghdr
inline constexpr size_t kErrorSize = 20;     // struct nlmsgerr, without the echoed header's body
inline constexpr size_t kRtmsgSize = 12;     // struct rtmsg
inline constexpr size_t kIfaddrmsgSize = 8;  // struct ifaddrmsg
inline constexpr size_t kIfinfomsgSize = 16; // struct ifinfomsg
inline constexpr size_t kAttrHeader = 4;     // struct rtattr
inline constexpr size_t kNexthopSize = 8;    // struct rtnexthop
inline constexpr uint16_t kAttrTypeMask = 0x3fff;
inline constexpr size_t kIfNameSize = 16;    // IFNAMSIZ

inline constexpr uint16_t kError = 2;
inline constexpr uint16_t kDone = 3;
inline constexpr uint16_t kNewLink = 16;
inline constexpr uint16_t kNewAddr = 20;
inline constexpr uint16_t kNewRoute = 24;

inline constexpr uint8_t kAfInet = 2;
inline constexpr uint8_t kAfInet6 = 10;

inline constexpr uint32_t kIffUp = 0x1;
inline constexpr uint32_t kRtmFCloned = 0x200;

inline constexpr uint8_t kRtnUnicast = 1;
inline constexpr uint8_t kRtnLocal = 2;
inline constexpr uint8_t kRtnBroadcast = 3;
inline constexpr uint8_t kRtnAnycast = 4;
inline constexpr uint8_t kRtnMulticast = 5;
inline constexpr uint8_t kRtnBlackhole = 6;
inline constexpr uint8_t kRtnUnreachable = 7;
inline constexpr uint8_t kRtnProhibit = 8;

inline constexpr uint16_t kRtaDst = 1;
inline constexpr uint16_t kRtaOif = 4;
inline constexpr uint16_t kRtaMultipath = 9;
inline constexpr uint16_t kRtaTable = 15;
inline constexpr uint16_t kIfaAddress = 1;
inline constexpr uint16_t kIfaLocal = 2;
inline constexpr uint16_t kIflaIfname = 3;

}  // namespace nl
}  // namespace velmora::routeguard
