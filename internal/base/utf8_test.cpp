#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(UTF8, RejectsWhatIsNotACharacter) {
  EXPECT_TRUE(ValidUTF8("привет, world"));
  EXPECT_TRUE(ValidUTF8("\xf4\x8f\xbf\xbf"));   // U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xd0"));              // cut
  EXPECT_FALSE(ValidUTF8("\x80"));
}

TEST(UTF8, RoundTrip) {
  for (char32_t c : {U'a', U'ж', U'€', U'\U0001F600'}) {
    std::string s;
    AppendRune(s, c);
    auto [got, n] = DecodeRune(s);
    EXPECT_EQ(got, c);
    EXPECT_EQ(n, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmora
