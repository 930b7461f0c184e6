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
// A worker left without work first stays awake this long, yielding the processor and
// watching the queue, before it sleeps; at most kSpinners at once. A connection that finds
// one awake costs no wake-up, which on a virtual machine is dearer than a whole exchange: a
// client that comes straight back, and a flood, find one.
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
  // A worker thread; asleep, it waits on cv to be called.
  struct worker {
    std::thread t;
    std::condition_variable cv;
    bool called = false;
  };

  Deps d;
  int maxWorkers = 0;
  struct lineLimit {
    LogLimiter limiter{kLogBurst, kLogInterval, kLogKeys};
  } limits[kLineKinds];

  mutable std::mutex mu;
  std::condition_variable doneCv;  // no connection left queued or being handled, or a worker ended
  int inUse = 0;                   // slots held, at most d.MaxConns
  int authorizing = 0;             // connections being authorised
  std::deque<pending> queue;
  std::atomic<size_t> queued{0};                 // queue.size(), for the awake idle workers
  std::unordered_map<uint32_t, uidLoad> perUID;  // only user ids with waiting > 0
  std::list<worker> workers;                     // started and not yet ended
  std::vector<worker*> asleep;                   // of them, asleep; the last to sleep first
  int busy = 0;                                  // of them, with a connection
  int spinners = 0;                              // of them, idle and awake
  int coming = 0;                                // of them, called or just started, not yet looking
  std::thread ended;                             // the worker that ended last, not yet joined
  bool closed = false;                           // the listener is closed: idle workers end
  bool detached = false;                         // the Server is gone: nobody joins any more

  // Serve's thread: reads a connection's kernel credentials (they say which user's share
  // of the queue and of the authorisers it takes) into a batch, or refuses it without
  // them; then queues the batch, turning away what is beyond the queue's bounds.
  void identify(UniqueFd fd, std::vector<pending>& into);
  void admit(std::vector<pending>& batch);
  // Connections queued or being handled.
  int runningLocked() const { return static_cast<int>(queue.size()) + busy; }
  // The oldest queued connection that may start its authorisation now.
  std::deque<pending>::iterator pickable();
  // Takes it from the queue, counted as being authorised.
  pending takeLocked(std::deque<pending>::iterator it);
  // The oldest connection this worker may take now, taken; and another worker called when
  // more wait (a failure to start one is kept in failure, for the log).
  std::optional<pending> nextLocked(std::optional<std::string>& failure);
  // Sees that a worker comes for a queued connection that may start its authorisation: one
  // awake idle or already coming will; else the sleeper that slept last is called, or a
  // new worker started, up to maxWorkers. When none can be started and no other exists,
  // the queued connections are closed without an answer; the failure's text is returned
  // for the log.
  std::optional<std::string> callLocked();
  // The listener is closed: the idle workers end.
  void closeLocked() {
    closed = true;
    for (worker* w : asleep) w->cv.notify_one();
  }
  // A worker: serves the oldest connection it may take, again and again; without one it
  // watches the queue a moment, then sleeps until called, and ends after kLinger without
  // a call, or at once once the listener is closed.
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
        queue.push_back(std::move(p));
      }
    }
    queued = queue.size();
    failure = callLocked();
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
  queued = queue.size();
  ++perUID[p.cred.UID].active;
  ++authorizing;
  ++busy;
  return p;
}

std::optional<Server::State::pending> Server::State::nextLocked(std::optional<std::string>& failure) {
  auto it = pickable();
  if (it == queue.end()) return std::nullopt;
  pending p = takeLocked(it);
  if (!failure) failure = callLocked();
  return p;
}

std::optional<std::string> Server::State::callLocked() {
  if (spinners > 0 || coming > 0 || pickable() == queue.end()) return std::nullopt;
  if (!asleep.empty()) {
    worker* w = asleep.back();
    asleep.pop_back();
    w->called = true;
    w->cv.notify_one();
    ++coming;
    return std::nullopt;
  }
  if (static_cast<int>(workers.size()) >= maxWorkers) return std::nullopt;
  worker& w = workers.emplace_back();
  try {
    // The thread keeps the state alive: it may outlive the Server object. It begins by
    // taking the lock held here, so its handle is in place before it can end.
    w.t = std::thread([self = shared_from_this(), &w] { self->workerMain(&w); });
  } catch (const std::system_error& e) {
    workers.pop_back();
    if (workers.empty()) {
      // Nobody would ever take them.
      for (pending& p : queue) {
        auto u = perUID.find(p.cred.UID);
        if (--u->second.waiting == 0) perUID.erase(u);
      }
      queue.clear();
      queued = 0;
      doneCv.notify_all();
    }
    return std::string(e.what());
  }
  ++coming;
  return std::nullopt;
}

void Server::State::workerMain(worker* self) {
  std::unique_lock lock(mu);
  --coming;
  std::optional<std::string> failure;
  std::optional<pending> p = nextLocked(failure);
  std::shared_ptr<Conn> finished;  // let go of outside the lock, after its slot
  for (;;) {
    if (p) {
      lock.unlock();
      logNoWorker(failure);
      failure.reset();
      finished.reset();
      const bool slot = work(*p);
      finished = std::move(p->c);
      p.reset();
      lockBriefly(lock);
      if (slot) --inUse;
      if (--busy == 0 && queue.empty()) doneCv.notify_all();
      p = nextLocked(failure);
      continue;
    }
    if (closed) break;
    if (spinners < kSpinners) {
      ++spinners;
      lock.unlock();
      finished.reset();
      for (auto until = Clock::now() + kSpin; queued.load() == 0 && Clock::now() < until;) {
        std::this_thread::yield();
      }
      lockBriefly(lock);
      --spinners;
      if ((p = nextLocked(failure))) continue;
    }
    asleep.push_back(self);
    self->called = false;
    self->cv.wait_for(lock, kLinger, [&] { return self->called || closed; });
    if (self->called) {
      --coming;
      p = nextLocked(failure);
      continue;
    }
    asleep.erase(std::find(asleep.begin(), asleep.end(), self));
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
      failure = callLocked();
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
  s_->doneCv.wait_for(lock, d, [&] { return s_->runningLocked() == 0 && (!s_->closed || s_->workers.empty()); });
  if (!s_->workers.empty()) return;
  std::thread last = std::move(s_->ended);
  lock.unlock();
  if (last.joinable()) last.join();
}

int Server::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->runningLocked();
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
