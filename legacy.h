// Removal, at daemon start, of what the earlier layout left behind: its socket and its
// sessions directory (whose secrets are wiped before anything is deleted). Nothing here
// fails the start: every outcome is only logged.
#pragma once

#include <string>

#include "internal/base/log.h"

namespace velmora {

void cleanLegacy(const std::string& legacySock, const std::string& legacyRunDir, Logger& log);
void removeLegacy(const std::string& path, Logger& log);
void removeLegacyDir(const std::string& path, Logger& log);

}  // namespace velmora
