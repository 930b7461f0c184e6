// What both ends of the control socket agree on besides the JSON shapes: the protocol number
// and the name on the wire of every refusal's code a client can receive. Constants only.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace velmora::contract {

// The protocol number: sent in every hello, logged at start, required in manifest.json.
inline constexpr int kProtocol = 1;

// A refusal's code is Error's own (base/error.h); the protocol gives each its name.
using velmora::Code;

// The code as the client reads it in "code".
constexpr std::string_view WireName(Code c) {
  switch (c) {
    case Code::Busy: return "busy";
    case Code::ProfileRejected: return "profile-rejected";
    case Code::BadPort: return "bad-port";
    case Code::BadPassword: return "bad-password";
    case Code::BadRoutes: return "bad-routes";
    case Code::OpenVPNUntrusted: return "openvpn-untrusted";
    case Code::LaunchFailed: return "launch-failed";
    case Code::Forbidden: return "forbidden";
    case Code::Overloaded: return "overloaded";
    case Code::BadRequest: return "bad-request";
    case Code::UnknownOp: return "unknown-op";
    case Code::Internal: return "internal";
  }
  return "internal";
}

}  // namespace velmora::contract
