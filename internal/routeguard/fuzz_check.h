// The checks both decoders' fuzz targets make of what a decoder gave for arbitrary bytes:
// every record well formed (length within the family's, address masked to it) and
// decidable. Aborts on the first record that is not.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "internal/routeguard/routeguard.h"

namespace velmora::routeguard {

inline void CheckDecoded(const std::vector<Record>& records) {
  static const Policy policy = MakePolicy({"10.9.3."}, {1, 2});
  for (const Record& r : records) {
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
}

}  // namespace velmora::routeguard
