#include "internal/server/server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/platform.h"
#include "internal/server/loglimit.h"

namespace velmora::server {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr int kDefaultMaxConns = 8;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How often a listener without a wake-up pipe is looked at for having been closed.
constexpr int kClosedLookMs = 100;
// A thread beyond Serve's ends once it has waited this long for a connection while
// another thread accepts too, so a steady stream of clients costs no thread creation per
// connection.
constexpr auto kLinger = std::chrono::milliseconds(250);
// Pool threads waiting on the listener at once, beyond which a free one waits aside.
constexpr int kAcceptors = 2;
// The longest request line, and what is read at most while looking for its line feed.
constexpr size_t kMaxLine = 131072;
constexpr size_t kReadLimit = kMaxLine + 2;
// The first read is small (most requests are short lines, and each byte of the buffer
// is cleared twice); the later ones take more at a time.
constexpr size_t kFirstRead = 4096;
constexpr size_t kReadBuf = 32768;
constexpr std::string_view kOverloadedMsg = "слишком много одновременных соединений";

// Authorisation (the policy may read allowed-users and wait on the user database) runs for
// at most kAuthWorkers connections at once, at most kAuthActivePerUID of them of one user
// id, so one id never holds more than about half of them and the rest keep the other ids
// moving; accepted connections wait for it in a queue of kAuthQueue, at most
// kAuthQueuedPerUID of one user id (those being authorised included). A connection beyond
// those bounds is answered "overloaded" without waiting and closed. So one local user
// holding connections open cannot take the daemon's threads or descriptors, nor keep
// another user out. Threads: at most kAuthWorkers plus MaxConns (the ones serving a slot)
// plus one accepting.
constexpr int kAuthWorkers = 12;
constexpr int kAuthActivePerUID = 7;
constexpr size_t kAuthQueue = 128;
constexpr int kAuthQueuedPerUID = 32;

// The kinds of line a connection can cause. Each is logged at most kLogBurst times per user
// id in kLogInterval (a failed accept, and a peer without credentials, under one key of
// their own); the rest are counted into one summary line. So no local user, refused or
// not, can make the log grow faster than a few lines a minute.
enum class lineKind : size_t { kAccept, kPeerUnknown, kRefused, kNotWritten, kStop, kStartRefused, kStarted };
constexpr size_t kLineKinds = 7;
// The summary of each kind: for one user id (%d the id, then the count), for the ids beyond
// the table, and for the key without an id.
struct summaryLines {
  std::string_view perUID, others, noUID;
};
constexpr summaryLines kSummaries[kLineKinds] = {
    {"", "", "accept: подавлено сообщений об ошибках: %d"},
    {"", "", "собеседник не определён: подавлено сообщений: %d"},
    {"подавлено отказов для uid=%d: %d", "подавлено отказов для прочих uid: %d", ""},
    {"ответ не записан: подавлено сообщений для uid=%d: %d", "ответ не записан: подавлено сообщений для прочих uid: %d",
     "ответ не записан: подавлено сообщений: %d"},
    {"stop: подавлено сообщений для uid=%d: %d", "stop: подавлено сообщений для прочих uid: %d", ""},
    {"start: подавлено отказов для uid=%d: %d", "start: подавлено отказов для прочих uid: %d", ""},
    {"start: подавлено сообщений о запуске для uid=%d: %d",
     "start: подавлено сообщений о запуске для прочих uid: %d", ""},
};
constexpr int kLogBurst = 5;
constexpr auto kLogInterval = std::chrono::seconds(60);
constexpr size_t kLogKeys = 256;
constexpr uint64_t kNoUID = uint64_t{1} << 32;  // above every user id: no credentials known

class discardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

std::shared_ptr<Logger> discardLogger() {
  static discardWriter w;
  return std::make_shared<Logger>(w);
}

Conn::Clock::time_point deadlineIn(std::chrono::nanoseconds d) {
  return Conn::Clock::now() + std::chrono::duration_cast<Conn::Clock::duration>(d);
}

// One wait for a connection on the listener fd or for wakeFd: through waitFd where the
// platform made one, else by polling both. As platform::WaitListener.
int waitListener(int waitFd, int fd, int wakeFd, int ms) {
  if (waitFd >= 0) return platform::WaitListener(waitFd, ms);
  Result<net::Ready> r = net::WaitEither(fd, wakeFd, ms < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(ms)));
  if (!r) {
    errno = r.error().Errno();
    return -1;
  }
  return *r == net::Ready::kFirst ? 1 : 0;
}

}  // namespace

