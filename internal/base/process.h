// The process calls of the platform layer, for the session manager: starting openvpn,
// naming a running process by what cannot be reused (its start time and executable), and
// signalling and waiting for a process that is not our child. One file per platform
// (process_linux.cpp, process_darwin.cpp). The functions keep no state; a ProcessRef
// belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace velmora::platform {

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

  Status Signal(int sig);
  // Whether the process has ended within d (a zombie counts as ended).
  bool WaitGone(std::chrono::milliseconds d);

 private:
  ProcessRef(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  [[maybe_unused]] pid_t pid_;  // macOS signals by id; Linux holds fd_
  UniqueFd fd_;  // the process descriptor, where there is one
};

}  // namespace velmora::platform
