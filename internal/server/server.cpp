#include "internal/server/server.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/base/format.h"
#include "internal/server/loglimit.h"

namespace velmora::server {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr int kDefaultMaxConns = 8;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A handler that has finished its connection waits this long for the next one (or for the
// accepting role) before it ends, and a handler holding the accepting role gives it up
// after this long without a connection, so a steady stream of clients costs no thread
// creation per connection.
constexpr auto kLinger = std::chrono::milliseconds(250);
// Without a wake-up pipe, a waiting accept looks at the listener's state this often.
constexpr auto kAcceptPoll = std::chrono::milliseconds(100);
// The longest request line, and what is read at most while looking for its line feed.
constexpr size_t kMaxLine = 131072;
constexpr size_t kReadLimit = kMaxLine + 2;
constexpr size_t kReadBuf = 32768;
constexpr std::string_view kOverloadedMsg = "слишком много одновременных соединений";

// Authorisation (the policy may read allowed-users and wait on the user database) runs on
// at most kAuthWorkers handler threads at once, at most kAuthActivePerUID of them for one
// user id; accepted connections wait for it in a queue of kAuthQueue, at most
// kAuthQueuedPerUID of one user id. A connection beyond those bounds is answered
// "overloaded" without waiting and closed. So one local user holding connections open
// cannot take the daemon's threads or descriptors, nor keep another user out. Handler
// threads: at most kAuthWorkers plus MaxConns (the ones serving a slot) plus the one
// holding the accepting role.
constexpr int kAuthWorkers = 4;
constexpr int kAuthActivePerUID = 2;
constexpr size_t kAuthQueue = 128;
constexpr int kAuthQueuedPerUID = 32;

// Refusals ("отказано: ...") and failed accepts are logged at most kLogBurst times per user
// id (per kind, for accepts) in kLogInterval; the rest are counted into one summary line.
constexpr int kLogBurst = 5;
constexpr auto kLogInterval = std::chrono::seconds(60);
constexpr size_t kLogKeys = 256;
constexpr uint64_t kAcceptKey = uint64_t{1} << 32;  // above every user id

class discardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

std::shared_ptr<Logger> discardLogger() {
  static discardWriter w;
  return std::make_shared<Logger>(w);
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
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  net::ShutdownBoth(fd_.get());
}

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Listener ----

namespace {

UniqueFd spareFd() {
  Result<UniqueFd> fd = OpenRead("/dev/null");
  return fd ? std::move(*fd) : UniqueFd();
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  Result<UniqueFd> fd = net::ListenUnix(path);
  if (!fd) return Fail(fd.error());
  return std::make_unique<Listener>(fd->release(), path);
}

Listener::Listener(int fd, std::string path) : fd_(fd), spare_(spareFd()), path_(std::move(path)) {
  // Non-blocking, so an accept after poll never blocks on a connection that went away.
  (void)net::SetNonBlocking(fd_.get());
}

Listener::~Listener() { Close(); }

bool Listener::DroppedOne() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<std::optional<UniqueFd>> Listener::Accept(std::optional<std::chrono::milliseconds> wait) {
  const int wakeFd = wake_.Valid() ? wake_.Fd() : -1;
  const auto until = net::Clock::now() + wait.value_or(std::chrono::milliseconds::zero());
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("слушающий сокет закрыт");
      fd = fd_.get();
    }
    // Without the lock: Close wakes this poll through the pipe; a descriptor number it
    // closed meanwhile is never accepted on, since closed_ is tested again under the lock.
    std::optional<std::chrono::milliseconds> left;
    if (wait) left = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - net::Clock::now()), {});
    if (wakeFd < 0) left = left ? std::min(*left, kAcceptPoll) : kAcceptPoll;
    Result<net::Ready> r = net::WaitEither(fd, wakeFd, left);
    if (!r) return Fail(r.error());

