// Linux: openvpn is started with vfork and exec so that it gets a parent-death signal, which
// posix_spawn cannot set, without copying the daemon's address space; running processes are
// held through process descriptors.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/process.h"

namespace velmora::platform {
namespace {

// Closes every descriptor from `from` up to and including `to`; only system calls.
void closeRange(unsigned from, unsigned to) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
  struct rlimit rl;
  unsigned max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<unsigned>(rl.rlim_cur) : 65536;
  for (unsigned fd = from; fd <= to && fd < max; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void reportAndExit(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// In the child between vfork and exec, which runs in the daemon's memory on the calling
// thread's stack: only system calls, nothing allocated, nothing of the daemon's written.
// Reports the errno of a failed step through report and ends.
[[noreturn]] void child(pid_t parent, const char* program, const char* dir, char* const* argv,
                        char* const* envp, int null, int out, int report) {
  auto fail = [report](int err) { reportAndExit(report, err); };
  // SIGTERM when the daemon's thread that started us ends; if the daemon is already gone
  // (we were given to another parent before this call), end at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // Every disposition back to the default while all signals are still blocked (as the
  // parent left them), so no handler of the daemon's runs here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
  if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(errno);
  if (::chdir(dir) != 0) fail(errno);
  // Nothing of the daemon's stays open but the report pipe, which closes on exec.
  closeRange(3, static_cast<unsigned>(report) - 1);
  closeRange(static_cast<unsigned>(report) + 1, UINT_MAX);
  ::execve(program, argv, envp);
  reportAndExit(report, errno);
}

}  // namespace

Result<pid_t> SpawnOpenVPN(const std::string& program, const std::string& dir,
                           const std::string& config, const std::string& env, int out) {
  std::string a0 = program, a1 = "--config", a2 = config, e0 = env;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  char* envp[] = {e0.data(), nullptr};
  // Opened here, as the child may make only system calls; it closes on exec.
  auto null = OpenRead("/dev/null");
  if (!null) return Fail(Error::Sys(kSpawnOp, program, null.error().Errno()));
  auto report = MakePipe();
  if (!report) return Fail(Error::Sys(kSpawnOp, program, report.error().Errno()));
  const pid_t parent = ::getpid();
  // Every signal blocked from before the vfork until the child has reset its dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) {
    child(parent, program.c_str(), dir.c_str(), argv, envp, null->get(), out, report->Write.get());
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(Error::Sys(kSpawnOp, program, forkErr));
  report->Write.reset();
  // End of stream: the program was executed (the pipe closed on exec); an errno: it was not.
  int err = 0;
  auto n = ReadUpTo(report->Read.get(), sizeof err, {});
  if (n && n->empty()) return pid;
  (void)RetryEintr([&] { return ::waitpid(pid, nullptr, 0); });
  if (n && n->size() == sizeof err) std::memcpy(&err, n->data(), sizeof err);
  return Fail(Error::Sys(kSpawnOp, program, err != 0 ? err : EIO));
}

Result<ProcIdentity> ProcessIdentity(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto readSmall = [](const std::string& path) -> Result<std::string> {
    auto fd = OpenRead(path);
    if (!fd) return Fail(fd.error());
    return ReadUpTo(fd->get(), 4096, path);
  };
  auto stat = readSmall(dir + "/stat");
  if (!stat) return Fail(stat.error());
  // The fields after the command name (which may hold anything, so the last ")" ends it)
  // stand one space apart; the 20th of them is the start time in clock ticks since boot.
  size_t at = stat->rfind(')');
  for (int i = 0; i < 20 && at != std::string::npos; ++i) at = stat->find(' ', at + 1);
  std::string start;
  if (at != std::string::npos) {
    start = stat->substr(at + 1, stat->find_first_of(" \n", at + 1) - at - 1);
  }
  if (start.empty()) return Fail(Format("%s/stat не разобран", dir));
  auto boot = readSmall("/proc/sys/kernel/random/boot_id");
  if (!boot) return Fail(boot.error());
  while (!boot->empty() && boot->back() == '\n') boot->pop_back();

  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Sys("readlink", dir + "/exe", errno));
  std::string exe(buf, static_cast<size_t>(n));
  // A program file replaced while it runs is still the same process.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return ProcIdentity{*boot + ":" + start, exe};
}

Result<ProcessRef> ProcessRef::Open(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return Fail(Error::Sys("pidfd_open", errno));
  (void)SetCloseOnExec(fd.get());
  return ProcessRef(pid, std::move(fd));
}

Status ProcessRef::Signal(int sig) {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) {
    return Fail(Error::Sys("pidfd_send_signal", errno));
  }
  return {};
}

bool ProcessRef::WaitGone(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace velmora::platform
