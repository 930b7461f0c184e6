#include "internal/peer/peer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"
#include "internal/base/utf8.h"

namespace velmora::peer {

// ======== The allowed-users file ========

namespace {

const RE2& tokenPattern() {
  static const RE2* re = new RE2("^([0-9]{1,10}|[A-Za-z0-9_][A-Za-z0-9._-]{0,63})$");
  return *re;
}

// White space as the Unicode White_Space property has it (the ASCII controls \t..\r, space,
// NEL, no-break space and the Z-category spaces).
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, len] = DecodeRune(s.substr(begin));
    if (len == 0 || !isSpaceRune(r)) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto [r, len] = DecodeRune(s.substr(i));
    size_t step = len == 0 ? 1 : len;
    if (len == 0 || !isSpaceRune(r)) end = i + step;
    i += step;
  }
  return s.substr(begin, end - begin);
}

void addLine(std::string_view line, std::vector<std::string>& out) {
  std::string_view s = trimSpace(line);
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = trimSpace(s.substr(0, hash));
  if (!s.empty() && ValidToken(s)) out.emplace_back(s);
}

std::string dirOf(const std::string& path) {
  std::string c = CleanPath(path);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

Result<uint64_t> randomNumber() {
  uint64_t n = 0;
  if (auto s = platform::FillRandom(&n, sizeof n); !s) return Fail(s.error());
  return n;
}

}  // namespace

std::vector<std::string> ParseAllowed(Reader& in) {
  std::vector<std::string> out;
  std::string line;
  char buf[8192];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    // A line cut by a read failure may be part of a longer name: it is not taken.
    if (!n) return out;
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (line.size() + part.size() > kMaxAllowedLine) return out;
      line.append(part);
      if (nl == std::string_view::npos) break;
      addLine(line, out);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) addLine(line, out);
  return out;
}

bool ValidToken(std::string_view s) { return RE2::FullMatch(s, tokenPattern()); }

