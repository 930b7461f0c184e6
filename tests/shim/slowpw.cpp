// A slow user database for the daemon's tests, preloaded into the daemon (LD_PRELOAD): the
// look-up by name of a user whose name begins with "velmora-slow" takes
// VELMORA_SLOW_LOOKUP_SECONDS seconds (10 if unset) and finds nobody, as a directory
// server that does not answer would. Every other look-up goes to the C library.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getpwnam_r(const char* name, struct passwd* pw, char* buf, size_t len,
                          struct passwd** result) {
  using real_t = int (*)(const char*, struct passwd*, char*, size_t, struct passwd**);
  static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getpwnam_r"));
  if (std::strncmp(name, "velmora-slow", 12) == 0) {
    const char* s = std::getenv("VELMORA_SLOW_LOOKUP_SECONDS");
    unsigned left = s != nullptr ? static_cast<unsigned>(std::atoi(s)) : 10u;
    while (left > 0) left = sleep(left);
    *result = nullptr;
    return 0;
  }
  return real(name, pw, buf, len, result);
}
