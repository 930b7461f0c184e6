// End-to-end test harness: runs the built program (or any program) with arguments and
// standard input, optionally as another user with real kernel credentials, and captures
// exit code, standard output and standard error. Also: root-owned scratch directories
// whose parent chain is closed to group and others, and the unprivileged test users.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct RunResult {
  int code = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Credentials for the child; without a uid the child runs as the caller.
struct Creds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups (empty: none)
};

struct RunOptions {
  std::string input;                      // standard input, then end of stream
  std::optional<Creds> as;                // run as this user (needs root)
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
  std::string cwd;                        // empty: "/"
  std::chrono::milliseconds timeout{60000};  // then SIGKILL, and the test fails
};

// Runs program (an absolute path) with args; waits for it to end.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opt = {});

// The program under test, copied once per test process into a root-owned 0755 directory
// under /var/lib/velmora-test, so an unprivileged user can run it (the build tree may be
// closed to others). Outside root, the build's own file.
const std::string& HelperBinary();

// RunProgram(HelperBinary(), args, opt). Inside a TEST body the bare name Run is hidden by
// ::testing::Test::Run, so tests call RunHelper.
RunResult RunHelper(const std::vector<std::string>& args, const RunOptions& opt = {});
inline RunResult Run(const std::vector<std::string>& args, const RunOptions& opt = {}) {
  return RunHelper(args, opt);
}

// A fresh directory, mode 0755, under /var/lib/velmora-test (owned by root when running as
// root; the chain /, /var, /var/lib, /var/lib/velmora-test is root-owned and not writable
// by group or others). Another user's go under its own u-<uid> there (ScratchUsable).
// Removed with its contents when destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

bool IsRoot();

// Whether ScratchDir can work: always for root; for another user when scripts/test-users
// made that user's scratch directory ("u-<uid>" under the scratch root).
bool ScratchUsable();

// The unprivileged test users made by scripts/test-users: "velmora-alice", "velmora-bob",
// "velmora-carol". Empty when the user does not exist.
std::optional<Creds> User(const std::string& name);

// Writes a file (creating or truncating it) with the given mode; fails the test on error.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// The whole content of a file; empty when it does not exist or cannot be read.
std::string ReadFile(const std::string& path);

// The names in a directory (without "." and ".."), in no particular order; empty when it
// does not exist or cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// The source tree (for fixtures), from VELMORA_SOURCE_DIR set by CTest.
std::string SourceDir();

}  // namespace velmora::testing

// Skips the current test unless running as root, with the reason.
#define VELMORA_REQUIRE_ROOT()                                                     \
  do {                                                                             \
    if (!::velmora::testing::IsRoot()) GTEST_SKIP() << "needs root to switch users"; \
  } while (0)
