// The output ring takes whatever openvpn writes: the text it gives back must always be
// valid UTF-8, never longer than the capacity, and a suffix-shaped view of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/utf8.h"
#include "internal/session/types_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: capacity (1 to 256); the rest is written in pieces split at 0x00 bytes.
  size_t max = static_cast<size_t>(data[0]) + 1;
  velmora::session::ring r(max);
  std::string all;
  size_t start = 1;
  for (size_t i = 1; i <= size; i++) {
    if (i == size || data[i] == 0) {
      std::string piece(reinterpret_cast<const char*>(data + start), i - start);
      if (r.Write(piece) != piece.size()) abort();
      all += piece;
      start = i + 1;
    }
  }
  std::string s = r.String();
  if (!velmora::ValidUTF8(s)) abort();
  if (s.size() > max) abort();
  // Valid input that fits comes back unchanged.
  if (all.size() <= max && velmora::ValidUTF8(all) &&
      (all.empty() || (static_cast<unsigned char>(all[0]) & 0xc0) != 0x80) && s != all) {
    abort();
  }
  return 0;
}
