// Route prefixes and the fixed configuration tail.

#include "internal/ovconfig/ovconfig.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/pattern.h"

namespace velmora::ovconfig {
namespace {

// Compiled before main and only read afterwards.
const RE2 kRoutePattern(R"(^10\.9\.(0|[1-9][0-9]{0,2})\.$)", PatternOptions());

}  // namespace

std::string RoutePrefix::Text() const { return Format("10.9.%d.", n_); }

std::optional<RoutePrefix> ParseRoute(std::string_view prefix) {
  re2::StringPiece n;
  if (!RE2::FullMatch(prefix, kRoutePattern, &n)) return std::nullopt;
  int v = 0;
  for (char c : n) v = v * 10 + (c - '0');
  if (v > 255) return std::nullopt;
  return RoutePrefix(static_cast<uint8_t>(v));
}

bool ValidRoute(std::string_view prefix) { return ParseRoute(prefix).has_value(); }

Result<std::vector<RoutePrefix>> NormalizeRoutes(const std::vector<std::string>& prefixes) {
  if (prefixes.empty() || prefixes.size() > static_cast<size_t>(kMaxRoutes)) {
    return Fail(Format("нужно от 1 до %d префиксов маршрутов", kMaxRoutes));
  }
  // Without leading zeros one N has one text, so equal prefixes are equal texts.
  std::vector<RoutePrefix> out;
  for (const std::string& text : prefixes) {
    std::optional<RoutePrefix> p = ParseRoute(text);
    if (!p) return Fail("префикс маршрута должен быть вида 10.9.N. (N от 0 до 255)");
    if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

size_t TailSize(size_t k, bool device) {
  return 18 + 3 * k + (device ? 3 : 0) + std::size(kPushAllowed) + 1;
}

std::vector<std::string> TailWithManagement(const std::vector<RoutePrefix>& routes, int64_t port,
                                            std::string_view passwordFile, std::string_view device) {
  std::vector<std::string> t = {
      "script-security 1",
      "management-hold",
      "management-log-cache 200",
      "verb 3",
      // Pushed routes, redirects and DNS settings are refused by their kind once openvpn
      // has parsed them; the pull filters below only compare text.
      "route-nopull",
      // openvpn compares filters with the raw text and then strips quotes and a leading
      // backslash, so an option written "route" or \route would slip past every filter.
      R"(pull-filter ignore "\"")",
      R"(pull-filter ignore "'")",
      R"(pull-filter ignore "\\")",
      // The helper needs no IPv6 in the tunnel; a pushed address would bring its prefix.
      R"(pull-filter ignore "ifconfig-ipv6")",
      R"(pull-filter ignore "redirect-gateway")",
      R"(pull-filter ignore "redirect-private")",
      R"(pull-filter ignore "dhcp-option")",
      R"(pull-filter ignore "dns")",
      R"(pull-filter ignore "block-outside-dns")",
      R"(pull-filter ignore "route-ipv6")",
  };
  // Exact-route ignores before the accepts, the catch-all ignore last: OpenVPN applies
  // the first filter whose text is a prefix of the pushed option.
  for (const RoutePrefix& p : routes) {
    t.push_back(Format("route %s0 255.255.255.0", p.Text()));
    t.push_back(Format("pull-filter ignore \"route %s0 255.255.255.0\"", p.Text()));
  }
  for (const RoutePrefix& p : routes) t.push_back(Format("pull-filter accept \"route %s\"", p.Text()));
  t.push_back(R"(pull-filter ignore "route ")");
  // The helper's route guard makes the run's routes; openvpn makes none (the route lines
  // above only describe them).
  t.push_back("route-noexec");
  if (!device.empty()) {
    // The device the helper made for the run, with IPv6 off: openvpn opens exactly it,
    // also when it reopens the device on a restart.
    t.push_back(Format("dev %s", device));
    t.push_back("dev-type tun");
    t.push_back("disable-dco");
  }
  // What a server may push, by kind; the empty filter text matches every other line.
  for (std::string_view kind : kPushAllowed) t.push_back(Format("pull-filter accept \"%s\"", kind));
  t.push_back(R"(pull-filter ignore "")");
  t.push_back(Format("management 127.0.0.1 %d %s", port, passwordFile));
  return t;
}

SecretBuffer BuildSecret(std::string_view profile, const std::vector<RoutePrefix>& routes,
                         int64_t port, std::string_view passwordFile, std::string_view device) {
  // The whole size is reserved first so the buffer never grows (and so never leaves a
  // partial copy of the profile behind).
  while (!profile.empty() && profile.back() == '\n') profile.remove_suffix(1);
  std::vector<std::string> tail = TailWithManagement(routes, port, passwordFile, device);
  size_t size = profile.size() + 1;
  for (const std::string& line : tail) size += line.size() + 1;
  SecretBuffer out;
  out.reserve(size);
  out.append(profile);
  out.push_back('\n');
  for (const std::string& line : tail) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace velmora::ovconfig
