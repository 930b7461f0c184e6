// The serve command: the daemon. Prepares the state and sessions directories, clears what
// the earlier layout left, logs the installation's findings, listens on the control socket
// and serves until the stop signal, then shuts down in a fixed order. Meanwhile its pid is
// in the state directory's helper.pid and SIGUSR1 reopens its log file (a rotation).

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands.h"
#include "flags.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/net.h"
#include "internal/base/platform.h"
#include "internal/contract/protocol.h"
#include "internal/peer/accepted.h"
#include "internal/peer/peer.h"
#include "internal/routeguard/routeguard.h"
#include "internal/server/server.h"
#include "internal/session/files.h"
#include "internal/session/record.h"
#include "internal/session/session.h"
#include "internal/trust/trust.h"
#include "legacy.h"

namespace velmora {
namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kDrainConns = std::chrono::seconds(2);
constexpr std::string_view kAlreadyRunning = "помощник уже запущен: сокет отвечает";
constexpr std::string_view kPidFile = contract::kPidFileName;
constexpr int kStderr = 2;

// The lock that keeps a second daemon away from the state of a running one: an exclusive
// lock on the state directory, held (through its descriptor) for the daemon's life.
Result<UniqueFd> lockStateDir(const std::string& dir) {
  Result<UniqueFd> fd = OpenDir(dir);
  if (!fd) return Fail(fd.error().Wrap("каталог состояния: %v"));
  if (Status s = LockExclusive(fd->get(), dir); !s) {
    if (s.error().Errno() == EWOULDBLOCK) return Fail(std::string(kAlreadyRunning));
    return Fail(s.error().Wrap("каталог состояния: %v"));
  }
  return fd;
}

// The log is standard error. When that is a regular file, SIGUSR1 reopens it by the path it
// had at start, so that a rotation (the file renamed, a new one made in its place) takes
// effect: the new file goes in place of descriptor 2 while no line is being written. A
// failure keeps the old descriptor and is logged. Anything else on standard error (a pipe,
// a terminal): SIGUSR1 stays blocked, ignored. The thread ends with the process.
void watchLogReopen(const std::shared_ptr<Logger>& log) {
  std::optional<std::string> path = RegularFilePathOf(kStderr);
  if (!path) return;
  try {
    std::thread([log, path = std::move(*path)] {
      for (;;) {
        platform::WaitSignal(platform::SignalKind::kReopenLog);
        Status s = log->Exclusive([&] { return ReopenAppendOnto(path, 0600, kStderr); });
        if (!s) log->Logf("журнал не открыт заново: %v", s.error());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log->Logf("журнал не будет открываться заново: поток не создан: %s", e.what());
  }
}

// The pid file, in the locked state directory; removed when serve ends in order.
class pidFile {
 public:
  pidFile(int dirFd, Logger& log) : dirFd_(dirFd) {
    const std::string name(kPidFile);
    written_ = ReplaceAt(dirFd_, name, std::to_string(SelfPid()) + "\n", 0600);
    if (!written_) log.Logf("pid-файл не записан: %v", written_.error());
  }
  ~pidFile() {
    const std::string name(kPidFile);
    if (written_) (void)UnlinkAt(dirFd_, name, name);
  }
  pidFile(const pidFile&) = delete;
  pidFile& operator=(const pidFile&) = delete;

 private:
  int dirFd_;
  Status written_;
};

// The routes and tunnel device of a run whose daemon was killed: removed, and one line
// says so. A failure is logged; the daemon starts all the same (a start refuses what
// would still be in the way).
void removeLeftoverRoutes(Logger& log) {
  auto n = routeguard::RemoveLeftovers();
  if (!n) {
    log.Logf("маршруты прежнего запуска не убраны: %v", n.error());
  } else if (*n > 0) {
    log.Logf("убраны маршруты и устройство прежнего запуска: %d", *n);
  }
}

}  // namespace

Result<std::unique_ptr<net::Listener>> listenSocket(const contract::Paths& p, uint32_t uid) {
  if (Result<struct stat> st = Lstat(p.Sock); st) {
    if (!S_ISSOCK(st->st_mode)) return Fail(Format("по пути %s лежит не сокет", p.Sock));
    if (net::UnixSocketAnswers(p.Sock, kProbeTimeout)) return Fail(std::string(kAlreadyRunning));
    (void)RemoveFile(p.Sock);  // stale: its daemon is gone
  }
  auto l = net::Listener::Listen(p.Sock);
  if (!l) return Fail(l.error());
  if (uid == 0) {
    if (Status s = ChownPath(p.Sock, 0, 0); !s) {
      (*l)->Close();
      return Fail(s.error().Wrap("группа сокета: %v"));
    }
  }
  if (Status s = ChmodPath(p.Sock, 0666); !s) {
    (*l)->Close();
    return Fail(s.error());
  }
  return l;
}

Status prepareRunDir(const contract::Paths& p, const trust::Verifier& v) {
  if (Result<struct stat> st = Lstat(p.RunDir); !st && st.error().Errno() == ENOENT) {
    if (Status s = MakeDir(p.RunDir, 0700); !s) return Fail(s.error().Wrap("каталог сеансов не создан: %v"));
  }
  if (auto s = v.CheckRunDir(p.RunDir); !s) return Fail(s.error().Wrap("каталог сеансов: %v"));
  return session::CleanStale(p.RunDir);
}

void logTrust(const trust::Verifier& v, Logger& log) {
  for (const trust::Finding& f : v.Inspect().Findings) {
    if (f.Level == trust::kLevelWarn) {
      log.Logf("проверка каталога помощника, предупреждение: %s", f.Msg);
    } else if (f.Level == trust::kLevelFail) {
      log.Logf("проверка каталога помощника: %s (запуск туннеля будет отклонён, пока не исправлено)", f.Msg);
    }
  }
}

std::string openvpnVersion(const contract::Paths& p) {
  auto m = trust::LoadManifest(p.Manifest());
  return m ? m->OpenVPNVersion : std::string();
}

Status serve(Event& stop, const contract::Paths& p, const std::shared_ptr<Logger>& log, uint32_t uid) {
  SetFileCreationMask(077);
  watchLogReopen(log);
  // A handful of short-lived handler threads: one malloc arena keeps a flood of connections
  // from leaving a trail of per-thread arenas behind.
  platform::LimitMallocArenas();
  auto verifier = std::make_shared<trust::Verifier>(trust::Verifier::New(p, std::string(kVersion)));
  verifier->CurUID = uid;

  if (auto s = verifier->EnsureStateDir(); !s) return Fail(s.error().Wrap("каталог состояния: %v"));
  // Held until the process ends: a second daemon stops here, before it touches anything.
  auto locked = lockStateDir(p.StateDir);
  if (!locked) return Fail(locked.error());
  const int lock = locked->release();  // never closed: the lock lasts as long as the process
  const pidFile pid(lock, *log);
  // An openvpn that a killed daemon left running ends before its session is wiped, and
  // the routes and device of its run go with it.
  session::EndLeftoverRun(lock, session::kDefaultGrace, *log);
  if (uid == 0) removeLeftoverRoutes(*log);

  cleanLegacy(p.LegacySock, p.LegacyRunDir, uid, *log);
  if (auto s = prepareRunDir(p, *verifier); !s) return s;
  logTrust(*verifier, *log);

  auto listener = listenSocket(p, uid);
  if (!listener) return Fail(listener.error());
  std::shared_ptr<net::Listener> l = std::move(*listener);

  session::Config cfg;
  cfg.Paths = p;
  cfg.Verify = [verifier] { return verifier->Verify(); };
  cfg.RunDirOwnerOK = verifier->RunDirOwnerRule();
  cfg.Logger = log;
  cfg.RecordDirFd = lock;
  if (uid == 0) {
    cfg.Guard = [](const std::vector<ovconfig::RoutePrefix>& routes, routeguard::OnEnd onEnd) {
      return routeguard::StartGuard(routes, std::move(onEnd));
    };
  } else {
    log->Log("помощник запущен не от root: сторож маршрутов выключен (режим проверки)");
  }
  auto mgr = session::Manager::New(std::move(cfg));

  const std::string allowedFile = p.AllowedUsers();
  auto policy = std::make_shared<peer::Policy>(
      peer::NewPolicy(allowedFile, [verifier](const std::string& f) { return verifier->OpenTrusted(f); }));

  server::Deps deps;
  deps.Mgr = mgr;
  deps.Policy = policy;
  // Every connection comes from the Unix stream listener made above.
  deps.Peer = peer::AcceptedGetter;
  deps.Version = std::string(kVersion);
  deps.OpenVPNVersion = [p] { return openvpnVersion(p); };
  deps.Log = log;
  std::shared_ptr<server::Server> srv = server::Server::New(std::move(deps));

  // The accept loop's end wakes the main thread as the stop signal does.
  Event served;
  std::thread loop;
  try {
    loop = std::thread([srv, l, &served] {
      srv->Serve(*l);
      served.Fire();
    });
  } catch (const std::system_error& e) {
    l->Close();
    return Fail(Format("сокет закрылся: %v", Error(e.what())));
  }
  log->Logf("слушаю %s (версия %s, протокол %d)", p.Sock, kVersion, contract::kProtocol);

  Event wake;
  stop.Link(&wake);
  served.Link(&wake);
  wake.Wait();
  stop.Unlink(&wake);
  served.Unlink(&wake);

  if (!stop.Fired()) {
    loop.join();
    return Fail(Format("сокет закрылся: %v", Error("listener closed")));
  }
  log->Log("получен сигнал завершения");
  l->Close();  // no new connection; the socket file goes with it
  loop.join();
  mgr->Shutdown();
  srv->Wait(kDrainConns);
  (void)RemoveFile(p.Sock);
  log->Log("остановлен");
  return {};
}

int cmdServe(Event& stop, const Args& args, Reader&, Writer&, Writer& err, uint32_t uid) {
  FlagSet fs("serve", err);
  auto p = parsePaths(fs, args, uid, err);
  if (!p) return p.error();
  if (uid != 0 && !p->InsecureAllowNonRoot) {
    return errorExit(err, "serve требует root (для проверки без root — флаг --insecure-allow-nonroot)");
  }
  auto log = std::make_shared<Logger>(err);
  if (auto s = serve(stop, *p, log, uid); !s) {
    log->Logf("ошибка: %v", s.error());
    return 1;
  }
  return 0;
}

}  // namespace velmora
