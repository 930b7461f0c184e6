// What both ends of the control socket agree on besides the JSON shapes: the protocol number
// and the codes of every refusal a client can receive, with their names on the wire.
// Constants only; includes nothing of the project, so every package (base's Error too) may
// use it.
#pragma once

#include <string_view>

namespace velmora::contract {

// The protocol number: sent in every hello, logged at start, required in manifest.json.
inline constexpr int kProtocol = 1;

// A refusal's code. The first seven are the session manager's, the rest the server's.
enum class Code {
  Busy,              // a run is already current
  ProfileRejected,   // the profile does not follow the template
  BadPort,           // management port outside 1024..65535
  BadPassword,       // management password not 32..128 hexadecimal digits
  BadRoutes,         // the route list is empty, too long or malformed
  OpenVPNUntrusted,  // the installation failed its check just before the start
  LaunchFailed,      // no random name, no session directory or openvpn not started
  Forbidden,         // no credentials, or the policy refused the peer
  Overloaded,        // every connection slot is taken
  BadRequest,        // the request line did not arrive or does not decode
  UnknownOp,         // op is absent, null, empty or none of the five
  Internal,          // the response could not be encoded
};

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
