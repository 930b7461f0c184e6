// The macOS routing tables as bytes, on every platform: the decoder of the routing sysctls'
// answers (NET_RT_DUMP, NET_RT_IFLIST) into a Snapshot, the builders of the few routing
// socket messages the helper writes, and the small decisions around them. The layout
// values are in base/platform_abi.h, whose macOS side checks each against the SDK's
// <net/route.h>, <net/if.h> and <net/if_dl.h> (the same on arm64 and x86_64).
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/platform.h"
#include "internal/base/platform_abi.h"
#include "internal/routeguard/table.h"

namespace velmora::routeguard {

// The ABI values, as the platform layer writes them out.
namespace rs = ::velmora::platform::rs;

// The mark of the helper's routes: RTF_PROTO1, which userland may set on a route it adds,
// which the kernel keeps in the route's flags and reports in every dump, and which XNU
// itself never sets (its one alias, RTF_USETRAILERS of <netinet/if_ether.h>, has no user).
inline constexpr int kMark = rs::kFlagProto1;

// Adds what buf holds to out: the links (RTM_IFINFO), their addresses (RTM_NEWADDR, the
// peer only on a point-to-point interface) and routes (RTM_GET of a dump) of the routing
// sysctls' answers, in their order. Only what a dump holds is read: an RTM_GET with a
// sender, a sequence answer, an error or RTF_DONE is a routing socket message someone
// wrote or was answered, and gives nothing, as do other types and versions. Each message
// gives its record whole or nothing. False when buf is not a whole answer (a message cut
// short or running past its length, a sockaddr past its message, a link without its name);
// what the whole messages before gave is in out all the same.
bool DecodeRouteSocket(std::span<const uint8_t> buf, Snapshot* out);

// The link-layer sockaddr (sockaddr_dl) of interface ifindex in a NET_RT_IFLIST answer,
// as the kernel lists it and getifaddrs(3) gives it to route(8); empty when it is not there.
std::vector<uint8_t> LinkAddressOf(std::span<const uint8_t> iflist, uint32_t ifindex);

// "utun3" for a connected utun control socket's unit 4 (units count from 1, names from 0);
// empty for unit 0, a socket not connected.
std::string UtunName(uint32_t unit);
// Whether name is a utun interface's: "utun" and a decimal number.
bool IsUtunName(std::string_view name);

// A kernel-control socket a process holds: the control's name and the unit it is
// connected to (0: not connected), as the platform layer lists them.
using ControlSocket = platform::KernelControl;
// The utun interface of these sockets: the one unit that connected utun control sockets
// name; empty when there is none, or more than one (no tunnel is known for certain).
std::string TunnelOf(const std::vector<ControlSocket>& sockets);

// Which of the helper's routes r is; nothing for every other route, a clone of one of them
// or another's route that happens to carry the mark included.
struct HelperRoute {
  enum class Kind : uint8_t { Reject, Half };
  Kind kind = Kind::Reject;
  uint8_t n = 0;       // of 10.9.n.0/24
  bool upper = false;  // Half: 10.9.n.128/25 (else 10.9.n.0/25)

  bool operator==(const HelperRoute&) const = default;
};
// Reject: 10.9.n.0/24 with the mark and RTF_REJECT; Half: one /25 of it, with the mark,
// through an interface.
std::optional<HelperRoute> HelperRouteOf(const Route& r);

// The messages the helper writes, each one whole rt_msghdr with its sockaddrs, byte for
// byte what route(8) writes for the same change: RTM_ADD and RTM_DELETE are answered by the
// write itself (the kernel's error is its return value), seq is the caller's own count, and
// the kernel fills in rtm_pid.
//
// route -n add -net 10.9.n.0/24 127.0.0.1 -reject -proto1: traffic to the /24 is refused
// (ENETUNREACH) for as long as nothing more specific exists.
std::vector<uint8_t> RejectAddMessage(uint8_t n, int32_t seq);
// route -n add -net 10.9.n.0/25 -interface utun3 -proto1 (upper: 10.9.n.128/25): link is
// the interface's sockaddr_dl as LinkAddressOf gives it; empty when link is not one.
std::vector<uint8_t> TunnelAddMessage(uint8_t n, bool upper, std::span<const uint8_t> link,
                                      int32_t seq);
// route -n delete -net 10.9.n.0/24 (or either /25): the unscoped route of exactly that
// destination and mask, whatever its gateway; the caller has seen it is the helper's.
std::vector<uint8_t> DeleteMessage(const HelperRoute& r, int32_t seq);

}  // namespace velmora::routeguard
