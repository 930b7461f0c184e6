// The kernel's credentials of a Unix-domain peer on macOS: LOCAL_PEERCRED at level
// SOL_LOCAL gives the xucred record, copied field by field into our CredRecord.
#include <sys/param.h>
#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>

#include "internal/peer/peer_internal.h"

namespace velmora::peer {

Result<CredRecord> readPeerRecord(int fd) {
  struct xucred xu {};
  socklen_t len = sizeof xu;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &xu, &len) != 0) return credFailure(errno);
  CredRecord rec;
  rec.Version = xu.cr_version;
  rec.UID = static_cast<uint32_t>(xu.cr_uid);
  rec.NGroups = static_cast<int16_t>(xu.cr_ngroups);
  // The record has NGROUPS (16) group slots.
  constexpr int slots = std::min<int>(kCredGroups, NGROUPS);
  for (int i = 0; i < slots; ++i) rec.Groups[i] = static_cast<uint32_t>(xu.cr_groups[i]);
  return rec;
}

}  // namespace velmora::peer