    std::lock_guard lock(mu_);
    if (closed_) return Fail("слушающий сокет закрыт");
    if (*r == net::Ready::kSecond) {
      wake_.Drain();
      return std::nullopt;
    }
    if (*r == net::Ready::kTimeout) {
      if (wait && net::Clock::now() >= until) return std::nullopt;
      continue;
    }
    net::Accepted a = net::AcceptNow(fd_.get());
    if (a.fd.valid()) {
      dropped_ = false;
      return std::optional(std::move(a.fd));
    }
    if (a.err == 0) continue;  // the connection went away before it was taken
    dropped_ = false;
    if (a.err == EMFILE || a.err == ENFILE) {
      if (spare_.valid()) {
        spare_.reset();
        if (net::Accepted drop = net::AcceptNow(fd_.get()); drop.fd.valid()) dropped_ = true;
      }
      spare_ = spareFd();  // for the next time
    }
    return Fail(Error::Sys("accept", a.err));
  }
}

void Listener::Interrupt() { wake_.Wake(); }

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  wake_.Wake();
  fd_.reset();
  if (!path_.empty()) (void)RemoveFile(path_);
}

bool Listener::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Server ----

// Everything a handler uses, shared with the handler threads so they may outlive the
// Server object.
struct Server::State : std::enable_shared_from_this<Server::State> {
  Deps d;

  // The slots: at most d.MaxConns held at a time, taken without waiting.
  std::mutex semMu;
  int inUse = 0;

  // Connections accepted and not yet done with.
  std::mutex wgMu;
  std::condition_variable wgCv;
  int running = 0;

  bool tryAcquire() {
    std::lock_guard lock(semMu);
    if (inUse >= d.MaxConns) return false;
    ++inUse;
    return true;
  }
  void release() {
    std::lock_guard lock(semMu);
    --inUse;
  }
  void wgAdd() {
    std::lock_guard lock(wgMu);
    ++running;
  }
  void wgDone() {
    std::lock_guard lock(wgMu);
    if (--running == 0) wgCv.notify_all();
  }

  // An accepted connection with its kernel credentials.
  struct pending {
    std::shared_ptr<Conn> c;
    peer::Cred cred;
  };
  struct uidLoad {
    int waiting = 0;  // queued or being authorised
    int active = 0;   // being authorised
  };
  // Who accepts: Serve's thread, a handler thread (or one it has been offered to), or
  // nobody yet, Serve's thread being told to take the role.
  enum class Role { kServe, kHandler, kFree };

  // What the holder of the accepting role got from one try.
  struct intake {
    enum Kind { kConn, kNothing, kQuiet, kEnded } kind = kNothing;
    pending p;
  };

  std::mutex poolMu;
  std::condition_variable poolCv;   // idle handler threads
  std::condition_variable serveCv;  // Serve's thread while a handler thread accepts
  std::deque<pending> queue;
  std::unordered_map<uint32_t, uidLoad> perUID;  // only user ids with waiting > 0
  int threads = 0;      // handler threads alive
  int idle = 0;         // of them, waiting for a connection or the role
  int serving = 0;      // of them, holding a slot
  int authorizing = 0;  // of them, authorising a connection
  Role acceptor = Role::kServe;
  bool offered = false;  // the role waits for an idle handler to take it
  bool wanted = false;   // a handler asked Serve's thread for the role
  Listener* listener = nullptr;  // while Serve runs
  bool acceptEnded = false;

  // One line per refusal and failed accept, up to the limiter's burst.
  LogLimiter limiter{kLogBurst, kLogInterval, kLogKeys};

  // Accepts one connection (waiting at most wait) and reads its credentials.
  intake acceptOne(Listener& l, std::optional<std::chrono::milliseconds> wait);
  // The accept loop of Serve's thread, while it holds the role.
  void serveLoop(Listener& l);
  // Queues p for authorisation and wakes or starts a handler; beyond the bounds p is
  // turned away.
  void admit(pending p);
  // Whether the accepting thread may authorise and serve p itself; when so, it is counted
  // as being authorised and the role is passed on (the caller starts a new handler to take
  // it when *startLeader is set).
  bool takeInlineLocked(const pending& p, bool* startLeader);
  // The oldest queued connection that may start its authorisation now.
  std::deque<pending>::iterator pickable();
  // Whether another handler thread is to be started for the queue (counted when so).
  bool needThreadLocked();
  // Starts a handler thread (already counted); leads: it starts holding the role. False
  // when it could not be created.
  bool startThread(bool leads);
  // A handler thread: takes turns accepting and serves what it accepted, and authorises
  // and serves queued connections, until nothing comes within kLinger or the accept loop
  // has ended and the queue is empty.
  void worker(bool leads);
  // Authorises and serves p, counted as being authorised; settles the counts after.
  void process(pending p, std::unique_lock<std::mutex>& lock);
  // The accept loop has ended; every waiter is told.
  void endAcceptingLocked();
  // Answers "overloaded" once without waiting, and closes.
  void turnAway(Conn& c);
  void logRefusal(uint32_t uid, const std::string& reason);
  void logAcceptFailure(const Error& e);
  void emitSummary(uint64_t key, long n);

