// The daemon's benchmarks, each measured side by side with a baseline that does the least
// the machine allows for the same job: control round trips against a minimal Unix-socket
// server and against a plain server doing the same authorisation work, start latency
// against the same hashing, writing and spawning done plainly, validate-profile against
// cat, and the daemon's memory, threads and latency under a flood of refused and
// authorized connections. The daemon runs without root and so without a route guard; what
// the guard adds to a start as root comes from guard_bench, against the start latency.
//
// Runs as root: it lays out a scratch installation in test mode, starts the daemon as an
// unprivileged test user and runs every client as another test user (fork + setuid), so
// the kernel reports real peer credentials. The two sides of a ratio take turns in short
// rounds within one run, so the noise of a shared machine falls on both; figures are
// medians. Prints one line per figure with its goal and whether it is met; the exit code
// says only whether the benchmark could run, never whether a goal was met.
//
//   velmora-bench --standin PROGRAM [--profile-bench PROGRAM] [--guard-bench PROGRAM] [--quick]
//                 [--only round-trip|hello|start|flood|profile|guard ...]
//
// --only (repeatable) runs just the named figures, for looking at one of them closely.

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/json/json.h"
#include "tests/fixture/install.h"
#include "tests/fixture/pki.h"
#include "tests/harness.h"

extern char** environ;

namespace velmora::bench {
namespace {

using testing::Creds;

// ---- small tools ----

double nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    double lo = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
    m = (m + lo) / 2;
  }
  return m;
}

// Every process this run started, ended by the watchdog or on a failure.
std::vector<pid_t> gChildren;
pid_t gMainPid = 0;

void killChildren() {
  for (pid_t p : gChildren) {
    if (p > 0) ::kill(p, SIGKILL);
  }
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "velmora-bench: %s\n", msg.c_str());
  if (::getpid() == gMainPid) killChildren();
  std::exit(1);
}

std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

void onAlarm(int) {
  static const char msg[] = "velmora-bench: ran too long, stopped\n";
  (void)!::write(2, msg, sizeof msg - 1);
  killChildren();
  _exit(1);
}

// Interrupted: no daemon or client is left behind (the scratch directory may be).
void onStop(int) {
  killChildren();
  _exit(1);
}

// In a child just forked: the parent's clean-up is not the child's, then the user.
void dropTo(const Creds& c) {
  gChildren.clear();
  for (int sig : {SIGTERM, SIGINT, SIGALRM, SIGPIPE}) ::signal(sig, SIG_DFL);
  std::vector<gid_t> groups(c.groups.begin(), c.groups.end());
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(c.gid) != 0 || ::setuid(c.uid) != 0) {
    std::perror("velmora-bench: dropping privileges");
    _exit(127);
  }
}

// A child process running body as the given user; what body returns travels back over a
// pipe as a list of numbers.
struct Child {
  pid_t pid = -1;
  int rd = -1;
};

Child startAs(const Creds& as, const std::function<std::vector<double>()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die(sysErr("pipe"));
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die(sysErr("fork"));
  if (pid == 0) {
    ::close(p[0]);
    dropTo(as);
    std::vector<double> out = body();
    const char* b = reinterpret_cast<const char*>(out.data());
    size_t n = out.size() * sizeof(double);
    while (n > 0) {
      ssize_t w = ::write(p[1], b, n);
      if (w <= 0) _exit(1);
      b += w;
      n -= static_cast<size_t>(w);
    }
    _exit(0);
  }
  ::close(p[1]);
  gChildren.push_back(pid);
  return {pid, p[0]};
}

std::vector<double> collect(Child c) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    ssize_t r = ::read(c.rd, tmp, sizeof tmp);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(tmp, static_cast<size_t>(r));
  }
  ::close(c.rd);
  int st = 0;
  while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a client process failed");
  std::vector<double> out(buf.size() / sizeof(double));
  std::memcpy(out.data(), buf.data(), out.size() * sizeof(double));
  return out;
}

std::vector<double> runAs(const Creds& as, const std::function<std::vector<double>()>& body) {
  return collect(startAs(as, body));
}

// ---- the client side of the socket ----

struct Answer {
  bool connected = false;
  bool answered = false;  // a whole line (ending in a line feed) came back
  std::string line;
};

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval tv {10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange: connect, send the request, read up to the first line feed. A refused
// client is answered without its request being read, so a failed send is not the end.
Answer exchange(const std::string& path, std::string_view req) {
  Answer a;
  int fd = dial(path);
  if (fd < 0) return a;
  a.connected = true;
  std::string_view rest = req;
  while (!rest.empty()) {
    ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    rest.remove_prefix(static_cast<size_t>(w));
  }
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    a.line.append(buf, static_cast<size_t>(r));
    if (a.line.find('\n') != std::string::npos) {
      a.answered = true;
      break;
    }
  }
  ::close(fd);
  return a;
}

constexpr std::string_view kHello = "{\"op\":\"hello\"}\n";

bool isHello(const Answer& a) { return a.answered && a.line.rfind("{\"ok\":true,\"protocol\":1", 0) == 0; }
bool isOverloaded(const Answer& a) { return a.answered && a.line.find("\"overloaded\"") != std::string::npos; }
bool isForbidden(const Answer& a) { return a.answered && a.line.find("\"forbidden\"") != std::string::npos; }

