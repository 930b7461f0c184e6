// The state directory: its creation and permissions at daemon start-up, and the findings
// on it, the sessions directory, the socket and the earlier layout's leftovers.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/trust/trust_internal.h"

namespace velmora::trust {

// Checks the parent chain first, then creates the directory if needed, then judges owner and mode
// on one descriptor. A new directory passes through the same checks as an existing one.
Status Verifier::EnsureStateDir() const {
  std::string d = CleanPath(Paths.StateDir);
  std::string parent = ParentDir(d);
  auto chain = checkChain(*this, parent);
  // checkChain returns exactly one finding, so looking at the front one is enough.
  if (!chain.empty() && chain.front().Level == kLevelFail) return Fail(chain.front().Msg);
  // Only a missing entry leads to creation. Any other lstat failure falls through to OpenDir
  // below, which reports its own reason.
  if (auto st = Lstat(d); !st && st.error().Errno() == ENOENT) {
    auto dir = OpenDir(parent);
    // The directory is made relative to the open parent, under the part after the last slash:
    // "/a/b" gives the name "b" in "/a".
    Status made = dir ? MakeDirAt(dir->get(), d.substr(d.rfind('/') + 1), 0755, d) : Fail(dir.error());
    if (!made) return Fail(Format("каталог состояния не создан: %v", made.error()));
  }
  // From here on everything goes through this descriptor.
  auto fd = OpenDir(d);
  if (!fd) return Fail(Format("%s не открыт как каталог без симлинков: %v", d, fd.error()));
  auto fst = Fstat(fd->get(), d);
  if (!fst) return Fail(fst.error());
  if (!OwnerOK(*fst)) return Fail(Format("%s: владелец не root", d));
  // The owner has been accepted by now, so a directory of a foreign owner is refused without its
  // mode being touched.
  if (permBits(*fst) != 0755) return ChmodFd(fd->get(), 0755, d);
  return {};
}

// Later checks depend on earlier ones: a bad parent chain, an absent directory or a bad entry ends
// the list there, and the sessions, socket and leftovers are not examined.
std::vector<Finding> Verifier::InspectState() const {
  std::string d = CleanPath(Paths.StateDir);
  std::vector<Finding> out = checkChain(*this, ParentDir(d));
  if (!out.empty() && out.front().Level == kLevelFail) return out;
  auto lst = Lstat(d);
  if (!lst) {
    out.push_back({kLevelWarn, Format("каталог состояния %s ещё не создан: его создаст демон при первом запуске", d)});
    return out;
  }
  const struct stat& st = *lst;
  if (std::string problem = entryProblem(*this, d, st, true); !problem.empty()) {
    out.push_back({kLevelFail, std::move(problem)});
    return out;
  }
  out.push_back({kLevelOK, Format("каталог состояния %s: настоящий каталог, root, без записи для группы и остальных", d)});
  // Group or other write access has already failed above, so 0775 never gets here, while 0700 does
  // and only earns a warning.
  if (permBits(st) != 0755) {
    out.push_back({kLevelWarn, Format("права каталога состояния %04o, демон исправит на 0755", permBits(st))});
  }
  for (auto& group : {inspectSessions(*this), inspectSocket(*this), inspectLegacy(*this)}) {
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

// A wrong type or owner is a failure, but a wrong mode is only a warning, since CheckRunDir resets
// it to 0700. A link fails the type test because Lstat doesn't follow it.
std::vector<Finding> inspectSessions(const Verifier& v) {
  const std::string& r = v.Paths.RunDir;
  auto st = Lstat(r);
  if (!st) return {{kLevelWarn, "каталога сеансов ещё нет: его создаст демон"}};
  if (!S_ISDIR(st->st_mode) || !v.OwnerOK(*st)) return failureList(Format("%s: не каталог root (или симлинк)", r));
  if (permBits(*st) == 0700) return {{kLevelOK, "каталог сеансов: root, 0700"}};
  return {{kLevelWarn, Format("права каталога сеансов %04o, демон исправит на 0700", permBits(*st))}};
}

// Type and owner decide the result; the mode is only reported in the text.
std::vector<Finding> inspectSocket(const Verifier& v) {
  const std::string& s = v.Paths.Sock;
  auto st = Lstat(s);
  if (!st) return {{kLevelWarn, "сокет помощника отсутствует: демон не запущен"}};
  if (!S_ISSOCK(st->st_mode)) return failureList(Format("%s — не сокет", s));
  if (!v.OwnerOK(*st)) return failureList(Format("%s: владелец сокета не root", s));
  return {{kLevelOK, Format("сокет %s: root, права %04o", s, permBits(*st))}};
}

std::vector<Finding> inspectLegacy(const Verifier& v) {
  std::vector<Finding> out;
  for (const std::string* p : {&v.Paths.LegacySock, &v.Paths.LegacyRunDir}) {
    // An empty path means there is nothing to look for. Mere presence gives the warning, whatever
    // the entry's type or owner.
    if (!p->empty() && Lstat(*p)) {
      out.push_back({kLevelWarn, Format("остаток прежней схемы %s: демон уберёт его при запуске", *p)});
    }
  }
  return out;
}

}  // namespace velmora::trust
