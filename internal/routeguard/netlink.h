// rtnetlink as the Linux guard reads it: the decoder of the kernel's link, address and
// route messages into a Snapshot and the decoder of a route lookup's answer. The ABI values
// they use are Linux's, written out in base/platform_abi.h so that the decoders build and
// are tested anywhere. The decoders are pure functions of the bytes they are given (host
// byte order, 4-byte alignment); safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/platform_abi.h"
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

// The ABI values, as the platform layer writes them out.
namespace nl = ::velmora::platform::nl;
}  // namespace velmora::routeguard
