// The exit record's pieces and the output ring, for the session manager and the package's
// own tests. exitFrom keeps no state; a ring serializes its own calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/session/types.h"

namespace velmora::session {

// The Exit for a POSIX wait status (none: the wait gave no status), the output and the time.
Exit exitFrom(std::optional<int> status, std::string output,
              std::chrono::system_clock::time_point at);

// A bounded byte buffer that keeps the newest max bytes written to it. Write and String
// may be called from different threads.
class ring {
 public:
  explicit ring(size_t max) : max_(max) {}
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;

  // Takes all of b (the oldest bytes beyond max are dropped, maybe mid-character) and
  // gives its length; never fails.
  size_t Write(std::string_view b);

  // The kept bytes as valid UTF-8: leading continuation bytes dropped, each maximal run of
  // invalid bytes replaced by one "?".
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

}  // namespace velmora::session
