#include "internal/session/record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/io.h"

namespace velmora::session {
namespace {

constexpr std::string_view kTempName = "openvpn.run.tmp";
constexpr size_t kMaxRecord = 8192;
constexpr std::chrono::milliseconds kKillWaitMs{5000};

// Takes "key value\n" off the front of text.
bool takeLine(std::string_view& text, std::string_view key, std::string_view* value) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  if (line.size() <= key.size() + 1 || !line.starts_with(key) || line[key.size()] != ' ') return false;
  *value = line.substr(key.size() + 1);
  return true;
}

Result<std::string> readRecord(int dirFd) {
  int fd = ::openat(dirFd, std::string(kRunRecordName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", kRunRecordName, errno));
  struct stat st;
  std::string s;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxRecord)) {
    err = EINVAL;
  } else {
    s.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < s.size()) {
      ssize_t n = ::read(fd, s.data() + got, s.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (err != 0) return Fail(Error::Sys("read", kRunRecordName, err));
  return s;
}

}  // namespace

std::string formatRunRecord(const RunRecord& r) {
  return "pid " + std::to_string(r.Pid) + "\nstart " + r.Id.Start + "\nexe " + r.Id.Exe + "\n";
}

Result<RunRecord> parseRunRecord(std::string_view text) {
  std::string_view pid, start, exe;
  if (!takeLine(text, "pid", &pid) || !takeLine(text, "start", &start) || !takeLine(text, "exe", &exe) ||
      !text.empty()) {
    return Fail("запись о запуске openvpn не разобрана");
  }
  RunRecord r;
  long long v = 0;
  if (pid.empty() || pid[0] == '0') return Fail("запись о запуске openvpn не разобрана");
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
  if (ec != std::errc() || end != pid.data() + pid.size() || v <= 0 || v > 0x7fffffff) {
    return Fail("запись о запуске openvpn не разобрана");
  }
  r.Pid = static_cast<pid_t>(v);
  r.Id.Start = std::string(start);
  r.Id.Exe = std::string(exe);
  return r;
}

Status writeRunRecord(int dirFd, const RunRecord& r) {
  const std::string tmp(kTempName), name(kRunRecordName);
  (void)::unlinkat(dirFd, tmp.c_str(), 0);  // left by a daemon killed while writing
  int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Sys("open", tmp, errno));
  Status s = WriteAll(fd, formatRunRecord(r));
  if (s && ::fchmod(fd, 0600) != 0) s = Fail(Error::Sys("chmod", tmp, errno));
  // Not flushed to stable storage: the record matters only while the system stays up (a
  // reboot ends openvpn too), and a start should not wait for the disk.
  if (::close(fd) != 0 && s) s = Fail(Error::Sys("close", tmp, errno));
  if (s && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) s = Fail(Error::Sys("rename", tmp, errno));
  if (!s) (void)::unlinkat(dirFd, tmp.c_str(), 0);
  return s;
}

Status removeRunRecord(int dirFd) {
  if (::unlinkat(dirFd, std::string(kRunRecordName).c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Error::Sys("unlink", kRunRecordName, errno));
  }
  return {};
}

void EndLeftoverRun(int stateDirFd, std::chrono::milliseconds grace, Logger& log) {
  auto text = readRecord(stateDirFd);
  if (!text) return;  // no record: the last run ended in order (or never was)
  // The record goes only after its process has been dealt with, so a daemon killed in
  // the middle leaves it for the next one.
  struct Remove {
    int fd;
    ~Remove() { (void)removeRunRecord(fd); }
  } remove{stateDirFd};
  auto rec = parseRunRecord(*text);
  if (!rec) return;
  // Held first, checked second: once the held process is seen to be the recorded one, a
  // signal through the handle cannot reach a later process with the same id.
  auto ref = ProcessRef::Open(rec->Pid);
  if (!ref) return;
  auto id = processIdentity(rec->Pid);
  if (!id || id->Start != rec->Id.Start || id->Exe != rec->Id.Exe) return;
  (void)ref->Signal(SIGTERM);
  bool gone = ref->WaitGone(grace);
  if (!gone) {
    (void)ref->Signal(SIGKILL);
    gone = ref->WaitGone(kKillWaitMs);
  }
  if (gone) {
    log.Logf("openvpn прежнего запуска завершён: pid=%d", rec->Pid);
  } else {
    log.Logf("openvpn прежнего запуска не завершился: pid=%d", rec->Pid);
  }
}

}  // namespace velmora::session
