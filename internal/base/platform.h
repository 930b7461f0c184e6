// The platform layer: every call whose form differs between Linux and macOS, and every
// system call of the program outside base/fs and base/net, behind this one interface.
// platform_linux.cpp and platform_darwin.cpp are each system's side (CMake builds the one
// of the system); platform_posix.cpp holds the calls of the same form on both. No other
// code but base/fs and base/net includes a system-call header (scripts/test checks), and
// none has platform conditionals: what a system lacks fails there with ENOTSUP (or, where
// there is nothing to do, does nothing), and platform_abi.h writes out the kernels' routing
// messages, which each system's file checks against its own headers.
//
// Failures are Errors in the form "op: reason" (or "op path: reason") that keep the
// system's errno (Error::Errno). Every function is safe from any thread and keeps no state,
// unless it says otherwise.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace velmora::platform {

// ---- sockets and pipes ----

// A Unix-domain stream socket, close-on-exec from the start (non-blocking if asked), and
// one that never raises SIGPIPE on a write to a closed peer. Fails as "socket: reason".
Result<UniqueFd> UnixStreamSocket(bool nonblocking);

// Accepts one connection on the listening socket fd: close-on-exec, blocking (whatever
// the listener is), no SIGPIPE on writes. None when there is nothing to take now (nothing
// waits at a non-blocking listener, what waited went away, a signal came), which costs no
// error text. Fails as "accept: reason" with accept(2)'s errno (EMFILE out of descriptors).
Result<std::optional<UniqueFd>> AcceptConn(int fd);

// The flags for send(2) on a socket made or accepted above: no SIGPIPE, plus extra.
int SendFlags(int extra);

// A pipe whose two ends are close-on-exec from the start. Fails as "pipe: reason".
Result<Pipe> PipeCloexec();

// ---- files ----

// Flushes the file's data to stable storage: on macOS to the drive itself (F_FULLFSYNC),
// falling back to fsync where the file system has no such flush. Fails as "op path: reason".
Status FlushToStorage(int fd, std::string_view op, std::string_view path);

// The path of the running program file. Failure texts are the system's.
Result<std::string> ExecutablePath();

// The path the system gives for the file open at fd (Linux: the link /proc/self/fd/N;
// macOS: fcntl F_GETPATH). It may be stale, the file renamed or removed since: the caller
// checks that the path still names that file. Failure texts are the system's.
Result<std::string> DescriptorPath(int fd);

// Removes the download-quarantine mark of macOS ("com.apple.quarantine", which would make
// the system refuse or question running the program) from the file, following a link.
// Failures and a missing mark are of no interest; elsewhere there is no mark.
void RemoveQuarantine(const std::string& path);

// One entry of a file's extended ACL, as far as the trust checks need it.
struct ACLEntry {
  enum class Kind { kAllow, kDeny };
  enum class Who { kUser, kGroup, kUnknown };
  Kind kind = Kind::kAllow;
  Who who = Who::kUnknown;
  uint32_t id = 0;       // the user or group id (kUnknown: a qualifier we cannot map)
  bool write = false;    // write data / add a file to a directory
  bool append = false;   // append data / add a subdirectory
  bool deleteChild = false;
  bool remove = false;   // delete the object itself
  bool writeAttributes = false;
  bool writeExtAttributes = false;
  bool writeSecurity = false;
  bool changeOwner = false;
  // Only passed on to what is created inside, applied to the object itself never.
  bool onlyInherit = false;
};

// The extended ACL entries of path itself (a final symbolic link is not followed). Linux
// has none beyond POSIX ACLs, whose grants show in the group mode bits: always empty there.
// A failure to read the list is given with the system's reason.
Result<std::vector<ACLEntry>> ExtendedACL(const std::string& path);

// ---- memory, randomness, error texts ----

// Overwrites n bytes at p with zeros in a way the compiler may not drop as a dead store
// (explicit_bzero on Linux, memset_s on macOS).
void SecureZero(void* p, size_t n);

// Keeps the allocator to one arena for the whole process, where it keeps one per thread
// otherwise (a daemon of short-lived threads). Call before threads start.
void LimitMallocArenas();
// Gives memory the allocator holds free back to the system (the daemon calls it when it
// goes idle, so an idle daemon does not keep what a burst of connections used).
void ReleaseFreeMemory();

// n bytes from the system's cryptographically secure source. Fails with the call's name
// and the system's reason.
Status FillRandom(void* buf, size_t n);

// strerror_r's text for err, in whichever form the C library has it; empty if unknown.
std::string SystemErrorText(int err);

