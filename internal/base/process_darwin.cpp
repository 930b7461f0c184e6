// macOS: openvpn is started with posix_spawn (there is no parent-death signal to give it;
// the run record in the state directory covers a killed daemon); running processes are
// named by their id and watched with kqueue.

#include <libproc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/event.h>
#include <sys/proc_info.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"

namespace velmora::platform {

Result<pid_t> SpawnOpenVPN(const std::string& program, const std::string& dir,
                           const std::string& config, const std::string& env, int out) {
  // The child's input, opened here (close-on-exec) and placed as its descriptor 0.
  auto null = OpenRead("/dev/null");
  if (!null) return Fail(Error::Sys(kSpawnOp, program, null.error().Errno()));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Fail(Error::Sys(kSpawnOp, rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return Fail(Error::Sys(kSpawnOp, rc));
  }
  int rc = posix_spawn_file_actions_adddup2(&fa, null->get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Every descriptor not named above closes on exec.
  if (rc == 0) rc = platform::SpawnCloseOthers(&fa, &flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  if (rc == 0) {
    std::string a0 = program, a1 = "--config", a2 = config, e0 = env;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    char* envp[] = {e0.data(), nullptr};
    rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::Sys(kSpawnOp, program, rc));
  return pid;
}

Result<ProcIdentity> ProcessIdentity(pid_t pid) {
  struct proc_bsdinfo info {};
  int n = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n != static_cast<int>(sizeof info)) return Fail(Error::Sys("proc_pidinfo", n < 0 ? errno : ESRCH));
  char path[PROC_PIDPATHINFO_MAXSIZE];
  int len = proc_pidpath(pid, path, sizeof path);
  if (len <= 0) return Fail(Error::Sys("proc_pidpath", errno != 0 ? errno : ESRCH));
  // Wall-clock start times: unique across boots as well.
  std::string start = std::to_string(info.pbi_start_tvsec) + "." + std::to_string(info.pbi_start_tvusec);
  return ProcIdentity{start, std::string(path, static_cast<size_t>(len))};
}

Result<ProcessRef> ProcessRef::Open(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return Fail(Error::Sys("kill", ESRCH));
  return ProcessRef(pid, UniqueFd());
}

Status ProcessRef::Signal(int sig) {
  if (::kill(pid_, sig) != 0) return Fail(Error::Sys("kill", errno));
  return {};
}

bool ProcessRef::WaitGone(std::chrono::milliseconds d) {
  UniqueFd kq(::kqueue());
  if (!kq.valid()) return false;
  struct kevent ev;
  EV_SET(&ev, static_cast<uintptr_t>(pid_), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  bool gone = false;
  if (::kevent(kq.get(), &ev, 1, nullptr, 0, nullptr) != 0) {
    gone = errno == ESRCH;  // already ended
  } else {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      struct timespec ts {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      struct kevent out;
      int n = ::kevent(kq.get(), nullptr, 0, &out, 1, &ts);
      if (n > 0) {
        gone = true;
        break;
      }
      if (n == 0 || errno != EINTR) break;
    }
  }
  return gone;
}

}  // namespace velmora::platform
