/*
 * Drives the limiter with a hand-set clock, so intervals end without any waiting. The table test
 * replays scripted steps against a fresh limiter per case and compares, after each step, the
 * verdict and the summaries emitted during it. The second test covers a forced flush while
 * intervals are still open.
 */
#include "internal/server/loglimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

// One step: at time t (seconds), an event of key (or, with key -1, a Flush); what is
// expected: whether the event may be written and the summaries given by that step.
struct step {
  int t;
  int64_t key;
  bool allowed;
  std::vector<std::pair<uint64_t, long>> summaries;
};

// In the first case the interval opened at 0 ends at exactly 10, so that event first yields the
// summary {7, 2} and then opens a new interval as its first line. In the full-table case keys 1
// and 2 take both places; 3, 4 and 5 share one burst of two, leaving two lines held back.
TEST(LogLimiter, BurstThenOneSummaryPerKeyAndInterval) {
  // Cast to uint64_t, -1 equals kOverflow, so a step cannot send that key as an event.
  constexpr int64_t kFlush = -1;
  constexpr uint64_t O = LogLimiter::kOverflow;
  struct Case {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"burst of two, then held back and summed up at the key's next event",
       {{0, 7, true, {}}, {1, 7, true, {}}, {2, 7, false, {}}, {3, 7, false, {}},
        {10, 7, true, {{7, 2}}}, {11, 7, true, {}}, {12, 7, false, {}}}},
      {"keys counted apart", {{0, 1, true, {}}, {0, 1, true, {}}, {0, 2, true, {}}, {0, 1, false, {}}, {0, 2, true, {}}, {0, 2, false, {}}}},
      {"summary at a flush once the interval has ended, none before",
       {{0, 7, true, {}}, {0, 7, true, {}}, {0, 7, false, {}}, {5, kFlush, true, {}}, {10, kFlush, true, {{7, 1}}},
        {11, kFlush, true, {}}}},
      {"an interval without held-back lines ends silently",
       {{0, 7, true, {}}, {20, kFlush, true, {}}, {21, 7, true, {}}}},
      {"a full table sends further keys to the shared one",
       {{0, 1, true, {}}, {0, 2, true, {}}, {0, 3, true, {}}, {0, 3, true, {}}, {0, 4, false, {}}, {0, 5, false, {}},
        {10, 6, true, {{O, 2}}}}},
      {"another key's due summary comes first", {{0, 1, true, {}}, {0, 1, true, {}}, {0, 1, false, {}}, {10, 2, true, {{1, 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLimiter::Clock::time_point now{};
    LogLimiter l(2, 10s, 2, [&] { return now; });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      now = LogLimiter::Clock::time_point{} + std::chrono::seconds(s.t);
      std::vector<std::pair<uint64_t, long>> got;
      auto emit = [&](uint64_t k, long n) { got.emplace_back(k, n); };
      if (s.key == kFlush) {
        l.Flush(false, emit);
      } else {
        EXPECT_EQ(l.Allow(static_cast<uint64_t>(s.key), emit), s.allowed);
      }
      // The order of several summaries would follow the unordered map, so each step expects at
      // most one.
      EXPECT_EQ(got, s.summaries);
      EXPECT_LE(l.Keys(), 3u);  // two keys and the shared one at most
    }
  }
}

TEST(LogLimiter, ForcedFlushSumsUpOpenIntervals) {
  LogLimiter::Clock::time_point now{};
  LogLimiter l(1, 60s, 8, [&] { return now; });
  auto none = [](uint64_t, long) { ADD_FAILURE() << "no summary expected yet"; };
  EXPECT_TRUE(l.Allow(5, none));
  EXPECT_FALSE(l.Allow(5, none));
  EXPECT_FALSE(l.Allow(5, none));
  EXPECT_TRUE(l.Allow(6, none));
  std::vector<std::pair<uint64_t, long>> got;
  l.Flush(true, [&](uint64_t k, long n) { got.emplace_back(k, n); });
  // Key 6 held nothing back: it is forgotten without a summary.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, long>>{{5, 2}}));
  EXPECT_EQ(l.Keys(), 0u);
}

}  // namespace
}  // namespace velmora::server
