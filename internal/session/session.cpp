#include "internal/session/session.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "internal/base/event.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"
#include "internal/base/secret.h"
#include "internal/ovconfig/ovconfig.h"
#include "internal/routeguard/routeguard.h"
#include "internal/session/files_internal.h"
#include "internal/session/record_internal.h"
#include "internal/session/types_internal.h"

namespace velmora::session {
namespace {

constexpr size_t kCopyBuf = 4096;

class FdOwner final : public Owner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}

  Result<size_t> Read(char* buf, size_t n) override { return ReadSome(fd_.get(), buf, n, "connection"); }
  void Close() override { net::ShutdownBoth(fd_.get()); }

 private:
  UniqueFd fd_;
};

// Binds 127.0.0.1:port as openvpn's management interface will (address reuse on, as openvpn
// sets it) and lets it go at once. A port another process holds makes openvpn fail to bind,
// and the client would then hand its password to whoever listens there, so such a start
// is refused before anything of it exists. What stays open is the short time between this
// probe and openvpn's own bind.
Status probeManagementPort(uint16_t port) {
  Result<UniqueFd> fd = platform::TCPSocket();
  if (!fd) return Fail(fd.error());
  Status bound = platform::BindLoopback(fd->get(), port);
  fd->reset();
  if (bound) return {};
  if (bound.error().Errno() == EADDRINUSE) return Fail(Format("management-порт 127.0.0.1:%d занят", port));
  return Fail(Format("management-порт 127.0.0.1:%d: %v", port, bound.error()));
}

}  // namespace

std::shared_ptr<Owner> OwnerFromFd(int fd) { return std::make_shared<FdOwner>(fd); }

// One started openvpn process and everything that belongs to it.
struct Manager::run {
  pid_t pid = 0;
  int64_t port = 0;
  Clock::time_point startedAt;
  std::string dir;
  session::ring ring{kRingSize};
  Event done;  // raised by the watcher once the run is finished off
  std::shared_ptr<Owner> owner;

  // The process handle: no signal is sent once the process has been waited for, so a
  // reused process id is never hit.
  std::mutex procMu;
  bool reaped = false;
  std::optional<int> status;

  // Set by the watcher, which starts the process, before it fires spawned.
  std::string program;
  Result<pid_t> spawnResult = Fail("не запущен");
  Event spawned;

  UniqueFd outR, outW;    // the output pipe
  UniqueFd wakeR, wakeW;  // tells the copier to give up on the output
  Event copied;                 // the copier has finished

  // Tasks wait here until the run is current (launched true) or was given up.
  Event gate;
  std::atomic<bool> launched{false};

  std::thread copier, watcher, ownerWatcher;
  // Holds the run's routes and watches the kernel's tables while the run lives; made
  // before the process starts (none without Config::Guard).
  std::unique_ptr<routeguard::Guard> guard;

  void signal(platform::StopSignal sig) {
    std::lock_guard lock(procMu);
    if (!reaped && pid > 0) platform::SignalChild(pid, sig);
  }

  void closeFds() {
    for (UniqueFd* fd : {&outR, &outW, &wakeR, &wakeW}) fd->reset();
  }

  void wakeCopier() {
    if (wakeW.valid()) (void)WriteAll(wakeW.get(), "\1");
  }

  // For a run given up in launch: wakes the copier and joins every task.
  void joinAll() {
    wakeCopier();
    for (std::thread* t : {&watcher, &ownerWatcher, &copier}) {
      if (t->joinable()) t->join();
    }
  }

  // For a run that became current: its watcher joins the other tasks itself.
  void joinWatcher() {
    if (watcher.joinable()) watcher.join();
  }
};

namespace {

// Copies the process's output into the ring until end of stream or a wake-up.
void copyOutput(int out, int wake, ring& dst, Event& copied) {
  char buf[kCopyBuf];
  for (;;) {
    Result<net::Ready> ready = net::WaitEither(out, wake, std::nullopt);
    if (!ready || *ready != net::Ready::kFirst) break;  // woken, or a failure
    auto r = ReadSome(out, buf, sizeof buf, "openvpn output");
    if (r && *r > 0) {
      dst.Write(std::string_view(buf, *r));
      continue;
    }
    if (!r && r.error().Errno() == EAGAIN) continue;
    break;  // end of stream or a failure
  }
  copied.Fire();
}

}  // namespace

Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Logger) {
    static FdWriter stderrWriter(2);
    cfg_.Logger = std::make_shared<Logger>(stderrWriter);
  }
  if (cfg_.Grace == std::chrono::nanoseconds::zero()) cfg_.Grace = kDefaultGrace;
  if (!cfg_.Now) cfg_.Now = [] { return Clock::now(); };
}

