/*
 * Table checks of three text helpers: Format with its printf-like verbs, Quote, and DurationText.
 * Format's table holds results built while it is initialised, whereas Quote's holds inputs and its
 * loop makes the calls. Both loops go on after a failed row, so one run shows every mismatch.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error err("нет доступа");
  // The last two rows pin misuse: a missing argument or one of the wrong type leaves a marker in
  // the text, and the call still returns.
  const Case cases[] = {
      {Format("строка %d: %s", 7, "X"), "строка 7: X"},
      {Format("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Format("неизвестная команда %q\n", "-help"), "неизвестная команда \"-help\"\n"},
      {Format("%v", err), "нет доступа"},
      {Format("был запущен: %v", true), "был запущен: true"},
      {Format("%v", false), "false"},
      {Format("права %04o", 0755), "права 0755"},
      {Format("%04o", 02), "0002"},
      {Format("%04o", 04755), "4755"},
      {Format("%d", -1), "-1"},
      {Format("%d", 4294967295u), "4294967295"},
      {Format("%v", std::chrono::seconds(8)), "8s"},
      {Format("100%%"), "100%"},
      {Format("%d %s", 1), "1 %!s(MISSING)"},
      {Format("%d", "x"), "%!d(BADTYPE)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, EscapesAndKeepsPrintable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"алиса", "\"алиса\""},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xd0", R"("\xd0")"},          // cut Cyrillic letter
      {"\xc2\x85", R"("\u0085")"},    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},    // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DurationText, ShortForms) {
  using namespace std::chrono;
  // From a minute up, smaller units stay even when zero (2h0m0s); below a second the unit itself
  // shrinks.
  EXPECT_EQ(DurationText(seconds(8)), "8s");
  EXPECT_EQ(DurationText(milliseconds(500)), "500ms");
  EXPECT_EQ(DurationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationText(seconds(90)), "1m30s");
  EXPECT_EQ(DurationText(hours(2)), "2h0m0s");
  EXPECT_EQ(DurationText(nanoseconds(0)), "0s");
  EXPECT_EQ(DurationText(microseconds(3)), "3µs");
}

}  // namespace
}  // namespace velmora
