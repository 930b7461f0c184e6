// The macOS side of the platform layer. openvpn is started with posix_spawn (there is no
// parent-death signal to give it; the run record in the state directory covers a killed
// daemon); running processes are named by their id and watched with kqueue.
// memset_s (C11 Annex K) is declared only on request, before any header.
#define __STDC_WANT_LIB_EXT1__ 1
#include "internal/base/platform.h"

#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <libproc.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <membership.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/event.h>
#include <sys/param.h>
#include <sys/proc_info.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/platform_abi.h"
#include "internal/base/platform_internal.h"

namespace velmora::platform {
namespace {

// Sets close-on-exec and no-SIGPIPE on a socket just made by op (-1: op failed, errno
// says why) and, as asked, O_NONBLOCK on or off; closes it on failure.
Result<UniqueFd> prepareSocket(int made, std::string_view op, bool nonblocking) {
  UniqueFd fd(made);
  if (!fd.valid()) return Fail(Error::Sys(op, errno));
  int one = 1;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || fl < 0 ||
      ::fcntl(fd.get(), F_SETFL, nonblocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return Fail(Error::Sys(op, errno));
  }
  return fd;
}

}  // namespace

// No SOCK_CLOEXEC here: the flag is set right after; the spawn of openvpn closes every
// descriptor it was not told to keep, so the moment between does not leak one.
Result<UniqueFd> UnixStreamSocket(bool nonblocking) {
  return prepareSocket(::socket(AF_UNIX, SOCK_STREAM, 0), "socket", nonblocking);
}

// Accepted sockets inherit O_NONBLOCK from the listener here; connections stay blocking.
Result<std::optional<UniqueFd>> AcceptConn(int fd) {
  const int c = ::accept(fd, nullptr, nullptr);
  if (c < 0 && nothingToAccept(errno)) return std::nullopt;
  Result<UniqueFd> made = prepareSocket(c, "accept", false);
  if (!made) return Fail(made.error());
  return std::optional(std::move(*made));
}

// SO_NOSIGPIPE, set on every socket above, does what MSG_NOSIGNAL does elsewhere.
int SendFlags(int extra) { return extra; }

Result<Pipe> PipeCloexec() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::Sys("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Fail(Error::Sys("pipe", errno));
  }
  return p;
}

// fsync only hands the data to the drive, which may keep it in its cache.
Status FlushToStorage(int fd, std::string_view op, std::string_view path) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (::fsync(fd) != 0) return Fail(Error::Sys(op, path, errno));
  return {};
}

