#include "internal/contract/paths.h"

#include "internal/base/path.h"

namespace velmora::contract {

Paths Paths::WithStateDir(std::string_view d) const {
  Paths p = *this;
  p.StateDir = std::string(d);
  p.Sock = JoinPath(d, "helper.sock");
  p.RunDir = JoinPath(d, "sessions");
  return p;
}

std::string Paths::AllowedUsers() const { return JoinPath(HelperDir, "allowed-users"); }
std::string Paths::Helper() const { return JoinPath(HelperDir, "velmora-vpn-helper"); }
std::string Paths::Manifest() const { return JoinPath(HelperDir, "manifest.json"); }
std::string Paths::OpenVPN() const { return JoinPath(HelperDir, "openvpn"); }

Paths DefaultPaths() {
  Paths p;
  p.HelperDir = std::string(kDefaultHelperDir);
  p.LegacySock = std::string(kDefaultLegacySock);
  p.LegacyRunDir = std::string(kDefaultLegacyRunDir);
  return p.WithStateDir(kDefaultStateDir);
}

}  // namespace velmora::contract
