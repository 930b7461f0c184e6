// The calls of the platform layer whose form is the same on Linux and macOS: signals, our
// own children, the loopback probe, the kind of a socket, the user database and the
// interfaces' names and flags.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/platform.h"
#include "internal/base/platform_internal.h"

namespace velmora::platform {
namespace {

sigset_t signalsOf(SignalKind kind) {
  sigset_t set;
  sigemptyset(&set);
  if (kind == SignalKind::kStop) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  } else {
    sigaddset(&set, SIGUSR1);
  }
  return set;
}

// The user-database entry of name (getpwnam_r) or, without a name, of uid (getpwuid_r),
// read into this thread's buffer: made once, grown when a query asks for more (up to 1 MiB)
// and kept, so a look-up costs no allocation. Gives the query's result code; pw's texts
// live in the buffer until the thread's next query.
int queryUserDB(const char* name, uid_t uid, struct passwd& pw, struct passwd*& res) {
  thread_local std::vector<char> buf(16384);
  for (;;) {
    res = nullptr;
    int rc = name != nullptr ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &res)
                             : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc != ERANGE || buf.size() >= (1u << 20)) return rc;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// ---- the program's signals ----

void BlockProgramSignals() {
  sigset_t set = signalsOf(SignalKind::kStop);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  const sigset_t set = signalsOf(SignalKind::kStop);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void WaitSignal(SignalKind kind) {
  const sigset_t set = signalsOf(kind);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return;
  }
}

// ---- processes ----

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default:
      if (const char* name = systemSignalName(sig)) return name;
      return Format("SIG%d", sig);
  }
}

int signalNumber(StopSignal sig) { return sig == StopSignal::kTerm ? SIGTERM : SIGKILL; }

void SignalChild(pid_t pid, StopSignal sig) { (void)::kill(pid, signalNumber(sig)); }

void WaitChildEnded(pid_t pid) {
  siginfo_t si{};
  (void)RetryEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT); });
}

std::optional<int> ReapChild(pid_t pid) {
  int st = 0;
  pid_t w = RetryEintr([&] { return ::waitpid(pid, &st, 0); });
  if (w != pid) return std::nullopt;
  return st;
}

// ---- the network ----

Status BindLoopback(int fd, uint16_t port) {
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail(Error::Sys("bind", errno));
  return {};
}

// ---- peer credentials and the user database ----

Result<bool> IsUnixStream(int fd) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    if (errno == ENOTSOCK) return false;
    return Fail(Error::Sys("getsockname", errno));
  }
  int type = 0;
  socklen_t tlen = sizeof type;
  return ss.ss_family == AF_UNIX && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 &&
         type == SOCK_STREAM;
}

Result<std::optional<uint32_t>> UserIDOf(const std::string& name) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  int rc = queryUserDB(name.c_str(), 0, pw, res);
  if (rc != 0) return Fail(Format("user: lookup username %s: %s", name, ErrnoText(rc)));
  if (res == nullptr) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(pw.pw_uid));
}

Result<std::vector<uint32_t>> GroupsOf(uint32_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  int rc = queryUserDB(nullptr, static_cast<uid_t>(uid), pw, res);
  if (rc != 0) return Fail(Error::Sys("getpwuid_r", std::to_string(uid), rc));
  if (res == nullptr) return Fail(Format("пользователь с uid %d не найден", uid));
  // The list may grow between calls: a few tries, each with the room the system asked for
  // (where it says) or twice the room.
  std::vector<uint32_t> groups(64);
  for (int tries = 0; tries < 5; ++tries) {
    int n = static_cast<int>(groups.size());
    if (groupList(pw.pw_name, static_cast<uint32_t>(pw.pw_gid), groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    if (n > 1 << 20) break;
    groups.resize(std::max(static_cast<size_t>(std::max(n, 0)), groups.size() * 2));
  }
  return Fail(Format("getgrouplist: группы пользователя %q не получены", std::string(pw.pw_name)));
}

// ---- interfaces ----

std::string InterfaceName(uint32_t ifindex) {
  char name[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(ifindex, name) == nullptr) return {};
  return name;
}

Status SetInterfaceDown(const std::string& name) {
  ifreq ifr{};
  if (name.empty() || name.size() >= sizeof ifr.ifr_name) return Fail(Error::Sys("SIOCGIFFLAGS", name, EINVAL));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd.valid()) return Fail(Error::Sys("socket", errno));
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return Fail(Error::Sys("SIOCGIFFLAGS", name, errno));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) return Fail(Error::Sys("SIOCSIFFLAGS", name, errno));
  return {};
}

}  // namespace velmora::platform