void RemoveQuarantine(const std::string& path) {
  // Follows a link; an absent mark or any other failure is of no interest.
  (void)::removexattr(path.c_str(), "com.apple.quarantine", 0);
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

const char* systemSignalName(int sig) {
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
int groupList(const char* name, uint32_t gid, uint32_t* groups, int* n) {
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

Result<UniqueFd> TCPSocket() {
  return prepareSocket(::socket(AF_INET, SOCK_STREAM, 0), "socket", false);
}

// ---- processes ----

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
  // Every descriptor not named above closes on exec.
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT;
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

Status ProcessRef::Signal(StopSignal sig) {
  if (::kill(pid_, signalNumber(sig)) != 0) return Fail(Error::Sys("kill", errno));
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

// ---- peer credentials ----

// LOCAL_PEERCRED at level SOL_LOCAL gives the xucred record, copied field by field.
Result<CredRecord> PeerCredentials(int fd) {
  struct xucred xu {};
  socklen_t len = sizeof xu;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &xu, &len) != 0) return Fail(Error::Sys("LOCAL_PEERCRED", errno));
  CredRecord rec;
  rec.Version = xu.cr_version;
  rec.UID = static_cast<uint32_t>(xu.cr_uid);
  rec.NGroups = static_cast<int16_t>(xu.cr_ngroups);
  // The record has NGROUPS (16) group slots.
  constexpr int slots = std::min<int>(kCredGroups, NGROUPS);
  for (int i = 0; i < slots; ++i) rec.Groups[i] = static_cast<uint32_t>(xu.cr_groups[i]);
  return rec;
}


// ---- routing: PF_ROUTE, the routing sysctls, libproc ----

// The written-out routing-socket values the route guard builds and decodes with, against
// the SDK's headers.
static_assert(rs::kVersion == RTM_VERSION);
static_assert(rs::kAdd == RTM_ADD && rs::kDelete == RTM_DELETE && rs::kGet == RTM_GET);
static_assert(rs::kNewAddr == RTM_NEWADDR && rs::kIfInfo == RTM_IFINFO);
static_assert(rs::kRtMsgSize == sizeof(rt_msghdr));
static_assert(rs::kRtIndex == offsetof(rt_msghdr, rtm_index));
static_assert(rs::kRtFlags == offsetof(rt_msghdr, rtm_flags));
static_assert(rs::kRtAddrs == offsetof(rt_msghdr, rtm_addrs));
static_assert(rs::kRtPid == offsetof(rt_msghdr, rtm_pid));
static_assert(rs::kRtSeq == offsetof(rt_msghdr, rtm_seq));
static_assert(rs::kRtErrno == offsetof(rt_msghdr, rtm_errno));
static_assert(rs::kIfMsgSize == sizeof(if_msghdr));
static_assert(rs::kIfmAddrs == offsetof(if_msghdr, ifm_addrs));
static_assert(rs::kIfmFlags == offsetof(if_msghdr, ifm_flags));
static_assert(rs::kIfmIndex == offsetof(if_msghdr, ifm_index));
static_assert(rs::kIfaMsgSize == sizeof(ifa_msghdr));
static_assert(rs::kIfaAddrs == offsetof(ifa_msghdr, ifam_addrs));
static_assert(rs::kIfaIndex == offsetof(ifa_msghdr, ifam_index));
static_assert(rs::kFlagUp == RTF_UP && rs::kFlagGateway == RTF_GATEWAY && rs::kFlagHost == RTF_HOST);
static_assert(rs::kFlagReject == RTF_REJECT && rs::kFlagDone == RTF_DONE && rs::kFlagLlinfo == RTF_LLINFO);
static_assert(rs::kFlagStatic == RTF_STATIC && rs::kFlagBlackhole == RTF_BLACKHOLE);
static_assert(rs::kFlagProto1 == RTF_PROTO1 && rs::kFlagWasCloned == RTF_WASCLONED);
static_assert(rs::kFlagLocal == RTF_LOCAL && rs::kFlagBroadcast == RTF_BROADCAST &&
              rs::kFlagMulticast == RTF_MULTICAST);
static_assert(rs::kIffUp == IFF_UP && rs::kIffPointToPoint == IFF_POINTOPOINT);
static_assert(rs::kDst == RTAX_DST && rs::kGateway == RTAX_GATEWAY && rs::kNetmask == RTAX_NETMASK);
static_assert(rs::kIfp == RTAX_IFP && rs::kIfa == RTAX_IFA && rs::kBrd == RTAX_BRD);
static_assert(rs::kMaxAddrs == RTAX_MAX);
static_assert(rs::kAfInet == AF_INET && rs::kAfInet6 == AF_INET6 && rs::kAfLink == AF_LINK);
static_assert(rs::kSinSize == sizeof(sockaddr_in));
static_assert(rs::kInAddrOffset == offsetof(sockaddr_in, sin_addr));
static_assert(rs::kIn6AddrOffset == offsetof(sockaddr_in6, sin6_addr));
static_assert(rs::kDlIndexOffset == offsetof(sockaddr_dl, sdl_index));
static_assert(rs::kDlNlenOffset == offsetof(sockaddr_dl, sdl_nlen));
static_assert(rs::kDlDataOffset == offsetof(sockaddr_dl, sdl_data));
static_assert(rs::kSockaddrMax == sizeof(sockaddr_storage));

namespace {

// A PF_ROUTE socket, close-on-exec.
Result<UniqueFd> routeSocket() {
  UniqueFd fd(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC));
  if (!fd.valid()) return Fail(Error::Sys("socket PF_ROUTE", errno));
  (void)SetCloseOnExec(fd.get());
  return fd;
}

}  // namespace

Routing RoutingKernel() { return Routing::kRouteSocket; }

Result<UniqueFd> OpenRouteMonitor() { return routeSocket(); }

Result<UniqueFd> OpenRouteWriter() {
  auto fd = routeSocket();
  if (fd) (void)::shutdown(fd->get(), SHUT_RD);
  return fd;
}

Status DiscardWaiting(int fd, int max) {
  uint8_t buf[512];  // a longer message is cut; nothing of it is read
  for (int i = 0; i < max; ++i) {
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Sys("recv PF_ROUTE", errno));
    break;
  }
  return {};
}

