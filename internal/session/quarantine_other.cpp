// Platforms without a download-quarantine mark: nothing to remove.
#include "internal/session/files.h"

namespace velmora::session {

void removeQuarantine(const std::string&) {}

}  // namespace velmora::session
