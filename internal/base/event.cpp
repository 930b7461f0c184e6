/*
 * Keeps a fired flag under a mutex, lets waiters sleep on a condition variable until it is set,
 * and passes the firing on to linked events.
 */
#include "internal/base/event.h"

#include <algorithm>

namespace velmora {

void Event::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  cv_.notify_all();
  // Under the lock, so an Unlink that returned has no firing still on its way.
  for (Event* e : linked_) e->Fire();
  linked_.clear();
}

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

// Links must not form a ring, because Fire holds this event's lock while it takes the lock of each
// linked one.
void Event::Link(Event* other) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      linked_.push_back(other);
      return;
    }
  }
  other->Fire();
}

void Event::Unlink(Event* other) {
  std::lock_guard lock(mu_);
  linked_.erase(std::remove(linked_.begin(), linked_.end(), other), linked_.end());
}

}  // namespace velmora