  // Policy decision and slot; true when the caller is to serve c holding a slot.
  bool authorize(Conn& c, const peer::Cred& cred);
  void handle(std::shared_ptr<Conn> c, const peer::Cred& cred);
  Result<SecretBuffer> readLine(Conn& c, std::chrono::nanoseconds timeout);
  bool reply(Conn& c, const Response& r);
  Response dispatch(const peer::Cred& cred, std::string_view line,
                    const std::shared_ptr<Conn>& c);
  Response start(uint32_t uid, const request& req, const std::shared_ptr<Conn>& c);
};

std::unique_ptr<Server> Server::New(Deps d) {
  if (d.ReadTimeout == std::chrono::nanoseconds::zero()) d.ReadTimeout = kDefaultTimeout;
  if (d.WriteTimeout == std::chrono::nanoseconds::zero()) d.WriteTimeout = kDefaultTimeout;
  if (d.MaxConns == 0) d.MaxConns = kDefaultMaxConns;
  if (!d.Log) d.Log = discardLogger();
  if (!d.OpenVPNVersion) d.OpenVPNVersion = [] { return std::string(); };
  auto s = std::make_shared<State>();
  s->d = std::move(d);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() = default;

void Server::Serve(Listener& l) {
  {
    std::lock_guard lock(s_->poolMu);
    s_->listener = &l;
    s_->acceptor = State::Role::kServe;
  }
  s_->serveLoop(l);
  s_->limiter.Flush(true, [s = s_.get()](uint64_t k, long n) { s->emitSummary(k, n); });
}

void Server::State::serveLoop(Listener& l) {
  std::unique_lock lock(poolMu);
  for (;;) {
    lock.unlock();
    intake in = acceptOne(l, std::nullopt);
    if (in.kind == intake::kConn) admit(std::move(in.p));
    lock.lock();
    if (in.kind == intake::kEnded) break;
    if (!wanted) continue;
    // A handler thread is idle: it takes over accepting, so that it serves what it accepts.
    wanted = false;
    if (idle == 0) continue;  // it has found other work meanwhile
    acceptor = Role::kHandler;
    offered = true;
    poolCv.notify_one();
    serveCv.wait(lock, [&] { return acceptEnded || acceptor == Role::kFree; });
    if (acceptEnded) break;
    acceptor = Role::kServe;
  }
  endAcceptingLocked();
  listener = nullptr;
}

Server::State::intake Server::State::acceptOne(Listener& l, std::optional<std::chrono::milliseconds> wait) {
  const auto until = net::Clock::now() + wait.value_or(std::chrono::milliseconds::zero());
  Result<std::optional<UniqueFd>> fd = l.Accept(wait);
  // A wake-up meant for Serve's thread that came late ends nothing here.
  while (wait && fd && !*fd && net::Clock::now() < until) {
    fd = l.Accept(std::chrono::ceil<std::chrono::milliseconds>(until - net::Clock::now()));
  }
  if (!fd) {
    if (l.Closed()) return {intake::kEnded, {}};
    logAcceptFailure(fd.error());
    // A connection closed through the spare descriptor made room: no pause needed.
    if (!l.DroppedOne()) std::this_thread::sleep_for(kAcceptRetry);
    return {};
  }
  if (!*fd) return {wait ? intake::kQuiet : intake::kNothing, {}};
  std::shared_ptr<Conn> c;
  try {
    c = std::make_shared<Conn>(std::move(**fd));
  } catch (const std::bad_alloc&) {
    d.Log->Logf("accept: %v", Error("нет памяти для соединения"));
    return {};
  }
  wgAdd();
  // The kernel's credentials are read at once: they say which user's share of the
  // authorisation the connection takes.
  Result<peer::Cred> cred = d.Peer(c->Fd());
  if (!cred) {
    d.Log->Logf("собеседник не определён: %v", cred.error());
    reply(*c, errorResponse(contract::Code::Forbidden));
    c.reset();
    wgDone();
    return {};
  }
  return {intake::kConn, {std::move(c), std::move(*cred)}};
}

void Server::State::admit(pending p) {
  bool start = false;
  {
    std::lock_guard lock(poolMu);
    auto it = perUID.find(p.cred.UID);
    int waiting = it == perUID.end() ? 0 : it->second.waiting;
    if (queue.size() < kAuthQueue && waiting < kAuthQueuedPerUID) {
      ++perUID[p.cred.UID].waiting;
      queue.push_back(std::move(p));
      start = needThreadLocked();
    }
  }
  if (p.c) {  // not queued
    turnAway(*p.c);
    p.c.reset();
    wgDone();
    return;
  }
  if (!start) {
    poolCv.notify_one();
    return;
  }
  if (startThread(false)) return;
  // No thread: unless another handler lives to take it, the connection just queued is
  // dropped (closed without an answer).
  std::shared_ptr<Conn> dropped;
  {
    std::lock_guard lock(poolMu);
    if (threads == 0 && !queue.empty()) {
      pending last = std::move(queue.back());
      queue.pop_back();
      auto it = perUID.find(last.cred.UID);
      if (it != perUID.end() && --it->second.waiting == 0) perUID.erase(it);
      dropped = std::move(last.c);
    }
  }
  if (dropped) {
    dropped.reset();
    wgDone();
  }
}

bool Server::State::takeInlineLocked(const pending& p, bool* startLeader) {
  *startLeader = false;
  // Connections already waiting go first; the bounds hold as for a queued one.
  if (pickable() != queue.end() || authorizing >= kAuthWorkers) return false;
  auto u = perUID.find(p.cred.UID);
  if (u != perUID.end() && (u->second.active >= kAuthActivePerUID || u->second.waiting >= kAuthQueuedPerUID)) {
    return false;
  }
  uidLoad& load = perUID[p.cred.UID];
  ++load.waiting;
  ++load.active;
  ++authorizing;
  // The role goes to an idle handler, else to a new one, else back to Serve's thread.
  if (idle > 0) {
    offered = true;
    poolCv.notify_one();
  } else if (threads < kAuthWorkers + d.MaxConns + 1) {
    ++threads;
    *startLeader = true;
  } else {
    acceptor = Role::kFree;
    serveCv.notify_one();
  }
  return true;
}

std::deque<Server::State::pending>::iterator Server::State::pickable() {
  if (authorizing >= kAuthWorkers) return queue.end();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    auto u = perUID.find(it->cred.UID);
    if (u == perUID.end() || u->second.active < kAuthActivePerUID) return it;
  }
  return queue.end();
}

