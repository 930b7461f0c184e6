// Every system call whose form differs between Linux and macOS, in one place. Shared code
// calls these and has no platform conditionals of its own; CMake builds platform_linux.cpp
// or platform_darwin.cpp. (The kernel's peer credentials and the quarantine mark, which
// exist on one side only, live in peer/peercred_* and session/quarantine_*; how openvpn is
// started and a leftover one is identified and ended, in session/process_*.)
//
// Every function is safe from any thread and keeps no state, unless it says otherwise.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::platform {

// ---- descriptors ----

// A Unix-domain stream socket, close-on-exec from the start (non-blocking if asked), and
// one that never raises SIGPIPE on a write to a closed peer. -1 with errno on failure.
int UnixStreamSocket(bool nonblocking);

// Accepts one connection on the listening socket fd: close-on-exec, blocking (whatever
// the listener is), no SIGPIPE on writes. -1 with errno on failure, as accept(2).
int AcceptConn(int fd);

// Linux: an epoll instance for the listening socket fd and wakeFd (-1: none), on which any
// number of threads wait in WaitListener. A connection wakes one of them, the one that
// began waiting last, so under light traffic the same warm thread takes one client after
// another. -1 with errno when it cannot be made. macOS has none (-1, ENOTSUP): its
// waiters poll the listener, and every one of them wakes.
int ListenerWaitFd(int fd, int wakeFd);

// Waits on waitFd from ListenerWaitFd for at most waitMs (-1: without limit): 1 for a
// connection on its listener (another thread may still take it first), 0 for its wakeFd or
// for nothing in time, -1 with errno.
int WaitListener(int waitFd, int waitMs);

// An IPv4 TCP socket, close-on-exec from the start, blocking. -1 with errno on failure.
int InetStreamSocket();

// The flags for send(2) on a socket made or accepted above: no SIGPIPE, plus extra.
int SendFlags(int extra);

// A pipe whose two ends are close-on-exec from the start. -1 with errno on failure.
int PipeCloexec(int fds[2]);

// Flushes the file's data to stable storage: on macOS to the drive itself (F_FULLFSYNC),
// falling back to fsync where the file system has no such flush. 0, or the errno.
int FlushToStorage(int fd);

// ---- memory ----

// Overwrites n bytes at p with zeros in a way the compiler may not drop as a dead store
// (explicit_bzero on Linux, memset_s on macOS).
void SecureZero(void* p, size_t n);

// ---- processes ----

// Makes the child of posix_spawn start with no descriptor of ours beyond those the file
// actions place (0, 1, 2): adds to the actions or to the spawn flags. 0 or an errno.
int SpawnCloseOthers(posix_spawn_file_actions_t* actions, short* flags);

// The path of the running program file. Failure texts are the system's.
Result<std::string> ExecutablePath();

// The path the system gives for the file open at fd (Linux: the link /proc/self/fd/N;
// macOS: fcntl F_GETPATH). It may be stale, the file renamed or removed since: the caller
// checks that the path still names that file. Failure texts are the system's.
Result<std::string> DescriptorPath(int fd);

// Keeps the allocator to one arena for the whole process, where it keeps one per thread
// otherwise (a daemon of short-lived threads). Call before threads start.
void LimitMallocArenas();
// Gives memory the allocator holds free back to the system (the daemon calls it when it
// goes idle, so an idle daemon does not keep what a burst of connections used).
void ReleaseFreeMemory();

// The name of a signal that only this platform has (SIGPWR, SIGINFO, ...), or null.
const char* PlatformSignalName(int sig);

// strerror_r's text for err, in whichever form the C library has it; empty if unknown.
std::string SystemErrorText(int err);

// ---- the user database and randomness ----

// getgrouplist of the user name with primary group gid into groups, which has room for *n:
// the call's result, -1 when the room was too small. *n becomes the number stored (on
// Linux, when the room was too small, the number needed).
int GroupList(const char* name, uint32_t gid, uint32_t* groups, int* n);

// n bytes from the system's cryptographically secure source. Fails with the call's name
// and the system's reason.
Status FillRandom(void* buf, size_t n);

// ---- extended access control lists ----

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

// ---- SHA-256 ----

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

}  // namespace velmora::platform