[[noreturn]] void unexpected(const std::string& path, const Answer& a) {
  std::fprintf(stderr, "velmora-bench: %s answered %s\n", path.c_str(),
               a.answered ? a.line.c_str() : a.connected ? "nothing" : "no connection");
  _exit(5);
}

bool waitListening(const std::string& sock, double seconds) {
  double end = nowUs() + seconds * 1e6;
  while (nowUs() < end) {
    Answer a = exchange(sock, kHello);
    if (a.answered) return true;
    ::usleep(20000);
  }
  return false;
}

// ---- the baseline server: the least a control socket can do ----

// Single-threaded: accept, read the peer's credentials, read one line, write a fixed
// line, close. Runs until a signal ends it.
[[noreturn]] void baselineServer(int lfd) {
  static const char kReply[] =
      "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.2\",\"openvpn\":\"2.6.3\",\"active\":false}\n";
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0 || std::memchr(buf, '\n', static_cast<size_t>(r)) != nullptr) break;
      }
      (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

// ---- the plain server: the daemon's per-connection work for hello, written plainly ----

// What the plain server reads, laid out before it starts: the directories from / down to
// the one holding allowed-users, allowed-users itself and manifest.json.
struct PlainFiles {
  std::vector<std::string> chain;
  std::string allowed, manifest;
  uid_t self = 0;  // the server's user, which may own the installation in test mode
};

PlainFiles plainFiles(const std::string& helperDir, uid_t self) {
  PlainFiles f;
  f.chain.push_back("/");
  for (size_t pos = 1; pos <= helperDir.size();) {
    size_t next = helperDir.find('/', pos);
    if (next == std::string::npos) next = helperDir.size();
    if (next > pos) f.chain.push_back(helperDir.substr(0, next));
    pos = next + 1;
  }
  f.allowed = helperDir + "/allowed-users";
  f.manifest = helperDir + "/manifest.json";
  f.self = self;
  return f;
}

// The owner rule of a test-mode installation: root or the server's own user.
bool plainOwnerOK(const PlainFiles* f, const struct stat* st) { return st->st_uid == 0 || st->st_uid == f->self; }

// lstat of every directory of the chain and of the file: real directories and a regular
// file, acceptable owner, no write for group or others, no setuid/setgid/sticky on the file.
bool plainTrusted(const PlainFiles* f) {
  struct stat st;
  for (const std::string& d : f->chain) {
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !plainOwnerOK(f, &st) || (st.st_mode & 022) != 0)
      return false;
  }
  if (::lstat(f->allowed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !plainOwnerOK(f, &st) ||
      (st.st_mode & (022 | S_ISUID | S_ISGID | S_ISVTX)) != 0)
    return false;
  return true;
}

// Reads at most cap bytes of the file (without following a final link) into buf; the
// length, or -1.
ssize_t plainRead(const char* path, char* buf, size_t cap, int flags) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  size_t n = 0;
  while (n < cap) {
    ssize_t r = ::read(fd, buf + n, cap - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  return static_cast<ssize_t>(n);
}

bool plainTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Whether uid is an entry of allowed-users: its lines in file order, comments and white
// space dropped, a number compared as it is, a name looked up in the user database.
bool plainListed(const PlainFiles* f, uid_t uid) {
  static char file[65537], pwbuf[16384];
  ssize_t n = plainRead(f->allowed.c_str(), file, sizeof file, O_NOFOLLOW);
  if (n < 0) return false;
  if (static_cast<size_t>(n) == sizeof file) {  // longer than 64 KiB: the cut line goes
    n = sizeof file - 1;
    while (n > 0 && file[n - 1] != '\n') --n;
  }
  for (char *p = file, *end = file + n; p < end;) {
    char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    char* e = nl != nullptr ? nl : end;
    char* hash = static_cast<char*>(std::memchr(p, '#', static_cast<size_t>(e - p)));
    char* b = p;
    char* t = hash != nullptr ? hash : e;
    p = e + 1;
    while (b < t && (*b == ' ' || *b == '\t' || *b == '\r')) ++b;
    while (t > b && (t[-1] == ' ' || t[-1] == '\t' || t[-1] == '\r')) --t;
    size_t len = static_cast<size_t>(t - b);
    if (len == 0 || len > 64 || *b == '.' || *b == '-') continue;
    bool digits = true, token = true;
    for (char* c = b; c < t; ++c) {
      digits = digits && *c >= '0' && *c <= '9';
      token = token && plainTokenChar(*c);
    }
    if (!token) continue;
    *t = '\0';
    if (digits) {
      if (len <= 10 && std::strtoull(b, nullptr, 10) == uid) return true;
      continue;
    }
    struct passwd pw, *res = nullptr;
    if (::getpwnam_r(b, &pw, pwbuf, sizeof pwbuf, &res) == 0 && res != nullptr && pw.pw_uid == uid) return true;
  }
  return false;
}

// One process, one thread, a blocking accept loop: credentials, the admin group, the trust
// of allowed-users and its entries, the request line, manifest.json, the answer.
[[noreturn]] void plainServer(int lfd, const PlainFiles* f) {
  static const char kForbidden[] = "{\"ok\":false,\"error\":\"forbidden\"}\n";
  static const char kBad[] = "{\"ok\":false,\"error\":\"bad-request\"}\n";
  static char req[4096], manifest[65537], reply[256];
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    gid_t groups[16];
    socklen_t glen = sizeof groups;
    bool ok = false;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        ::getsockopt(c, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
      ok = cred.uid == 0 || cred.gid == 80;
      for (size_t i = 0; !ok && i < glen / sizeof(gid_t); ++i) ok = groups[i] == 80;
      if (!ok) ok = plainTrusted(f) && plainListed(f, cred.uid);
    }
    if (!ok) {
      (void)::send(c, kForbidden, sizeof kForbidden - 1, MSG_NOSIGNAL);
      ::close(c);
      continue;
    }
    size_t n = 0;
    while (n < sizeof req) {
      ssize_t r = ::read(c, req + n, sizeof req - n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      n += static_cast<size_t>(r);
      if (std::memchr(req, '\n', n) != nullptr) break;
    }
    static const char kHelloReq[] = "{\"op\":\"hello\"}\n";
    if (n != sizeof kHelloReq - 1 || std::memcmp(req, kHelloReq, n) != 0) {
      (void)::send(c, kBad, sizeof kBad - 1, MSG_NOSIGNAL);
      ::close(c);
      continue;
    }
    // The openvpn version: the string value of "openvpnVersion" in manifest.json.
    const char* ver = "";
    size_t verLen = 0;
    ssize_t m = plainRead(f->manifest.c_str(), manifest, sizeof manifest - 1, 0);
    if (m > 0) {
      manifest[m] = '\0';
      if (const char* k = std::strstr(manifest, "\"openvpnVersion\"")) {
        const char* q = std::strchr(k + 16, '"');
        const char* e = q != nullptr ? std::strchr(q + 1, '"') : nullptr;
        if (e != nullptr) {
          ver = q + 1;
          verLen = static_cast<size_t>(e - ver);
        }
      }
    }
    int w = std::snprintf(reply, sizeof reply, "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.2\",\"openvpn\":\"%.*s\",\"active\":false}\n",
                          static_cast<int>(verLen), ver);
    (void)::send(c, reply, static_cast<size_t>(w), MSG_NOSIGNAL);
    ::close(c);
  }
}

// Binds a listening socket at path as the given user (mode 0666) and runs body on it in a
// child process.
pid_t startServerAs(const std::string& path, const Creds& as, const std::function<void(int)>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die(sysErr("fork"));
  if (pid == 0) {
    dropTo(as);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 || ::chmod(path.c_str(), 0666) != 0) {
      std::perror("velmora-bench: baseline server");
      _exit(1);
    }
    body(fd);
    _exit(0);
  }
  gChildren.push_back(pid);
  return pid;
}

pid_t startBaselineServer(const std::string& path, const Creds& as) {
  return startServerAs(path, as, [](int fd) { baselineServer(fd); });
}

// ---- the daemon ----

struct ProcInfo {
  long rssKiB = -1;
  long hwmKiB = -1;
  long threads = -1;
};

ProcInfo procInfo(pid_t pid) {
  ProcInfo pi;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto num = [&](std::string_view key, long& to) {
      if (line.rfind(key, 0) == 0) to = std::strtol(line.c_str() + key.size(), nullptr, 10);
    };
    num("VmRSS:", pi.rssKiB);
    num("VmHWM:", pi.hwmKiB);
    num("Threads:", pi.threads);
  }
  return pi;
}