bool Server::State::needThreadLocked() {
  if (idle >= static_cast<int>(queue.size())) return false;
  const int accepting = acceptor == Role::kHandler ? 1 : 0;
  if (threads - serving - accepting >= kAuthWorkers) return false;
  ++threads;
  return true;
}

bool Server::State::startThread(bool leads) {
  try {
    // The handler keeps the state alive: it may outlive the Server object.
    std::thread([self = this->shared_from_this(), leads] { self->worker(leads); }).detach();
    return true;
  } catch (const std::system_error& e) {
    std::lock_guard lock(poolMu);
    --threads;
    if (leads) {
      // Nothing is lost: Serve's thread accepts again.
      acceptor = Role::kFree;
      serveCv.notify_one();
    } else {
      d.Log->Logf("accept: %v", Error(Format("поток для соединения не создан: %s", e.what())));
    }
    return false;
  }
}

void Server::State::worker(bool leads) {
  std::unique_lock lock(poolMu);
  for (;;) {
    if (!leads) {
      ++idle;
      // Serve's thread accepting while this one is idle: this one asks for the role, so
      // that the next connection is served where it is accepted.
      if (acceptor == Role::kServe && !wanted && !acceptEnded && listener) {
        wanted = true;
        listener->Interrupt();
      }
      poolCv.wait_for(lock, kLinger, [&] {
        return (offered && !acceptEnded) || pickable() != queue.end() || (acceptEnded && queue.empty());
      });
      --idle;
      if (offered && !acceptEnded) {
        offered = false;
        leads = true;
        // A queued connection that woke this thread is left to another one.
        if (pickable() != queue.end()) {
          if (idle > 0) {
            poolCv.notify_one();
          } else if (needThreadLocked()) {
            lock.unlock();
            (void)startThread(false);
            lock.lock();
          }
        }
      } else if (auto it = pickable(); it != queue.end()) {
        pending p = std::move(*it);
        queue.erase(it);
        ++perUID[p.cred.UID].active;
        ++authorizing;
        process(std::move(p), lock);
        continue;
      } else {  // nothing came in time, or no more will come
        --threads;
        return;
      }
    }

    // This thread holds the accepting role.
    Listener* l = listener;
    lock.unlock();
    intake in = l ? acceptOne(*l, kLinger) : intake{intake::kEnded, {}};
    if (in.kind == intake::kConn) {
      lock.lock();
      bool startLeader = false;
      if (takeInlineLocked(in.p, &startLeader)) {
        leads = false;
        if (startLeader) {
          lock.unlock();
          (void)startThread(true);
          lock.lock();
        }
        process(std::move(in.p), lock);
        continue;
      }
      lock.unlock();
      admit(std::move(in.p));  // others wait: it joins them, and this thread accepts on
    }
    lock.lock();
    if (in.kind == intake::kEnded) {
      endAcceptingLocked();
      leads = false;
    } else if (in.kind == intake::kQuiet) {
      // Quiet for a while: Serve's thread accepts again, and this thread ends.
      acceptor = Role::kFree;
      serveCv.notify_one();
      --threads;
      return;
    }
  }
}

