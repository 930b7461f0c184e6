// Reading a kernel message's fields from its bytes: no alignment assumed, host byte order.
// The caller has checked that off + sizeof(T) lies within b. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velmora::routeguard {

template <typename T>
T load(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

}  // namespace velmora::routeguard
