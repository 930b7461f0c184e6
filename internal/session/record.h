// The run record: while an openvpn runs, the state directory holds a small root-only file
// naming it (process id, start time, executable), written atomically and removed when the
// run ends. A daemon that was killed leaves it behind, and the next daemon ends that
// openvpn at start-up if the process is still the one recorded (EndLeftoverRun).
// The functions keep no state; the caller keeps two of them from working on one state
// directory at once (the daemon holds the state directory's lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"

namespace velmora::session {

// The file's name inside the state directory.
inline constexpr std::string_view kRunRecordName = "openvpn.run";

struct RunRecord {
  pid_t Pid = 0;
  platform::ProcIdentity Id;
};

// At daemon start-up, before the sessions directory is cleaned: if stateDirFd holds a run
// record whose process still runs with the recorded start time and executable, sends it
// SIGTERM, waits up to grace, then SIGKILL and up to 5 seconds more, and logs one line. A
// record that names another process (a reused id) or none is only removed; nothing is
// ever signalled then. The record is removed in every case. Blocks for at most
// grace + 5 seconds.
void EndLeftoverRun(int stateDirFd, std::chrono::milliseconds grace, Logger& log);

}  // namespace velmora::session
