// Mach-O headers and load commands, read only as far as the code signature needs.
//
// Layouts, from the macOS SDK's <mach-o/loader.h> and <mach-o/fat.h>: a universal file starts
// with FAT_MAGIC (0xcafebabe) or FAT_MAGIC_64 (0xcafebabf) and the number of architectures,
// big-endian, then one fat_arch (cputype, cpusubtype, offset, size, align: five 32-bit words)
// or fat_arch_64 (offset and size 64-bit, align, reserved) per architecture. A thin file (or
// slice) starts with mach_header (28 bytes) or mach_header_64 (32 bytes) in the byte order its
// magic shows; ncmds and sizeofcmds are its fifth and sixth words. Each load command starts
// with cmd and cmdsize; LC_CODE_SIGNATURE (0x1d) is a linkedit_data_command of 16 bytes whose
// dataoff and datasize, relative to the slice, locate the signature, an embedded-signature
// SuperBlob whose magic is CSMAGIC_EMBEDDED_SIGNATURE (0xfade0cc0, big-endian; XNU
// osfmk/kern/cs_blobs.h). The checks on each command are those XNU's parse_machfile makes
// before it uses one (bsd/kern/mach_loader.c: room for the 8-byte header, cmdsize at least 8
// and inside sizeofcmds, no overflow), and load_code_signature's (cmdsize exactly 16, the data
// inside the slice).
#include "internal/macho/macho.h"

#include <sys/stat.h>

#include "internal/base/format.h"
#include "internal/base/fs.h"

