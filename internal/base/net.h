// Unix-domain stream sockets for the daemon's control socket: the listener, probing whether
// a daemon answers at a path, and reads and writes kept to a deadline.
// Every descriptor made here is close-on-exec, and writes never raise SIGPIPE. Reads and
// writes try the socket first and wait (poll) only when it is not ready, so a request that
// has already arrived, or an answer that fits the socket buffer, costs one system call.
//
// Functions keep no state and are safe from any thread; a Waker and a Listener are too.
// Two calls on one descriptor at a time are the caller's business.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace velmora::net {

using Clock = std::chrono::steady_clock;
// A point by which a wait must end; none: no limit.
using Deadline = std::optional<Clock::time_point>;

// A stream socket bound at path and listening (the file is made with the process's
// file-creation mask). A failed listen removes the file again.
Result<UniqueFd> ListenUnix(const std::string& path);

// Whether something accepts a connection at path within the time: only a connection that
// was really made counts (a full queue is tried again until the time is up).
bool UnixSocketAnswers(const std::string& path, std::chrono::milliseconds within);

// Makes fd non-blocking.
Status SetNonBlocking(int fd);

// Waits until fd is ready for events (POLLIN, POLLOUT) or hung up, by the deadline;
// "op: время ожидания истекло" when it passes first.
Status WaitReady(int fd, short events, Deadline deadline, std::string_view op);

// The two ways a waiter leaves WaitEither.
enum class Ready { kFirst, kSecond, kTimeout };
// Waits without limit (or for at most wait) until a or b is readable.
Result<Ready> WaitEither(int a, int b, std::optional<std::chrono::milliseconds> wait);

// Up to n bytes, 0 at the end of the stream; failing when nothing came by the deadline.
Result<size_t> ReadBy(int fd, char* buf, size_t n, Deadline deadline);
// All of s by the deadline, or a failure.
Status WriteAllBy(int fd, std::string_view s, Deadline deadline);
// As much of s as the socket takes at once, without waiting; failures are dropped.
void SendNow(int fd, std::string_view s);
// Shuts both directions of a connected socket down (a read blocked elsewhere wakes, the
// peer sees the end of the stream); failures are dropped.
void ShutdownBoth(int fd);

// A self-pipe that wakes a WaitEither on another thread. Wake may be called any number of
// times; Drain takes the pending wake-ups. Valid() is false when the pipe could not be made.
class Waker {
 public:
  Waker();
  bool Valid() const { return r_.valid(); }
  int Fd() const { return r_.get(); }
  void Wake();
  void Drain();

 private:
  UniqueFd r_, w_;
};

// A listening Unix-domain stream socket. Accept may wait on several threads at once; Close,
// from any thread, makes every waiting and later Accept fail with Closed() true.
class Listener {
 public:
  // Binds a socket at path and listens (the file is made with the process's file-creation
  // mask; the caller sets owner and mode on the path).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  // Takes over a listening descriptor; path (may be empty) is removed by Close.
  explicit Listener(int fd, std::string path = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection (close-on-exec, blocking, no SIGPIPE on writes), or none once wait
  // has passed, or a failure; after Close always a failure with Closed() true. Out of
  // descriptors the failure is given (EMFILE) and the connection stays in the listener's
  // queue, to be taken by a later Accept once a descriptor is free.
  Result<std::optional<UniqueFd>> Accept(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // Idempotent: no connection is accepted afterwards, the socket file is removed. The
  // descriptor itself is kept until the object goes, so no thread can accept on a reused
  // descriptor number.
  void Close();
  bool Closed() const { return closed_; }
  const std::string& Path() const { return path_; }

 private:
  UniqueFd fd_;
  Waker wake_;  // Close wakes every waiter through it
  std::atomic<bool> closed_{false};
  std::string path_;
};

}  // namespace velmora::net
