/*
 * Turns away a negative descriptor with EINVAL before any query, then lets CredFromRecord judge
 * the record the platform layer read.
 */
#include "internal/peer/accepted.h"

#include <cerrno>
#include <utility>

#include "internal/base/platform.h"

namespace velmora::peer {

Result<Cred> AcceptedGetter(int fd) {
  if (fd < 0) return Fail(Error(ErrnoText(EINVAL)));
  Result<CredRecord> rec = platform::PeerCredentials(fd);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return CredFromRecord(*rec);
}

}  // namespace velmora::peer