// User plus system time the process (all its threads, live and ended) has used, in
// microseconds.
double cpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of the process's main thread in microseconds, at nanosecond resolution; for
// the single-threaded baseline server.
double threadCpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e3;
}

// Sets the peak-resident-memory mark of pid to its current resident memory.
void resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5\n";
}

pid_t startDaemon(const testing::Installation& inst, const Creds& as, const std::string& logPath) {
  std::vector<std::string> args = {inst.Helper("velmora-vpn-helper"), "serve"};
  for (const std::string& f : inst.Flags()) args.push_back(f);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) die(sysErr("open " + logPath));
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die(sysErr("fork"));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    dropTo(as);
    char env0[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char* envp[] = {env0, nullptr};
    ::execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  ::close(logFd);
  gChildren.push_back(pid);
  return pid;
}

// ---- running programs for the whole-process figure ----

// Runs program with args, standard input from the file at in, output discarded; gives
// the wall time until it has been waited for, in microseconds.
double timeProcess(const std::vector<std::string>& args, const std::string& in) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char env0[] = "PATH=/usr/bin:/bin", env1[] = "LANG=C.UTF-8";
  char* envp[] = {env0, env1, nullptr};
  double t0 = nowUs();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("posix_spawn " + args[0] + ": " + std::strerror(rc));
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  double t = nowUs() - t0;
  if (!WIFEXITED(st)) die(args[0] + " did not end normally");
  return t;
}

// ---- the start baseline: hashing, three files and one spawn, written plainly ----

std::string sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  static thread_local std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(r));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}

void writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) _exit(3);
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w <= 0) _exit(3);
    data.remove_prefix(static_cast<size_t>(w));
  }
  ::close(fd);
}

