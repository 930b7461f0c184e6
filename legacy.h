// Removal, at daemon start, of what the earlier layout left behind: its socket and its
// sessions directory (whose secrets are wiped before anything is deleted). Nothing here
// fails the start: every outcome is only logged. uid is the daemon's effective user id: a
// legacy sessions directory is trusted with its secrets only when it belongs to root (or
// that user) and is closed to writing by group and others; any other is removed without
// opening a file in it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/log.h"

namespace velmora {

void cleanLegacy(const std::string& legacySock, const std::string& legacyRunDir, uint32_t uid, Logger& log);
void removeLegacy(const std::string& path, Logger& log);
void removeLegacyDir(const std::string& path, uint32_t uid, Logger& log);

}  // namespace velmora
