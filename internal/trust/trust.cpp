#include "internal/trust/trust_internal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"

namespace velmora::trust {

std::vector<Finding> failureList(std::string msg) { return {Finding{kLevelFail, std::move(msg)}}; }

Result<std::string> ExecutablePath() { return platform::ExecutablePath(); }

Verifier Verifier::New(contract::Paths paths, std::string version) {
  Verifier v;
  v.Paths = std::move(paths);
  v.Version = std::move(version);
  v.CurUID = EffectiveUID();
  v.Executable = ExecutablePath;
  return v;
}

bool Verifier::OwnerUIDOK(uint32_t uid) const {
  if (uid == 0) return true;
  return Paths.InsecureAllowNonRoot && uid == CurUID;
}

bool Verifier::OwnerOK(const struct stat& st) const {
  return OwnerUIDOK(static_cast<uint32_t>(st.st_uid));
}

Inspection Verifier::Inspect() const {
  Inspection out;
  auto add = [&out](std::vector<Finding> fs) {
    for (auto& f : fs) out.Findings.push_back(std::move(f));
  };
  add(checkChain(*this, Paths.HelperDir));
  add(checkEntries(*this));
  add(checkOpenVPN(*this));
  auto [manifest, found] = checkManifest(*this);
  add(std::move(found));
  add(checkOptional(*this, manifest));
  out.Manifest = std::move(manifest);
  return out;
}

Status Verifier::Verify() const {
  for (const Finding& f : Inspect().Findings) {
    if (f.Level == kLevelFail) return Fail(f.Msg);
  }
  return {};
}

Status Verifier::CheckRunDir(const std::string& dir) const {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::Sys("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Format("%s — не каталог (или симлинк)", dir));
  if (!OwnerOK(st)) return Fail(Format("%s: владелец не root", dir));
  if ((st.st_mode & 0777) == 0700) return {};
  // The change goes through a no-follow descriptor of the directory just examined, so a
  // swap of the name for a link in between changes nothing.
  int fd = open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(Format("%s — не каталог (или симлинк)", dir));
    return Fail(Error::Sys("open", dir, errno));
  }
  struct stat fst;
  Status result;
  if (fstat(fd, &fst) != 0) {
    result = Fail(Error::Sys("fstat", dir, errno));
  } else if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino || !OwnerOK(fst)) {
    result = Fail(Format("%s: владелец не root", dir));
  } else if (fchmod(fd, 0700) != 0) {
    result = Fail(Error::Sys("chmod", dir, errno));
  }
  close(fd);
  return result;
}

}  // namespace velmora::trust