// A streaming SHA-256 digest (OpenSSL's EVP on Linux, CommonCrypto's on macOS). One object
// is used by one thread at a time; Final is called once. Not copyable (on Linux it owns the
// library's digest context).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  std::array<unsigned char, 32> Final();

 private:
  alignas(16) unsigned char state_[128];
};

// ---- the program's signals ----

// The signals that end the program in order (TERM, INT, HUP, QUIT: never with openvpn and
// the secrets left behind) and the one that reopens the daemon's log (USR1), blocked in the
// calling thread and so in every thread it starts afterwards. main calls it first.
void BlockProgramSignals();
// Gives the stop signals their default action back (when no thread can wait for them).
void UnblockStopSignals();
enum class SignalKind { kStop, kReopenLog };
// Returns when a signal of the kind has arrived (they are blocked, see above; one that
// arrives while nobody waits stays pending until the next wait).
void WaitSignal(SignalKind kind);

// ---- processes ----

// The two signals the program sends openvpn.
enum class StopSignal { kTerm, kKill };

// The conventional name of a signal number, "SIG" prefix included ("SIGTERM", and the ones
// only this system has, such as SIGPWR or SIGINFO); "SIG<n>" for a number without a name.
std::string SignalName(int sig);

// The name a start failure carries ("posix_spawn <program>: <reason>"), the same on every
// platform, since it reaches the client in the launch-failed message.
inline constexpr std::string_view kSpawnOp = "posix_spawn";

// Starts program with exactly argv {program, "--config", config}, the one environment
// entry env, dir as working directory, the null device as input and out as both output
// streams. The child gets an empty signal mask, default dispositions and no other
// descriptor of the daemon. Returns once the program has been executed, or with the
// failure of a step before (named kSpawnOp). On Linux the child also gets SIGTERM as its
// parent-death signal: it fires when the calling thread ends, so call this only from a
// thread that lives until the child has been reaped.
Result<pid_t> SpawnOpenVPN(const std::string& program, const std::string& dir,
                           const std::string& config, const std::string& env, int out);

// For a child of ours: sends it the signal (a failure is of no interest: the child may have
// ended); waits until it has ended without reaping it, so its id stays taken; reaps it,
// giving its wait status (none when the wait gave none).
void SignalChild(pid_t pid, StopSignal sig);
void WaitChildEnded(pid_t pid);
std::optional<int> ReapChild(pid_t pid);

// What tells one process apart from a later one with the same id: when it was started
// (with the boot it belongs to, where start times count from boot) and the path of the
// program it executes, as the kernel reports them.
struct ProcIdentity {
  std::string Start;
  std::string Exe;
};

// The identity of the running process pid; a failure when there is none (or it cannot be
// read).
Result<ProcIdentity> ProcessIdentity(pid_t pid);

// A running process held so that signals reach it and no later process with its id: a
// process descriptor on Linux; on macOS the id itself (a process that ends between Open and
// Signal could be replaced in that moment). Not for our own children (waiting does not
// reap). Move-only.
class ProcessRef {
 public:
  // Fails when there is no such process.
  static Result<ProcessRef> Open(pid_t pid);
  ProcessRef(ProcessRef&& o) noexcept = default;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  ProcessRef& operator=(ProcessRef&&) = delete;

  Status Signal(StopSignal sig);
  // Whether the process has ended within d (a zombie counts as ended).
  bool WaitGone(std::chrono::milliseconds d);

