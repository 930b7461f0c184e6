// manifest.json: its decoding, the checksum routine, and the manifest and optional-part
// findings of the installation inspection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/platform.h"
#include "internal/contract/protocol.h"
#include "internal/json/json.h"
#include "internal/trust/trust.h"

namespace velmora::trust {

namespace {

// Case-insensitive equality of ASCII hex texts; nothing trimmed, lengths must agree.
bool sameSum(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads at most max bytes of fd.
Result<std::string> readUpTo(int fd, const std::string& path, size_t max) {
  std::string data;
  char buf[16384];
  while (data.size() < max) {
    size_t want = std::min(sizeof buf, max - data.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto doc = json::Document::Parse(bytes);
  if (!doc) return Fail(doc.error());
  Manifest m;
  json::Value root = doc->Root();
  if (root.IsNull()) return m;
  if (!root.IsObject()) return Fail("ожидается объект JSON");
  struct TextMember {
    std::string_view name;
    std::string Manifest::*field;
  };
  static constexpr TextMember kTexts[] = {
      {"helperVersion", &Manifest::HelperVersion},
      {"openvpnVersion", &Manifest::OpenVPNVersion},
      {"openvpnSha256", &Manifest::OpenVPNSha256},
      {"helperSha256", &Manifest::HelperSha256},
  };
  // Every occurrence must have the right type; the last one sets the field.
  for (const json::Member& mem : root.Members()) {
    if (json::MemberNameEquals(mem.Name, "protocol")) {
      if (mem.Val.IsNull()) {
        m.Protocol = 0;
        continue;
      }
      auto n = mem.Val.Int64();
      if (!n) return Fail(n.error().Wrap("protocol: %v"));
      m.Protocol = *n;
      continue;
    }
    for (const TextMember& t : kTexts) {
      if (!json::MemberNameEquals(mem.Name, t.name)) continue;
      if (mem.Val.IsNull()) {
        (m.*t.field).clear();
      } else if (mem.Val.IsString()) {
        m.*t.field = mem.Val.Str();
      } else {
        return Fail(Format("%s: ожидается строка", t.name));
      }
      break;
    }
  }
  return m;
}

Result<Manifest> LoadManifest(const std::string& path) {
  Result<int> opened = OpenRegular(path);
  if (!opened) return Fail(opened.error());
  FdCloser f{*opened};
  auto data = readUpTo(f.fd, path, kManifestMaxBytes + 1);
  if (!data) return std::unexpected(data.error());
  if (data->size() > kManifestMaxBytes) {
    return Fail(Format("manifest.json больше %d КБ", kManifestMaxBytes / 1024));
  }
  auto m = DecodeManifest(*data);
  if (!m) return Fail(m.error().Wrap("manifest.json не разобран: %v"));
  return m;
}

Result<std::string> SHA256File(const std::string& path) {
  Result<int> opened = OpenRegular(path);
  if (!opened) return Fail(opened.error());
  FdCloser f{*opened};
  platform::Sha256 digest;
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    ssize_t n = read(f.fd, buf.get(), 65536);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    digest.Update(buf.get(), static_cast<size_t>(n));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest.Final()) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::pair<std::optional<Manifest>, std::vector<Finding>> Verifier::checkManifest() const {
  std::string path = Paths.Manifest();
  std::string problem = fileProblem(path);
  if (!problem.empty()) return {std::nullopt, failureList(Format("manifest.json: %s", problem))};
  auto m = LoadManifest(path);
  if (!m) return {std::nullopt, failureList(Format("manifest.json: %v", m.error()))};
  std::vector<Finding> out;
  out.push_back({kLevelOK, Format("manifest.json: помощник %s, протокол %d, openvpn %s", m->HelperVersion,
                                  m->Protocol, m->OpenVPNVersion)});
  if (m->Protocol != contract::kProtocol) {
    out.push_back({kLevelFail, Format("manifest.json: протокол %d, а помощник говорит на %d", m->Protocol, contract::kProtocol)});
  } else if (m->OpenVPNSha256.empty()) {
    out.push_back({kLevelWarn, "manifest.json: нет openvpnSha256, сумма openvpn не сверяется"});
  } else if (auto sum = SHA256File(Paths.OpenVPN()); !sum) {
    out.push_back({kLevelFail, Format("openvpn не читается: %v", sum.error())});
  } else if (sameSum(*sum, m->OpenVPNSha256)) {
    out.push_back({kLevelOK, "SHA-256 openvpn совпадает с manifest.json"});
  } else {
    out.push_back({kLevelFail, "сумма SHA-256 файла openvpn не совпадает с manifest.json"});
  }
  return {std::move(*m), std::move(out)};
}

std::vector<Finding> Verifier::checkOptional(const std::optional<Manifest>& m) const {
  std::vector<Finding> out;
  struct stat st;
  if (lstat(Paths.AllowedUsers().c_str(), &st) != 0) {
    out.push_back({kLevelWarn, "allowed-users отсутствует: разрешены только root и члены группы admin"});
  }
  if (lstat(Paths.Helper().c_str(), &st) != 0) {
    out.push_back({kLevelWarn, "в каталоге помощника нет velmora-vpn-helper"});
  }
  if (!m) return out;
  if (!m->HelperVersion.empty() && !Version.empty() && m->HelperVersion != Version) {
    out.push_back({kLevelWarn, Format("версия помощника %s не совпадает с manifest.json (%s)", Version, m->HelperVersion)});
  }
  if (!m->HelperSha256.empty()) out.push_back(checkHelperSum(m->HelperSha256));
  return out;
}

Finding Verifier::checkHelperSum(const std::string& want) const {
  Result<std::string> exe = Executable ? Executable() : Fail("не задан");
  if (!exe) return {kLevelWarn, Format("путь запущенного помощника не определён: %v", exe.error())};
  auto sum = SHA256File(*exe);
  if (!sum) return {kLevelWarn, Format("запущенный помощник не читается: %v", sum.error())};
  if (sameSum(*sum, want)) return {kLevelOK, "SHA-256 помощника совпадает с manifest.json"};
  return {kLevelFail, "SHA-256 запущенного помощника не совпадает с helperSha256 в manifest.json"};
}

}  // namespace velmora::trust
