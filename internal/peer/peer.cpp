#include "internal/peer/peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/path.h"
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
  if (getentropy(&n, sizeof n) != 0) return Fail(Error::Sys("getentropy", errno));
  return n;
}

}  // namespace

std::vector<std::string> ParseAllowed(Reader& in) {
  std::vector<std::string> out;
  std::string line;
  char buf[8192];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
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
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      res.error = Fail(Error::Sys("open", path, errno));
      return res;
    }
  } else {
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
  if (fsync(fd) != 0) {
    Error e = Error::Sys("sync", tmp, errno);
    close(fd);
    return Fail(e);
  }
  if (close(fd) != 0) return Fail(Error::Sys("close", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::Sys("rename", tmp + " " + path, errno));
  return {};
}

// ======== Credentials and access policy ========

}  // namespace velmora::peer
