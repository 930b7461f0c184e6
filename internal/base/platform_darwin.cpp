// The macOS side of the platform layer.
// memset_s (C11 Annex K) is declared only on request, before any header.
#define __STDC_WANT_LIB_EXT1__ 1
#include "internal/base/platform.h"

#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <membership.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/param.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::platform {
namespace {

// Sets close-on-exec and no-SIGPIPE on a new socket and, as asked, O_NONBLOCK on or off;
// closes it on failure. Gives fd, or -1 with errno.
int prepareSocket(int fd, bool nonblocking) {
  if (fd < 0) return -1;
  int one = 1;
  int fl = ::fcntl(fd, F_GETFL);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fl < 0 ||
      ::fcntl(fd, F_SETFL, nonblocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

// No SOCK_CLOEXEC here: the flag is set right after; the spawn of openvpn closes every
// descriptor it was not told to keep, so the moment between does not leak one.
int UnixStreamSocket(bool nonblocking) {
  return prepareSocket(::socket(AF_UNIX, SOCK_STREAM, 0), nonblocking);
}

// Accepted sockets inherit O_NONBLOCK from the listener here; connections stay blocking.
int AcceptConn(int fd) { return prepareSocket(::accept(fd, nullptr, nullptr), false); }

// No epoll here: the listener's waiters poll it (see Listener::Accept).
int ListenerWaitFd(int, int) {
  errno = ENOTSUP;
  return -1;
}

int WaitListener(int, int) {
  errno = ENOTSUP;
  return -1;
}

// SO_NOSIGPIPE, set on every socket above, does what MSG_NOSIGNAL does elsewhere.
int SendFlags(int extra) { return extra; }

int PipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; i++) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = e;
      return -1;
    }
  }
  return 0;
}

// fsync only hands the data to the drive, which may keep it in its cache.
int FlushToStorage(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int SpawnCloseOthers(posix_spawn_file_actions_t*, short* flags) {
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("_NSGetExecutablePath: буфер мал");
  buf.resize(strnlen(buf.c_str(), buf.size()));
  char real[PATH_MAX];
  if (::realpath(buf.c_str(), real) == nullptr) return Fail(Error::Sys("realpath", buf, errno));
  return std::string(real);
}

Result<std::string> DescriptorPath(int fd) {
  char buf[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return Fail(Error::Sys("fcntl F_GETPATH", errno));
  return std::string(buf);
}

// The system allocator keeps its zones per processor, not per thread: nothing to limit.
void LimitMallocArenas() {}

void ReleaseFreeMemory() { (void)::malloc_zone_pressure_relief(nullptr, 0); }

const char* PlatformSignalName(int sig) {
  switch (sig) {
    case SIGEMT: return "SIGEMT";
    case SIGINFO: return "SIGINFO";
    default: return nullptr;
  }
}

std::string SystemErrorText(int err) {
  char buf[256];
  if (strerror_r(err, buf, sizeof buf) != 0) return {};
  return buf;
}

// This getgrouplist takes int group ids, and reports only how many it stored.
int GroupList(const char* name, uint32_t gid, uint32_t* groups, int* n) {
  return ::getgrouplist(name, static_cast<int>(gid), reinterpret_cast<int*>(groups), n);
}

void SecureZero(void* p, size_t n) {
  if (n > 0) (void)memset_s(p, n, 0, n);
}

Status FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    size_t piece = std::min<size_t>(n, 256);  // getentropy's limit per call
    if (::getentropy(p, piece) != 0) return Fail(Error::Sys("getentropy", errno));
    p += piece;
    n -= piece;
  }
  return {};
}

Result<std::vector<ACLEntry>> ExtendedACL(const std::string& path) {
  std::vector<ACLEntry> out;
  acl_t acl = ::acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED);
  if (acl == nullptr) {
    if (errno == ENOENT) return out;  // no extended ACL
    return Fail(Error::Sys("acl_get_link_np", path, errno));
  }
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &e) == 0; which = ACL_NEXT_ENTRY) {
    ACLEntry entry;
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) == 0 && tag == ACL_EXTENDED_DENY) entry.kind = ACLEntry::Kind::kDeny;
    if (void* q = ::acl_get_qualifier(e); q != nullptr) {
      id_t id = 0;
      int type = 0;
      if (::mbr_uuid_to_id(static_cast<const unsigned char*>(q), &id, &type) == 0) {
        if (type == ID_TYPE_UID) entry.who = ACLEntry::Who::kUser;
        if (type == ID_TYPE_GID) entry.who = ACLEntry::Who::kGroup;
        entry.id = static_cast<uint32_t>(id);
      }
      ::acl_free(q);
    }
    acl_permset_t perms;
    if (::acl_get_permset(e, &perms) == 0) {
      entry.write = ::acl_get_perm_np(perms, ACL_WRITE_DATA) == 1;
      entry.append = ::acl_get_perm_np(perms, ACL_APPEND_DATA) == 1;
      entry.deleteChild = ::acl_get_perm_np(perms, ACL_DELETE_CHILD) == 1;
      entry.remove = ::acl_get_perm_np(perms, ACL_DELETE) == 1;
      entry.writeAttributes = ::acl_get_perm_np(perms, ACL_WRITE_ATTRIBUTES) == 1;
      entry.writeExtAttributes = ::acl_get_perm_np(perms, ACL_WRITE_EXTATTRIBUTES) == 1;
      entry.writeSecurity = ::acl_get_perm_np(perms, ACL_WRITE_SECURITY) == 1;
      entry.changeOwner = ::acl_get_perm_np(perms, ACL_CHANGE_OWNER) == 1;
    } else {
      // Permissions that cannot be read are taken as granting everything.
      entry.write = entry.append = entry.deleteChild = entry.remove = entry.writeAttributes =
          entry.writeExtAttributes = entry.writeSecurity = entry.changeOwner = true;
    }
    // Flags that cannot be read leave the entry applying to the object.
    acl_flagset_t flags;
    if (::acl_get_flagset_np(e, &flags) == 0) entry.onlyInherit = ::acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1;
    out.push_back(entry);
  }
  ::acl_free(acl);
  return out;
}

static_assert(sizeof(CC_SHA256_CTX) <= sizeof(unsigned char[128]));

Sha256::Sha256() { CC_SHA256_Init(reinterpret_cast<CC_SHA256_CTX*>(state_)); }

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    CC_LONG piece = static_cast<CC_LONG>(std::min<size_t>(n, 1u << 30));
    CC_SHA256_Update(reinterpret_cast<CC_SHA256_CTX*>(state_), p, piece);
    p += piece;
    n -= piece;
  }
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> md;
  static_assert(CC_SHA256_DIGEST_LENGTH == 32);
  CC_SHA256_Final(md.data(), reinterpret_cast<CC_SHA256_CTX*>(state_));
  return md;
}

int InetStreamSocket() { return prepareSocket(::socket(AF_INET, SOCK_STREAM, 0), false); }

}  // namespace velmora::platform
