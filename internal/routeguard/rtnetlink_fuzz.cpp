// DecodeNetlink and DecodeLookup over arbitrary bytes: they must not read outside them,
// every record they give must be well formed and decidable, and a lookup that goes
// somewhere names an interface.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/routeguard/fuzz_check.h"
#include "internal/routeguard/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::routeguard;
  std::span<const uint8_t> b(data, size);
  Snapshot s;
  DecodeNetlink(b, &s);
  CheckDecoded(s);
  if (auto l = DecodeLookup(b); l && !l->nowhere && l->ifindex == 0) std::abort();
  return 0;
}