// Gives the pid of the spawned stand-in; the caller ends it.
pid_t baselineStart(const std::string& openvpn, const std::string& helper, const std::string& dir,
                    const std::string& profile, const std::string& config) {
  if (sha256File(openvpn).empty() || sha256File(helper).empty()) _exit(4);
  if (::mkdir(dir.c_str(), 0700) != 0) _exit(4);
  writeFile(dir + "/profile.ovpn", profile);
  writeFile(dir + "/m.pw", "00112233445566778899aabbccddeeff\n");
  writeFile(dir + "/c.ovpn", config);
  std::string cfg = dir + "/c.ovpn";
  std::string prog = openvpn;
  char a1[] = "--config";
  char* argv[] = {prog.data(), a1, cfg.data(), nullptr};
  char env0[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* envp[] = {env0, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) _exit(4);
  return pid;
}

void baselineStop(pid_t pid, const std::string& dir) {
  ::kill(pid, SIGTERM);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  for (const char* n : {"/profile.ovpn", "/m.pw", "/c.ovpn"}) ::unlink((dir + n).c_str());
  ::rmdir(dir.c_str());
}

// ---- reporting ----

struct Line {
  std::string figure;
  std::string value;
  std::string goal;
  bool met;
};
std::vector<Line> gLines;

void report(std::string figure, std::string value, std::string goal, bool met) {
  std::printf("%-34s %-58s goal %-22s %s\n", figure.c_str(), value.c_str(), goal.c_str(),
              met ? "met" : "MISSED");
  std::fflush(stdout);
  gLines.push_back({std::move(figure), std::move(value), std::move(goal), met});
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

void ratioLine(const std::string& figure, const char* unit, double ours, double base, double goal,
               const std::string& extra = "") {
  double r = ours / base;
  report(figure, fmt("%.1f %s vs %.1f %s, x%.2f%s", ours, unit, base, unit, r, extra.c_str()),
         fmt("<= x%.1f", goal), r <= goal);
}

// ---- the figures ----

struct Setup {
  pid_t daemon = -1, baseline = -1;
  Creds daemonUser, allowed, admin, refused;
  std::string sock, baseSock;
  bool quick = false;
};

// Figure 1: hello round trips, daemon and a baseline server in alternating rounds, with
// one client and with 8 at once.
void roundTripOne(const Setup& s, const Creds& as, const std::string& figure, const std::string& baseSock,
                  pid_t base, double goal) {
  const int rounds = s.quick ? 6 : 30, per = 50;
  double cpuD = cpuUs(s.daemon), cpuB = threadCpuUs(base);
  std::vector<double> both = runAs(as, [&] {
    std::vector<double> d, b;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        bool daemon = (side == 0) == (r % 2 == 0);
        const std::string& path = daemon ? s.sock : baseSock;
        for (int i = 0; i < per; ++i) {
          double t0 = nowUs();
          Answer a = exchange(path, kHello);
          double t = nowUs() - t0;
          if (!isHello(a)) unexpected(path, a);
          (daemon ? d : b).push_back(t);
        }
      }
    }
    return std::vector<double>{median(d), median(b)};
  });
  // Server CPU per request, for finding where the time goes (not a goal).
  cpuD = (cpuUs(s.daemon) - cpuD) / (rounds * per);
  cpuB = (threadCpuUs(base) - cpuB) / (rounds * per);
  ratioLine(figure, "us", both[0], both[1], goal, fmt("; server CPU %.0f vs %.0f us", cpuD, cpuB));
}

// Figure 1b: hello from a user listed by name in allowed-users after two other names,
// against a single-threaded server doing the same work per connection plainly (peer
// credentials, lstat of the chain, allowed-users read and one user-database look-up per
// name up to the match, manifest.json read, the answer). Both read the same files; the
// file is put back as it was afterwards.
void helloNamedUser(const Setup& s, const testing::Installation& inst, const std::string& baseDir) {
  const std::string before = testing::ReadFile(inst.Helper("allowed-users"));
  inst.Put("allowed-users", "# who may control the tunnel\nvelmora-alice\nnobody\nvelmora-bob\n");
  PlainFiles files = plainFiles(inst.HelperDir(), s.daemonUser.uid);
  std::string sock = baseDir + "/plain.sock";
  pid_t plain = startServerAs(sock, s.daemonUser, [&files](int fd) { plainServer(fd, &files); });
  if (!waitListening(sock, 5)) die("the plain server does not answer");
  // Both must give the same answer byte for byte, or the comparison means nothing.
  std::vector<double> same = runAs(s.allowed, [&] {
    Answer d = exchange(s.sock, kHello), p = exchange(sock, kHello);
    if (!isHello(d) || d.line != p.line) {
      std::fprintf(stderr, "velmora-bench: the daemon answered %sthe plain server %s", d.line.c_str(), p.line.c_str());
      return std::vector<double>{0};
    }
    return std::vector<double>{1};
  });
  if (same.empty() || same[0] != 1) die("the plain server's answer differs from the daemon's");
  // And both refuse a user the file does not list.
  std::vector<double> refused = runAs(s.refused, [&] {
    Answer d = exchange(s.sock, kHello), p = exchange(sock, kHello);
    return std::vector<double>{isForbidden(d) && isForbidden(p) ? 1.0 : 0.0};
  });
  if (refused.empty() || refused[0] != 1) die("the daemon and the plain server do not both refuse an unlisted user");
  roundTripOne(s, s.allowed, "hello, user named in allowed-users", sock, plain, 1.2);
  ::kill(plain, SIGTERM);
  int st;
  ::waitpid(plain, &st, 0);
  gChildren.erase(std::remove(gChildren.begin(), gChildren.end(), plain), gChildren.end());
  inst.Put("allowed-users", before);
}

