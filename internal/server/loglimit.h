// Bounds how often one kind of log line is written for one key (a user id, say): at most
// Burst lines per key in each Interval, counted from the first line of that key; the
// lines held back are counted, and when the interval has ended (seen at the key's next
// event or at the next Flush) one summary with their number is written instead. The table
// of keys is capped: once MaxKeys keys have an open interval, further keys share the one
// key kOverflow until intervals end. Memory is bounded by MaxKeys entries.
// Safe from any thread: one short lock per call; emit runs under that lock, so it must
// not call back into the limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <mutex>

namespace velmora::server {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // A summary: the key (kOverflow for the shared one) and how many lines were held back.
  using Emit = std::function<void(uint64_t key, long suppressed)>;

  static constexpr uint64_t kOverflow = ~uint64_t{0};

  // now: the clock (tests give their own); empty: Clock::now.
  LogLimiter(int burst, Clock::duration interval, size_t maxKeys,
             std::function<Clock::time_point()> now = {});

  // Whether this event of key may be written now. A held-back event is counted. A summary
  // that became due for key (or any other key) is given to emit first. *as is set to the
  // key the event was counted under (key itself, or kOverflow when the table is full).
  bool Allow(uint64_t key, const Emit& emit, uint64_t* as = nullptr);

  // Gives emit the summaries of every interval that has ended (of all, with force) and
  // forgets those keys. Cheap when nothing is due.
  void Flush(bool force, const Emit& emit);

  // Keys with an open interval; for tests.
  size_t Keys() const;

 private:
  struct entry {
    Clock::time_point start;
    int logged = 0;
    long suppressed = 0;
  };
  void expireLocked(Clock::time_point now, bool force, const Emit& emit);

  const int burst_;
  const Clock::duration interval_;
  const size_t maxKeys_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, entry> keys_;
  Clock::time_point nextDue_ = Clock::time_point::max();
};

}  // namespace velmora::server
