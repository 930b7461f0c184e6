// Mach-O files built byte by byte for tests of the signature reader: a thin file with any
// load commands, in either byte order and word size, and universal files around thin ones.
// Header-only; pure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::macho::testing {

inline void put32(std::string& s, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i)));
}
inline void put64(std::string& s, uint64_t v, bool big) {
  put32(s, static_cast<uint32_t>(big ? v >> 32 : v), big);
  put32(s, static_cast<uint32_t>(big ? v : v >> 32), big);
}

inline constexpr uint32_t kLcSegment64 = 0x19;
inline constexpr uint32_t kLcCodeSignature = 0x1d;
inline constexpr uint32_t kLcBuildVersion = 0x32;
inline constexpr uint32_t kSignatureMagic = 0xfade0cc0;

struct Thin {
  bool is64 = true;
  bool big = false;                 // byte order of the file (arm64 and x86_64: little)
  std::vector<std::string> cmds;    // load commands, each whole (use Cmd)
  int32_t ncmds = -1;               // -1: cmds.size()
  int64_t sizeofcmds = -1;          // -1: the commands' total size
  std::string tail;                 // bytes after the commands (padding, signature data)
};

// One load command: cmd, cmdsize (-1: 8 + body), body.
inline std::string Cmd(const Thin& t, uint32_t cmd, std::string body, int64_t cmdsize = -1) {
  std::string s;
  put32(s, cmd, t.big);
  put32(s, static_cast<uint32_t>(cmdsize < 0 ? 8 + body.size() : cmdsize), t.big);
  return s + body;
}

// LC_CODE_SIGNATURE with its dataoff and datasize.
inline std::string CodeSignatureCmd(const Thin& t, uint32_t dataoff, uint32_t datasize) {
  std::string body;
  put32(body, dataoff, t.big);
  put32(body, datasize, t.big);
  return Cmd(t, kLcCodeSignature, body);
}

inline size_t HeaderSize(const Thin& t) { return t.is64 ? 32 : 28; }

inline std::string Build(const Thin& t) {
  std::string cmds;
  for (const std::string& c : t.cmds) cmds += c;
  std::string s;
  put32(s, t.is64 ? 0xfeedfacf : 0xfeedface, t.big);
  put32(s, 0x0100000c, t.big);  // CPU_TYPE_ARM64
  put32(s, 0, t.big);
  put32(s, 2, t.big);           // MH_EXECUTE
  put32(s, static_cast<uint32_t>(t.ncmds < 0 ? t.cmds.size() : t.ncmds), t.big);
  put32(s, static_cast<uint32_t>(t.sizeofcmds < 0 ? cmds.size() : t.sizeofcmds), t.big);
  put32(s, 0, t.big);
  if (t.is64) put32(s, 0, t.big);
  return s + cmds + t.tail;
}

// A signature blob of size bytes (at least 12): the SuperBlob magic, its length, no entries.
inline std::string SignatureBlob(uint32_t size) {
  std::string s;
  put32(s, kSignatureMagic, true);
  put32(s, size, true);
  put32(s, 0, true);
  s.resize(size, '\0');
  return s;
}

// A thin 64-bit little-endian program as a linker lays it out: a segment command, a build
// version, and (when signed) LC_CODE_SIGNATURE pointing at a blob at offset 4096.
inline std::string Program(bool signedFile) {
  Thin t;
  std::string seg(64, '\0');
  seg.replace(0, 10, "__PAGEZERO");
  t.cmds.push_back(Cmd(t, kLcSegment64, seg));
  t.cmds.push_back(Cmd(t, kLcBuildVersion, std::string(16, '\0')));
  if (signedFile) t.cmds.push_back(CodeSignatureCmd(t, 4096, 256));
  std::string out = Build(t);
  out.resize(4096, '\0');
  if (signedFile) out += SignatureBlob(256);
  return out;
}

// A universal file of the given slices, each placed at a multiple of 16384 bytes.
inline std::string Universal(const std::vector<std::string>& slices, bool wide = false) {
  std::string s;
  put32(s, wide ? 0xcafebabf : 0xcafebabe, true);
  put32(s, static_cast<uint32_t>(slices.size()), true);
  uint64_t at = 16384;
  std::vector<std::pair<uint64_t, uint64_t>> places;
  for (const std::string& slice : slices) {
    places.emplace_back(at, slice.size());
    at += (slice.size() + 16383) / 16384 * 16384;
  }
  for (const auto& [off, len] : places) {
    put32(s, 0x0100000c, true);
    put32(s, 0, true);
    if (wide) {
      put64(s, off, true);
      put64(s, len, true);
      put32(s, 14, true);
      put32(s, 0, true);
    } else {
      put32(s, static_cast<uint32_t>(off), true);
      put32(s, static_cast<uint32_t>(len), true);
      put32(s, 14, true);
    }
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    s.resize(places[i].first, '\0');
    s += slices[i];
  }
  return s;
}

}  // namespace velmora::macho::testing
