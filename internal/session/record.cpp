#include "internal/session/record_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"

namespace velmora::session {
namespace {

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
  const std::string name(kRunRecordName);
  auto fd = OpenFileAt(dirFd, name, name);
  if (!fd) return Fail(fd.error());
  auto st = Fstat(fd->get(), name);
  if (!st) return Fail(Error::Sys("read", name, st.error().Errno()));
  if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaxRecord)) {
    return Fail(Error::Sys("read", name, EINVAL));
  }
  auto s = ReadUpTo(fd->get(), static_cast<size_t>(st->st_size), name);
  if (s && s->size() != static_cast<size_t>(st->st_size)) return Fail(Error::Sys("read", name, EIO));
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

// Not flushed to stable storage: the record matters only while the system stays up (a
// reboot ends openvpn too), and a start should not wait for the disk.
Status writeRunRecord(int dirFd, const RunRecord& r) {
  return ReplaceAt(dirFd, std::string(kRunRecordName), formatRunRecord(r), 0600);
}

Status removeRunRecord(int dirFd) {
  const std::string name(kRunRecordName);
  if (auto s = UnlinkAt(dirFd, name, name); !s && s.error().Errno() != ENOENT) return s;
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
  auto ref = platform::ProcessRef::Open(rec->Pid);
  if (!ref) return;
  auto id = platform::ProcessIdentity(rec->Pid);
  if (!id || id->Start != rec->Id.Start || id->Exe != rec->Id.Exe) return;
  (void)ref->Signal(platform::StopSignal::kTerm);
  bool gone = ref->WaitGone(grace);
  if (!gone) {
    (void)ref->Signal(platform::StopSignal::kKill);
    gone = ref->WaitGone(kKillWaitMs);
  }
  if (gone) {
    log.Logf("openvpn прежнего запуска завершён: pid=%d", rec->Pid);
  } else {
    log.Logf("openvpn прежнего запуска не завершился: pid=%d", rec->Pid);
  }
}

}  // namespace velmora::session
