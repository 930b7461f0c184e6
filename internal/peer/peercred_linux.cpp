// Linux counterpart of the platform's LOCAL_PEERCRED: fills the same credential record from
// SO_PEERCRED (the peer's effective user and group id at connect time) and SO_PEERGROUPS
// (its supplementary groups). As in the macOS record, the effective group comes first, then
// the supplementary groups; the record is judged by the one rule of CredFromRecord.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "internal/peer/peer_internal.h"

namespace velmora::peer {

Result<CredRecord> readPeerRecord(int fd) {
  struct ucred uc {};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return credFailure(errno);
  // The kernel says how many groups there are when the buffer is too small; the list of a
  // peer is fixed at connect time, so the second call fits.
  std::vector<gid_t> groups(kCredGroups);
  for (int tries = 0;; ++tries) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || tries >= 3) return credFailure(errno);
    groups.resize(std::max<size_t>(glen / sizeof(gid_t), groups.size() * 2));
  }
  groups.insert(groups.begin(), uc.gid);
  CredRecord rec;
  rec.Version = 0;
  rec.UID = static_cast<uint32_t>(uc.uid);
  // The count as the kernel reports it (kept within the field's range, still above 16).
  rec.NGroups = static_cast<int16_t>(
      std::min<size_t>(groups.size(), std::numeric_limits<int16_t>::max()));
  size_t n = std::min<size_t>(groups.size(), kCredGroups);
  for (size_t i = 0; i < n; ++i) rec.Groups[i] = static_cast<uint32_t>(groups[i]);
  return rec;
}

}  // namespace velmora::peer
