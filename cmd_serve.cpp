// The serve command: the daemon. Prepares the state and sessions directories, clears what
// the earlier layout left, logs the installation's findings, listens on the control socket
// and serves until the stop signal, then shuts down in a fixed order.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "commands.h"
#include "flags.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/peer/peer.h"
#include "internal/server/server.h"
#include "internal/session/files.h"
#include "internal/session/record.h"
#include "internal/session/session.h"
#include "internal/trust/trust.h"
#include "legacy.h"

namespace velmora {
namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kProbeRetry = std::chrono::milliseconds(20);
constexpr auto kDrainConns = std::chrono::seconds(2);
constexpr std::string_view kAlreadyRunning = "помощник уже запущен: сокет отвечает";

// Whether a daemon answers on the socket at path within the probe time: only a connection
// that was really made counts. A listener whose queue is full refuses at once with EAGAIN
// (tried again until the time is up); a connect still in progress must end connected, since
// a socket that never got connected also polls writable (with POLLHUP) and SO_ERROR 0.
bool socketAnswers(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    int fd = platform::UnixStreamSocket(/*nonblocking=*/true);
    if (fd < 0) return false;
    bool ok = false, again = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1 &&
          (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        sockaddr_un peer{};
        socklen_t plen = sizeof peer;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0 &&
             ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
      }
    } else if (errno == EAGAIN || errno == EINTR) {
      again = true;
    }
    ::close(fd);
    if (ok) return true;
    if (!again || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeRetry);
  }
}

// The lock that keeps a second daemon away from the state of a running one: an exclusive
// lock on the state directory, held (through its descriptor) for the daemon's life.
Result<int> lockStateDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", dir, errno).Wrap("каталог состояния: %v"));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Fail(std::string(kAlreadyRunning));
    return Fail(Error::Sys("flock", dir, e).Wrap("каталог состояния: %v"));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<server::Listener>> listenSocket(const contract::Paths& p, uint32_t uid) {
  struct stat st;
  if (::lstat(p.Sock.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Format("по пути %s лежит не сокет", p.Sock));
    if (socketAnswers(p.Sock)) return Fail(std::string(kAlreadyRunning));
    (void)::unlink(p.Sock.c_str());  // stale: its daemon is gone
  }
  auto l = server::Listener::Listen(p.Sock);
  if (!l) return Fail(l.error());
  if (uid == 0) {
    int rc;
    while ((rc = ::chown(p.Sock.c_str(), 0, 0)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      Error e = Error::Sys("chown", p.Sock, errno).Wrap("группа сокета: %v");
      (*l)->Close();
      return Fail(e);
    }
  }
  if (::chmod(p.Sock.c_str(), 0666) != 0) {
    Error e = Error::Sys("chmod", p.Sock, errno);
    (*l)->Close();
    return Fail(e);
  }
  return l;
}

Status prepareRunDir(const contract::Paths& p, const trust::Verifier& v) {
  struct stat st;
  if (::lstat(p.RunDir.c_str(), &st) != 0 && errno == ENOENT) {
    if (::mkdir(p.RunDir.c_str(), 0700) != 0) {
      return Fail(Error::Sys("mkdir", p.RunDir, errno).Wrap("каталог сеансов не создан: %v"));
    }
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
  ::umask(077);
  // A handful of short-lived handler threads: one malloc arena keeps a flood of connections
  // from leaving a trail of per-thread arenas behind.
  platform::LimitMallocArenas();
  auto verifier = std::make_shared<trust::Verifier>(trust::Verifier::New(p, std::string(kVersion)));
  verifier->CurUID = uid;

  if (auto s = verifier->EnsureStateDir(); !s) return Fail(s.error().Wrap("каталог состояния: %v"));
  // Held until the process ends: a second daemon stops here, before it touches anything.
  auto lock = lockStateDir(p.StateDir);
  if (!lock) return Fail(lock.error());
  // An openvpn that a killed daemon left running ends before its session is wiped.
  session::EndLeftoverRun(*lock, session::kDefaultGrace, *log);

  cleanLegacy(p.LegacySock, p.LegacyRunDir, uid, *log);
  if (auto s = prepareRunDir(p, *verifier); !s) return s;
  logTrust(*verifier, *log);

  auto listener = listenSocket(p, uid);
  if (!listener) return Fail(listener.error());
  std::shared_ptr<server::Listener> l = std::move(*listener);

  session::Config cfg;
  cfg.Paths = p;
  cfg.Verifier = verifier;
  cfg.Logger = log;
  cfg.RecordDirFd = *lock;
  auto mgr = session::Manager::New(std::move(cfg));

  const std::string allowedFile = p.AllowedUsers();
  auto policy = std::make_shared<peer::Policy>(
      peer::NewPolicy(allowedFile, [verifier](const std::string& f) { return verifier->OpenTrusted(f); }));

  server::Deps deps;
  deps.Mgr = mgr;
  deps.Policy = policy;
  deps.Peer = peer::SystemGetter;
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
  (void)::unlink(p.Sock.c_str());
  log->Log("остановлен");
  return {};
}

int cmdServe(Event& stop, const Args& args, Reader&, Writer&, Writer& err, uint32_t uid) {
  auto fs = newFlagSet("serve", err);
  pathFlags pf = newPathFlags(*fs);
  if (auto [code, end] = parse(*fs, args); end) return code;
  auto p = pf.paths(uid);
  if (!p) return errorExit(err, "%v", p.error());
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