// ---- Conn ----

Result<size_t> Conn::Read(char* buf, size_t n) { return net::ReadBy(fd_.get(), buf, n, std::nullopt); }

// Nothing is read or written once the deadline has passed.
Result<size_t> Conn::ReadBy(char* buf, size_t n, Clock::time_point deadline) {
  return net::ReadBy(fd_.get(), buf, n, deadline);
}

Status Conn::WriteAllBy(std::string_view s, Clock::time_point deadline) {
  return net::WriteAllBy(fd_.get(), s, deadline);
}

void Conn::Close() {
  if (!closed_.exchange(true)) net::ShutdownBoth(fd_.get());
}

// ---- Listener ----

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  Result<UniqueFd> fd = net::ListenUnix(path);
  if (!fd) return Fail(fd.error());
  return std::make_unique<Listener>(fd->release(), path);
}

Listener::Listener(int fd, std::string path)
    : fd_(fd),
      waitFd_(platform::ListenerWaitFd(fd, wake_.Valid() ? wake_.Fd() : -1)),
      path_(std::move(path)) {
  // Waited on, then taken without blocking: a connection another thread took first, or
  // one that went away meanwhile, blocks nobody.
  (void)net::SetNonBlocking(fd_.get());
}

Listener::~Listener() { Close(); }

Result<std::optional<UniqueFd>> Listener::Accept(std::optional<std::chrono::milliseconds> wait) {
  using Clock = std::chrono::steady_clock;
  const auto until = wait ? Clock::now() + *wait : Clock::time_point::max();
  const int wakeFd = wake_.Valid() ? wake_.Fd() : -1;
  UniqueFd fd;
  int err = 0;
  for (;;) {
    if (closed_) return Fail("слушающий сокет закрыт");
    int ms = -1;  // without limit
    if (wait) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) {
        err = EAGAIN;
        break;
      }
      ms = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    // Without a wake-up pipe the listener's state is looked at this often.
    if (wakeFd < 0 && (ms < 0 || ms > kClosedLookMs)) ms = kClosedLookMs;
    const int ready = waitListener(waitFd_.get(), fd_.get(), wakeFd, ms);
    if (ready < 0 && errno != EINTR) {
      err = errno;
      break;
    }
    if (ready <= 0) continue;  // interrupted, woken by Close, or a wait of its own over
    fd = UniqueFd(platform::AcceptConn(fd_.get()));
    if (fd.valid()) break;
    err = errno;
    // Another thread took the connection, or it went away: wait on for the time left.
    if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED && err != EINTR) break;
  }
  // A connection still taken after Close is closed with fd.
  if (closed_) return Fail("слушающий сокет закрыт");
  if (fd.valid()) return std::optional(std::move(fd));
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return std::nullopt;
  // Out of descriptors (EMFILE, ENFILE) the connection stays queued for a later try.
  return Fail(Error::Sys("accept", err));
}

bool Listener::Pending() const {
  Result<net::Ready> r = net::WaitEither(fd_.get(), -1, std::chrono::milliseconds(0));
  return r && *r == net::Ready::kFirst;
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  wake_.Wake();
  net::ShutdownBoth(fd_.get());
  if (!path_.empty()) (void)RemoveFile(path_);
}

// ---- Server ----

