/*
 * Counts events per key and decides which may be logged. Allow and Flush take the lock, read the
 * clock and run expireLocked first, so finished intervals are summed up and erased before a new
 * event is counted. nextDue_ holds the earliest end among the open intervals, which lets calls
 * before that moment skip the scan.
 */
#include "internal/server/loglimit.h"

#include <utility>

namespace velmora::server {

LogLimiter::LogLimiter(int burst, Clock::duration interval, size_t maxKeys,
                       std::function<Clock::time_point()> now)
    : burst_(burst), interval_(interval), maxKeys_(maxKeys), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void LogLimiter::expireLocked(Clock::time_point now, bool force, const Emit& emit) {
  if (!force && now < nextDue_) return;
  // Rebuilt by the loop from the entries that stay; an emptied table leaves it at max.
  nextDue_ = Clock::time_point::max();
  for (auto it = keys_.begin(); it != keys_.end();) {
    Clock::time_point end = it->second.start + interval_;
    if (force || now >= end) {
      if (it->second.suppressed > 0) emit(it->first, it->second.suppressed);
      it = keys_.erase(it);
      continue;
    }
    if (end < nextDue_) nextDue_ = end;
    ++it;
  }
}

bool LogLimiter::Allow(uint64_t key, const Emit& emit, uint64_t* as) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  expireLocked(now, false, emit);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // kOverflow may always be added: the table holds at most maxKeys_ + 1 entries.
    if (keys_.size() >= maxKeys_ && key != kOverflow) {
      key = kOverflow;
      // The shared entry may exist already, so it is looked up again before one is created.
      it = keys_.find(key);
    }
    if (it == keys_.end()) {
      it = keys_.emplace(key, entry{now, 0, 0}).first;
      if (now + interval_ < nextDue_) nextDue_ = now + interval_;
    }
  }
  if (as != nullptr) *as = key;
  if (it->second.logged < burst_) {
    ++it->second.logged;
    return true;
  }
  ++it->second.suppressed;
  return false;
}

void LogLimiter::Flush(bool force, const Emit& emit) {
  std::lock_guard lock(mu_);
  expireLocked(now_(), force, emit);
}

size_t LogLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace velmora::server
