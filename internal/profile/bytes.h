// Whole-text byte tests of the validator, sixteen bytes at a time: profile text is mostly
// base64 body lines, and a per-byte loop with a branch would be most of the validation.
// Pure functions; thread-safe.
#pragma once

#include <cstring>
#include <string_view>

namespace velmora::profile {

using bytes16 = unsigned char __attribute__((vector_size(16)));

// True if some byte of text is marked: by lanes(v), sixteen bytes at a time (a lane not
// zero marks its byte), and by one(c) for the bytes after the last sixteen.
template <typename Lanes, typename One>
inline bool anyMarked(std::string_view text, Lanes lanes, One one) {
  bytes16 acc = {};
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    bytes16 v;
    std::memcpy(&v, text.data() + i, 16);
    acc |= lanes(v);
  }
  unsigned char any = 0;
  for (int k = 0; k < 16; ++k) any |= acc[k];
  for (; i < text.size(); ++i) any |= one(static_cast<unsigned char>(text[i])) ? 1 : 0;
  return any != 0;
}

// True if some byte of text is outside 0x20..0x7E and is not a line feed.
inline bool anyRefusedByte(std::string_view text) {
  return anyMarked(
      text,
      [](bytes16 v) -> bytes16 {
        return reinterpret_cast<bytes16>((v < 0x20) & (v != '\n')) | reinterpret_cast<bytes16>(v > 0x7E);
      },
      [](unsigned char c) { return (c < 0x20 && c != '\n') || c > 0x7E; });
}

// True if line is not empty and every byte is one of A-Z a-z 0-9 + / =.
inline bool base64Line(std::string_view line) {
  return !line.empty() &&
         !anyMarked(
             line,
             [](bytes16 v) -> bytes16 {
               bytes16 letter = reinterpret_cast<bytes16>(static_cast<bytes16>((v | 0x20) - 'a') < 26);
               bytes16 digit = reinterpret_cast<bytes16>(static_cast<bytes16>(v - '0') < 10);
               bytes16 sign = reinterpret_cast<bytes16>((v == '+') | (v == '/') | (v == '='));
               return ~(letter | digit | sign);
             },
             [](unsigned char c) {
               return !(static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10 ||
                        c == '+' || c == '/' || c == '=');
             });
}

}  // namespace velmora::profile
