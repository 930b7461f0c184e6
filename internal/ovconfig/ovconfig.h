// Route prefixes and the fixed configuration tail appended to every accepted profile: the
// management interface on 127.0.0.1 behind a password file, script-security 1, route-nopull
// (pushed routes, redirects and DNS refused by kind), the pull filters that drop quoted or
// escaped options, pushed IPv6 addresses, gateway, DNS and IPv6 settings, one /24 route per
// prefix, route-noexec (openvpn installs no route: the helper's route guard makes the
// run's routes), where the platform has one the tunnel device the helper made, and last an
// allow-list of what a server may push: the kinds an honest server needs are accepted,
// every other pushed line is ignored whatever its spelling.
// All functions are pure and may run on any thread at once; the route pattern is compiled
// once before main.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::ovconfig {

// A request carries one to this many route prefixes.
inline constexpr int kMaxRoutes = 4;

// A route prefix "10.9.N.", the network 10.9.N.0/24, as a value that only the checks below
// make: holding one means its text was "10.9.", N from 0 to 255 without leading zeros, and
// a closing dot. Copied freely.
class RoutePrefix {
 public:
  uint8_t N() const { return n_; }
  // "10.9.N.", as the client sent it.
  std::string Text() const;
  bool operator==(const RoutePrefix&) const = default;

 private:
  explicit RoutePrefix(uint8_t n) : n_(n) {}
  friend std::optional<RoutePrefix> ParseRoute(std::string_view prefix);
  uint8_t n_;
};

// The prefix a text "10.9.N." names (N from 0 to 255 written without leading zeros), or
// none.
std::optional<RoutePrefix> ParseRoute(std::string_view prefix);
// Whether ParseRoute takes prefix.
bool ValidRoute(std::string_view prefix);

// The distinct prefixes of a request, first occurrence first; fails with a Russian
// message when the count (duplicates included) is not 1 to kMaxRoutes or an entry is not
// a valid prefix. Nothing partial is returned.
Result<std::vector<RoutePrefix>> NormalizeRoutes(const std::vector<std::string>& prefixes);

// The kinds of pushed option the tail accepts, each as its filter text: the option's name
// and the space after it, so that "ifconfig " admits no "ifconfig-ipv6" ("explicit-exit-notify"
// may come without a value). Everything else a server pushes is removed by the last filter.
inline constexpr std::string_view kPushAllowed[] = {
    "ifconfig ",        "topology ",       "route-gateway ",     "ping ",
    "ping-restart ",    "tun-mtu ",        "peer-id ",           "cipher ",
    "key-derivation ",  "protocol-flags ", "push-continuation ", "auth-token ",
    "auth-token-user ", "explicit-exit-notify",
};

// How many lines TailWithManagement gives for k prefixes and a device name (empty or not).
size_t TailSize(size_t k, bool device);

// The tail lines (TailSize of them): the fixed lines, three for each prefix, route-noexec,
// "dev <device>" and "dev-type tun" unless device is empty (the helper made that device;
// where openvpn makes its own, pass none), "disable-dco" with them (openvpn must open the
// device, not make a data-channel-offload one of its own), the allow-list and its final
// ignore-everything filter, and last "management 127.0.0.1 <port> <passwordFile>" (the port
// in decimal, the path unchanged). routes is a list NormalizeRoutes returned.
std::vector<std::string> TailWithManagement(const std::vector<RoutePrefix>& routes, int64_t port,
                                            std::string_view passwordFile, std::string_view device);

// The complete configuration: the profile without its trailing line feeds, one line feed,
// the lines of TailWithManagement joined by line feeds, one final line feed. The text is in
// storage sized once and cleared when it goes (it holds the profile's private key).
SecretBuffer BuildSecret(std::string_view profile, const std::vector<RoutePrefix>& routes,
                         int64_t port, std::string_view passwordFile, std::string_view device);

}  // namespace velmora::ovconfig