Manager::~Manager() {
  Shutdown();
  std::shared_ptr<run> prev;
  {
    std::lock_guard lock(mu_);
    prev = std::move(prev_);
  }
  if (prev) prev->joinWatcher();
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  return cur_ != nullptr;
}

RunState Manager::Status() const {
  std::lock_guard lock(mu_);
  RunState s;
  if (cur_) {
    s.Active = true;
    s.PID = cur_->pid;
    s.Port = cur_->port;
    s.StartedAt = cur_->startedAt;
  } else {
    s.Last = last_;
  }
  return s;
}

Result<int> Manager::Start(const StartRequest& req, std::shared_ptr<Owner> owner) {
  std::lock_guard lock(mu_);
  if (cur_) return Fail(Error(Code::Busy, "туннель уже запущен"));
  auto checked = Validate(req.Profile, req.Port, req.Password, req.Routes);
  if (!checked) return std::unexpected(checked.error());
  if (auto v = cfg_.Verify(); !v) {
    cfg_.Logger->Logf("openvpn не прошёл проверку доверия: %v", v.error());
    return Fail(Error(Code::OpenVPNUntrusted, v.error().Message()));
  }
  // The previous run is no longer current, so its watcher has recorded its end; what is
  // left of its tasks takes no lock of ours and ends promptly.
  if (prev_) {
    prev_->joinWatcher();
    prev_.reset();
  }
  auto r = launch(*checked, std::move(owner));
  if (!r) return std::unexpected(r.error());
  std::shared_ptr<run> cur = std::move(*r);
  cur_ = cur;
  prev_ = cur;
  cur->launched = true;
  cur->gate.Fire();
  return cur->pid;
}

Result<std::shared_ptr<Manager::run>> Manager::launch(const CheckedStart& req, std::shared_ptr<Owner> owner) {
  if (auto s = probeManagementPort(req.Port); !s) {
    return Fail(s.error().Wrap("openvpn не запустился: %v", Code::LaunchFailed));
  }
  auto name = randomName();
  if (!name) {
    return Fail(name.error().Wrap("нет случайных чисел: %v", Code::LaunchFailed));
  }
  const std::string dir = JoinPath(cfg_.Paths.RunDir, *name);
  const std::string pwFile = JoinPath(dir, "m.pw");
  // The secrets go to the files from the caller's buffers and these two, all cleared when
  // they go.
  const SecretBuffer config =
      ovconfig::BuildSecret(req.Profile, req.Routes, req.Port, pwFile, routeguard::TunnelDevice());
  SecretBuffer pwLine(req.Password);
  pwLine.push_back('\n');
  FileList files = {
      {"profile.ovpn", req.Profile},
      {"m.pw", pwLine.view()},
      {"c.ovpn", config.view()},
  };
  if (auto s = createSession(cfg_.RunDirOwnerOK, cfg_.Paths.RunDir, *name, files); !s) {
    (void)wipe(dir);
    return Fail(s.error().Wrap("каталог сеанса: %v", Code::LaunchFailed));
  }
  auto r = std::make_shared<run>();
  r->program = cfg_.Paths.OpenVPN();
  platform::RemoveQuarantine(r->program);
  r->port = req.Port;
  r->dir = dir;
  r->owner = std::move(owner);
  // Everything after this point that fails gives the run up: its tasks are woken and
  // joined, its descriptors closed and its directory wiped.
  auto giveUp = [&](const Error& e) -> std::unexpected<Error> {
    r->launched = false;
    r->gate.Fire();
    r->joinAll();
    closeGuard(r.get());
    r->guard.reset();  // its report, if any, has seen the gate and given up
    r->closeFds();
    (void)wipe(dir);
    return Fail(e.Wrap("openvpn не запустился: %v", Code::LaunchFailed));
  };
  for (auto [rd, wr] : {std::pair{&r->outR, &r->outW}, std::pair{&r->wakeR, &r->wakeW}}) {
    auto p = MakePipe();
    if (!p) return giveUp(p.error());
    *rd = std::move(p->Read);
    *wr = std::move(p->Write);
  }

  run* rp = r.get();
  // The run's routes exist before the process does, and a route or address outside the
  // run's routes ends the run the ordinary way.
  if (cfg_.Guard) {
    auto guard = cfg_.Guard(req.Routes, [this, rp](const std::string& what) {
      rp->gate.Wait();
      if (!rp->launched) return;
      cfg_.Logger->Logf("маршрут вне разрешённых, туннель останавливается: %s", what);
      stopRun(rp);
    });
    if (!guard) return giveUp(guard.error());
    r->guard = std::move(*guard);
  }
  // Every task exists before the process does, so a thread that cannot be created never
  // leaves a process without a watcher. The watcher, made last, starts the process itself.
  try {
    r->copier = std::thread([rp] { copyOutput(rp->outR.get(), rp->wakeR.get(), rp->ring, rp->copied); });
    if (r->owner) r->ownerWatcher = std::thread([this, rp] { watchOwner(rp); });
    r->watcher = std::thread([this, rp] { watch(rp); });
  } catch (const std::system_error& e) {
    return giveUp(Error(Format("поток не создан: %s", e.what())));
  }

  r->spawned.Wait();
  if (!r->spawnResult) return giveUp(r->spawnResult.error());
  // From here on nothing fails: the watcher holds the process.
  if (r->guard) r->guard->Watch(r->pid);
  r->outW.reset();
  r->startedAt = cfg_.Now();
  if (cfg_.RecordDirFd >= 0) {
    // The trace a killed daemon leaves for the next one; the run goes on without it.
    auto id = platform::ProcessIdentity(r->pid);
    velmora::Status rec =
        id ? writeRunRecord(cfg_.RecordDirFd, RunRecord{r->pid, *id}) : Fail(id.error());
    if (!rec) cfg_.Logger->Logf("запись о запуске openvpn не сделана: %v", rec.error());
  }
  cfg_.Logger->Logf("openvpn запущен: pid=%d, management-порт=%d, маршрутов=%d", r->pid, req.Port,
                    req.Routes.size());
  return r;
}