 private:
  ProcessRef(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  [[maybe_unused]] pid_t pid_;  // macOS signals by id; Linux holds fd_
  UniqueFd fd_;  // the process descriptor, where there is one
};

// ---- the network ----

// An IPv4 TCP socket, close-on-exec, blocking ("socket: reason").
Result<UniqueFd> TCPSocket();
// Binds fd to 127.0.0.1:port with address reuse on, as a server sets it ("bind: reason";
// Errno EADDRINUSE while another socket holds the port).
Status BindLoopback(int fd, uint16_t port);

// ---- peer credentials and the user database ----

// Group slots in the kernel's credential record.
inline constexpr int kCredGroups = 16;

// The kernel's credential record of a Unix-domain peer (the layout of macOS's xucred):
// version, user id, number of groups, group slots. On Linux it is filled from SO_PEERCRED
// (the peer's effective user and group at connect time) and SO_PEERGROUPS (its
// supplementary groups), the effective group first as in xucred, and the count as the
// kernel reports it (within the field's range, still above 16).
struct CredRecord {
  uint32_t Version = 0;
  uint32_t UID = 0;
  int16_t NGroups = 0;
  uint32_t Groups[kCredGroups] = {};
};

// Whether fd is a Unix-domain stream socket: false for any other socket and for a
// descriptor that is no socket; a failure ("getsockname: reason") for one that is not open.
Result<bool> IsUnixStream(int fd);
// The credential record of the peer of the connected Unix stream socket fd (LOCAL_PEERCRED
// at level SOL_LOCAL on macOS); a refused query fails as "LOCAL_PEERCRED: reason". One
// getsockopt (two on Linux).
Result<CredRecord> PeerCredentials(int fd);

// The user id of name in the system's user database (getpwnam_r); none for an unknown
// name; a failed query as "user: lookup username <name>: reason". Each thread reuses a
// buffer of its own, so a query allocates nothing.
Result<std::optional<uint32_t>> UserIDOf(const std::string& name);
// Every group of the user uid (getpwuid_r, then getgrouplist with the user's primary
// group): "getpwuid_r <uid>: reason", "пользователь с uid %d не найден" or
// "getgrouplist: группы пользователя %q не получены" when that cannot be had.
Result<std::vector<uint32_t>> GroupsOf(uint32_t uid);

// ---- routing: the kernel's tables and the few changes the route guard makes ----
// The messages themselves are routeguard's to build and decode (platform_abi.h has their
// layout); these calls only carry them. Each system has its own routing interface, named by
// RoutingKernel(); the calls of the other one fail with ENOTSUP.

enum class Routing { kNetlink, kRouteSocket };
Routing RoutingKernel();

// A routing socket that becomes readable whenever the kernel's routes, addresses, links
// (or, on Linux, policy rules) may have changed, by anyone's doing: rtnetlink subscribed to
// those groups, or a PF_ROUTE socket. Its messages only say that something changed.
Result<UniqueFd> OpenRouteMonitor();
// Reads and discards up to max datagrams waiting on fd without blocking. A failure to read
// the socket (other than nothing waiting, or, on Linux, messages the kernel had to drop,
// which say no more than the ones kept) is given.
Status DiscardWaiting(int fd, int max);

// Linux: an rtnetlink socket for requests ("socket rtnetlink: reason", "bind rtnetlink:
// reason"); the kernel's answers come only to it.
Result<UniqueFd> OpenNetlinkRequests();
// Sends one whole message to the kernel over an rtnetlink or PF_ROUTE socket. A refused
// PF_ROUTE change (RTM_ADD, RTM_DELETE) is the send's own failure, its Errno the kernel's
// answer (EEXIST, ESRCH, ...).
Status SendToKernel(int fd, std::span<const uint8_t> msg);
// Linux: one datagram the kernel sent to the rtnetlink socket fd, into buf (anything from
// another sender is dropped unread); its length. A datagram larger than buf fails (EMSGSIZE)
// rather than be cut.
Result<size_t> ReceiveFromKernel(int fd, std::span<uint8_t> buf);

// macOS: a PF_ROUTE socket to write changes to, shut for reading (as route(8) has it, so
// the copies of its own messages the kernel hands back do not pile up in it).
Result<UniqueFd> OpenRouteWriter();
// macOS: one routing sysctl's whole answer (NET_RT_DUMP: the routes; NET_RT_IFLIST: the
// interfaces and their addresses) for family af (0: all) and, for the interfaces, one
// interface index (0: all).
enum class RouteTable { kRoutes, kInterfaces };
Result<std::vector<uint8_t>> ReadRouteTable(RouteTable what, int af, uint32_t ifindex);
// macOS: the kernel-control sockets the process pid holds (the control's name and the unit
// it is connected to, 0 for none; a descriptor closed meanwhile is left out); empty when
// the process has ended.
struct KernelControl {
  std::string name;
  uint32_t unit = 0;
};
Result<std::vector<KernelControl>> KernelControlsOf(pid_t pid);

// Linux: the tun device name, made for the run before openvpn opens it: no packet
// information, persistent, owned by owner, its IPv6 off and router advertisements refused
// while it is still down. One of that name nobody holds is removed first.
Status MakeTunDevice(const std::string& name, uint32_t owner);
// Linux: removes the tun device name if nobody holds it; whether there was one. One that a
// process holds fails ("устройство %s занято другим процессом").
Result<bool> RemoveTunDevice(const std::string& name);
// Linux: the name of the tun device the process pid holds open, or empty (none, or the
// process cannot be read: gone, a zombie).
std::string TunDeviceOf(pid_t pid);

// The name of interface ifindex now; empty when there is none.
std::string InterfaceName(uint32_t ifindex);
// Takes the interface name down (IFF_UP cleared through SIOCSIFFLAGS, nothing else changed).
Status SetInterfaceDown(const std::string& name);

}  // namespace velmora::platform