void Server::State::process(pending p, std::unique_lock<std::mutex>& lock) {
  const uint32_t uid = p.cred.UID;
  lock.unlock();
  bool serve = authorize(*p.c, p.cred);
  lock.lock();
  --authorizing;
  auto u = perUID.find(uid);
  if (u != perUID.end()) {
    --u->second.active;
    if (--u->second.waiting == 0) perUID.erase(u);
  }
  if (!queue.empty()) poolCv.notify_all();  // one of this user's may be next, for any idle one
  if (serve) {
    // This thread leaves the authorising ones for a while: another may be needed.
    ++serving;
    bool start = !queue.empty() && needThreadLocked();
    lock.unlock();
    if (start) (void)startThread(false);
    handle(std::move(p.c), p.cred);
    lock.lock();
    --serving;
  } else {
    lock.unlock();
    p.c.reset();
    lock.lock();
  }
  lock.unlock();
  wgDone();
  limiter.Flush(false, [this](uint64_t k, long n) { emitSummary(k, n); });
  lock.lock();
}

void Server::State::endAcceptingLocked() {
  acceptEnded = true;
  acceptor = Role::kFree;
  offered = false;
  poolCv.notify_all();
  serveCv.notify_all();
}

void Server::State::turnAway(Conn& c) {
  static const std::string line = responseLine(errorResponse(contract::Code::Overloaded, kOverloadedMsg));
  net::SendNow(c.Fd(), line);
}

void Server::State::emitSummary(uint64_t key, long n) {
  if (key == kAcceptKey) {
    d.Log->Logf("accept: подавлено сообщений об ошибках: %d", n);
  } else if (key == LogLimiter::kOverflow) {
    d.Log->Logf("подавлено отказов для прочих uid: %d", n);
  } else {
    d.Log->Logf("подавлено отказов для uid=%d: %d", key, n);
  }
}

void Server::State::logRefusal(uint32_t uid, const std::string& reason) {
  if (limiter.Allow(uid, [this](uint64_t k, long n) { emitSummary(k, n); })) {
    d.Log->Logf("отказано: uid=%d (%s)", uid, reason);
  }
}

void Server::State::logAcceptFailure(const Error& e) {
  if (limiter.Allow(kAcceptKey, [this](uint64_t k, long n) { emitSummary(k, n); })) {
    d.Log->Logf("accept: %v", e);
  }
}

