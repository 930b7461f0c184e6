// The Linux side of the platform layer (glibc). openvpn is started with vfork and exec so
// that it gets a parent-death signal, which posix_spawn cannot set, without copying the
// daemon's address space; running processes are held through process descriptors.
#include "internal/base/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/base/format.h"
#include "internal/base/platform_abi.h"
#include "internal/base/platform_internal.h"

namespace velmora::platform {

Result<UniqueFd> UnixStreamSocket(bool nonblocking) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? static_cast<int>(SOCK_NONBLOCK) : 0), 0));
  if (!fd.valid()) return Fail(Error::Sys("socket", errno));
  return fd;
}

Result<std::optional<UniqueFd>> AcceptConn(int fd) {
  UniqueFd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (c.valid()) return std::optional(std::move(c));
  if (nothingToAccept(errno)) return std::nullopt;
  return Fail(Error::Sys("accept", errno));
}

int SendFlags(int extra) { return MSG_NOSIGNAL | extra; }

Result<Pipe> PipeCloexec() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Sys("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status FlushToStorage(int fd, std::string_view op, std::string_view path) {
  if (::fsync(fd) != 0) return Fail(Error::Sys(op, path, errno));
  return {};
}

// Linux has no download-quarantine mark.
void RemoveQuarantine(const std::string&) {}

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

const char* systemSignalName(int sig) {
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

int groupList(const char* name, uint32_t gid, uint32_t* groups, int* n) {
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

Result<UniqueFd> TCPSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::Sys("socket", errno));
  return fd;
}

// ---- processes ----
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

Status ProcessRef::Signal(StopSignal sig) {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), signalNumber(sig), nullptr, 0) != 0) {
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

// ---- peer credentials ----

// As in the macOS record, the effective group first, then the supplementary groups.
Result<CredRecord> PeerCredentials(int fd) {
  struct ucred uc {};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return Fail(Error::Sys("LOCAL_PEERCRED", errno));
  // The kernel says how many groups there are when the buffer is too small; the list of a
  // peer is fixed at connect time, so the second call fits.
  std::vector<gid_t> groups(kCredGroups);
  for (int tries = 0;; ++tries) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || tries >= 3) return Fail(Error::Sys("LOCAL_PEERCRED", errno));
    groups.resize(std::max<size_t>(glen / sizeof(gid_t), groups.size() * 2));
  }
  groups.insert(groups.begin(), uc.gid);
  CredRecord rec;
  rec.Version = 0;
  rec.UID = static_cast<uint32_t>(uc.uid);
  // The count as the kernel reports it (kept within the field's range, still above 16).
  rec.NGroups = static_cast<int16_t>(
      std::min<size_t>(groups.size(), std::numeric_limits<int16_t>::max()));
  size_t n = std::min<size_t>(groups.size(), kCredGroups);
  for (size_t i = 0; i < n; ++i) rec.Groups[i] = static_cast<uint32_t>(groups[i]);
  return rec;
}


// ---- routing: rtnetlink, /dev/net/tun, /proc ----

// The written-out rtnetlink values the route guard builds and decodes with, against the
// kernel's headers.
// Each layout field by field; the byte fields of rtmsg and ifaddrmsg lie between the ones
// checked, in the kernel's order.
static_assert(nl::kHeaderSize == sizeof(nlmsghdr) && sizeof(nl::Header) == sizeof(nlmsghdr) &&
              offsetof(nl::Header, Type) == offsetof(nlmsghdr, nlmsg_type) &&
              offsetof(nl::Header, Flags) == offsetof(nlmsghdr, nlmsg_flags) &&
              offsetof(nl::Header, Seq) == offsetof(nlmsghdr, nlmsg_seq) && offsetof(nlmsghdr, nlmsg_pid) == 12);
static_assert(nl::kErrorSize == sizeof(nlmsgerr) && sizeof(nl::ErrorMsg) == sizeof(nlmsgerr) &&
              offsetof(nl::ErrorMsg, Request) == offsetof(nlmsgerr, msg));
