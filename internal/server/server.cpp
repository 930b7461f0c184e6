#include "internal/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/platform.h"
#include "internal/server/loglimit.h"

namespace velmora::server {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr int kDefaultMaxConns = 8;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A handler that has finished its connection waits this long for the next one before it
// ends, so a steady stream of clients costs no thread creation per connection.
constexpr auto kLinger = std::chrono::milliseconds(250);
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
// threads: at most kAuthWorkers plus MaxConns (the ones serving a slot).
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

// Milliseconds left until deadline for poll, rounded up; 0 once it has passed.
int pollTimeout(Conn::Clock::time_point deadline) {
  auto left = deadline - Conn::Clock::now();
  if (left <= Conn::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is ready for events (or has hung up) by the deadline; none: no limit.
Status waitReady(int fd, short events, std::optional<Conn::Clock::time_point> deadline,
                 std::string_view op) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    int timeout = deadline ? pollTimeout(*deadline) : -1;
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(op, errno));
    }
    if (n == 0) {
      if (deadline && Conn::Clock::now() < *deadline) continue;
      return Fail(Format("%s: время ожидания истекло", op));
    }
    if (p.revents & POLLNVAL) return Fail(Error::Sys(op, EBADF));
    return {};
  }
}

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

Conn::Conn(int fd) : fd_(fd) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    if (Status s = waitReady(fd_, POLLIN, std::nullopt, "read"); !s) {
      return std::unexpected(std::move(s.error()));
    }
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(Error::Sys("read", errno));
  }
}

// Reads and writes try the socket first and wait only when it is not ready: a request has
// usually arrived, and an answer fits the socket buffer, by the time they are made. The
// deadline still holds, since nothing is read or written once it has passed.
Result<size_t> Conn::ReadBy(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() < deadline) {
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Sys("read", errno));
    }
    if (Status s = waitReady(fd_, POLLIN, deadline, "read"); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
}

Status Conn::WriteAllBy(std::string_view s, Clock::time_point deadline) {
  while (!s.empty()) {
    if (Clock::now() < deadline) {
      ssize_t r = ::send(fd_, s.data(), s.size(), platform::SendFlags(MSG_DONTWAIT));
      if (r >= 0) {
        s.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Sys("write", errno));
    }
    if (Status w = waitReady(fd_, POLLOUT, deadline, "write"); !w) return w;
  }
  return {};
}

void Conn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  (void)::shutdown(fd_, SHUT_RDWR);
}

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Listener ----

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Sys("listen", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = platform::UnixStreamSocket(/*nonblocking=*/false);
  if (fd < 0) return Fail(Error::Sys("socket", errno));
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys("bind", path, e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::Sys("listen", path, e));
  }
  return std::make_unique<Listener>(fd, path);
}

Listener::Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  // Non-blocking, so an accept after poll never blocks on a connection that went away.
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  if (platform::PipeCloexec(wake_) != 0) wake_[0] = wake_[1] = -1;
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Listener::~Listener() {
  Close();
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
  if (spare_ >= 0) ::close(spare_);
}

bool Listener::DroppedOne() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<int> Listener::Accept() {
  for (;;) {
    {
      // A connection already waiting is taken at once; poll only when there is none.
      std::lock_guard lock(mu_);
      if (closed_) return Fail("слушающий сокет закрыт");
      int c = platform::AcceptConn(fd_);
      if (c >= 0) {
        dropped_ = false;
        return c;
      }
      int err = errno;
      if (err == EMFILE || err == ENFILE) {
        dropped_ = false;
        if (spare_ >= 0) {
          ::close(spare_);
          int drop = ::accept(fd_, nullptr, nullptr);
          if (drop >= 0) {
            ::close(drop);
            dropped_ = true;
          }
          spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else {
          spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // for the next time
        }
        return Fail(Error::Sys("accept", err));
      }
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
        dropped_ = false;
        return Fail(Error::Sys("accept", err));
      }
    }
    // Without the lock: Close wakes this poll through the pipe; a descriptor number it
    // closed meanwhile is never accepted on, since closed_ is tested again under the lock.
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) return Fail(Error::Sys("poll", errno));
  }
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (wake_[1] >= 0) {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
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

  // Handlers started and not yet returned.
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

  // Accepted connections waiting for authorisation, and the handler threads.
  struct pending {
    std::shared_ptr<Conn> c;
    peer::Cred cred;
  };
  struct uidLoad {
    int waiting = 0;  // queued or being authorised
    int active = 0;   // being authorised
  };
  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<pending> queue;
  std::unordered_map<uint32_t, uidLoad> perUID;  // only user ids with waiting > 0
  int threads = 0;  // handler threads alive
  int idle = 0;     // of them, waiting for a connection
  int serving = 0;  // of them, holding a slot
  bool acceptEnded = false;

  // One line per refusal and failed accept, up to the limiter's burst.
  LogLimiter limiter{kLogBurst, kLogInterval, kLogKeys};

  // Queues c for authorisation and wakes or starts a handler; beyond the bounds c is
  // turned away.
  void admit(std::shared_ptr<Conn> c, peer::Cred cred);
  // The oldest queued connection whose user id may start another authorisation.
  std::deque<pending>::iterator pickable();
  // Whether another handler thread is to be started (counted in threads when so).
  bool needThreadLocked();
  // Starts a handler thread (already counted); false when it could not be created.
  bool startThread();
  // A handler thread: authorises and serves queued connections until none comes within
  // kLinger, or the accept loop has ended and the queue is empty.
  void worker();
  void endAccepting();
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
  for (;;) {
    Result<int> fd = l.Accept();
    if (!fd) {
      if (l.Closed()) {
        s_->endAccepting();
        s_->limiter.Flush(true, [s = s_.get()](uint64_t k, long n) { s->emitSummary(k, n); });
        return;
      }
      s_->logAcceptFailure(fd.error());
      // A connection closed through the spare descriptor made room: no pause needed.
      if (!l.DroppedOne()) std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>(*fd);
    } catch (const std::bad_alloc&) {
      ::close(*fd);
      s_->d.Log->Logf("accept: %v", Error("нет памяти для соединения"));
      continue;
    }
    s_->wgAdd();
    // The kernel's credentials are read here, at once: they say which user's share of the
    // authorisation queue the connection takes.
    Result<peer::Cred> cred = s_->d.Peer(c->Fd());
    if (!cred) {
      s_->d.Log->Logf("собеседник не определён: %v", cred.error());
      s_->reply(*c, errorResponse(contract::Code::Forbidden));
      c.reset();
      s_->wgDone();
      continue;
    }
    s_->admit(std::move(c), std::move(*cred));
  }
}

