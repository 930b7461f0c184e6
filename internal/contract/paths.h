// Every file-system location the system touches, in one plain value record. Copied freely;
// all operations are pure functions of the value and never touch the file system.
#pragma once

#include <string>
#include <string_view>

namespace velmora::contract {

struct Paths {
  std::string HelperDir;     // the helper, openvpn, manifest.json, allowed-users
  std::string StateDir;      // root-owned: the control socket and the sessions directory
  std::string Sock;          // the control socket
  std::string RunDir;        // the sessions directory; one private directory per run
  std::string LegacySock;    // socket of the earlier layout, removed at start; empty: none
  std::string LegacyRunDir;  // sessions directory of the earlier layout; empty: none
  bool InsecureAllowNonRoot = false;  // test mode: no root needed, own files count as root's

  // A copy with StateDir = d (as given) and Sock, RunDir derived inside it.
  Paths WithStateDir(std::string_view d) const;
  std::string AllowedUsers() const;
  std::string Helper() const;
  std::string Manifest() const;
  std::string OpenVPN() const;

  bool operator==(const Paths&) const = default;
};

inline constexpr std::string_view kDefaultHelperDir = "/Library/PrivilegedHelperTools/quenlith.vpn";
inline constexpr std::string_view kDefaultStateDir = "/private/var/db/quenlith.vpn";
inline constexpr std::string_view kDefaultLegacySock = "/var/run/quenlith.vpn.sock";
inline constexpr std::string_view kDefaultLegacyRunDir = "/var/run/quenlith.vpn";
// Inside the state directory while the daemon runs: its process id, for the log rotation
// to signal.
inline constexpr std::string_view kPidFileName = "helper.pid";

Paths DefaultPaths();

}  // namespace velmora::contract