static_assert(nl::kRtmsgSize == sizeof(rtmsg) && sizeof(nl::RtMsg) == sizeof(rtmsg) &&
              offsetof(rtmsg, rtm_dst_len) == 1 && offsetof(rtmsg, rtm_tos) == 3 &&
              offsetof(nl::RtMsg, Table) == offsetof(rtmsg, rtm_table) &&
              offsetof(nl::RtMsg, Protocol) == offsetof(rtmsg, rtm_protocol) &&
              offsetof(nl::RtMsg, Type) == offsetof(rtmsg, rtm_type) && offsetof(rtmsg, rtm_scope) == 6 &&
              offsetof(nl::RtMsg, Flags) == offsetof(rtmsg, rtm_flags));
static_assert(nl::kIfaddrmsgSize == sizeof(ifaddrmsg) && sizeof(nl::IfAddrMsg) == sizeof(ifaddrmsg) &&
              offsetof(ifaddrmsg, ifa_prefixlen) == 1 && offsetof(ifaddrmsg, ifa_scope) == 3 &&
              offsetof(nl::IfAddrMsg, Index) == offsetof(ifaddrmsg, ifa_index));
static_assert(nl::kIfinfomsgSize == sizeof(ifinfomsg) && sizeof(nl::IfInfoMsg) == sizeof(ifinfomsg) &&
              offsetof(nl::IfInfoMsg, Type) == offsetof(ifinfomsg, ifi_type) &&
              offsetof(nl::IfInfoMsg, Index) == offsetof(ifinfomsg, ifi_index) &&
              offsetof(nl::IfInfoMsg, Flags) == offsetof(ifinfomsg, ifi_flags) &&
              offsetof(nl::IfInfoMsg, Change) == offsetof(ifinfomsg, ifi_change));
static_assert(nl::kAttrHeader == sizeof(rtattr) && sizeof(nl::Attr) == sizeof(rtattr) &&
              offsetof(nl::Attr, Type) == offsetof(rtattr, rta_type));
static_assert(nl::kNexthopSize == sizeof(rtnexthop) && offsetof(rtnexthop, rtnh_ifindex) == 4);
static_assert(nl::Align(13) == NLMSG_ALIGN(13) && nl::Align(13) == RTA_ALIGN(13));
static_assert(nl::kAttrTypeMask == static_cast<uint16_t>(NLA_TYPE_MASK) && nl::kIfNameSize == IFNAMSIZ);
static_assert(nl::kError == NLMSG_ERROR && nl::kDone == NLMSG_DONE);
static_assert(nl::kNewLink == RTM_NEWLINK && nl::kNewAddr == RTM_NEWADDR && nl::kNewRoute == RTM_NEWROUTE &&
              nl::kGetLink == RTM_GETLINK && nl::kGetAddr == RTM_GETADDR && nl::kDelRoute == RTM_DELROUTE &&
              nl::kGetRoute == RTM_GETROUTE);
static_assert(nl::kFRequest == NLM_F_REQUEST && nl::kFAck == NLM_F_ACK && nl::kFExcl == NLM_F_EXCL &&
              nl::kFCreate == NLM_F_CREATE && nl::kFDump == NLM_F_DUMP);
static_assert(nl::kAfInet == AF_INET && nl::kAfInet6 == AF_INET6);
static_assert(nl::kIffUp == IFF_UP && nl::kRtmFCloned == RTM_F_CLONED);
static_assert(nl::kRtnUnicast == RTN_UNICAST && nl::kRtnLocal == RTN_LOCAL &&
              nl::kRtnBroadcast == RTN_BROADCAST && nl::kRtnAnycast == RTN_ANYCAST &&
              nl::kRtnMulticast == RTN_MULTICAST && nl::kRtnBlackhole == RTN_BLACKHOLE &&
              nl::kRtnUnreachable == RTN_UNREACHABLE && nl::kRtnProhibit == RTN_PROHIBIT);
static_assert(nl::kRtaDst == RTA_DST && nl::kRtaOif == RTA_OIF && nl::kRtaPriority == RTA_PRIORITY &&
              nl::kRtaMultipath == RTA_MULTIPATH && nl::kRtaTable == RTA_TABLE);
