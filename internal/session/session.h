// The session Manager: owns the one openvpn process the daemon may run at a time. It checks
// a start request, re-verifies the installation, writes the run's secret files into a fresh
// session directory, starts openvpn with a fixed command line and environment, watches it
// until it ends, records how it ended and destroys the session directory. In the attached
// mode the run is tied to the client's connection.
//
// Thread safety: every public method may be called from any thread at once. One lock
// guards the current run and the last exit record; a start holds it for its whole length
// (so starts are serialized), Active/Status/Stop hold it only to read. No wait for a
// process happens under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/contract/paths.h"
#include "internal/routeguard/routeguard.h"
#include "internal/session/types.h"

namespace velmora::session {

using Clock = std::chrono::system_clock;

// How long a process may take to end after SIGTERM, by default.
inline constexpr std::chrono::seconds kDefaultGrace{8};
// How long stopRun waits after SIGKILL before it gives up.
inline constexpr std::chrono::seconds kKillWait{5};
// How long the watcher waits for the rest of the output once the process has exited.
inline constexpr std::chrono::seconds kDrainLimit{2};
// Capacity of a run's output ring.
inline constexpr size_t kRingSize = 2048;
// The whole environment of openvpn.
inline constexpr std::string_view kChildEnv = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

struct Config {
  contract::Paths Paths;                            // RunDir and OpenVPN() are used
  // The installation check of every start (the daemon's Verifier::Verify); required.
  std::function<velmora::Status()> Verify;
  // Who may own RunDir (the Verifier's OwnerUIDOK, RunDirOwnerRule); required.
  std::function<bool(uint32_t)> RunDirOwnerOK;
  std::shared_ptr<velmora::Logger> Logger;          // unset: a log on standard error
  std::chrono::nanoseconds Grace{0};                // zero: kDefaultGrace
  std::function<Clock::time_point()> Now;           // unset: the system clock
  // The state directory, open (the caller keeps it open while the Manager lives): each
  // run's record goes there while openvpn runs (record.h). -1: no record is kept.
  int RecordDirFd = -1;
  // Makes a run's route guard before its openvpn starts (routeguard::StartGuard in the
  // daemon as root); its failure refuses the start. Unset: runs have no guard (a daemon
  // that is not root can neither change routes nor let openvpn make a tunnel).
  std::function<Result<std::unique_ptr<routeguard::Guard>>(
      const std::vector<ovconfig::RoutePrefix>& routes, routeguard::OnEnd onEnd)>
      Guard;
};

// The client's connection of an attached run, as the Manager uses it: one thread reads,
// another may call Close at any time. Close must wake a Read blocked in another thread
// (shutdown, not close, of a socket) and be idempotent; the descriptor is released only
// when the object goes, so no thread can reach a reused descriptor number.
class Owner {
 public:
  virtual ~Owner() = default;
  // Up to n bytes; 0 at the end of the stream. Waits without limit.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// An Owner over a connected socket descriptor, which it takes over: Read is read(2), Close
// is shutdown(SHUT_RDWR), and the descriptor is closed when the object goes.
std::shared_ptr<Owner> OwnerFromFd(int fd);

// The session manager as the control server drives it (the Manager below; a test may give
// the server another). Every method is safe from any thread.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Whether a run is current.
  virtual bool Active() const = 0;
  // A snapshot: the current run's pid, port and start time, or the last exit record.
  virtual RunState Status() const = 0;
  // Stops the current run; gives whether one was current. Returns once it has ended or
  // the stop gave up.
  virtual bool Stop() = 0;
  // Starts a run for req and gives its process id, or a session refusal. owner is none
  // for a plain start and the client's connection for an attached one. req stays the
  // caller's: nothing keeps a copy of its secrets.
  virtual Result<int> Start(const StartRequest& req, std::shared_ptr<Owner> owner) = 0;
};

class Manager final : public Tunnel {
 public:
  // A Manager with no run and no exit record; defaults filled into cfg. Starts nothing.
  explicit Manager(Config cfg);
  static std::shared_ptr<Manager> New(Config cfg) { return std::make_shared<Manager>(std::move(cfg)); }

  // Stops a current run (as Shutdown) and waits for every task of every run to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool Active() const override;
  RunState Status() const override;

  // Checks the request, verifies the installation, creates the session directory and
  // starts openvpn. Gives its process id, or a session refusal (see types.h: "busy" while
  // a run is current, whatever the values; then the codes of Validate; then
  // "openvpn-untrusted"; then "launch-failed", also when another process holds the
  // management port on 127.0.0.1 or the route guard refuses). A refused start changes
  // nothing, on disk, in the routing table or in the Manager. Cost: the installation check (reads and hashes files) under the lock.
  //
  // With an owner, the client's connection, the run is tied to it. On success the Manager
  // shares owner and reads from it in one blocking Read: a byte, end of stream or a
  // failure stops the run; when the run ends for any other reason the Manager calls Close
  // (the client sees end of stream). The caller may still write its response on the
  // connection; if that fails it calls Close, which stops the run. On failure owner was
  // not touched.
  Result<int> Start(const StartRequest& req, std::shared_ptr<Owner> owner) override;

  // Stops the current run: SIGTERM, up to Grace, SIGKILL, up to 5 seconds more. Gives
  // whether a run was current. Returns when that run has been finished off (exit
  // recorded, directory wiped, no longer current: a new Start may follow at once) or the
  // stop procedure gave up.
  bool Stop() override;

  // Stop, with its answer ignored. For daemon shutdown.
  void Shutdown();

 private:
  struct run;

  // The start after the checks.
  Result<std::shared_ptr<run>> launch(const CheckedStart& req, std::shared_ptr<Owner> owner);
  void watch(run* r);
  void watchOwner(run* r);
  void stopRun(run* r);
  // Removes the run's routes (the guard's Close), logging a failure.
  void closeGuard(run* r);

  Config cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<run> cur_;
  std::optional<Exit> last_;
  // The run made current most recently; its tasks are joined before the next run starts
  // and when the Manager goes.
  std::shared_ptr<run> prev_;
};

}  // namespace velmora::session
