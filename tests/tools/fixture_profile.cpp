// Prints a profile in the accepted template, built from the test PKI, for the demo and for
// trying the helper by hand:
//   velmora-fixture-profile [--host H] [--port P] [--proto udp|tcp-client]
// The PKI lands under /var/lib/velmora-test (see tests/fixture/pki.h).

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/fixture/pki.h"

int main(int argc, char** argv) {
  velmora::testing::ProfileOptions opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--host") == 0) opt.host = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0) opt.port = argv[i + 1];
    else if (std::strcmp(argv[i], "--proto") == 0) opt.proto = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--host H] [--port P] [--proto udp|tcp-client]\n", argv[0]);
      return 2;
    }
  }
  const std::string p = velmora::testing::FixtureProfile(opt);
  std::fwrite(p.data(), 1, p.size(), stdout);
  return 0;
}
