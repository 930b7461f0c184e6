// A one-shot signal between threads: fired once, seen by every waiter, never reset.
// All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmora {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when fired within d.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Fires other too when this fires (at once if it has fired already). other must outlive
  // this event or be removed with Unlink first.
  void Link(Event* other);
  void Unlink(Event* other);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<Event*> linked_;
};

}  // namespace velmora
