// The daemon's control server: accepts connections on the Unix-domain socket, learns the
// peer's user from the kernel, asks the access policy, admits at most MaxConns authorized
// connections at a time (never waiting for a slot), reads one request line under a
// deadline, dispatches it to the session manager and writes one response line under a
// deadline. A successful start-attached connection passes to the session manager.
//
// The threads of a small pool wait on the listener together (the kernel gives each
// connection to one of them); the thread that accepts a connection reads its credentials,
// authorises and serves it, so a connection is not handed from thread to thread. When it
// starts on one while no other thread accepts, Serve's thread starts one that does.
// Serve's thread accepts only while the pool is empty, and hands what it accepted to a
// new thread. While nothing waits in the listener's backlog, at most two threads wait on
// it and a free one waits aside, so light traffic keeps meeting the same warm threads.
// Authorisation (the policy may read allowed-users and wait on the user database) runs
// for a bounded number of connections at once, with a bounded share per user id, and the
// connections beyond wait in a bounded queue: a slow user database or one user's held
// connections cost a bounded number of threads and descriptors. The pool's threads end
// soon after the traffic stops. Every line a connection can cause (a refusal, an answer
// not written, a peer without credentials, a stop, a start, a failed accept) is logged at
// most a few times per kind and user id a minute, then summed up in one line. Wait may be
// called from any thread. Deps are read-only after New.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// The listening socket handed to Serve. Any number of threads may wait in Accept at once;
// Close (from any thread) makes every waiting Accept return with Closed() true.
class Listener {
 public:
  // Binds a Unix-domain stream socket at path and listens (the file is made with the
  // process's file-creation mask; the caller sets owner and mode on the path).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  // Takes over a listening descriptor; path (may be empty) is removed by Close.
  explicit Listener(int fd, std::string path = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection (close-on-exec, blocking), or none once wait has passed, or a
  // failure; after Close always a failure with Closed() true. When the process is out of
  // descriptors the failure is given (EMFILE) and the connection stays in the queue, to be
  // taken by a later Accept once a descriptor is free.
  Result<std::optional<UniqueFd>> Accept(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // Whether a connection waits to be accepted now. Does not wait.
  bool Pending() const;
  // Idempotent: no connection is accepted afterwards, the socket file is removed. The
  // descriptor itself is kept until the object goes, so no thread can accept on a reused
  // descriptor number.
  void Close();
  bool Closed() const { return closed_; }
  const std::string& Path() const { return path_; }

 private:
  UniqueFd fd_;
  net::Waker wake_;   // Close wakes every waiter through it
  UniqueFd waitFd_;   // what the waiters wait on, where the platform has one
  std::atomic<bool> closed_{false};
  std::string path_;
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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The accept loop. Serve's thread never serves a connection itself. Returns, without
  // failure, only once the listener has been closed and no thread of the pool waits on
  // it; connections already accepted are served to their end (the threads keep what they
  // use alive, so the Server may be destroyed meanwhile). A failed accept is logged and
  // retried after 100 ms; out of descriptors, the waiting clients wait on in the queue and
  // are served once descriptors are free. A thread that cannot be created is logged; a
  // connection that Serve's thread accepted for it is dropped.
  void Serve(Listener& l);

  // Returns when no connection is being handled any more or d has passed, whichever
  // comes first.
  void Wait(std::chrono::nanoseconds d);

  // Connections accepted and not yet done with; connection slots held. For diagnostics
  // and tests; each takes one short lock.
  int Running() const;
  int SlotsInUse() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velmora::server
