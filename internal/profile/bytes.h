// Whole-text byte tests of the validator, sixteen bytes at a time: profile text is mostly
// base64 body lines, and a per-byte loop with a branch would be most of the validation.
// Pure functions; thread-safe.
#pragma once

#include <cstring>
#include <string_view>

namespace velmora::profile {

using bytes16 = unsigned char __attribute__((vector_size(16)));

// True if marks (a lane not zero for each marked byte of a 16-byte piece) marks some byte
// of text. The last, short piece is filled up with 'A', which no test here marks.
template <typename Marks>
bool anyMarked(std::string_view text, Marks marks) {
  bytes16 acc = {};
  for (size_t i = 0; i < text.size(); i += 16) {
    bytes16 v;
    if (text.size() - i >= 16) {
      std::memcpy(&v, text.data() + i, 16);
    } else {
      std::memset(&v, 'A', 16);
      std::memcpy(&v, text.data() + i, text.size() - i);
    }
    acc |= marks(v);
  }
  unsigned char any = 0;
  for (int k = 0; k < 16; ++k) any |= acc[k];
  return any != 0;
}

// True if some byte of text is outside 0x20..0x7E and is not a line feed.
inline bool anyRefusedByte(std::string_view text) {
  return anyMarked(text, [](bytes16 v) -> bytes16 {
    return reinterpret_cast<bytes16>((v < 0x20) & (v != '\n')) | reinterpret_cast<bytes16>(v > 0x7E);
  });
}

// True if line is not empty and every byte is one of A-Z a-z 0-9 + / =.
inline bool base64Line(std::string_view line) {
  return !line.empty() && !anyMarked(line, [](bytes16 v) -> bytes16 {
    bytes16 letter = reinterpret_cast<bytes16>(static_cast<bytes16>((v | 0x20) - 'a') < 26);
    bytes16 digit = reinterpret_cast<bytes16>(static_cast<bytes16>(v - '0') < 10);
    bytes16 sign = reinterpret_cast<bytes16>((v == '+') | (v == '/') | (v == '='));
    return ~(letter | digit | sign);
  });
}

}  // namespace velmora::profile
