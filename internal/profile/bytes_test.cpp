/*
 * Checks the whole-text byte tests against plain per-byte predicates. Each text is filled with a
 * byte that both rules accept and then changed at one position, so the answer for the whole text
 * must equal the predicate's answer for that one byte.
 */
#include "internal/profile/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::profile {
namespace {

bool refusedByte(unsigned char c) { return (c < 0x20 && c != '\n') || c > 0x7E; }
bool base64Byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Every byte value at every position of texts around the 16-byte steps agrees with the
// one-byte-at-a-time rule.
TEST(Bytes, SameAnswerAsOneByteAtATime) {
  // Length 15 runs only the tail loop, 32 only the 16-byte steps, and 17 one step plus one tail
  // byte.
  for (size_t len : {1, 15, 16, 17, 31, 32, 33, 64, 100}) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        const unsigned char c = static_cast<unsigned char>(b);
        std::string text(len, 'Q');
        text[at] = static_cast<char>(c);
        ASSERT_EQ(anyRefusedByte(text), refusedByte(c)) << len << " " << at << " " << b;
        ASSERT_EQ(base64Line(text), base64Byte(c)) << len << " " << at << " " << b;
      }
    }
  }
  EXPECT_FALSE(anyRefusedByte(""));
  EXPECT_FALSE(base64Line(""));
  EXPECT_FALSE(anyRefusedByte(std::string(40, '\n')));
}

}  // namespace
}  // namespace velmora::profile
