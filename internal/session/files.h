// The private session directory of one openvpn run and its secret files: created through a
// descriptor of the sessions directory (never followed through a symbolic link, refused if
// the directory was swapped meanwhile), written with exclusive creation, and destroyed by
// overwriting every file with zeros before removal.
// The functions keep no state and take no locks; the caller keeps two calls from working
// on the same session directory at once.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace velmora::session {

// Wipes and removes every session directory ("s." and more, a real directory, not a link)
// directly inside runDir; other entries stay. Goes on after a failure and gives the first
// one. Called at daemon start, before any run exists. Everything goes through descriptors
// opened without following links; a file is zeroed only as wipe says.
Status CleanStale(const std::string& runDir);
// The same for the directory open at dirFd (shown as runDir); dirFd stays open.
Status CleanStaleAt(int dirFd, const std::string& runDir);

}  // namespace velmora::session