// Everything a connection uses, shared with the pool's threads so they may outlive the
// Server object. One lock guards the counts, the slots and the queue.
struct Server::State : std::enable_shared_from_this<Server::State> {
  // An accepted connection with its kernel credentials.
  struct pending {
    std::shared_ptr<Conn> c;
    peer::Cred cred;
  };
  struct uidLoad {
    int waiting = 0;  // queued or being authorised
    int active = 0;   // being authorised
  };

  Deps d;
  int maxThreads = 0;
  struct lineLimit {
    LogLimiter limiter{kLogBurst, kLogInterval, kLogKeys};
  } limits[kLineKinds];

  mutable std::mutex mu;
  std::condition_variable doneCv;  // running reached 0
  std::condition_variable poolCv;  // for Serve's thread: see serveLoop
  std::condition_variable parkCv;  // for parked pool threads: see run
  int running = 0;                 // connections accepted and not yet done with
  int inUse = 0;                   // slots held, at most d.MaxConns
  int threads = 0;                 // the pool's (Serve's thread is not one)
  int accepting = 0;               // of them, waiting in Accept or about to
  int parked = 0;                  // of them, waiting aside (see run)
  int authorizing = 0;             // connections being authorised
  std::deque<pending> queue;
  std::unordered_map<uint32_t, uidLoad> perUID;  // only user ids with waiting > 0
  Listener* listener = nullptr;                  // while Serve runs
  bool ended = false;                            // the listener has been closed
  bool wantAcceptor = false;                     // Serve's thread is to start an accepting one

  // Serve's thread: accepts while the pool is empty, and starts a thread to take over
  // what it accepted, or to accept when the pool asks for one.
  void serveLoop(Listener& l);
  // A thread of the pool; counted: it starts out counted as accepting. Returns when the
  // listener is closed and nothing waits, or when nothing came within kLinger while
  // another thread accepts (or this one is the last).
  void run(bool counted);
  // Accepts a connection, waiting at most wait: none when nothing came in time, when the
  // accept failed (logged, and paused after), or when the listener is closed (*closed).
  std::optional<UniqueFd> acceptOne(Listener& l, std::optional<std::chrono::milliseconds> wait, bool* closed);
  // The listener has been closed: every waiting thread is told.
  void endLocked() {
    ended = true;
    parkCv.notify_all();
  }
  // A thread of the pool leaves the listener.
  void leftListenerLocked();
  // Starts a thread of the pool, already counted (and counted as accepting if so), that
  // first admits fd if given; false, logged and uncounted when it could not be created
  // (fd is then closed without an answer).
  bool startThread(bool accepting, UniqueFd fd);
  // Reads the connection's credentials and queues it for authorisation; beyond the
  // bounds it is turned away.
  void admit(UniqueFd fd);
  // The oldest queued connection that may start its authorisation now.
  std::deque<pending>::iterator pickable();
  // Authorises and serves p, counted as being authorised, and settles the counts.
  void work(pending p);
  // A connection accepted is done with (closed by the caller before).
  void done();
  // Answers "overloaded" once without waiting, and closes.
  void turnAway(Conn& c);

  // Logs a line of kind for key (a user id, or kNoUID) unless the limit of that kind holds
  // it back; a summary that became due is written first.
  template <typename... A>
  void logLimited(lineKind kind, uint64_t key, std::string_view format, const A&... args) {
    if (allowLine(kind, key)) d.Log->Logf(format, args...);
  }
  bool allowLine(lineKind kind, uint64_t key);
  // The summaries that became due (all of them, with force).
  void flushLines(bool force);
  void emitSummary(lineKind kind, uint64_t key, long n);

  // Policy decision and slot; true when the caller is to serve c holding a slot.
  bool authorize(Conn& c, const peer::Cred& cred);
  void handle(std::shared_ptr<Conn> c, const peer::Cred& cred);
  Result<SecretBuffer> readLine(Conn& c, std::chrono::nanoseconds timeout);
  // Writes r by the write deadline; a failure is logged as a line of key's.
  bool reply(Conn& c, const Response& r, uint64_t key);
  Response dispatch(const peer::Cred& cred, std::string_view line, const std::shared_ptr<Conn>& c);
  Response start(uint32_t uid, const request& req, const std::shared_ptr<Conn>& c);
};

