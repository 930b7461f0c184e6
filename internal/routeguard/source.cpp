// The source of this system's routing interface.

#include "internal/base/platform.h"
#include "internal/routeguard/source.h"

namespace velmora::routeguard {
namespace {

// Every function below branches on this, so opening, clean-up and device name agree; anything but
// kNetlink means the routing socket.
bool netlink() { return platform::RoutingKernel() == platform::Routing::kNetlink; }

}  // namespace

Result<std::unique_ptr<Source>> OpenSource() { return netlink() ? OpenNetlinkSource() : OpenRouteSockSource(); }

Result<int> RemoveLeftovers() { return netlink() ? RemoveNetlinkLeftovers() : RemoveRouteSockLeftovers(); }

// The routing-socket side has no device name of its own to give, hence the empty view.
std::string_view TunnelDevice() { return netlink() ? NetlinkTunnelDevice() : std::string_view(); }

}  // namespace velmora::routeguard