AppendResult AppendUser(const std::string& path, std::string_view token) {
  AppendResult res;
  if (!ValidToken(token)) {
    res.error = Fail(Format("недопустимое имя пользователя или uid: %q", token));
    return res;
  }
  std::string content;
  Result<int> opened = OpenRegular(path, 0, true);
  if (!opened) {
    if (errno != ENOENT) {
      res.error = Fail(opened.error());
      return res;
    }
  } else {
    int fd = *opened;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        res.error = Fail(Error::Sys("read", path, errno));
        close(fd);
        return res;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  StringReader in(content);
  for (const std::string& e : ParseAllowed(in)) {
    if (e == token) return res;
  }
  if (!content.empty() && content.back() != '\n') content += '\n';
  content.append(token);
  content += '\n';
  res.added = true;
  res.error = replaceFile(path, content);
  return res;
}

Status replaceFile(const std::string& path, std::string_view content) {
  std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  // A taken name is only retried; any other failure ends the attempt.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto n = randomNumber();
    if (!n) return Fail(n.error());
    tmp = JoinPath(dir, ".allowed-users." + std::to_string(*n));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Error::Sys("open", tmp, errno));
  }
  if (fd < 0) return Fail(Error::Sys("open", tmp, EEXIST));

  struct RemoveTemp {
    const std::string& name;
    ~RemoveTemp() { (void)unlink(name.c_str()); }
  } removeTemp{tmp};

  for (std::string_view rest = content; !rest.empty();) {
    ssize_t w = write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = Error::Sys("write", tmp, errno);
      close(fd);
      return Fail(e);
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  if (fchmod(fd, 0644) != 0) {
    Error e = Error::Sys("chmod", tmp, errno);
    close(fd);
    return Fail(e);
  }
  if (int err = platform::FlushToStorage(fd); err != 0) {
    Error e = Error::Sys("sync", tmp, err);
    close(fd);
    return Fail(e);
  }
  if (close(fd) != 0) return Fail(Error::Sys("close", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::Sys("rename", tmp + " " + path, errno));
  return {};
}

// ======== Credentials and access policy ========

namespace {

constexpr uint32_t kRootUID = 0;
constexpr uint32_t kAdminGID = 80;
constexpr size_t kAllowedReadLimit = 65536;
constexpr std::string_view kRefused = "не root, не admin и не в allowed-users";

bool contains(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// At most the first kAllowedReadLimit bytes of the file. When the file goes on beyond
// them, the last, cut line is dropped: a cut entry could name another user ("5012" read
// as "501").
std::optional<std::string> readAllowedHead(const std::string& path) {
  Result<int> opened = OpenRegular(path, O_NOFOLLOW);
  if (!opened) return std::nullopt;
  int fd = *opened;
  // Read through a piece on the stack: the file is usually small, and a zero-filled
  // buffer of the whole limit would cost more than the read.
  std::string buf;
  char piece[16384];
  bool ok = true;
  while (buf.size() < kAllowedReadLimit + 1) {
    ssize_t r = ::read(fd, piece, std::min(sizeof piece, kAllowedReadLimit + 1 - buf.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) break;
    buf.append(piece, static_cast<size_t>(r));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  const size_t n = buf.size();
  if (n > kAllowedReadLimit) {
    size_t nl = buf.rfind('\n', kAllowedReadLimit - 1);
    buf.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return buf;
}

// A buffer size for the reentrant user-database calls.
size_t pwBufSize() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

Result<uint32_t> lookupUID(const std::string& name) { return UserID(name); }
Result<std::vector<uint32_t>> groupsOf(uint32_t uid) {
  std::vector<char> buf(pwBufSize());
  struct passwd pw {};
  for (;;) {
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(Error::Sys("getpwuid_r", std::to_string(uid), rc));
    if (res == nullptr) return Fail(Format("пользователь с uid %d не найден", uid));
    break;
  }
  std::optional<std::vector<uint32_t>> groups =
      platform::GroupList(pw.pw_name, static_cast<uint32_t>(pw.pw_gid));
  if (!groups) return Fail(Format("getgrouplist: группы пользователя %q не получены", std::string(pw.pw_name)));
  return std::move(*groups);
}

}  // namespace

Result<Cred> CredFromRecord(const CredRecord& rec) {
  if (rec.Version != 0) return Fail(Format("неизвестная версия xucred: %d", rec.Version));
  int n = rec.NGroups;
  if (n < 0 || n > kCredGroups) n = kCredGroups;
  Cred c;
  c.UID = rec.UID;
  c.GIDs.assign(rec.Groups, rec.Groups + n);
  return c;
}

Decision Policy::Allowed(const Cred& c) const {
  if (c.UID == kRootUID) return {true, "root"};
  if (isAdmin(c.UID, c.GIDs)) return {true, "admin"};
  if (inAllowedFile(c.UID)) return {true, "allowed-users"};
  return {false, std::string(kRefused)};
}

bool Policy::isAdmin(uint32_t uid, const std::vector<uint32_t>& gids) const {
  if (contains(gids, kAdminGID)) return true;
  // A list shorter than the kernel's slots is complete.
  if (gids.size() < static_cast<size_t>(kCredGroups)) return false;
  if (!GroupsOf) return false;
  Result<std::vector<uint32_t>> all = GroupsOf(uid);
  return all.has_value() && contains(*all, kAdminGID);
}

bool Policy::inAllowedFile(uint32_t uid) const {
  if (AllowedFile.empty()) return false;
  if (FileTrusted && !FileTrusted()) return false;
  std::optional<std::string> head = readAllowedHead(AllowedFile);
  if (!head) return false;
  StringReader r(std::move(*head));
  for (const std::string& entry : ParseAllowed(r)) {
    if (std::optional<uint32_t> id = NumericUID(entry)) {
      if (*id == uid) return true;
      continue;
    }
    if (!LookupUID) continue;
    Result<uint32_t> id = LookupUID(entry);
    if (id.has_value() && *id == uid) return true;
  }
  return false;
}

Policy NewPolicy(std::string path, std::function<bool()> trusted) {
  Policy p;
  p.AllowedFile = std::move(path);
  p.FileTrusted = std::move(trusted);
  p.LookupUID = lookupUID;
  p.GroupsOf = groupsOf;
  return p;
}

Result<Cred> SystemGetter(int fd) {
  if (fd < 0) return Fail(Error(ErrnoText(EINVAL)));
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    if (errno == ENOTSOCK) return Fail("соединение не unix");
    return Fail(Error::Sys("getsockname", errno));
  }
  int type = 0;
  socklen_t tlen = sizeof type;
  if (ss.ss_family != AF_UNIX || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
      type != SOCK_STREAM) {
    return Fail("соединение не unix");
  }
  Result<CredRecord> rec = readPeerRecord(fd);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return CredFromRecord(*rec);
}

std::optional<uint32_t> NumericUID(std::string_view token) {
  if (token.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

Result<uint32_t> UserID(const std::string& name) {
  std::vector<char> buf(pwBufSize());
  for (;;) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(Format("user: lookup username %s: %s", name, ErrnoText(rc)));
    if (res == nullptr) return Fail("user: unknown user " + name);
    return static_cast<uint32_t>(pw.pw_uid);
  }
}

}  // namespace velmora::peer
