// NormalizeRoutes and Build over arbitrary input: the first line of the input is split at
// spaces into route prefixes, the rest is the profile. Whatever is accepted must give a
// configuration whose tail is exactly the fixed one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ovconfig/ovconfig.h"
#include "internal/profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  std::string_view profile = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::vector<std::string> prefixes;
  for (size_t start = 0;;) {
    size_t sp = first.find(' ', start);
    prefixes.emplace_back(first.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  auto routes = velmora::ovconfig::NormalizeRoutes(prefixes);
  if (!routes) return 0;
  if (routes->empty() || routes->size() > 4) std::abort();
  for (const auto& r : *routes) {
    if (!velmora::ovconfig::ValidRoute(r.Text()) || velmora::ovconfig::ParseRoute(r.Text()) != r) std::abort();
  }

  std::string conf(velmora::ovconfig::BuildSecret(profile, *routes, 50111, "/RUN/s/m.pw", "velmora-tun").view());
  auto tail = velmora::ovconfig::TailWithManagement(*routes, 50111, "/RUN/s/m.pw", "velmora-tun");
  if (tail.size() != velmora::ovconfig::TailSize(routes->size(), true)) std::abort();
  // Whatever the routes, the last filter before the management line ignores every
  // pushed line the allow-list has not taken.
  if (tail[tail.size() - 2] != "pull-filter ignore \"\"") std::abort();
  std::string expectTail;
  for (const auto& l : tail) expectTail += l + "\n";
  if (!conf.ends_with(expectTail)) std::abort();
  std::string_view head(conf.data(), conf.size() - expectTail.size());
  // The profile part keeps everything but its trailing line feeds, then exactly one.
  std::string_view p = profile;
  while (!p.empty() && p.back() == '\n') p.remove_suffix(1);
  if (head.size() != p.size() + 1 || head.substr(0, p.size()) != p) std::abort();

  // An accepted profile stays valid in front of any tail.
  if (velmora::profile::Validate(profile)) {
    if (!velmora::profile::Validate(head)) std::abort();
  }
  return 0;
}
