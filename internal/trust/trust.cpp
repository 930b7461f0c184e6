/*
 * Runs the separate installation checks in a fixed order and turns their findings into one report
 * or one refusal. Verify is built on Inspect, so both judge by the same findings. The sessions
 * directory is handled apart: CheckRunDir examines the name, then HoldRunDir repeats the judgement
 * on a descriptor before changing the mode. The owner rule is shared by all of them.
 */
#include "internal/trust/trust_internal.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"

namespace velmora::trust {

std::vector<Finding> failureList(std::string msg) { return {Finding{kLevelFail, std::move(msg)}}; }

Verifier Verifier::New(contract::Paths paths, std::string version) {
  Verifier v;
  v.Paths = std::move(paths);
  v.Version = std::move(version);
  v.CurUID = EffectiveUID();
  v.Executable = platform::ExecutablePath;
  return v;
}

// With CurUID 501, the flag admits 0 and 501 but not 502; without it only 0 passes.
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
  // After a failed read the manifest is empty, and checkOptional then skips the version and helper
  // checksum comparisons. It must be moved into the result only after that call.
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
  auto st = Lstat(dir);
  if (!st) return Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return Fail(Format("%s — не каталог (или симлинк)", dir));
  const std::string refusal = Format("%s: владелец не root", dir);
  if (!OwnerOK(*st)) return Fail(refusal);
  if ((st->st_mode & 0777) == 0700) return {};
  // The change goes through a no-follow descriptor of the directory just examined, so a
  // swap of the name for a link in between changes nothing.
  auto fd = OpenDir(dir);
  if (!fd) {
    int err = fd.error().Errno();
    // These errors mean the name became a link or a non-directory after the lstat above, so the
    // refusal reads the same as there.
    if (err == ELOOP || err == ENOTDIR) return Fail(Format("%s — не каталог (или симлинк)", dir));
    return Fail(fd.error());
  }
  if (auto held = HoldRunDir(fd->get(), dir, RunDirOwnerRule(), &*st, refusal); !held) {
    return Fail(held.error());
  }
  return {};
}

Result<struct stat> HoldRunDir(int dirFd, const std::string& dir, const std::function<bool(uint32_t)>& ownerOK,
                               const struct stat* seen, std::string_view refusal) {
  auto st = Fstat(dirFd, dir);
  if (!st) return Fail(st.error());
  // Device and inode together identify the directory, so one put in its place since seen was taken
  // is refused. A null seen leaves only the owner test.
  if ((seen != nullptr && (st->st_dev != seen->st_dev || st->st_ino != seen->st_ino)) ||
      !ownerOK(static_cast<uint32_t>(st->st_uid))) {
    return Fail(std::string(refusal));
  }
  if ((st->st_mode & 0777) != 0700) {
    if (auto c = ChmodFd(dirFd, 0700, dir); !c) return Fail(c.error());
  }
  // This status predates the chmod: a directory changed from 0755 is still returned showing 0755.
  return st;
}

}  // namespace velmora::trust