void controlRoundTrip(const Setup& s) {
  const int rounds = s.quick ? 6 : 30, per = 50;
  // Authorized through allowed-users (the file and the user database are read for every
  // connection), and as a member of the admin group (decided from the credentials alone).
  roundTripOne(s, s.allowed, "control round trip, 1 client", s.baseSock, s.baseline, 1.5);
  roundTripOne(s, s.admin, "  the same, client in group admin", s.baseSock, s.baseline, 1.5);

  constexpr int kClients = 8;
  std::vector<double> conc = runAs(s.allowed, [&] {
    std::vector<std::vector<double>> d(kClients), b(kClients);
    std::vector<int> overloaded(kClients, 0);
    std::barrier sync(kClients);
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c) {
      ts.emplace_back([&, c] {
        for (int r = 0; r < rounds; ++r) {
          for (int side = 0; side < 2; ++side) {
            bool daemon = (side == 0) == (r % 2 == 0);
            const std::string& path = daemon ? s.sock : s.baseSock;
            sync.arrive_and_wait();
            for (int i = 0; i < per; ++i) {
              double t0 = nowUs();
              Answer a = exchange(path, kHello);
              double t = nowUs() - t0;
              if (isOverloaded(a)) {
                ++overloaded[c];
                continue;
              }
              if (!isHello(a)) unexpected(path, a);
              (daemon ? d[c] : b[c]).push_back(t);
            }
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    std::vector<double> all_d, all_b;
    int ov = 0;
    for (int c = 0; c < kClients; ++c) {
      all_d.insert(all_d.end(), d[c].begin(), d[c].end());
      all_b.insert(all_b.end(), b[c].begin(), b[c].end());
      ov += overloaded[c];
    }
    return std::vector<double>{median(all_d), median(all_b), static_cast<double>(ov),
                               static_cast<double>(all_d.size() + static_cast<size_t>(ov))};
  });
  ratioLine("control round trip, 8 clients", "us", conc[0], conc[1], 1.5,
            conc[2] > 0 ? fmt(", %.0f of %.0f overloaded", conc[2], conc[3]) : "");
}

// Figure 2: start until the answer with the pid, then stop; against the same work done
// plainly in the client. Alternating rounds.
// Gives the daemon's median in milliseconds.
double startLatency(const Setup& s, const testing::Installation& inst, const std::string& work) {
  const int rounds = s.quick ? 4 : 15;
  const std::string profile = testing::FixtureProfile();
  std::string req = "{\"op\":\"start\",\"profile\":";
  {
    // The profile as a JSON string: only line feeds and the usual escapes occur in it.
    req.push_back('"');
    for (char c : profile) {
      if (c == '\n') req += "\\n";
      else if (c == '"' || c == '\\') req += std::string("\\") + c;
      else req.push_back(c);
    }
    req.push_back('"');
  }
  req += ",\"port\":50111,\"password\":\"00112233445566778899aabbccddeeff\",\"routes\":[\"10.9.1.\"]}\n";
  const std::string stop = "{\"op\":\"stop\"}\n";
  const std::string config = profile + std::string(1200, '#') + "\n";
  const std::string openvpn = inst.Helper("openvpn"), helper = inst.Helper("velmora-vpn-helper");

  std::vector<double> res = runAs(s.allowed, [&] {
    std::vector<double> d, b, dStop;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        bool daemon = (side == 0) == (r % 2 == 0);
        if (daemon) {
          double t0 = nowUs();
          Answer a = exchange(s.sock, req);
          double t = nowUs() - t0;
          if (!a.answered || a.line.find("\"pid\":") == std::string::npos) {
            std::fprintf(stderr, "velmora-bench: start refused: %s", a.line.c_str());
            _exit(6);
          }
          d.push_back(t);
          t0 = nowUs();
          Answer st = exchange(s.sock, stop);
          dStop.push_back(nowUs() - t0);
          if (st.line.find("\"wasActive\":true") == std::string::npos) _exit(6);
        } else {
          std::string dir = work + "/s." + std::to_string(r);
          double t0 = nowUs();
          pid_t pid = baselineStart(openvpn, helper, dir, profile, config);
          b.push_back(nowUs() - t0);
          baselineStop(pid, dir);
        }
      }
    }
    return std::vector<double>{median(d), median(b), median(dStop)};
  });
  ratioLine("start latency", "ms", res[0] / 1000, res[1] / 1000, 1.3,
            fmt(" (stop %.1f ms)", res[2] / 1000));
  return res[0] / 1000;
}

// The member name of an object, or an empty document's null when it is missing.
json::Value member(const json::Value& v, std::string_view name) {
  static const json::Document kNull = *json::Document::Parse("null");
  std::optional<json::Value> m = v.Find(name);
  return m ? *m : kNull.Root();
}

// The medians of real time per run, in microseconds, by benchmark name, of a Google
// Benchmark program run with repetitions; none when it could not run (*why says why).
std::optional<std::vector<std::pair<std::string, double>>> benchMedians(const Setup& s, const std::string& bench,
                                                                          const std::string& out, std::string* why) {
  std::vector<std::string> args = {"--benchmark_repetitions=" + std::string(s.quick ? "5" : "15"),
                                   "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=true",
                                   "--benchmark_min_time=0.05",
                                   "--benchmark_out_format=json", "--benchmark_out=" + out};
  testing::RunOptions opt;
  opt.timeout = std::chrono::milliseconds(240000);
  testing::RunResult r = testing::RunProgram(bench, args, opt);
  if (r.code != 0) {
    *why = r.err.substr(0, 40);
    return std::nullopt;
  }
  std::string text = testing::ReadFile(out);
  auto doc = json::Document::Parse(text);
  if (!doc) die("benchmark output is not JSON");
  std::vector<std::pair<std::string, double>> medians;
  for (const json::Value& b : member(doc->Root(), "benchmarks").Elements()) {
    if (member(b, "aggregate_name").Str() != "median") continue;
    std::string name = member(b, "run_name").Str();
    std::string raw(member(b, "real_time").Raw());
    double t = std::strtod(raw.c_str(), nullptr);
    std::string unit = member(b, "time_unit").Str();
    if (unit == "ns") t /= 1000;
    else if (unit == "ms") t *= 1000;
    medians.emplace_back(name, t);
  }
  return medians;
}

std::optional<double> medianOf(const std::vector<std::pair<std::string, double>>& medians, std::string_view part) {
  for (auto& m : medians) {
    if (m.first.find(part) != std::string::npos) return m.second;
  }
  return std::nullopt;
}

// Figure 3a: the in-process Google Benchmark of Validate against EVP_DecodeBlock.
void profileInProcess(const Setup& s, const std::string& bench, const std::string& scratch) {
  if (bench.empty()) {
    report("profile check, in-process", "not built (no profile_bench)", "<= x4.0", false);
    return;
  }
  std::string why;
  auto medians = benchMedians(s, bench, scratch + "/profile_bench.json", &why);
  if (!medians) {
    report("profile check, in-process", "profile_bench failed: " + why, "<= x4.0", false);
    return;
  }
  auto v = medianOf(*medians, "Validate");
  auto d = medianOf(*medians, "DecodeBlock");
  if (!v || !d) {
    report("profile check, in-process", "Validate/DecodeBlock not found in profile_bench", "<= x4.0", false);
    return;
  }
  ratioLine("profile check, in-process", "us", *v, *d, 4.0);
}

// Figure 2b: what the route guard adds to a start as root (the daemon above runs without
// one), against the start latency measured above: within a tenth of it.
void guardOnTheStartPath(const Setup& s, const std::string& bench, const std::string& scratch, double startMs) {
  const char* figure = "route guard on the start path";
  if (bench.empty()) {
    report(figure, "not built (no guard_bench)", "<= 10% of start", false);
    return;
  }
  std::string why;
  auto medians = benchMedians(s, bench, scratch + "/guard_bench.json", &why);
  auto start = medians ? medianOf(*medians, "GuardStart") : std::nullopt;
  auto close = medians ? medianOf(*medians, "GuardClose") : std::nullopt;
  if (!start || !close) {
    report(figure, "guard_bench failed: " + why, "<= 10% of start", false);
    return;
  }
  double share = *start / 1000 / startMs;
  report(figure, fmt("%.2f ms, %.0f%% of %.1f ms (end of run %.2f ms)", *start / 1000, share * 100, startMs, *close / 1000),
         "<= 10% of start", share <= 0.10);
}

// Figure 3b: validate-profile as a whole process against cat of the same file.
void profileProcess(const Setup& s, const std::string& helper, const std::string& file) {
  const int rounds = s.quick ? 10 : 40, per = 10;
  std::vector<double> v, c;
  for (int i = 0; i < 5; ++i) {  // warm the page cache and the loader
    timeProcess({helper, "validate-profile"}, file);
    timeProcess({"/bin/cat"}, file);
  }
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool ours = (side == 0) == (r % 2 == 0);
      for (int i = 0; i < per; ++i) {
        if (ours) v.push_back(timeProcess({helper, "validate-profile"}, file));
        else c.push_back(timeProcess({"/bin/cat"}, file));
      }
    }
  }
  ratioLine("validate-profile process vs cat", "us", median(v), median(c), 3.0);
}

