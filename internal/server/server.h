// The daemon's control server: accepts connections on the Unix-domain socket, learns the
// peer's user from the kernel, asks the access policy, admits at most MaxConns authorized
// connections at a time (never waiting for a slot), reads one request line under a
// deadline, dispatches it to the session manager and writes one response line under a
// deadline. A successful start-attached connection passes to the session manager.
//
// One thread at a time holds the accepting role and reads each new connection's kernel
// credentials. Handler threads take turns in it: the one that accepted a connection serves
// it itself, unless others are waiting for authorisation, and passes the role to an idle
// handler (or a new one, or Serve's own thread), so a connection is not handed from thread
// to thread. Serve's thread holds the role when no handler does and then hands connections
// over through a bounded queue with a share per user id. Authorisation (the policy may read
// allowed-users and wait on the user database) runs on a bounded number of threads, with a
// bounded share per user id: a slow user database or one user's held connections cost a
// bounded number of threads and descriptors. A handler that is done waits briefly for the
// next connection or the role before it ends; idle handlers end soon after the traffic
// stops and at once when the accept loop ends. Refusals and failed accepts are logged at
// most a few times per user id a minute, then summed up in one line. Wait may be called
// from any thread. Deps are read-only after New.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  bool Closed() const;

 private:
  UniqueFd fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// The listening socket handed to Serve. Close (from any thread) makes a waiting Accept
// return with Closed() true, and removes the socket file it was bound at.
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

  // The next connection (close-on-exec, blocking), or none once wait has passed or after
  // Interrupt, or a failure; after Close always a failure with Closed() true. Waits for a
  // connection first, then takes it. Only one thread may accept at a time. When the
  // process is out of descriptors, a spare one kept for this is given up to accept the
  // waiting connection and close it at once (its client sees the end instead of hanging in
  // the queue), then taken again; the failure is still given, with DroppedOne() true.
  Result<std::optional<UniqueFd>> Accept(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // Makes the waiting Accept, or else the next one, give none at once. Any thread.
  void Interrupt();
  // Whether the last failed Accept closed a waiting connection that way.
  bool DroppedOne() const;
  // Idempotent: no connection is accepted afterwards, the socket file is removed.
  void Close();
  bool Closed() const;
  const std::string& Path() const { return path_; }

 private:
  UniqueFd fd_;
  net::Waker wake_;
  UniqueFd spare_;  // /dev/null, given up when accept finds no free descriptor
  bool dropped_ = false;
  std::string path_;
  mutable std::mutex mu_;
  bool closed_ = false;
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
  // failure, only once the listener has been closed; handlers already started run to their
  // end (they keep what they use alive, so the Server may be destroyed meanwhile). A failed
  // accept is logged and retried after 100 ms; a handler thread that cannot be created for
  // a queued connection is logged and that connection dropped.
  void Serve(Listener& l);

  // Returns when no handler runs any more or d has passed, whichever comes first.
  void Wait(std::chrono::nanoseconds d);

  // Handlers started and not yet returned; connection slots held. For diagnostics and
  // tests; each takes one short lock.
  int Running() const;
  int SlotsInUse() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velmora::server