static_assert(nl::kIfaAddress == IFA_ADDRESS && nl::kIfaLocal == IFA_LOCAL &&
              nl::kIflaIfname == IFLA_IFNAME && nl::kIflaExtMask == IFLA_EXT_MASK &&
              nl::kExtFilterSkipStats == RTEXT_FILTER_SKIP_STATS);
static_assert(nl::kTableMain == RT_TABLE_MAIN && nl::kScopeUniverse == RT_SCOPE_UNIVERSE &&
              nl::kScopeLink == RT_SCOPE_LINK && nl::kScopeNowhere == RT_SCOPE_NOWHERE);
static_assert(nl::kGroupLink == RTMGRP_LINK && nl::kGroupIPv4Addr == RTMGRP_IPV4_IFADDR &&
              nl::kGroupIPv4Route == RTMGRP_IPV4_ROUTE && nl::kGroupIPv4Rule == RTMGRP_IPV4_RULE &&
              nl::kGroupIPv6Addr == RTMGRP_IPV6_IFADDR && nl::kGroupIPv6Route == RTMGRP_IPV6_ROUTE);

namespace {

constexpr char kTunPath[] = "/dev/net/tun";
constexpr char kIPv6Conf[] = "/proc/sys/net/ipv6/conf";

// A netlink route socket bound to groups; the failure keeps errno.
Result<UniqueFd> netlinkSocket(unsigned groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return Fail(Error::Sys("socket rtnetlink", errno));
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Fail(Error::Sys("bind rtnetlink", errno));
  }
  return fd;
}

// The device name, attached on a new descriptor of /dev/net/tun. excl: only if it does not
// exist yet. *err gets the errno of a refused attach.
Result<UniqueFd> attachTun(const std::string& name, bool excl, int* err) {
  if (name.size() >= IFNAMSIZ) return Fail(Error::Sys("ioctl TUNSETIFF", name, ENAMETOOLONG));
  auto fd = OpenDevice(kTunPath);
  if (!fd) return fd;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (excl ? IFF_TUN_EXCL : 0));
  if (::ioctl(fd->get(), TUNSETIFF, &ifr) != 0) {
    *err = errno;
    return Fail(Error::Sys("ioctl TUNSETIFF", name, errno));
  }
  return fd;
}

// Writes value into the IPv6 setting of the device (a sysctl file of /proc).
Status ipv6Setting(int confFd, const std::string& device, const char* setting, std::string_view value) {
  std::string path = Format("%s/%s/%s", kIPv6Conf, device, setting);
  auto fd = OpenWriteAt(confFd, setting, path);
  if (!fd) return Fail(fd.error());
  if (Status s = WriteAll(fd->get(), value, path); !s) return s;
  return fd->Close(path);
}

}  // namespace

Routing RoutingKernel() { return Routing::kNetlink; }

Result<UniqueFd> OpenRouteMonitor() {
  return netlinkSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                       RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE);
}

Result<UniqueFd> OpenNetlinkRequests() { return netlinkSocket(0); }

Status DiscardWaiting(int fd, int max) {
  char byte;
  for (int i = 0; i < max; ++i) {
    // A datagram larger than the buffer is discarded whole.
    ssize_t r = RetryEintr([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC); });
    if (r >= 0 || errno == ENOBUFS) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Sys("recv rtnetlink", errno));
    break;
  }
  return {};
}

Status SendToKernel(int fd, std::span<const uint8_t> msg) {
  sockaddr_nl k{};
  k.nl_family = AF_NETLINK;
  ssize_t r = RetryEintr([&] {
    return ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&k), sizeof k);
  });
  if (r < 0) return Fail(Error::Sys("send rtnetlink", errno));
  return {};
}

Result<size_t> ReceiveFromKernel(int fd, std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fl = sizeof from;
    ssize_t r = RetryEintr([&] {
      fl = sizeof from;
      return ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    });
    if (r < 0) return Fail(Error::Sys("recv rtnetlink", errno));
    if (static_cast<size_t>(r) > buf.size()) return Fail(Error::Sys("recv rtnetlink", EMSGSIZE));
    if (fl == sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0) return static_cast<size_t>(r);
  }
}