// The kernel's answer to RTM_ADD and RTM_DELETE is the write's own result (rtsock.c
// route_output returns its error through raw_usend).
Status SendToKernel(int fd, std::span<const uint8_t> msg) {
  if (msg.empty()) return Fail(Error::Sys("send PF_ROUTE", EINVAL));
  ssize_t r = RetryEintr([&] { return ::send(fd, msg.data(), msg.size(), 0); });
  if (r < 0) return Fail(Error::Sys("send PF_ROUTE", errno));
  if (static_cast<size_t>(r) != msg.size()) return Fail(Error::Sys("send PF_ROUTE", EIO));
  return {};
}

// The kernel gives ENOMEM when the table grew between the size and the copy; then again,
// with room to spare.
Result<std::vector<uint8_t>> ReadRouteTable(RouteTable what, int af, uint32_t ifindex) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, af, what == RouteTable::kRoutes ? NET_RT_DUMP : NET_RT_IFLIST,
                what == RouteTable::kRoutes ? 0 : static_cast<int>(ifindex)};
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t n = 0;
    if (::sysctl(mib, 6, nullptr, &n, nullptr, 0) != 0) return Fail(Error::Sys("sysctl", errno));
    std::vector<uint8_t> buf(n + n / 4 + 1024);
    n = buf.size();
    if (::sysctl(mib, 6, buf.data(), &n, nullptr, 0) == 0) {
      buf.resize(n);
      return buf;
    }
    if (errno != ENOMEM) return Fail(Error::Sys("sysctl", errno));
  }
  return Fail(Error::Sys("sysctl", ENOMEM));
}

Result<std::vector<KernelControl>> KernelControlsOf(pid_t pid) {
  // proc_pidinfo gives 0 both for nothing and for a failure; errno tells them apart. A
  // process that has ended (ESRCH) holds nothing.
  auto list = [pid](void* buf, int size, int* got) -> Status {
    errno = 0;
    *got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, buf, size);
    if (*got <= 0 && errno != 0 && errno != ESRCH) return Fail(Error::Sys("proc_pidinfo", errno));
    return {};
  };
  std::vector<proc_fdinfo> fds;
  for (int attempt = 0;; ++attempt) {
    // Without a buffer the kernel gives the size of the descriptor table and 20 more
    // (proc_info.c proc_pidfdlist); a full buffer may mean the table grew meanwhile.
    int need = 0, got = 0;
    if (Status s = list(nullptr, 0, &need); !s) return std::unexpected(s.error());
    if (need <= 0) return std::vector<KernelControl>{};
    fds.resize(static_cast<size_t>(need) / sizeof(proc_fdinfo) * (attempt + 1));
    int bytes = static_cast<int>(fds.size() * sizeof(proc_fdinfo));
    if (Status s = list(fds.data(), bytes, &got); !s) return std::unexpected(s.error());
    fds.resize(got <= 0 ? 0 : static_cast<size_t>(got) / sizeof(proc_fdinfo));
    if (got < bytes || attempt == 3) break;
  }
  std::vector<KernelControl> controls;
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    // A descriptor closed since the listing gives nothing.
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != sizeof si) continue;
    if (si.psi.soi_kind != SOCKINFO_KERN_CTL) continue;
    const kern_ctl_info& k = si.psi.soi_proto.pri_kern_ctl;
    controls.push_back({std::string(k.kcsi_name, ::strnlen(k.kcsi_name, sizeof k.kcsi_name)), k.kcsi_unit});
  }
  return controls;
}

// Linux's calls: openvpn makes its utun itself, and there is no rtnetlink.
Result<UniqueFd> OpenNetlinkRequests() { return Fail(Error::Sys("socket rtnetlink", ENOTSUP)); }
Result<size_t> ReceiveFromKernel(int, std::span<uint8_t>) { return Fail(Error::Sys("recv rtnetlink", ENOTSUP)); }
Status MakeTunDevice(const std::string& name, uint32_t) { return Fail(Error::Sys("ioctl TUNSETIFF", name, ENOTSUP)); }
Result<bool> RemoveTunDevice(const std::string&) { return false; }
std::string TunDeviceOf(pid_t) { return {}; }

}  // namespace velmora::platform
