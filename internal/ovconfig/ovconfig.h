// Route prefixes and the fixed configuration tail appended to every accepted profile: the
// management interface on 127.0.0.1 behind a password file, script-security 1, route-nopull
// (pushed routes, redirects and DNS refused by kind), the pull filters that drop quoted or
// escaped options, pushed IPv6 addresses, gateway, DNS and IPv6 settings, and one /24
// route per prefix.
// All functions are pure and may run on any thread at once; the route pattern is compiled
// once before main.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::ovconfig {

// A request carries one to this many route prefixes.
inline constexpr int kMaxRoutes = 4;

// True if prefix is "10.9.N." with N from 0 to 255 written without leading zeros.
bool ValidRoute(std::string_view prefix);

// The distinct prefixes of a request, first occurrence first; fails with a Russian
// message when the count (duplicates included) is not 1 to kMaxRoutes or an entry is not
// a valid prefix. Nothing partial is returned.
Result<std::vector<std::string>> NormalizeRoutes(const std::vector<std::string>& prefixes);

// The tail lines, 17 + 3k for k prefixes: the fixed lines, three for each prefix, and last
// "management 127.0.0.1 <port> <passwordFile>" (the port in decimal, the path unchanged).
// Takes only a list that NormalizeRoutes returned.
std::vector<std::string> TailWithManagement(const std::vector<std::string>& routes, int64_t port,
                                            std::string_view passwordFile);

// The complete configuration: the profile without its trailing line feeds, one line feed,
// the lines of TailWithManagement joined by line feeds, one final line feed. The text is in
// storage sized once and cleared when it goes (it holds the profile's private key).
SecretBuffer BuildSecret(std::string_view profile, const std::vector<std::string>& routes,
                         int64_t port, std::string_view passwordFile);

}  // namespace velmora::ovconfig
