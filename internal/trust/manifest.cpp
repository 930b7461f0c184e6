// manifest.json: its decoding, the checksum routine, and the manifest and optional-part
// findings of the installation inspection.
#include <algorithm>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/contract/protocol.h"
#include "internal/json/json.h"
#include "internal/trust/trust_internal.h"

namespace velmora::trust {

namespace {

// Case-insensitive equality of ASCII hex texts; nothing trimmed, lengths must agree.
bool sameSum(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same = [&](char x, char y) { return lower(x) == lower(y); };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// The SHA-256 of the rest of the open fd, as SHA256File gives it.
Result<std::string> sha256Fd(int fd, const std::string& path) {
  platform::Sha256 digest;
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    auto n = ReadSome(fd, buf.get(), 65536, path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    digest.Update(buf.get(), *n);
  }
  return LowerHex(digest.Final());
}

// The manifest read and decoded from the open fd (path only names it in failures).
Result<Manifest> readManifest(int fd, const std::string& path) {
  auto data = ReadUpTo(fd, kManifestMaxBytes + 1, path);
  if (!data) return std::unexpected(data.error());
  if (data->size() > kManifestMaxBytes) {
    return Fail(Format("manifest.json больше %d КБ", kManifestMaxBytes / 1024));
  }
  auto m = DecodeManifest(*data);
  if (!m) return Fail(m.error().Wrap("manifest.json не разобран: %v"));
  return m;
}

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
  auto fd = OpenRegular(path, FinalLink::kFollow);
  if (!fd) return Fail(fd.error());
  return readManifest(fd->get(), path);
}

Result<std::string> SHA256File(const std::string& path) {
  auto fd = OpenRegular(path, FinalLink::kFollow);
  if (!fd) return Fail(fd.error());
  return sha256Fd(fd->get(), path);
}

std::pair<std::optional<Manifest>, std::vector<Finding>> checkManifest(const Verifier& v) {
  std::string path = v.Paths.Manifest();
  auto fd = openChecked(v, path);
  if (!fd) return {std::nullopt, failureList(Format("manifest.json: %v", fd.error()))};
  auto m = readManifest(fd->get(), path);
  if (!m) return {std::nullopt, failureList(Format("manifest.json: %v", m.error()))};
  std::vector<Finding> out;
  out.push_back({kLevelOK, Format("manifest.json: помощник %s, протокол %d, openvpn %s", m->HelperVersion,
                                  m->Protocol, m->OpenVPNVersion)});
  if (m->Protocol != contract::kProtocol) {
    out.push_back({kLevelFail, Format("manifest.json: протокол %d, а помощник говорит на %d", m->Protocol, contract::kProtocol)});
  } else if (m->OpenVPNSha256.empty()) {
    out.push_back({kLevelWarn, "manifest.json: нет openvpnSha256, сумма openvpn не сверяется"});
  } else if (auto sum = openVPNSum(v); !sum) {
    out.push_back({kLevelFail, Format("openvpn не читается: %v", sum.error())});
  } else if (sameSum(*sum, m->OpenVPNSha256)) {
    out.push_back({kLevelOK, "SHA-256 openvpn совпадает с manifest.json"});
  } else {
    out.push_back({kLevelFail, "сумма SHA-256 файла openvpn не совпадает с manifest.json"});
  }
  return {std::move(*m), std::move(out)};
}

Result<std::string> openVPNSum(const Verifier& v) {
  // The hash is of a regular file opened without following a final link (its owner and
  // modes are checkOpenVPN's findings). openvpn itself is later started by its name (macOS
  // has no fexecve); that is safe because the chain up to it is root-owned and closed to
  // others, so only root could put another file there between the check and the start.
  std::string path = v.Paths.OpenVPN();
  auto fd = OpenRegular(path, FinalLink::kRefuse);
  if (!fd) return Fail(fd.error());
  return sha256Fd(fd->get(), path);
}

std::vector<Finding> checkOptional(const Verifier& v, const std::optional<Manifest>& m) {
  std::vector<Finding> out;
  if (!Lstat(v.Paths.AllowedUsers())) {
    out.push_back({kLevelWarn, "allowed-users отсутствует: разрешены только root и члены группы admin"});
  }
  if (!Lstat(v.Paths.Helper())) {
    out.push_back({kLevelWarn, "в каталоге помощника нет velmora-vpn-helper"});
  }
  if (!m) return out;
  if (!m->HelperVersion.empty() && !v.Version.empty() && m->HelperVersion != v.Version) {
    out.push_back({kLevelWarn, Format("версия помощника %s не совпадает с manifest.json (%s)", v.Version, m->HelperVersion)});
  }
  if (!m->HelperSha256.empty()) out.push_back(checkHelperSum(v, m->HelperSha256));
  return out;
}

Finding checkHelperSum(const Verifier& v, const std::string& want) {
  Result<std::string> exe = v.Executable ? v.Executable() : Fail("не задан");
  if (!exe) return {kLevelWarn, Format("путь запущенного помощника не определён: %v", exe.error())};
  auto sum = SHA256File(*exe);
  if (!sum) return {kLevelWarn, Format("запущенный помощник не читается: %v", sum.error())};
  if (sameSum(*sum, want)) return {kLevelOK, "SHA-256 помощника совпадает с manifest.json"};
  return {kLevelFail, "SHA-256 запущенного помощника не совпадает с helperSha256 в manifest.json"};
}

}  // namespace velmora::trust
