// DecodeNetlink over arbitrary bytes: it must not read outside them, and every record it gives
// must be well formed (length within the family's, address masked to it) and decidable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/routeguard/routeguard.h"

using namespace velmora::routeguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Policy policy = MakePolicy({"10.9.3."}, {1, 2});
  for (const Record& r : DecodeNetlink(std::span<const uint8_t>(data, size))) {
    int full = r.family == Family::V4 ? 32 : 128;
    if (r.len < 0 || r.len > full) std::abort();
    if (r.kind != Kind::LinkGone) {
      if (MakeRecord(r.kind, r.family, r.addr, r.len, r.ifindex) != r) std::abort();
      if (r.family == Family::V4) {
        for (size_t i = 4; i < 16; ++i) {
          if (r.addr[i] != 0) std::abort();
        }
      }
    } else if (r.ifindex == 0) {
      std::abort();
    }
    (void)Check(policy, r);
    (void)PrefixText(r);
  }
  return 0;
}
