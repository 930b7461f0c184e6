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
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

Result<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::Sys("readlink", link, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error::Sys("readlink", link, ENAMETOOLONG));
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

namespace {

// SHA-256 as OpenSSL's built-in default provider has it, fetched once. The library is
// started without reading openssl.cnf: a root daemon's checksum depends on no configuration
// file, nor on a provider or engine one could name. Nor are the legacy cipher and digest
// tables or the error texts loaded, which nothing here uses (each costs resident pages of
// the linked-in library). The provider's own cost, measured against the deprecated plain
// functions: a program 4.4 MB larger and an idle daemon about 2.5 MiB more resident, most of
// it clean pages of the provider's code touched by the fetch and the first digest. Fails
// only where the library itself is broken, which the checksums must not paper over.
const EVP_MD* sha256Method() {
  static const EVP_MD* const md = [] {
    constexpr uint64_t kInit = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                               OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
    if (OPENSSL_init_crypto(kInit, nullptr) != 1) std::abort();
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

EVP_MD_CTX* digestCtx(unsigned char* state) {
  EVP_MD_CTX* ctx;
  std::memcpy(&ctx, state, sizeof ctx);
  return ctx;
}

}  // namespace

// state_ holds the digest's EVP_MD_CTX pointer. Allocation fails as new does; a digest that
// cannot start, take data or finish ends the process rather than give a wrong checksum.
Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx, sha256Method(), nullptr) != 1) std::abort();
  std::memcpy(state_, &ctx, sizeof ctx);
}

Sha256::~Sha256() { EVP_MD_CTX_free(digestCtx(state_)); }

void Sha256::Update(const void* data, size_t n) {
  if (EVP_DigestUpdate(digestCtx(state_), data, n) != 1) std::abort();
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> md;
  static_assert(EVP_MAX_MD_SIZE >= 32);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digestCtx(state_), out, &len) != 1 || len != md.size()) std::abort();
  std::memcpy(md.data(), out, md.size());
  return md;
}

int InetStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace velmora::platform