// Shared between the flood's processes (an anonymous shared mapping made before fork).
struct FloodShared {
  std::atomic<int> phase;  // 0 paused, 1 flooding, 2 finished
  std::atomic<long> quota;  // connections left to make in this flood round
  std::atomic<long> inflight, answered, unanswered, hello, forbidden, overloaded, other;
};

bool claim(FloodShared* f) {
  long q = f->quota.load();
  while (q > 0) {
    if (f->quota.compare_exchange_weak(q, q - 1)) return true;
  }
  return false;
}

void floodWorker(FloodShared* f, const std::string& sock) {
  while (f->phase.load() != 2) {
    if (f->phase.load() != 1 || !claim(f)) {
      ::usleep(200);
      continue;
    }
    f->inflight.fetch_add(1);
    Answer a = exchange(sock, kHello);
    if (!a.answered) f->unanswered.fetch_add(1);
    else {
      f->answered.fetch_add(1);
      if (isHello(a)) f->hello.fetch_add(1);
      else if (isForbidden(a)) f->forbidden.fetch_add(1);
      else if (isOverloaded(a)) f->overloaded.fetch_add(1);
      else f->other.fetch_add(1);
    }
    f->inflight.fetch_sub(1);
  }
}

// Figures 4 and 5: memory and threads idle, during and after a flood of refused and
// authorized connections from 64 concurrent clients, and the hello latency of one more
// authorized client during the flood against its latency with the daemon idle (rounds of
// flood and calm taking turns).
void flood(const Setup& s, pid_t daemon) {
  const long total = s.quick ? 2000 : 10000;
  const int rounds = 10;
  constexpr int kWorkers = 64;

  // Idle: after start-up and the figures before, with nothing in flight for a second (the
  // daemon's spare handler threads end a quarter of a second after the traffic stops).
  ::usleep(1000000);
  ProcInfo idle = procInfo(daemon);

  void* mem = ::mmap(nullptr, sizeof(FloodShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) die(sysErr("mmap"));
  auto* f = new (mem) FloodShared{};
  std::vector<Child> workers;
  for (int i = 0; i < kWorkers; ++i) {
    const Creds& as = i % 2 == 0 ? s.refused : s.allowed;
    workers.push_back(startAs(as, [&] {
      floodWorker(f, s.sock);
      return std::vector<double>{};
    }));
  }
  resetPeak(daemon);
  long peakSampled = 0;
  Child measurer = startAs(s.allowed, [&] {
    std::vector<double> calm, busy;
    double calmOverloaded = 0, busyOverloaded = 0, unanswered = 0;
    auto one = [&](std::vector<double>& into, double& overloaded) {
      double t0 = nowUs();
      Answer a = exchange(s.sock, kHello);
      double t = nowUs() - t0;
      if (isHello(a)) into.push_back(t);
      else if (isOverloaded(a)) overloaded += 1;
      else unanswered += 1;
    };
    for (int r = 0; r < rounds; ++r) {
      f->phase.store(0);
      while (f->inflight.load() > 0) ::usleep(100);
      for (int i = 0; i < 100; ++i) one(calm, calmOverloaded);
      f->quota.store(total / rounds);
      f->phase.store(1);
      while (f->quota.load() > 0 || f->inflight.load() > 0) one(busy, busyOverloaded);
    }
    f->phase.store(2);
    return std::vector<double>{median(calm), median(busy), static_cast<double>(busy.size()),
                               busyOverloaded, calmOverloaded, unanswered};
  });
  // Sample the daemon while the measurer runs.
  for (;;) {
    int st;
    pid_t w = ::waitpid(measurer.pid, &st, WNOHANG);
    ProcInfo pi = procInfo(daemon);
    peakSampled = std::max(peakSampled, pi.rssKiB);
    if (w == measurer.pid) {
      // collect() would wait again: read the pipe here instead.
      std::string buf;
      char tmp[4096];
      ssize_t n;
      while ((n = ::read(measurer.rd, tmp, sizeof tmp)) > 0) buf.append(tmp, static_cast<size_t>(n));
      ::close(measurer.rd);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("the flood's measuring client failed");
      std::vector<double> m(buf.size() / sizeof(double));
      std::memcpy(m.data(), buf.data(), m.size() * sizeof(double));
      if (m.size() != 6) die("the flood's measuring client gave no figures");
      ProcInfo during = procInfo(daemon);
      for (Child& c : workers) collect(c);

      // After: threads back to their idle number (waited for at most 5 s), then memory.
      double t0 = nowUs();
      ProcInfo after = procInfo(daemon);
      while (after.threads != idle.threads && nowUs() - t0 < 5e6) {
        ::usleep(10000);
        after = procInfo(daemon);
      }
      double settle = (nowUs() - t0) / 1000;
      ::usleep(200000);
      after = procInfo(daemon);

      long peak = std::max(during.hwmKiB, peakSampled);
      long conns = f->answered.load() + f->unanswered.load();
      report("memory idle", fmt("%.2f MiB RSS, %ld threads", idle.rssKiB / 1024.0, idle.threads),
             "<= 4 MiB", idle.rssKiB <= 4 * 1024);
      report("memory during flood",
             fmt("%.2f MiB peak RSS (%ld conns: %ld hello, %ld forbidden, %ld overloaded)", peak / 1024.0,
                 conns, f->hello.load(), f->forbidden.load(), f->overloaded.load()),
             "<= 16 MiB", peak <= 16 * 1024);
      double grow = static_cast<double>(after.rssKiB - idle.rssKiB) / static_cast<double>(idle.rssKiB);
      report("memory after flood", fmt("%.2f MiB RSS, %+.0f%% of idle", after.rssKiB / 1024.0, grow * 100),
             "<= +25%", grow <= 0.25);
      report("threads after flood",
             fmt("%ld (idle %ld), back after %.0f ms", after.threads, idle.threads, settle),
             "idle number", after.threads == idle.threads);
      double ratio = m[1] / m[0];
      report("hello during flood",
             fmt("%.1f us vs %.1f us calm, x%.2f (%.0f hellos, %.0f overloaded)", m[1], m[0], ratio, m[2], m[3]),
             "<= x5.0", ratio <= 5.0);
      long lost = f->unanswered.load() + static_cast<long>(m[5]) + f->other.load();
      report("flood connections unanswered",
             fmt("%ld of %ld (+%0.f of the measuring client)", f->unanswered.load() + f->other.load(), conns, m[5]),
             "0", lost == 0);
      break;
    }
    ::usleep(2000);
  }
  ::munmap(mem, sizeof(FloodShared));
}

// Pads a copy of the stand-in with zeros to the size of the real openvpn.
std::string paddedStandin(const std::string& standin, const std::string& dir) {
  struct stat st;
  off_t size = ::stat("/usr/sbin/openvpn", &st) == 0 ? st.st_size : (1 << 20);
  std::string to = dir + "/openvpn-standin";
  std::filesystem::copy_file(standin, to, std::filesystem::copy_options::overwrite_existing);
  if (::truncate(to.c_str(), std::max<off_t>(size, std::filesystem::file_size(to))) != 0) die(sysErr("truncate"));
  ::chmod(to.c_str(), 0755);
  return to;
}

int benchMain(int argc, char** argv) {
  std::string standin, profileBench, guardBench;
  bool quick = false;
  std::set<std::string> only;
  static const std::set<std::string> kParts = {"round-trip", "hello", "start", "flood", "profile", "guard"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--standin" && i + 1 < argc) standin = std::filesystem::absolute(argv[++i]);
    else if (a == "--profile-bench" && i + 1 < argc) profileBench = std::filesystem::absolute(argv[++i]);
    else if (a == "--guard-bench" && i + 1 < argc) guardBench = std::filesystem::absolute(argv[++i]);
    else if (a == "--quick") quick = true;
    else if (a == "--only" && i + 1 < argc && kParts.count(argv[i + 1]) != 0) only.insert(argv[++i]);
    else
      die("usage: velmora-bench --standin PROGRAM [--profile-bench PROGRAM] [--guard-bench PROGRAM] [--quick] "
          "[--only round-trip|hello|start|flood|profile|guard ...]");
  }
  auto runs = [&](const char* part) { return only.empty() || only.count(part) != 0; };
  gMainPid = ::getpid();
  if (standin.empty()) die("--standin is required");
  if (!testing::IsRoot()) die("needs root (it runs the daemon and the clients as the test users)");
  auto alice = testing::User("velmora-alice"), bob = testing::User("velmora-bob"),
       carol = testing::User("velmora-carol");
  if (!alice || !bob || !carol) die("test users missing: run scripts/test-users");
  ::signal(SIGALRM, onAlarm);
  ::signal(SIGINT, onStop);
  ::signal(SIGTERM, onStop);
  // A reader that went away (the output piped into head) must not end the run before it
  // has stopped its daemon and clients.
  ::signal(SIGPIPE, SIG_IGN);
  ::alarm(quick ? 240 : 480);

  testing::ScratchDir scratch;
  std::string openvpn = paddedStandin(standin, scratch.path());
  testing::InstallOptions io;
  io.openvpn = openvpn;
  io.openvpnVersion = "2.6.3";
  io.owner = alice;
  io.allowedUsers = "velmora-bob\n";
  testing::Installation inst(io);
  if (!std::filesystem::exists(inst.Helper("manifest.json"))) die("scratch installation not made");

  // A directory of the daemon's user for the baseline server's socket, and one of the
  // client's user for the start baseline's files.
  std::string baseDir = scratch / "base", work = scratch / "work";
  ::mkdir(baseDir.c_str(), 0755);
  ::chown(baseDir.c_str(), alice->uid, alice->gid);
  ::mkdir(work.c_str(), 0755);
  ::chown(work.c_str(), bob->uid, bob->gid);

  Setup s;
  s.daemonUser = *alice;
  s.allowed = *bob;
  s.refused = *carol;
  s.admin = *bob;
  s.admin.groups.push_back(80);
  s.sock = inst.Paths().Sock;
  s.baseSock = baseDir + "/baseline.sock";
  s.quick = quick;

  std::string log = scratch / "daemon.log";
  pid_t daemon = startDaemon(inst, *alice, log);
  pid_t base = startBaselineServer(s.baseSock, *alice);
  s.daemon = daemon;
  s.baseline = base;
  if (!waitListening(s.sock, 10)) {
    std::fprintf(stderr, "%s", testing::ReadFile(log).c_str());
    killChildren();
    die("the daemon does not answer");
  }
  if (!waitListening(s.baseSock, 5)) {
    killChildren();
    die("the baseline server does not answer");
  }

  std::printf("velmora-bench: %u cores; daemon pid %d as velmora-alice, clients velmora-bob (allowed) "
              "and velmora-carol (refused)%s\n",
              std::thread::hardware_concurrency(), daemon, quick ? "; quick run" : "");
  if (runs("round-trip")) controlRoundTrip(s);
  if (runs("hello")) helloNamedUser(s, inst, baseDir);
  double startMs = runs("start") || runs("guard") ? startLatency(s, inst, work) : 0;
  if (runs("flood")) flood(s, daemon);

  ::kill(base, SIGTERM);
  ::kill(daemon, SIGTERM);
  int st;
  ::waitpid(base, &st, 0);
  ::waitpid(daemon, &st, 0);
  gChildren.clear();

  std::string largest = scratch / "largest.ovpn";
  testing::WriteFile(largest, testing::FixtureProfile({.largest = true}));
  if (runs("profile")) {
    profileProcess(s, inst.Helper("velmora-vpn-helper"), largest);
    profileInProcess(s, profileBench, scratch.path());
  }
  if (runs("guard")) guardOnTheStartPath(s, guardBench, scratch.path(), startMs);

  int missed = 0;
  for (const Line& l : gLines) missed += l.met ? 0 : 1;
  std::printf("velmora-bench: %zu figures, %d goals missed\n", gLines.size(), missed);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::benchMain(argc, argv); }
