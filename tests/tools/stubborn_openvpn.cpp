// A stand-in for openvpn that ignores SIGTERM and only ends by SIGKILL. A compiled program
// rather than a script, so the kernel names it as its process's executable (a script shows
// its interpreter) and the run record of the daemon matches it.
#include <signal.h>
#include <unistd.h>

int main() {
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (;;) pause();
}
