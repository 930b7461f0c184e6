// Declarations shared by the files of the peer package and its tests, not by its users.
#pragma once

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/peer/peer.h"

namespace velmora::peer {

// The platform's reading of the credential record of a connected socket
// (peercred_darwin.cpp, peercred_linux.cpp); SystemGetter has already made sure the
// descriptor is a Unix-domain stream socket.
Result<CredRecord> readPeerRecord(int fd);

// The failure of a refused credential query with the system's err.
inline std::unexpected<Error> credFailure(int err) {
  return Fail(Format("LOCAL_PEERCRED: %v", Error(ErrnoText(err))));
}

}  // namespace velmora::peer
