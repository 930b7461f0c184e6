// A stand-in for openvpn in the start-latency benchmark: answers --version like the real
// one and otherwise waits until a signal ends it. The benchmark pads a copy of it with
// zeros to the size of the real program, so that checksumming it costs the same.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("OpenVPN 2.6.3 x86_64-pc-linux-gnu [stand-in]");
    return 0;
  }
  // SIGTERM keeps its default action: the process ends by the signal, as openvpn would
  // appear to a watcher that only looks at the wait status.
  for (;;) pause();
}
