// The download-quarantine mark of macOS, which would make the system refuse or question
// running the openvpn program.
#include <sys/xattr.h>

#include "internal/session/files.h"

namespace velmora::session {

void removeQuarantine(const std::string& path) {
  // Follows a link; an absent mark or any other failure is of no interest.
  (void)removexattr(path.c_str(), "com.apple.quarantine", 0);
}

}  // namespace velmora::session