// macOS's calls: there is no PF_ROUTE here.
Result<UniqueFd> OpenRouteWriter() { return Fail(Error::Sys("socket PF_ROUTE", ENOTSUP)); }
Result<std::vector<uint8_t>> ReadRouteTable(RouteTable, int, uint32_t) { return Fail(Error::Sys("sysctl", ENOTSUP)); }
Result<std::vector<KernelControl>> KernelControlsOf(pid_t) { return Fail(Error::Sys("proc_pidinfo", ENOTSUP)); }

Result<bool> RemoveTunDevice(const std::string& name) {
  if (::if_nametoindex(name.c_str()) == 0) return false;
  int err = 0;
  auto fd = attachTun(name, false, &err);
  if (!fd) {
    if (err == EBUSY || err == EINVAL || err == EPERM) {
      return Fail(Format("устройство %s занято другим процессом", name));
    }
    return Fail(fd.error());
  }
  if (::ioctl(fd->get(), TUNSETPERSIST, 0) != 0) return Fail(Error::Sys("ioctl TUNSETPERSIST", name, errno));
  fd->reset();  // the last descriptor of a device that does not persist takes it away
  return true;
}

// The owner keeps other users from attaching to the device while openvpn does not hold it:
// kernels before the tun_permitted() fix (drivers/net/tun.c, 2025) let anyone attach to a
// persistent device that has neither owner nor group.
Status MakeTunDevice(const std::string& name, uint32_t owner) {
  int err = 0;
  auto fd = attachTun(name, true, &err);
  if (!fd && err == EBUSY) {
    if (auto r = RemoveTunDevice(name); !r) return std::unexpected(r.error());
    fd = attachTun(name, true, &err);
  }
  if (!fd) return Fail(fd.error());
  if (::ioctl(fd->get(), TUNSETPERSIST, 1) != 0) return Fail(Error::Sys("ioctl TUNSETPERSIST", name, errno));
  if (::ioctl(fd->get(), TUNSETOWNER, static_cast<unsigned long>(owner)) != 0) {
    return Fail(Error::Sys("ioctl TUNSETOWNER", name, errno));
  }
  // A kernel without IPv6 has no settings to change.
  if (auto ipv6 = Lstat(kIPv6Conf); ipv6 || ipv6.error().Errno() != ENOENT) {
    auto conf = OpenDir(Format("%s/%s", kIPv6Conf, name));
    if (!conf) return Fail(conf.error());
    if (Status s = ipv6Setting(conf->get(), name, "accept_ra", "0\n"); !s) return s;
    if (Status s = ipv6Setting(conf->get(), name, "disable_ipv6", "1\n"); !s) return s;
  }
  return {};
}

// "iff:" of a /dev/net/tun descriptor's fdinfo names its device.
std::string TunDeviceOf(pid_t pid) {
  const std::string fdPath = Format("/proc/%d/fd", pid);
  const std::string infoPath = Format("/proc/%d/fdinfo", pid);
  auto fds = OpenDir(fdPath);
  if (!fds) return "";
  auto names = ListDir(fds->get(), fdPath);
  if (!names) return "";
  for (const std::string& n : *names) {
    auto target = ReadLinkAt(fds->get(), n, fdPath);
    if (!target || *target != kTunPath) continue;
    auto info = OpenDir(infoPath);
    if (!info) return "";
    auto f = OpenFileAt(info->get(), n, infoPath);
    if (!f) continue;
    auto text = ReadUpTo(f->get(), 4096, infoPath);
    if (!text) continue;
    std::string_view t = *text;
    size_t at = t.rfind("\niff:\t") != std::string_view::npos ? t.rfind("\niff:\t") + 1
                : t.starts_with("iff:\t")                     ? 0
                                                              : std::string_view::npos;
    if (at == std::string_view::npos) continue;  // not attached to a device
    std::string_view name = t.substr(at + 5);
    return std::string(name.substr(0, name.find('\n')));
  }
  return "";
}

}  // namespace velmora::platform
