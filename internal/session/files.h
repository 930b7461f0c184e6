// The private session directory of one openvpn run and its secret files: created through a
// descriptor of the sessions directory (never followed through a symbolic link, refused if
// the directory was swapped meanwhile), written with exclusive creation, and destroyed by
// overwriting every file with zeros before removal.
// The functions keep no state and take no locks; the caller keeps two calls from working
// on the same session directory at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/trust/trust.h"

namespace velmora::session {

// Wipes and removes every session directory ("s." and more, a real directory, not a link)
// directly inside runDir; other entries stay. Goes on after a failure and gives the first
// one. Called at daemon start, before any run exists. Everything goes through descriptors
// opened without following links; a file is zeroed only as wipe says.
Status CleanStale(const std::string& runDir);
// The same for the directory open at dirFd (shown as runDir); dirFd stays open.
Status CleanStaleAt(int dirFd, const std::string& runDir);

// Package-internal below this line (declared here for the package's own tests).

// (file name, contents) pairs, written in their order. The contents are the caller's (the
// secrets stay in the caller's buffers, which it clears).
using FileList = std::vector<std::pair<std::string, std::string_view>>;

// "s." and 16 lowercase hexadecimal digits from 8 bytes of the system's secure random
// source, or that source's failure.
Result<std::string> randomName();

// Creates runDir/name (0700) through a no-follow descriptor of runDir, whose owner must
// pass verifier.OwnerUIDOK and whose bits are repaired to 0700, writes the files into it,
// and then refuses the result if the path runDir no longer names the directory that was
// opened. A failure after the session directory was made wipes it through the descriptor,
// so no secret stays behind in a directory swapped away from runDir. afterOpen, when
// set, runs right after runDir was opened (tests use it to swap the directory).
Status createSession(const trust::Verifier& verifier, const std::string& runDir,
                     const std::string& name, const FileList& files,
                     const std::function<void()>& afterOpen = {});

// Writes the files into the directory name inside dirFd: each created exclusively with mode
// 0600, close-on-exec, no link followed. Not flushed.
Status writeFiles(int dirFd, const std::string& name, const FileList& files);

// Succeeds when runDir, looked up again without following a link, still has this identity.
Status sameDir(const std::string& runDir, dev_t dev, ino_t ino);

// Zeroes each regular file directly inside dir, then removes dir with everything in it.
// dir is opened without following a link and its files through that descriptor. A file
// with more than one name is zeroed only when it belongs to the directory's owner (nobody
// else's file is destroyed through a hard link planted there). A missing dir is no failure.
// Gives the first failure.
Status wipe(const std::string& dir);

// Overwrites a regular file with zeros over its whole size, in 4096-byte pieces, and
// flushes it to stable storage (F_FULLFSYNC on macOS). Anything that is not a regular file
// is left alone, and so is a hard-linked file of another owner than its directory's (as
// for wipe).
Status zeroFile(const std::string& path);

// Removes the download-quarantine mark from the file (following a link); failures and
// a missing mark are ignored. Does nothing where the platform has no such mark.
void removeQuarantine(const std::string& path);

}  // namespace velmora::session
