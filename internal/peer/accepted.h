// The credentials of a connection accepted from the daemon's own listener.
#pragma once

#include "internal/base/error.h"
#include "internal/peer/peer.h"

namespace velmora::peer {

// As SystemGetter, for a descriptor the caller knows to be a Unix-domain stream
// connection (it accepted it from its own Unix stream listener): the kind of socket is not
// asked again, only the kernel's credential record is read (one getsockopt, two on
// Linux). Fails as SystemGetter for a descriptor that is not open or when the kernel
// refuses the query. Safe from any thread.
Result<Cred> AcceptedGetter(int fd);

}  // namespace velmora::peer