std::unique_ptr<Server> Server::New(Deps d) {
  if (d.ReadTimeout == std::chrono::nanoseconds::zero()) d.ReadTimeout = kDefaultTimeout;
  if (d.WriteTimeout == std::chrono::nanoseconds::zero()) d.WriteTimeout = kDefaultTimeout;
  if (d.MaxConns == 0) d.MaxConns = kDefaultMaxConns;
  if (!d.Log) d.Log = discardLogger();
  if (!d.OpenVPNVersion) d.OpenVPNVersion = [] { return std::string(); };
  auto s = std::make_shared<State>();
  s->maxThreads = kAuthWorkers + d.MaxConns + 1;
  s->d = std::move(d);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() = default;

void Server::Serve(Listener& l) {
  {
    std::lock_guard lock(s_->mu);
    s_->listener = &l;
  }
  s_->serveLoop(l);
  s_->flushLines(true);
}

void Server::State::serveLoop(Listener& l) {
  std::unique_lock lock(mu);
  for (;;) {
    // While the pool has threads, they accept among themselves; this thread starts one
    // more when one of them begins to serve while none accepts, so that the serving one
    // need not wait for the new thread.
    poolCv.wait(lock, [&] { return threads == 0 || ended || wantAcceptor; });
    if (ended) break;
    if (wantAcceptor) {
      wantAcceptor = false;
      if (accepting > 0 || threads >= maxThreads) continue;
      ++threads;
      ++accepting;
      lock.unlock();
      (void)startThread(true, UniqueFd());
      lock.lock();
      continue;
    }
    lock.unlock();
    bool closed = false;
    std::optional<UniqueFd> fd = acceptOne(l, std::nullopt, &closed);
    lock.lock();
    if (closed) endLocked();
    if (!fd) continue;
    // A thread of the pool takes the connection over.
    ++running;
    ++threads;
    lock.unlock();
    (void)startThread(false, std::move(*fd));
    lock.lock();
  }
  // No thread of the pool touches the listener once Serve returns.
  poolCv.wait(lock, [&] { return accepting == 0; });
  listener = nullptr;
}

void Server::State::run(bool counted) {
  std::unique_lock lock(mu);
  for (;;) {
    // A waiting connection comes first, as long as another thread accepts meanwhile (or
    // will soon: Serve's thread is asked to start one). At the thread limit, with nobody
    // accepting, this one accepts instead.
    auto it = counted ? queue.end() : pickable();
    if (it != queue.end() && (ended || accepting > 0 || threads < maxThreads)) {
      if (!ended && accepting == 0) {
        // A parked thread goes back to the listener; without one, Serve's thread starts one.
        if (parked > 0) {
          parkCv.notify_one();
        } else {
          wantAcceptor = true;
          poolCv.notify_all();
        }
      }
      pending p = std::move(*it);
      queue.erase(it);
      ++perUID[p.cred.UID].active;
      ++authorizing;
      lock.unlock();
      work(std::move(p));
      lock.lock();
      continue;
    }
    if (ended) {
      if (counted) leftListenerLocked();
      break;
    }
    // Two threads on the listener serve one client after another without a wait; more
    // would take turns with them, each coming to its connection with cold caches. A third
    // waits aside until nobody accepts, and ends after kLinger.
    // Connections already waiting in the listener's backlog are taken all the same.
    if (!counted && accepting >= kAcceptors) {
      ++accepting;  // the listener stays while this thread looks at it
      Listener* l = listener;
      lock.unlock();
      const bool waiting = l->Pending();
      lock.lock();
      if (waiting || ended) {
        counted = true;
      } else {
        leftListenerLocked();
        ++parked;
        const bool called =
            parkCv.wait_for(lock, kLinger, [&] { return ended || accepting == 0 || pickable() != queue.end(); });
        --parked;
        if (!called) break;
        continue;
      }
    }
    if (!counted) ++accepting;
    counted = false;
    Listener& l = *listener;
    lock.unlock();
    bool closed = false;
    std::optional<UniqueFd> fd = acceptOne(l, kLinger, &closed);
    lock.lock();
    if (closed) endLocked();
    leftListenerLocked();
    if (fd) {
      ++running;
      lock.unlock();
      admit(std::move(*fd));
      lock.lock();
    } else if (!closed && (accepting > 0 || threads == 1)) {
      // Quiet for a while: this thread ends if another accepts, or the last one hands the
      // accepting back to Serve's thread.
      break;
    }
  }
  const bool idle = --threads == 0;
  if (idle) poolCv.notify_all();
  lock.unlock();
  // The pool has drained after a quiet while: what the traffic left free goes back.
  if (idle) platform::ReleaseFreeMemory();
}

std::optional<UniqueFd> Server::State::acceptOne(Listener& l, std::optional<std::chrono::milliseconds> wait,
                                                 bool* closed) {
  Result<std::optional<UniqueFd>> fd = l.Accept(wait);
  if (fd) return std::move(*fd);
  *closed = l.Closed();
  if (*closed) return std::nullopt;
  logLimited(lineKind::kAccept, 0, "accept: %v", fd.error());
  // Out of descriptors the client waits on in the queue; it is taken once one is free.
  std::this_thread::sleep_for(kAcceptRetry);
  return std::nullopt;
}

void Server::State::leftListenerLocked() {
  if (--accepting == 0 && ended) poolCv.notify_all();
}

bool Server::State::startThread(bool accepts, UniqueFd fd) {
  const bool given = fd.valid();
  try {
    // The thread keeps the state alive: it may outlive the Server object.
    std::thread([self = this->shared_from_this(), accepts, fd = std::move(fd)]() mutable {
      if (fd.valid()) self->admit(std::move(fd));
      self->run(accepts);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // A connection given along has been closed without an answer.
    {
      std::lock_guard lock(mu);
      if (accepts) leftListenerLocked();
      if (--threads == 0) poolCv.notify_all();
    }
    logLimited(lineKind::kAccept, 0, "accept: %v", Error(Format("поток для соединения не создан: %s", e.what())));
    if (given) done();
    return false;
  }
}

void Server::State::admit(UniqueFd fd) {
  std::shared_ptr<Conn> c;
  try {
    c = std::make_shared<Conn>(std::move(fd));
  } catch (const std::bad_alloc&) {
    logLimited(lineKind::kAccept, 0, "accept: %v", Error("нет памяти для соединения"));
    done();
    return;
  }
  // The kernel's credentials are read at once: they say which user's share of the
  // authorisation the connection takes.
  Result<peer::Cred> cred = d.Peer(c->Fd());
  if (!cred) {
    logLimited(lineKind::kPeerUnknown, kNoUID, "собеседник не определён: %v", cred.error());
    reply(*c, errorResponse(contract::Code::Forbidden), kNoUID);
  } else {
    std::lock_guard lock(mu);
    auto u = perUID.find(cred->UID);
    if (queue.size() < kAuthQueue && (u == perUID.end() || u->second.waiting < kAuthQueuedPerUID)) {
      ++perUID[cred->UID].waiting;
      queue.push_back({std::move(c), std::move(*cred)});
      // The thread that queued it takes the oldest; a parked one may take the next.
      if (parked > 0 && queue.size() > 1) parkCv.notify_one();
      return;
    }
  }
  if (cred) turnAway(*c);
  c.reset();
  done();
}

std::deque<Server::State::pending>::iterator Server::State::pickable() {
  if (authorizing >= kAuthWorkers) return queue.end();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    auto u = perUID.find(it->cred.UID);
    if (u == perUID.end() || u->second.active < kAuthActivePerUID) return it;
  }
  return queue.end();
}

void Server::State::work(pending p) {
  const bool serve = authorize(*p.c, p.cred);
  bool more = false;
  {
    std::lock_guard lock(mu);
    --authorizing;
    auto u = perUID.find(p.cred.UID);
    --u->second.active;
    if (--u->second.waiting == 0) perUID.erase(u);
    // Serving may take long: a queued connection this made ready gets a thread of its own.
    if (serve && !ended && pickable() != queue.end()) {
      if (parked > 0) {
        parkCv.notify_one();
      } else if (threads < maxThreads) {
        more = true;
        ++threads;
      }
    }
  }
  if (more) (void)startThread(false, UniqueFd());
  if (serve) handle(std::move(p.c), p.cred);
  p.c.reset();
  done();
  flushLines(false);
}

void Server::State::done() {
  std::lock_guard lock(mu);
  if (--running == 0) doneCv.notify_all();
}

void Server::State::turnAway(Conn& c) {
  static const std::string line = responseLine(errorResponse(contract::Code::Overloaded, kOverloadedMsg));
  net::SendNow(c.Fd(), line);
}

bool Server::State::allowLine(lineKind kind, uint64_t key) {
  return limits[static_cast<size_t>(kind)].limiter.Allow(
      key, [this, kind](uint64_t k, long n) { emitSummary(kind, k, n); });
}

void Server::State::flushLines(bool force) {
  for (size_t i = 0; i < kLineKinds; ++i) {
    const lineKind kind = static_cast<lineKind>(i);
    limits[i].limiter.Flush(force, [this, kind](uint64_t k, long n) { emitSummary(kind, k, n); });
  }
}

// Accepts and peers without credentials are counted under one key (0, kNoUID) each.
void Server::State::emitSummary(lineKind kind, uint64_t key, long n) {
  const summaryLines& f = kSummaries[static_cast<size_t>(kind)];
  if (kind == lineKind::kAccept || key == kNoUID) {
    d.Log->Logf(f.noUID, n);
  } else if (key == LogLimiter::kOverflow) {
    d.Log->Logf(f.others, n);
  } else {
    d.Log->Logf(f.perUID, key, n);
  }
}

void Server::Wait(std::chrono::nanoseconds d) {
  std::unique_lock lock(s_->mu);
  s_->doneCv.wait_for(lock, d, [&] { return s_->running == 0; });
}

int Server::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

int Server::SlotsInUse() const {
  std::lock_guard lock(s_->mu);
  return s_->inUse;
}

bool Server::State::authorize(Conn& c, const peer::Cred& cred) {
  peer::Decision dec = d.Policy->Allowed(cred);
  if (!dec.Allowed) {
    logLimited(lineKind::kRefused, cred.UID, "отказано: uid=%d (%s)", cred.UID, dec.Reason);
    reply(c, errorResponse(contract::Code::Forbidden), cred.UID);
    return false;
  }
  {
    std::lock_guard lock(mu);
    if (inUse < d.MaxConns) {
      ++inUse;
      return true;
    }
  }
  reply(c, errorResponse(contract::Code::Overloaded, kOverloadedMsg), cred.UID);
  return false;
}

// Serves c, which holds a slot (taken by authorize).
void Server::State::handle(std::shared_ptr<Conn> c, const peer::Cred& cred) {
  // From here on the slot goes back before the connection is closed (the last reference,
  // unless a session has taken it over, closes it when handle returns).
  struct slot {
    State* s;
    ~slot() {
      std::lock_guard lock(s->mu);
      --s->inUse;
    }
  } held{this};

  // The line holds the request's secrets; it is cleared when it goes, after the dispatch.
  Result<SecretBuffer> line = readLine(*c, d.ReadTimeout);
  if (!line) {
    reply(*c, errorResponse(contract::Code::BadRequest), cred.UID);
    return;
  }
  Response resp = dispatch(cred, *line, c);
  line->clear();
  if (!reply(*c, resp, cred.UID)) {
    // Also for an attached start: the session's owner watcher sees the end and stops the
    // tunnel that was just started.
    c->Close();
  }
}

Result<SecretBuffer> Server::State::readLine(Conn& c, std::chrono::nanoseconds timeout) {
  const auto deadline = deadlineIn(timeout);
  // Read straight into the line's own storage: no other buffer sees the request.
  SecretBuffer buf;
  for (;;) {
    size_t want = std::min(buf.empty() ? kFirstRead : kReadBuf, kReadLimit - buf.size());
    if (want == 0) return Fail("запрос слишком длинный");
    const size_t at = buf.size();
    char* into = buf.extend(want);
    Result<size_t> n = c.ReadBy(into, want, deadline);
    buf.truncate(at + (n ? *n : 0));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return Fail("запрос оборван до конца строки");
    size_t nl = std::string_view(into, *n).find('\n');
    if (nl != std::string_view::npos) {
      // Whatever followed the line feed is cleared and dropped.
      buf.truncate(at + nl);
      break;
    }
  }
  if (buf.size() > kMaxLine) return Fail("запрос слишком длинный");
  return buf;
}

bool Server::State::reply(Conn& c, const Response& r, uint64_t key) {
  std::string text = responseLine(r);
  const auto deadline = deadlineIn(d.WriteTimeout);
  if (Status s = c.WriteAllBy(text, deadline); !s) {
    logLimited(lineKind::kNotWritten, key, "ответ не записан: %v", s.error());
    return false;
  }
  return true;
}

Response Server::State::dispatch(const peer::Cred& cred, std::string_view line,
                                 const std::shared_ptr<Conn>& c) {
  Result<request> req = decodeRequest(line);
  if (!req) return errorResponse(contract::Code::BadRequest);
  using handler = Response (*)(State&, const peer::Cred&, const request&, const std::shared_ptr<Conn>&);
  static constexpr struct {
    Op op;
    handler run;
  } kHandlers[] = {
      {Op::Hello,
       [](State& s, const peer::Cred&, const request&, const std::shared_ptr<Conn>&) -> Response {
         helloResp r;
         r.OpenVPN = s.d.OpenVPNVersion();
         r.Active = s.d.Mgr->Active();
         r.Version = s.d.Version;
         return r;
       }},
      {Op::Status, [](State& s, const peer::Cred&, const request&, const std::shared_ptr<Conn>&)
                       -> Response { return s.d.Mgr->Status(); }},
      {Op::Start, [](State& s, const peer::Cred& cred, const request& req, const std::shared_ptr<Conn>&)
                      -> Response { return s.start(cred.UID, req, nullptr); }},
      {Op::StartAttached,
       [](State& s, const peer::Cred& cred, const request& req, const std::shared_ptr<Conn>& c)
           -> Response { return s.start(cred.UID, req, c); }},
      {Op::Stop,
       [](State& s, const peer::Cred& cred, const request&, const std::shared_ptr<Conn>&) -> Response {
         bool was = s.d.Mgr->Stop();
         s.logLimited(lineKind::kStop, cred.UID, "stop: uid=%d, был запущен: %v", cred.UID, was);
         stopResp r;
         r.WasActive = was;
         return r;
       }},
  };
  for (const auto& h : kHandlers) {
    if (h.op == req->Kind) return h.run(*this, cred, *req, c);
  }
  return errorResponse(contract::Code::UnknownOp);
}

Response Server::State::start(uint32_t uid, const request& req, const std::shared_ptr<Conn>& c) {
  Result<int> pid = d.Mgr->Start(req.Start, c);
  if (!pid) {
    // A failure that is no session refusal is still a failed launch, with its own text.
    const Error& e = pid.error();
    contract::Code code = e.Code().value_or(contract::Code::LaunchFailed);
    logLimited(lineKind::kStartRefused, uid, "start: uid=%d отказ: %s", uid, contract::WireName(code));
    return errorResponse(code, e.Code() ? e.CodeMsg() : e.Message());
  }
  logLimited(lineKind::kStarted, uid, "start: uid=%d, pid=%d", uid, *pid);
  startResp r;
  r.PID = *pid;
  r.attached = c != nullptr;
  return r;
}

}  // namespace velmora::server
