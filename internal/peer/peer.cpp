#include "internal/peer/peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"
#include "internal/base/utf8.h"
#include "internal/peer/accepted.h"

namespace velmora::peer {

// ======== The allowed-users file ========

namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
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

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimSpace(std::string_view s) {
  // Plain ASCII, the usual case, needs no decoding: its only white space is \t..\r and space.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    size_t b = 0, e = s.size();
    while (b < e && isASCIISpace(s[b])) ++b;
    while (e > b && isASCIISpace(s[e - 1])) --e;
    return s.substr(b, e - b);
  }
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

// The entry a line holds, or empty.
std::string_view entryOf(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = trimSpace(s.substr(0, hash));
  return ValidToken(s) ? s : std::string_view();
}

void addLine(std::string_view line, std::vector<std::string>& out) {
  if (std::string_view e = entryOf(line); !e.empty()) out.emplace_back(e);
}

// Calls take with each entry of text in order until it returns true; whether one did.
// The entries are views into text: nothing is copied.
template <typename Take>
bool scanAllowed(std::string_view text, Take&& take) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxAllowedLine) break;
    if (std::string_view e = entryOf(line); !e.empty() && take(e)) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string> ParseAllowedText(std::string_view text) {
  std::vector<std::string> out;
  scanAllowed(text, [&out](std::string_view e) {
    out.emplace_back(e);
    return false;
  });
  return out;
}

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

bool ValidToken(std::string_view s) {
  // 1 to 10 digits are also a name of the second form, so one rule covers both.
  if (s.empty() || s.size() > 64 || s[0] == '.' || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), isTokenChar);
}

AppendResult AppendUser(const std::string& path, std::string_view token) {
  AppendResult res;
  if (!ValidToken(token)) {
    res.error = Fail(Format("недопустимое имя пользователя или uid: %q", token));
    return res;
  }
  std::string content;
  if (auto fd = OpenRegular(path, FinalLink::kFollow, true); fd) {
    auto data = ReadUpTo(fd->get(), SIZE_MAX, path);
    if (!data) {
      res.error = Fail(data.error());
      return res;
    }
    content = std::move(*data);
  } else if (fd.error().Errno() != ENOENT) {
    res.error = Fail(fd.error());
    return res;
  }
  if (scanAllowed(content, [token](std::string_view e) { return e == token; })) return res;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content.append(token);
  content += '\n';
  res.added = true;
  res.error = ReplaceFile(path, content, 0644, ".allowed-users.");
  return res;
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

// At most the first kAllowedReadLimit bytes of the open file. When the file goes on beyond
// them, the last, cut line is dropped: a cut entry could name another user ("5012" read
// as "501").
std::optional<std::string> readAllowedHead(int fd, const std::string& path) {
  auto buf = ReadUpTo(fd, kAllowedReadLimit + 1, path);
  if (!buf) return std::nullopt;
  if (buf->size() > kAllowedReadLimit) {
    size_t nl = buf->rfind('\n', kAllowedReadLimit - 1);
    buf->resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return std::move(*buf);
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
  Result<UniqueFd> fd = OpenChecked ? OpenChecked(AllowedFile) : OpenRegular(AllowedFile);
  if (!fd) return false;
  std::optional<std::string> head = readAllowedHead(fd->get(), AllowedFile);
  fd->reset();
  if (!head) return false;
  return scanAllowed(*head, [this, uid](std::string_view entry) {
    if (std::optional<uint32_t> id = NumericUID(entry)) return *id == uid;
    if (!LookupUID) return false;
    Result<uint32_t> id = LookupUID(std::string(entry));
    return id.has_value() && *id == uid;
  });
}

Policy NewPolicy(std::string path, std::function<Result<UniqueFd>(const std::string&)> openChecked) {
  Policy p;
  p.AllowedFile = std::move(path);
  p.OpenChecked = std::move(openChecked);
  p.LookupUID = UserID;
  p.GroupsOf = platform::GroupsOf;
  return p;
}

Result<Cred> SystemGetter(int fd) {
  if (fd < 0) return Fail(Error(ErrnoText(EINVAL)));
  Result<bool> unixStream = platform::IsUnixStream(fd);
  if (!unixStream) return Fail(unixStream.error());
  if (!*unixStream) return Fail("соединение не unix");
  return AcceptedGetter(fd);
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
  Result<std::optional<uint32_t>> uid = platform::UserIDOf(name);
  if (!uid) return Fail(uid.error());
  if (!*uid) return Fail("user: unknown user " + name);
  return **uid;
}

}  // namespace velmora::peer
