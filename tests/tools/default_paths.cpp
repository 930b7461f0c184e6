// Prints the program's built-in locations, one "name=path" a line, for tests of files that
// must agree with them (the launchd job).

#include <cstdio>

#include "internal/contract/paths.h"

int main() {
  const velmora::contract::Paths p = velmora::contract::DefaultPaths();
  std::printf("helper-dir=%s\nhelper=%s\nstate-dir=%s\nsock=%s\nrun-dir=%s\n", p.HelperDir.c_str(),
              p.Helper().c_str(), p.StateDir.c_str(), p.Sock.c_str(), p.RunDir.c_str());
  return 0;
}