void Server::Wait(std::chrono::nanoseconds d) {
  std::unique_lock lock(s_->wgMu);
  s_->wgCv.wait_for(lock, d, [&] { return s_->running == 0; });
}

int Server::Running() const {
  std::lock_guard lock(s_->wgMu);
  return s_->running;
}

int Server::SlotsInUse() const {
  std::lock_guard lock(s_->semMu);
  return s_->inUse;
}

bool Server::State::authorize(Conn& c, const peer::Cred& cred) {
  peer::Decision dec = d.Policy->Allowed(cred);
  if (!dec.Allowed) {
    logRefusal(cred.UID, dec.Reason);
    reply(c, errorResponse(contract::Code::Forbidden));
    return false;
  }
  if (!tryAcquire()) {
    reply(c, errorResponse(contract::Code::Overloaded, kOverloadedMsg));
    return false;
  }
  return true;
}

// Serves c, which holds a slot (taken by authorize).
void Server::State::handle(std::shared_ptr<Conn> c, const peer::Cred& cred) {
  // From here on the slot goes back before the connection is closed (the last reference,
  // unless a session has taken it over, closes it when handle returns).
  struct slot {
    State* s;
    ~slot() { s->release(); }
  } held{this};

  // The line holds the request's secrets; it is cleared when it goes, after the dispatch.
  Result<SecretBuffer> line = readLine(*c, d.ReadTimeout);
  if (!line) {
    reply(*c, errorResponse(contract::Code::BadRequest));
    return;
  }
  Response resp = dispatch(cred, *line, c);
  line->clear();
  if (!reply(*c, resp)) {
    // Also for an attached start: the session's owner watcher sees the end and stops the
    // tunnel that was just started.
    c->Close();
  }
}

Result<SecretBuffer> Server::State::readLine(Conn& c, std::chrono::nanoseconds timeout) {
  const auto deadline = Conn::Clock::now() + std::chrono::duration_cast<Conn::Clock::duration>(timeout);
  // Read straight into the line's own storage: no other buffer sees the request.
  SecretBuffer buf;
  for (;;) {
    size_t want = std::min(kReadBuf, kReadLimit - buf.size());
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

bool Server::State::reply(Conn& c, const Response& r) {
  std::string line = responseLine(r);
  const auto deadline =
      Conn::Clock::now() + std::chrono::duration_cast<Conn::Clock::duration>(d.WriteTimeout);
  if (Status s = c.WriteAllBy(line, deadline); !s) {
    d.Log->Logf("ответ не записан: %v", s.error());
    return false;
  }
  return true;
}

Response Server::State::dispatch(const peer::Cred& cred, std::string_view line,
                                 const std::shared_ptr<Conn>& c) {
  Result<request> req = decodeRequest(line);
  if (!req) return errorResponse(contract::Code::BadRequest);
  const std::string& op = req->Op;
  if (op == "stop") {
    bool was = d.Mgr->Stop();
    d.Log->Logf("stop: uid=%d, был запущен: %v", cred.UID, was);
    stopResp r;
    r.WasActive = was;
    return r;
  }
  if (op == "hello") {
    helloResp r;
    r.OpenVPN = d.OpenVPNVersion();
    r.Active = d.Mgr->Active();
    r.Version = d.Version;
    return r;
  }
  if (op == "start") return start(cred.UID, *req, nullptr);
  if (op == "status") return d.Mgr->Status();
  if (op == "start-attached") return start(cred.UID, *req, c);
  return errorResponse(contract::Code::UnknownOp);
}

Response Server::State::start(uint32_t uid, const request& req, const std::shared_ptr<Conn>& c) {
  Result<int> pid = d.Mgr->Start(req.Start, c);
  if (!pid) {
    // A failure that is no session refusal is still a failed launch, with its own text.
    const Error& e = pid.error();
    contract::Code code = e.Code().value_or(contract::Code::LaunchFailed);
    d.Log->Logf("start: uid=%d отказ: %s", uid, contract::WireName(code));
    return errorResponse(code, e.Code() ? e.CodeMsg() : e.Message());
  }
  d.Log->Logf("start: uid=%d, pid=%d", uid, *pid);
  startResp r;
  r.PID = *pid;
  r.attached = c != nullptr;
  return r;
}

}  // namespace velmora::server
