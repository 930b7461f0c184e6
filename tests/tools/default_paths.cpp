// Prints the program's built-in locations, one "name=path" a line, for tests of files that
// must agree with them (the launchd job, its log rotation).

#include <cstdio>

#include "internal/base/path.h"
#include "internal/contract/paths.h"

int main() {
  const velmora::contract::Paths p = velmora::contract::DefaultPaths();
  std::printf("helper-dir=%s\nhelper=%s\nstate-dir=%s\nsock=%s\nrun-dir=%s\n", p.HelperDir.c_str(),
              p.Helper().c_str(), p.StateDir.c_str(), p.Sock.c_str(), p.RunDir.c_str());
  // The daemon's pid file, which newsyslog reads to signal it after a rotation.
  std::printf("pid-file=%s\n", velmora::JoinPath(p.StateDir, velmora::contract::kPidFileName).c_str());
  return 0;
}