void Manager::watch(run* r) {
  // The process is started on this thread, which ends only after it has been reaped: on
  // Linux the process's parent-death signal belongs to the thread that started it.
  r->spawnResult = platform::SpawnOpenVPN(r->program, r->dir, JoinPath(r->dir, "c.ovpn"),
                                std::string(kChildEnv), r->outW.get());
  if (r->spawnResult) r->pid = *r->spawnResult;
  r->spawned.Fire();
  if (!r->spawnResult) return;
  // A started process is never given up (launch fails only before it): the run becomes
  // current, and its end is recorded only after that.
  r->gate.Wait();

  // Wait for the end without reaping, then reap under the handle's lock, so a signal is
  // never sent to a process id that has been released.
  platform::WaitChildEnded(r->pid);
  // The guard reads the process's descriptors: it stops before the id is released.
  if (r->guard) r->guard->Stop();
  {
    std::lock_guard lock(r->procMu);
    r->status = platform::ReapChild(r->pid);
    r->reaped = true;
  }
  if (cfg_.RecordDirFd >= 0) (void)removeRunRecord(cfg_.RecordDirFd);
  if (!r->copied.WaitFor(kDrainLimit)) r->wakeCopier();
  r->copier.join();
  r->closeFds();

  Exit e = exitFrom(r->status, r->ring.String(), cfg_.Now());
  if (auto s = wipe(r->dir); !s) {
    cfg_.Logger->Logf("каталог сеанса не убран полностью: %v", s.error());
  }
  // Like the secrets, the run's routes are gone before the run stops being current, so a
  // next run never meets them.
  closeGuard(r);
  {
    std::lock_guard lock(mu_);
    last_ = e;
    if (cur_.get() == r) cur_.reset();
  }
  cfg_.Logger->Logf("openvpn завершился: pid=%d, код=%d, сигнал=%q", r->pid, e.Code, e.Signal);
  r->done.Fire();
  r->guard.reset();  // its thread may have waited in stopRun for done
  if (r->owner) {
    r->owner->Close();
    if (r->ownerWatcher.joinable()) r->ownerWatcher.join();
    r->owner.reset();  // the connection goes as soon as nobody else holds it
  }
}

void Manager::closeGuard(run* r) {
  if (!r->guard) return;
  if (velmora::Status s = r->guard->Close(); !s) {
    cfg_.Logger->Logf("маршруты запуска не убраны полностью: %v", s.error());
  }
}

void Manager::watchOwner(run* r) {
  r->gate.Wait();
  if (!r->launched) return;
  char b;
  (void)r->owner->Read(&b, 1);
  stopRun(r);
}

bool Manager::Stop() {
  std::shared_ptr<run> r;
  {
    std::lock_guard lock(mu_);
    r = cur_;
  }
  if (!r) return false;
  stopRun(r.get());
  return true;
}

void Manager::Shutdown() { (void)Stop(); }

void Manager::stopRun(run* r) {
  r->signal(platform::StopSignal::kTerm);
  if (r->done.WaitFor(cfg_.Grace)) return;
  cfg_.Logger->Logf("openvpn не завершился за %v, посылаю SIGKILL", cfg_.Grace);
  r->signal(platform::StopSignal::kKill);
  if (r->done.WaitFor(kKillWait)) return;
  cfg_.Logger->Logf("openvpn не завершился и после SIGKILL");
}

}  // namespace velmora::session