namespace velmora::macho {

namespace {

constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kCigam32 = 0xcefaedfe;  // the magic of the other byte order, read as ours
constexpr uint32_t kCigam64 = 0xcffaedfe;
constexpr uint32_t kLcCodeSignature = 0x1d;
constexpr uint32_t kLinkeditDataSize = 16;
constexpr uint32_t kEmbeddedSignature = 0xfade0cc0;

uint32_t be32(const char* p) {
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint32_t le32(const char* p) {
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}
uint64_t be64(const char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// Exactly n bytes at off, or the failure what (the file ends sooner).
Result<std::string> readExact(const ReadAtFn& read, uint64_t off, size_t n, std::string_view what) {
  auto got = read(off, n);
  if (!got) return Fail(got.error());
  if (got->size() < n) return Fail(std::string(what));
  return got;
}

// Whether the thin Mach-O in [base, base + size) of the file carries a code signature. slice
// names it in failures ("" for a thin file, " (часть N)" inside a universal one).
Result<bool> sliceSigned(const ReadAtFn& read, uint64_t base, uint64_t size, const std::string& slice) {
  auto fail = [&slice](std::string_view msg) { return Fail(Format("Mach-O%s: %s", slice, msg)); };
  if (size < 4) return fail("файл обрывается в заголовке");
  auto magic = readExact(read, base, 4, Format("Mach-O%s: файл обрывается в заголовке", slice));
  if (!magic) return Fail(magic.error());
  const uint32_t m = le32(magic->data());
  if (m != kMagic32 && m != kMagic64 && m != kCigam32 && m != kCigam64) return fail("не Mach-O");
  const bool big = m == kCigam32 || m == kCigam64;
  const uint32_t headerSize = (m == kMagic64 || m == kCigam64) ? 32 : 28;
  auto word = [big](const char* p) { return big ? be32(p) : le32(p); };
  if (size < headerSize) return fail("файл обрывается в заголовке");
  auto header = readExact(read, base, headerSize, Format("Mach-O%s: файл обрывается в заголовке", slice));
  if (!header) return Fail(header.error());
  const uint32_t ncmds = word(header->data() + 16);
  const uint32_t sizeofcmds = word(header->data() + 20);
  if (sizeofcmds > kMaxCommandBytes || sizeofcmds > size - headerSize) {
    return fail(Format("команды загрузки (%d байт) не помещаются в файл", sizeofcmds));
  }
  auto cmds = readExact(read, base + headerSize, sizeofcmds,
                        Format("Mach-O%s: команды загрузки не помещаются в файл", slice));
  if (!cmds) return Fail(cmds.error());
  const char* p = cmds->data();
  bool found = false;
  uint64_t at = 0;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (sizeofcmds - at < 8) return fail(Format("команда загрузки %d выходит за конец команд", i));
    const uint32_t cmd = word(p + at);
    const uint32_t cmdsize = word(p + at + 4);
    if (cmdsize < 8 || cmdsize > sizeofcmds - at) {
      return fail(Format("команда загрузки %d размером %d байт выходит за конец команд", i, cmdsize));
    }
    if (cmd == kLcCodeSignature) {
      if (cmdsize != kLinkeditDataSize) return fail(Format("LC_CODE_SIGNATURE размером %d байт", cmdsize));
      if (found) return fail("LC_CODE_SIGNATURE дважды");
      const uint64_t dataoff = word(p + at + 8);
      const uint64_t datasize = word(p + at + 12);
      if (datasize < 12 || dataoff > size || datasize > size - dataoff) {
        return fail("подпись кода выходит за конец файла");
      }
      auto blob = readExact(read, base + dataoff, 4, Format("Mach-O%s: подпись кода выходит за конец файла", slice));
      if (!blob) return Fail(blob.error());
      if (be32(blob->data()) != kEmbeddedSignature) return fail("на месте подписи кода нет её блока (0xfade0cc0)");
      found = true;
    }
    at += cmdsize;
  }
  return found;
}

}  // namespace

Result<Signature> ReadSignature(const ReadAtFn& read, uint64_t size) {
  if (size < 4) return Signature{};
  auto head = readExact(read, 0, 4, "Mach-O: файл обрывается в заголовке");
  if (!head) return Fail(head.error());
  const uint32_t be = be32(head->data()), le = le32(head->data());
  Signature out;
  if (le == kMagic32 || le == kMagic64 || le == kCigam32 || le == kCigam64) {
    auto s = sliceSigned(read, 0, size, "");
    if (!s) return Fail(s.error());
    out = {.MachO = true, .Slices = 1, .Signed = *s ? 1u : 0u};
    return out;
  }
  if (be != kFatMagic && be != kFatMagic64) return out;
  const bool wide = be == kFatMagic64;
  auto fat = readExact(read, 0, 8, "Mach-O: файл обрывается в заголовке");
  if (!fat) return Fail(fat.error());
  const uint32_t n = be32(fat->data() + 4);
  if (n == 0 || n > kMaxSlices) return Fail(Format("Mach-O: универсальный файл с %d архитектурами", n));
  const size_t entry = wide ? 32 : 20;
  auto arches = readExact(read, 8, n * entry, "Mach-O: файл обрывается в списке архитектур");
  if (!arches) return Fail(arches.error());
  out = {.MachO = true, .Slices = n, .Signed = 0};
  for (uint32_t i = 0; i < n; ++i) {
    const char* a = arches->data() + i * entry;
    const uint64_t off = wide ? be64(a + 8) : be32(a + 8);
    const uint64_t len = wide ? be64(a + 16) : be32(a + 12);
    const std::string slice = Format(" (часть %d)", i + 1);
    if (off > size || len > size - off) return Fail(Format("Mach-O%s: выходит за конец файла", slice));
    auto s = sliceSigned(read, off, len, slice);
    if (!s) return Fail(s.error());
    if (*s) ++out.Signed;
  }
  return out;
}

Result<Signature> ReadSignature(std::string_view file) {
  return ReadSignature(
      [file](uint64_t off, size_t n) -> Result<std::string> {
        if (off >= file.size()) return std::string();
        return std::string(file.substr(static_cast<size_t>(off), n));
      },
      file.size());
}

Result<Signature> ReadSignatureFd(int fd, std::string_view path) {
  auto st = Fstat(fd, path);
  if (!st) return Fail(st.error());
  return ReadSignature([fd, path](uint64_t off, size_t n) { return ReadAt(fd, off, n, path); },
                       static_cast<uint64_t>(st->st_size));
}

}  // namespace velmora::macho
