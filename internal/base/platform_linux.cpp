// The Linux side of the platform layer (glibc).
#include "internal/base/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

// The plain SHA-256 functions rather than EVP: EVP's first use loads OpenSSL's provider
// tables, which costs the resident daemon about 3 MiB and the program 4 MB of code; the
// plain functions run the same machine code for the hash itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace velmora::platform {

int UnixStreamSocket(bool nonblocking) {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? static_cast<int>(SOCK_NONBLOCK) : 0), 0);
}

int AcceptConn(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

namespace {
constexpr uint32_t kWakeTag = 0, kListenerTag = 1;
}  // namespace

int ListenerWaitFd(int fd, int wakeFd) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  // Level-triggered: a connection no thread has taken yet is reported again.
  for (auto [watched, tag] : {std::pair{fd, kListenerTag}, std::pair{wakeFd, kWakeTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    if (watched >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, watched, &ev) != 0) {
      const int err = errno;
      ::close(ep);
      errno = err;
      return -1;
    }
  }
  return ep;
}

int WaitListener(int waitFd, int waitMs) {
  epoll_event out[2];
  const int n = ::epoll_wait(waitFd, out, 2, waitMs);
  if (n <= 0) return n;
  // The wake-up outranks a connection: the listener is being closed.
  for (int i = 0; i < n; ++i) {
    if (out[i].data.u32 == kWakeTag) return 0;
  }
  return 1;
}

int SendFlags(int extra) { return MSG_NOSIGNAL | extra; }

int PipeCloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int FlushToStorage(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int SpawnCloseOthers(posix_spawn_file_actions_t* actions, short*) {
  // Descriptors someone forgot to mark close-on-exec stay behind too.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Sys("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail("readlink /proc/self/exe: путь слишком длинный");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 1); }

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

const char* PlatformSignalName(int sig) {
  switch (sig) {
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGPWR: return "SIGPWR";
    default: return nullptr;
  }
}

std::string SystemErrorText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(err, buf, sizeof buf);
}

static_assert(sizeof(gid_t) == sizeof(uint32_t));

int GroupList(const char* name, uint32_t gid, uint32_t* groups, int* n) {
  return ::getgrouplist(name, static_cast<gid_t>(gid), reinterpret_cast<gid_t*>(groups), n);
}

void SecureZero(void* p, size_t n) {
  if (n > 0) explicit_bzero(p, n);
}

Status FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::vector<ACLEntry>> ExtendedACL(const std::string&) { return std::vector<ACLEntry>{}; }

static_assert(sizeof(SHA256_CTX) <= sizeof(unsigned char[128]));

Sha256::Sha256() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

void Sha256::Update(const void* data, size_t n) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data, n);
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> md;
  static_assert(SHA256_DIGEST_LENGTH == 32);
  SHA256_Final(md.data(), reinterpret_cast<SHA256_CTX*>(state_));
  return md;
}

int InetStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace velmora::platform
