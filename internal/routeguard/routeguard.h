// The route guard of one run: it makes the run's fail-closed routes (and on Linux the
// tunnel's device) before openvpn starts, refuses a start the table would not let keep its
// promise, then watches the kernel's tables until the run ends, keeps the helper's routes
// where the tunnel is and ends the run on the first violation (machine.h has the rules).
// At the end it removes everything of the run.
//
// The guard judges the tables, never the routing messages: any message only wakes it. It
// then discards what is waiting (a bounded amount) and reads the link, address and route
// tables, the lookups and the tunnel from the Source, at most once per MinInterval while
// woken (a flood of messages costs a bounded number of readings), and also every
// Source::Period() where that is set. A reading that fails, or a change the Source cannot
// make, ends the run: a guard that cannot see or act must not let it go on.
//
// A Guard owns one thread, which waits in poll(2) and does no per-packet work. Watch, Stop
// and Close may be called from any thread of the daemon (on Linux the device is found in
// the calling thread's network namespace); the end callback runs on the guard's thread.
// Costs on Linux: StartGuard about half a millisecond, most of it the kernel registering
// the tunnel's device; Close some tens of milliseconds, the device's unregistering; a
// reading three dumps and a lookup per prefix.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/routeguard/machine.h"
#include "internal/routeguard/source.h"

namespace velmora::routeguard {

// Called at most once, on the guard's thread, with why the run must end, in Russian
// ("маршрут 0.0.0.0/1 через velmora-tun"). When the cause was on the tunnel, the tunnel is
// down already. The guard reads and acts no more after it; the callback may block (it stops
// the run) and may call Stop and Close.
using OnEnd = std::function<void(const std::string& what)>;

class Guard {
 public:
  virtual ~Guard() = default;

  // openvpn has started as pid: from now on the guard reads the tables with it (its tun
  // descriptor names the tunnel). Until then it only holds the reject routes.
  virtual void Watch(pid_t openvpn) = 0;

  // No reading or change is made after Stop returns (one in progress is finished first;
  // the end callback is not waited for). For the process's reaper: call it before the pid
  // is released. Idempotent.
  virtual void Stop() = 0;

  // Stop, then removes the run's routes and device (Source::RemoveRun) and gives the first
  // failure of that. Once; later calls give nothing.
  virtual Status Close() = 0;
};

struct Options {
  // The clock the guard reads; unset: the steady clock.
  std::function<SteadyClock::time_point()> Now;
  // The shortest time between two readings while woken (a reading a first one asked for
  // is taken at once).
  std::chrono::milliseconds MinInterval{20};
};

// With src opened and subscribed: installs the run (Source::InstallRun), takes a reading
// and checks it (CheckStart), and starts the thread. A failure of any step (the message of
// CheckStart, or "сторож маршрутов: ..." for the rest) removes what was made and leaves
// nothing running. The guard destroyed (Close first, or it is done then) joins its thread.
Result<std::unique_ptr<Guard>> StartGuard(std::unique_ptr<Source> src,
                                          const std::vector<ovconfig::RoutePrefix>& routes, OnEnd onEnd,
                                          Options opt = {});

// The same with the platform's source (OpenSource).
Result<std::unique_ptr<Guard>> StartGuard(const std::vector<ovconfig::RoutePrefix>& routes, OnEnd onEnd);

}  // namespace velmora::routeguard
