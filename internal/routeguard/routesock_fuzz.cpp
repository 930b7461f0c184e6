// DecodeRouteSocket over arbitrary bytes: it must not read outside them, and every record it gives
// must be well formed and decidable.

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/routeguard/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::routeguard::CheckDecoded(velmora::routeguard::DecodeRouteSocket(std::span<const uint8_t>(data, size)));
  return 0;
}
