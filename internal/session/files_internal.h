// The session directory's pieces below CleanStale, for the session manager and the
// package's own tests. Same rules as files.h: no state, no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/session/files.h"

namespace velmora::session {

// (file name, contents) pairs, written in their order. The contents are the caller's (the
// secrets stay in the caller's buffers, which it clears).
using FileList = std::vector<std::pair<std::string, std::string_view>>;

// Who may own the sessions directory (the Verifier's OwnerUIDOK in the daemon).
using OwnerRule = std::function<bool(uint32_t)>;

// "s." and 16 lowercase hexadecimal digits from 8 bytes of the system's secure random
// source, or that source's failure.
Result<std::string> randomName();

// Creates runDir/name (0700) through a no-follow descriptor of runDir, whose owner must
// pass ownerOK and whose bits are repaired to 0700 (trust::HoldRunDir), writes the files
// into it, and then refuses the result if the path runDir no longer names the directory
// that was opened. A failure after the session directory was made wipes it through the
// descriptor, so no secret stays behind in a directory swapped away from runDir.
// afterOpen, when set, runs right after runDir was opened (tests use it to swap the
// directory).
Status createSession(const OwnerRule& ownerOK, const std::string& runDir, const std::string& name,
                     const FileList& files, const std::function<void()>& afterOpen = {});

// Writes the files into the directory name inside dirFd: each created exclusively with mode
// 0600, close-on-exec, no link followed. Not flushed.
Status writeFiles(int dirFd, const std::string& name, const FileList& files);

// Zeroes each regular file directly inside dir (its whole size, in 4096-byte pieces,
// flushed to stable storage: F_FULLFSYNC on macOS), then removes dir with everything in it.
// dir is opened without following a link and its files through that descriptor. A file
// with more than one name is zeroed only when it belongs to the directory's owner (nobody
// else's file is destroyed through a hard link planted there). A missing dir is no failure.
// Gives the first failure.
Status wipe(const std::string& dir);

}  // namespace velmora::session