void Server::State::admit(std::shared_ptr<Conn> c, peer::Cred cred) {
  bool start = false;
  {
    std::lock_guard lock(poolMu);
    auto it = perUID.find(cred.UID);
    int waiting = it == perUID.end() ? 0 : it->second.waiting;
    if (queue.size() < kAuthQueue && waiting < kAuthQueuedPerUID) {
      ++perUID[cred.UID].waiting;
      queue.push_back({std::move(c), std::move(cred)});
      start = needThreadLocked();
    }
  }
  if (c) {  // not queued
    turnAway(*c);
    c.reset();
    wgDone();
    return;
  }
  if (!start) {
    poolCv.notify_one();
    return;
  }
  if (startThread()) return;
  // No thread: unless another handler lives to take it, the connection just queued is
  // dropped (closed without an answer).
  std::shared_ptr<Conn> dropped;
  {
    std::lock_guard lock(poolMu);
    if (threads == 0 && !queue.empty()) {
      pending p = std::move(queue.back());
      queue.pop_back();
      auto it = perUID.find(p.cred.UID);
      if (it != perUID.end() && --it->second.waiting == 0) perUID.erase(it);
      dropped = std::move(p.c);
    }
  }
  if (dropped) {
    dropped.reset();
    wgDone();
  }
}

std::deque<Server::State::pending>::iterator Server::State::pickable() {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    auto u = perUID.find(it->cred.UID);
    if (u == perUID.end() || u->second.active < kAuthActivePerUID) return it;
  }
  return queue.end();
}

bool Server::State::needThreadLocked() {
  if (idle >= static_cast<int>(queue.size())) return false;
  if (threads - serving >= kAuthWorkers) return false;
  ++threads;
  return true;
}

bool Server::State::startThread() {
  try {
    // The handler keeps the state alive: it may outlive the Server object.
    std::thread([self = this->shared_from_this()] { self->worker(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(poolMu);
      --threads;
    }
    d.Log->Logf("accept: %v", Error(Format("поток для соединения не создан: %s", e.what())));
    return false;
  }
}

void Server::State::worker() {
  std::unique_lock lock(poolMu);
  for (;;) {
    ++idle;
    poolCv.wait_for(lock, kLinger, [&] { return pickable() != queue.end() || (acceptEnded && queue.empty()); });
    --idle;
    auto it = pickable();
    if (it == queue.end()) {  // nothing came in time, or no more will come
      --threads;
      return;
    }
    pending p = std::move(*it);
    queue.erase(it);
    const uint32_t uid = p.cred.UID;
    ++perUID[uid].active;
    lock.unlock();

    bool serve = authorize(*p.c, p.cred);

    lock.lock();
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
      if (start) (void)startThread();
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
}

void Server::State::endAccepting() {
  {
    std::lock_guard lock(poolMu);
    acceptEnded = true;
  }
  poolCv.notify_all();
}

void Server::State::turnAway(Conn& c) {
  static const std::string line = responseLine(errorResponse(contract::Code::Overloaded, kOverloadedMsg));
  (void)::send(c.Fd(), line.data(), line.size(), platform::SendFlags(MSG_DONTWAIT));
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
