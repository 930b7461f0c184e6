/*
 * Runs programs as child processes for the tests and supplies the scratch files and users they
 * need. RunHelper takes the executable from HelperBinary, which prepares it once per process, and
 * hands it to RunProgram, which forks, switches user and serves all three pipes from one poll
 * loop. Scratch directories and the copied executable share one root, with the place below it
 * chosen by effective uid. When a pipe or fork fails, a test failure is recorded and the caller
 * gets a default RunResult.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

constexpr const char* kScratchRoot = "/var/lib/velmora-test";

void ensureScratchRoot() {
  if (::mkdir(kScratchRoot, 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "mkdir " << kScratchRoot << ": " << std::strerror(errno);
  }
  // mkdir's mode is cut by the umask, and a directory that already existed keeps its own, so owner
  // and mode are set again.
  if (IsRoot()) {
    (void)::chown(kScratchRoot, 0, 0);
    (void)::chmod(kScratchRoot, 0755);
  }
}

// Where scratch directories go: the root-owned scratch root itself for root; for anyone
// else the directory "u-<uid>" inside it that scripts/test-users made for that user.
std::string scratchBase() {
  if (IsRoot()) {
    ensureScratchRoot();
    return kScratchRoot;
  }
  // For uid 1001 this gives /var/lib/velmora-test/u-1001. Nothing is created here; ScratchUsable
  // tells whether it exists.
  return std::string(kScratchRoot) + "/u-" + std::to_string(::geteuid());
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. execve
// needs the closing null.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// write(2) to a pipe whose reader may be gone: a child that stops reading its input (an
// oversized profile it refuses) fails the write with EPIPE instead of ending the test with
// SIGPIPE. The signal, raised for this thread alone, is blocked for the call and taken back.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t k = ::write(fd, data, n);
  int err = errno;
  if (k < 0 && err == EPIPE) {
    const struct timespec now = {0, 0};
    // The zero timeout takes a pending SIGPIPE without waiting. This must precede restoring the
    // mask, or the signal would be delivered then.
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may change errno, and the caller tells EAGAIN from EPIPE by it.
  errno = err;
  return k;
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

std::string SourceDir() {
  const char* d = std::getenv("VELMORA_SOURCE_DIR");
  return d ? d : VELMORA_SOURCE_ROOT;
}


RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opt) {
  RunResult res;
  int in[2], out[2], errp[2];
  // Close-on-exec keeps the spare pipe ends out of the program; holding the write end of its own
  // input, it would never see end of stream. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return res;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = opt.env;
  // Built before the fork because allocating memory is not async-signal-safe, and another test
  // thread may hold the allocator's lock at that moment.
  auto cargv = cstrings(argv);
  auto cenv = cstrings(env);
  const std::string cwd = opt.cwd.empty() ? "/" : opt.cwd;

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return res;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(errp[1], 2);
    // The signal mask survives fork and exec, so the program would otherwise start with whatever
    // this thread has blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opt.as) {
      // The uid goes last: once root is given up, setgroups and setgid would be refused. Code 126
      // means the switch or the chdir failed, 127 that execve did.
      const Creds& c = *opt.as;
      if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 ||
          ::setuid(c.uid) != 0) {
        ::_exit(126);
      }
    }
    // Done after the switch, so the directory must be reachable for the target user.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(errp[1]);

  // Feed standard input and collect both outputs without deadlocking on full pipes.
  size_t fed = 0;
  int inFd = in[1];
  // With no input the pipe is closed at once and the child reads end of stream; otherwise writes
  // must not block while the child itself waits for its output to be read.
  if (opt.input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool killed = false;
  // Ends when both outputs reach end of stream, not when the child exits, so a descendant still
  // holding one keeps the loop going.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    // Slots shift as pipes close: once output is done, errors move to slot 0. An index of -1 means
    // not polled this round.
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) { fds[n] = {out[0], POLLIN, 0}; iOut = n++; }
    if (errOpen) { fds[n] = {errp[0], POLLIN, 0}; iErr = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; iIn = n++; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!killed) {
        ::kill(pid, SIGKILL);
        killed = true;
        ADD_FAILURE() << program << " did not end within " << opt.timeout.count() << " ms";
      }
      // The kill is sent once; the extra five seconds let the remaining output be read. A negative
      // timeout would make poll wait without limit.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      left = std::chrono::milliseconds(5000);
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& to, bool& open) {
      // A hang-up may come with data still in the pipe, so it is read too; only a read of 0 or a
      // real error closes the stream.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) to.append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR) open = false;
    };
    drain(iOut, out[0], res.out, outOpen);
    drain(iErr, errp[0], res.err, errOpen);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = writeNoSigpipe(inFd, opt.input.data() + fed, opt.input.size() - fed);
      if (k > 0) fed += static_cast<size_t>(k);
      // A child that stopped reading is no test failure: the rest of the input is dropped and the
      // pipe closed.
      if (k < 0 && errno != EAGAIN && errno != EINTR) fed = opt.input.size();
      if (fed == opt.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(errp[0]);
  int status = 0;
  // Reaped only after the outputs are drained, so the child cannot be stuck on a full pipe. A
  // killed child gives code -1 and signal 9.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

const std::string& HelperBinary() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    const char* built = std::getenv("VELMORA_HELPER_BIN");
    std::string src = built ? built : VELMORA_BUILT_HELPER;
    if (!IsRoot()) {
      path = src;
      return;
    }
    // The pid keeps test processes running side by side apart; a leftover from an earlier process
    // with the same pid is cleared first.
    std::string dir = scratchBase() + "/bin-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    path = dir + "/velmora-vpn-helper";
    std::error_code ec;
    std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "copy " << src << ": " << ec.message();
    ::chmod(path.c_str(), 0755);
    // Removed when the test process ends.
    static struct Cleanup {
      std::string d;
      // Forked children leave through execve or _exit, so they do not run this destructor and
      // delete the copy.
      ~Cleanup() { std::filesystem::remove_all(d); }
    } cleanup{dir};
  });
  return path;
}

RunResult RunHelper(const std::vector<std::string>& args, const RunOptions& opt) {
  return RunProgram(HelperBinary(), args, opt);
}

bool ScratchUsable() {
  if (IsRoot()) return true;
  struct stat st;
  std::string base = scratchBase();
  // lstat does not follow links, so a symbolic link in this place does not count as a directory.
  return ::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

ScratchDir::ScratchDir() {
  std::string tmpl = scratchBase() + "/s-XXXXXX";
  // mkdtemp fills in the X's in place and creates the directory as 0700, hence the wider mode
  // afterwards. On failure path_ stays empty and the destructor does nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Make every directory removable again, whatever a test did to its modes or owners.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before the iterator steps into the directory, so its owner can enter even
    // one left at 0000. Links are passed over because chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::optional<Creds> User(const std::string& name) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // A lookup error and an unknown name both give an empty result. The groups stay empty, so the
  // child runs without supplementary groups.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return std::nullopt;
  }
  return Creds{pw.pw_uid, pw.pw_gid, {}};
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  // A fatal assertion returns from this function only; the calling test goes on, marked as failed.
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  size_t off = 0;
  // write may take only part of the data, so it continues from the offset reached. The fchmod
  // after it sets the exact mode, since open applies the umask and ignores the mode for an
  // existing file.
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    ASSERT_GT(w, 0) << "write " << path << ": " << std::strerror(errno);
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields the end iterator instead
  // of throwing.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace velmora::testing
