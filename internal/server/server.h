// The daemon's control server: accepts connections on the Unix-domain socket, learns the
// peer's user from the kernel, asks the access policy, admits at most MaxConns authorized
// connections at a time (never waiting for a slot), reads one request line under a
// deadline, dispatches it to the session manager and writes one response line under a
// deadline. A successful start-attached connection passes to the session manager.
//
// Serve's thread alone accepts connections and reads each peer's kernel credentials.
// Accepted connections wait in one queue of 128, at most 32 of one user id; one beyond it
// is answered "overloaded" at once. Workers take the oldest connection they may: at most
// 12 are being authorised at once (the policy may read allowed-users and wait on the user
// database), at most 7 of one user id, and an authorised one takes one of MaxConns slots or
// is answered "overloaded". Workers are started when a connection finds none free, at most
// 12 plus MaxConns of them, and end after a quarter of a second without work; they are
// counted, and the Server's end joins them. Every line a connection can cause is logged at
// most five times per kind and user id a minute, then summed up in one line.
//
// Serve runs on one thread; Wait, Running and SlotsInUse may be called from any thread.
// Deps are read-only after New.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/net.h"
#include "internal/base/log.h"
#include "internal/peer/peer.h"
#include "internal/server/ops.h"
#include "internal/session/session.h"
#include "internal/session/types.h"

namespace velmora::server {

// A connected stream socket. Shared by the connection handler and, for an attached run,
// the session manager's owner watcher: the handler only writes, the watcher only reads.
// Close shuts the connection down at once (waking a read blocked in another thread, the
// peer sees end of stream); the descriptor itself is released when the last holder lets
// go of the object, so no other thread can ever reach a reused descriptor number.
// All methods are safe from any thread.
class Conn final : public session::Owner {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of fd, a socket accepted or made by the platform layer (so writes
  // raise no SIGPIPE). The descriptor stays in blocking mode (a session may read it
  // without a deadline); deadlines are kept with poll.
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  explicit Conn(int fd) : fd_(fd) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_.get(); }

  // Up to n bytes; 0 at the end of the stream. Waits without limit (until data, end of
  // stream, a failure or Close).
  Result<size_t> Read(char* buf, size_t n) override;
  // Up to n bytes, failing when nothing arrived by the deadline.
  Result<size_t> ReadBy(char* buf, size_t n, Clock::time_point deadline);
  // All of s by the deadline, or a failure. Never raises SIGPIPE.
  Status WriteAllBy(std::string_view s, Clock::time_point deadline);

  // Idempotent.
  void Close() override;
  bool Closed() const { return closed_; }

 private:
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// What the server is given. Mgr, Policy and Peer are required; a zero timeout or MaxConns,
// an empty OpenVPNVersion or Log get the defaults (5 s, 5 s, 8, empty text, discard).
struct Deps {
  std::shared_ptr<session::Tunnel> Mgr;  // the daemon's: the session::Manager
  std::shared_ptr<const peer::Authorizer> Policy;
  peer::Getter Peer;
  std::string Version;
  std::function<std::string()> OpenVPNVersion;
  std::shared_ptr<Logger> Log;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  int MaxConns = 0;
};

class Server {
 public:
  // Fills in the defaults; starts nothing.
  static std::unique_ptr<Server> New(Deps d);
  // Ends the idle workers and joins every worker that has ended. Serve has returned
  // before. Workers still serving a connection (Wait gave up on them) keep what they use
  // and are left to end with the process.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The accept loop. Returns, without failure, only once the listener has been closed;
  // connections already accepted are served to their end. A failed accept is logged and
  // retried after 100 ms; out of descriptors, the waiting clients wait on in the
  // listener's queue and are served once descriptors are free. A worker that cannot be
  // created is logged; when no other worker exists, the connection it was for is closed
  // without an answer.
  void Serve(net::Listener& l);

  // Returns when no connection is queued or being handled any more (and, once Serve has
  // returned, every worker has ended) or d has passed, whichever comes first.
  void Wait(std::chrono::nanoseconds d);

  // Connections queued or being handled; connection slots held. For diagnostics and
  // tests; each takes one short lock.
  int Running() const;
  int SlotsInUse() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velmora::server
