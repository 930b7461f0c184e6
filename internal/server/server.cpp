#include "internal/server/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/platform.h"
#include "internal/server/loglimit.h"

namespace velmora::server {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr int kDefaultMaxConns = 8;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A worker ends once it has had nothing to do for this long, so a steady stream of
// clients costs no thread creation per connection.
constexpr auto kLinger = std::chrono::milliseconds(250);
// A worker left without work first stays awake this long, yielding the processor, before
// it sleeps; at most kSpinners at once. A connection given to a waking worker then costs no
// wake-up, which on a virtual machine is dearer than a whole exchange: a client that comes
// straight back, and a flood, find one awake.
constexpr auto kSpin = std::chrono::microseconds(300);
constexpr int kSpinners = 4;
constexpr int kLockTries = 20;
// Connections taken from the listener's backlog at once and queued under one lock.
constexpr size_t kBatch = 16;
using Clock = std::chrono::steady_clock;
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
// another user out. Workers: at most kAuthWorkers plus MaxConns (the ones serving a slot).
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

// Takes l's mutex, trying a moment before sleeping on it: it is held only briefly, and a
// thread that slept on it costs the one letting go a wake-up.
void lockBriefly(std::unique_lock<std::mutex>& l) {
  for (int i = 0; i < kLockTries; ++i) {
    if (l.try_lock()) return;
    std::this_thread::yield();
  }
  l.lock();
}

Conn::Clock::time_point deadlineIn(std::chrono::nanoseconds d) {
  return Conn::Clock::now() + std::chrono::duration_cast<Conn::Clock::duration>(d);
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

// ---- Server ----

// Everything a connection uses, shared with the workers so they may outlive the Server
// object. One lock guards the counts, the slots, the queue and the workers.
struct Server::State : std::enable_shared_from_this<Server::State> {
  // An accepted connection with its kernel credentials; the worker makes it a Conn (so
  // what a connection allocates is allocated and freed by the worker threads).
  struct pending {
    UniqueFd fd;
    std::shared_ptr<Conn> c;
    peer::Cred cred;
  };
  struct uidLoad {
    int waiting = 0;  // queued or being authorised
    int active = 0;   // being authorised
  };
  // A worker thread; while idle it waits to be given a job: awake, watching given, then
  // asleep on cv.
  struct worker {
    std::thread t;
    std::condition_variable cv;
    std::optional<pending> job;
    std::atomic<bool> given{false};
    bool asleep = false;
  };

  Deps d;
  int maxWorkers = 0;
  struct lineLimit {
    LogLimiter limiter{kLogBurst, kLogInterval, kLogKeys};
  } limits[kLineKinds];

  mutable std::mutex mu;
  std::condition_variable doneCv;  // running reached 0, or a worker ended
  int running = 0;                 // connections queued or being handled
  int inUse = 0;                   // slots held, at most d.MaxConns
  int authorizing = 0;             // connections being authorised
  std::deque<pending> queue;
  std::unordered_map<uint32_t, uidLoad> perUID;  // only user ids with waiting > 0
  std::list<worker> workers;                     // started and not yet ended
  std::vector<worker*> idle;                     // of them, waiting; the last to wait first
  int busy = 0;                                  // of them, with a connection
  int spinners = 0;                              // of them, idle and awake
  int waking = 0;                                // of them, given a job while asleep, not yet awake
  std::thread ended;                             // the worker that ended last, not yet joined
  bool closed = false;                           // the listener is closed: idle workers end
  bool detached = false;                         // the Server is gone: nobody joins any more

  // Serve's thread: reads a connection's kernel credentials (they say which user's share
  // of the queue and of the authorisers it takes) into a batch, or refuses it without
  // them; then queues the batch, turning away what is beyond the queue's bounds.
  void identify(UniqueFd fd, std::vector<pending>& into);
  void admit(std::vector<pending>& batch);
  // The oldest queued connection that may start its authorisation now.
  std::deque<pending>::iterator pickable();
  // Takes it from the queue, counted as being authorised.
  pending takeLocked(std::deque<pending>::iterator it);
  // Gives every connection that may start its authorisation to an idle worker, the one
  // that waited last first, or to a new one up to maxWorkers. When a worker cannot be
  // created, its connection goes back to the queue's front, or, with no other worker to
  // take it, is closed without an answer; the failure's text is returned for the log.
  std::optional<std::string> dispatchLocked();
  // The listener is closed: the idle workers end.
  void closeLocked() {
    closed = true;
    for (worker* w : idle) w->cv.notify_one();
  }
  // A worker: serves its first job, then the oldest it may take or what it is given, and
  // ends after kLinger without one, or at once when idle once the listener is closed.
  void workerMain(worker* self);
  // Authorises p, and serves it with a slot or turns it away; true when it took a slot,
  // which the caller gives back before it lets the connection go.
  bool work(pending& p);

  // Logs a line of kind for key (a user id, or kNoUID) unless the limit of that kind holds
  // it back; a summary that became due is written first.
  template <typename... A>
  void logLimited(lineKind kind, uint64_t key, std::string_view format, const A&... args) {
    if (allowLine(kind, key)) d.Log->Logf(format, args...);
  }
  void logNoWorker(const std::optional<std::string>& failure) {
    if (failure) logLimited(lineKind::kAccept, 0, "accept: %v", Error("поток для соединения не создан: " + *failure));
  }
  bool allowLine(lineKind kind, uint64_t key);
  // The summaries that became due (all of them, with force).
  void flushLines(bool force);
  void emitSummary(lineKind kind, uint64_t key, long n);

  // Serves c, which holds a slot.
  void handle(const std::shared_ptr<Conn>& c, const peer::Cred& cred);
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
  s->maxWorkers = kAuthWorkers + d.MaxConns;
  s->d = std::move(d);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() {
  std::unique_lock lock(s_->mu);
  s_->closeLocked();
  // The idle workers end now; the ones still serving are let go with what they hold.
  s_->doneCv.wait(lock, [&] { return static_cast<int>(s_->workers.size()) == s_->busy; });
  s_->detached = true;
  for (State::worker& w : s_->workers) w.t.detach();
  std::thread last = std::move(s_->ended);
  lock.unlock();
  if (last.joinable()) last.join();
}

void Server::Serve(net::Listener& l) {
  std::vector<State::pending> batch;
  batch.reserve(kBatch);
  for (;;) {
    Result<std::optional<UniqueFd>> fd = l.Accept();
    if (!fd) {
      if (l.Closed()) break;
      s_->logLimited(lineKind::kAccept, 0, "accept: %v", fd.error());
      // Out of descriptors the client waits on in the backlog; it is taken once one is free.
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    if (!*fd) continue;
    s_->identify(std::move(**fd), batch);
    // What else waits in the backlog is taken along and queued under the same lock.
    while (batch.size() < kBatch) {
      Result<std::optional<UniqueFd>> more = l.Accept(std::chrono::milliseconds(0));
      if (!more || !*more) break;  // a failure comes again with the next Accept
      s_->identify(std::move(**more), batch);
    }
    s_->admit(batch);
  }
  {
    std::lock_guard lock(s_->mu);
    s_->closeLocked();
  }
  s_->flushLines(true);
}

void Server::State::identify(UniqueFd fd, std::vector<pending>& into) {
  Result<peer::Cred> cred = d.Peer(fd.get());
  if (!cred) {
    logLimited(lineKind::kPeerUnknown, kNoUID, "собеседник не определён: %v", cred.error());
    static const std::string forbidden = responseLine(errorResponse(contract::Code::Forbidden));
    net::SendNow(fd.get(), forbidden);
    return;
  }
  into.push_back({std::move(fd), nullptr, std::move(*cred)});
}

void Server::State::admit(std::vector<pending>& batch) {
  std::optional<std::string> failure;
  {
    std::unique_lock lock(mu, std::defer_lock);
    lockBriefly(lock);
    for (pending& p : batch) {
      auto u = perUID.find(p.cred.UID);
      if (queue.size() < kAuthQueue && (u == perUID.end() || u->second.waiting < kAuthQueuedPerUID)) {
        ++perUID[p.cred.UID].waiting;
        ++running;
        queue.push_back(std::move(p));
      }
    }
    failure = dispatchLocked();
  }
  logNoWorker(failure);
  // Those not queued are turned away.
  static const std::string overloaded = responseLine(errorResponse(contract::Code::Overloaded, kOverloadedMsg));
  for (pending& p : batch) {
    if (p.fd.valid()) net::SendNow(p.fd.get(), overloaded);
  }
  batch.clear();
}

std::deque<Server::State::pending>::iterator Server::State::pickable() {
  if (authorizing >= kAuthWorkers) return queue.end();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    auto u = perUID.find(it->cred.UID);
    if (u == perUID.end() || u->second.active < kAuthActivePerUID) return it;
  }
  return queue.end();
}

Server::State::pending Server::State::takeLocked(std::deque<pending>::iterator it) {
  pending p = std::move(*it);
  queue.erase(it);
  ++perUID[p.cred.UID].active;
  ++authorizing;
  ++busy;
  return p;
}

std::optional<std::string> Server::State::dispatchLocked() {
  for (auto it = pickable(); it != queue.end(); it = pickable()) {
    if (!idle.empty()) {
      // An awake worker first, else the sleeper that went to sleep last; only one sleeper
      // is being woken at a time, and it wakes the next when more is waiting.
      auto w = std::find_if(idle.rbegin(), idle.rend(), [](const worker* v) { return !v->asleep; });
      if (w == idle.rend()) {
        if (waking > 0) break;
        w = idle.rbegin();
        ++waking;
      }
      worker* given = *w;
      idle.erase(std::next(w).base());
      given->job = takeLocked(it);
      given->given.store(true, std::memory_order_release);
      if (given->asleep) given->cv.notify_one();
      continue;
    }
    if (static_cast<int>(workers.size()) >= maxWorkers) break;
    worker& w = workers.emplace_back();
    w.job = takeLocked(it);
    try {
      // The thread keeps the state alive: it may outlive the Server object. It begins by
      // taking the lock held here, so its handle is in place before it can end.
      w.t = std::thread([self = shared_from_this(), &w] { self->workerMain(&w); });
    } catch (const std::system_error& e) {
      pending p = std::move(*w.job);
      workers.pop_back();
      --busy;
      --authorizing;
      auto u = perUID.find(p.cred.UID);
      --u->second.active;
      if (!workers.empty()) {
        queue.push_front(std::move(p));
      } else {
        if (--u->second.waiting == 0) perUID.erase(u);
        if (--running == 0) doneCv.notify_all();
      }
      return std::string(e.what());
    }
  }
  return std::nullopt;
}

void Server::State::workerMain(worker* self) {
  std::unique_lock lock(mu);
  pending p = std::move(*self->job);
  self->job.reset();
  std::shared_ptr<Conn> finished;  // let go of outside the lock, after its slot
  for (;;) {
    lock.unlock();
    finished.reset();
    const bool slot = work(p);
    finished = std::move(p.c);
    lockBriefly(lock);
    if (slot) --inUse;
    --busy;
    if (--running == 0) doneCv.notify_all();
    if (auto it = pickable(); it != queue.end()) {
      p = takeLocked(it);
      continue;
    }
    idle.push_back(self);
    self->given.store(false, std::memory_order_relaxed);
    if (!closed && spinners < kSpinners) {
      ++spinners;
      lock.unlock();
      finished.reset();
      for (auto until = Clock::now() + kSpin; !self->given.load(std::memory_order_acquire) && Clock::now() < until;) {
        std::this_thread::yield();
      }
      lock.lock();
      --spinners;
    }
    if (!self->job) {
      self->asleep = true;
      self->cv.wait_for(lock, kLinger, [&] { return self->job || closed; });
      self->asleep = false;
      if (self->job) {
        // Woken: the wake-ups still due are passed on from here.
        --waking;
        if (std::optional<std::string> failure = dispatchLocked()) {
          lock.unlock();
          logNoWorker(failure);
          lock.lock();
        }
      }
    }
    if (self->job) {
      p = std::move(*self->job);
      self->job.reset();
      continue;
    }
    idle.erase(std::find(idle.begin(), idle.end(), self));
    break;
  }
  // Counted out, and joined by the next worker to end or by the Server's end.
  std::thread mine = std::move(self->t);
  workers.remove_if([self](const worker& w) { return &w == self; });
  std::thread previous;
  if (!detached) {
    previous = std::move(ended);
    ended = std::move(mine);
  }
  const bool last = workers.empty();
  doneCv.notify_all();
  lock.unlock();
  finished.reset();
  if (previous.joinable()) previous.join();
  // The traffic has stopped: what it left free goes back.
  if (last) platform::ReleaseFreeMemory();
}

bool Server::State::work(pending& p) {
  try {
    p.c = std::make_shared<Conn>(std::move(p.fd));
  } catch (const std::bad_alloc&) {
    logLimited(lineKind::kAccept, 0, "accept: %v", Error("нет памяти для соединения"));
  }
  const peer::Decision dec = p.c ? d.Policy->Allowed(p.cred) : peer::Decision{};
  bool serve = false;
  std::optional<std::string> failure;
  {
    std::unique_lock lock(mu, std::defer_lock);
    lockBriefly(lock);
    --authorizing;
    auto u = perUID.find(p.cred.UID);
    --u->second.active;
    if (--u->second.waiting == 0) perUID.erase(u);
    if (p.c && dec.Allowed && inUse < d.MaxConns) {
      ++inUse;
      serve = true;
      // Serving may take long: what this authoriser leaves ready goes to another worker.
      failure = dispatchLocked();
    }
  }
  logNoWorker(failure);
  if (!p.c) return false;
  if (!dec.Allowed) {
    logLimited(lineKind::kRefused, p.cred.UID, "отказано: uid=%d (%s)", p.cred.UID, dec.Reason);
    reply(*p.c, errorResponse(contract::Code::Forbidden), p.cred.UID);
  } else if (!serve) {
    reply(*p.c, errorResponse(contract::Code::Overloaded, kOverloadedMsg), p.cred.UID);
  } else {
    handle(p.c, p.cred);
  }
  flushLines(false);
  return serve;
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
  s_->doneCv.wait_for(lock, d, [&] { return s_->running == 0 && (!s_->closed || s_->workers.empty()); });
  if (!s_->workers.empty()) return;
  std::thread last = std::move(s_->ended);
  lock.unlock();
  if (last.joinable()) last.join();
}

int Server::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

int Server::SlotsInUse() const {
  std::lock_guard lock(s_->mu);
  return s_->inUse;
}

void Server::State::handle(const std::shared_ptr<Conn>& c, const peer::Cred& cred) {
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
