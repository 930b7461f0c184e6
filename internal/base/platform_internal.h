// What the files of the platform layer share: what platform_posix.cpp takes from each
// system's file, and what both systems' files use. Nothing else includes it.
#pragma once

#include <cerrno>
#include <cstdint>

#include "internal/base/platform.h"

namespace velmora::platform {

// getgrouplist of the user name with primary group gid into groups, which has room for *n:
// the call's result, -1 when the room was too small. *n becomes the number stored (on
// Linux, when the room was too small, the number needed).
int groupList(const char* name, uint32_t gid, uint32_t* groups, int* n);

// The name of a signal that only this system has (SIGPWR, SIGINFO, ...), or null.
const char* systemSignalName(int sig);

// The signal's number (SIGTERM, SIGKILL).
int signalNumber(StopSignal sig);

// accept(2) failed with err only because there is nothing to take now: nothing waits at a
// non-blocking listener, what waited went away, or a signal came.
inline bool nothingToAccept(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR;
}

}  // namespace velmora::platform
