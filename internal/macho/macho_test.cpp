/*
 * Tests the signature reader on files assembled in memory. A table pairs each file, well formed or
 * broken, with the counts or the error text it must give, and a second test feeds every prefix of
 * one signed file. The helpers put a signature blob at a fixed offset and let counts, sizes and
 * lengths contradict it, so that a row can fail for the reason it names. The last test reads
 * through real descriptors and expects a file at /usr/sbin/openvpn that is not Mach-O.
 */
#include "internal/macho/macho.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/fs.h"
#include "internal/macho/macho_testing.h"
#include "tests/harness.h"

namespace velmora::macho {
namespace {

using namespace velmora::macho::testing;

// A thin 64-bit little-endian file with the given commands and tail.
std::string thin(std::vector<std::string> cmds, std::string tail = std::string(4096, '\0'),
                 int32_t ncmds = -1, int64_t sizeofcmds = -1) {
  Thin t;
  t.cmds = std::move(cmds);
  // A negative count or size makes Build write the true one; any other value goes into the header
  // as given, so the header can disagree with the commands.
  t.ncmds = ncmds;
  t.sizeofcmds = sizeofcmds;
  t.tail = std::move(tail);
  return Build(t);
}
// Cmd and CodeSignatureCmd read nothing but the byte order from it, so a default Thin is enough.
const Thin kLE;  // for the commands of little-endian 64-bit files

// Commands and tail of a file whose signature command says (dataoff, datasize), with the
// blob (or zeros) at 4096.
std::string signedAt(uint32_t dataoff, uint32_t datasize, bool blob = true, size_t fileSize = 4096 + 256) {
  Thin t;
  t.cmds = {CodeSignatureCmd(kLE, dataoff, datasize)};
  std::string out = Build(t);
  // Header and command take 32 + 16 = 48 bytes and zeros fill the rest, so the blob starts at 4096
  // whatever dataoff says.
  out.resize(4096, '\0');
  out += blob ? SignatureBlob(256) : std::string(256, '\0');
  // Cuts or pads the finished file while the command keeps its numbers: at 4100 only the blob's
  // four magic bytes are left, yet datasize may still say 256.
  out.resize(fileSize, '\0');
  return out;
}

// One row of the table. The error text is searched for inside the message, so a row may give just
// the piece that sets its failure apart.
struct Case {
  const char* what;
  std::string file;
  std::optional<Signature> want;  // none: a failure containing err
  const char* err = "";
};

std::vector<Case> cases() {
  const Signature none{}, thinSigned{true, 1, 1}, thinUnsigned{true, 1, 0};
  Thin big32{.is64 = false, .big = true};
  big32.cmds = {CodeSignatureCmd(big32, 1024, 64)};
  // 1024 - 28 - 16 = 980 zeros bring the blob to offset 1024, where the command points.
  big32.tail = std::string(1024 - HeaderSize(big32) - 16, '\0') + SignatureBlob(64);
  Thin big32Unsigned{.is64 = false, .big = true};
  big32Unsigned.cmds = {Cmd(big32Unsigned, kLcBuildVersion, std::string(16, '\0'))};

  // The command is 8 + 1048576 bytes, eight more than kMaxCommandBytes, and lies wholly inside the
  // file, so the limit is the reason to refuse it.
  std::string longCommands = thin({Cmd(kLE, 0x2, std::string(kMaxCommandBytes, '\0'))}, "");
  // Both commands name the same valid blob at 4096, which leaves the repetition as the one thing
  // wrong.
  std::string signatureTwice = thin({CodeSignatureCmd(kLE, 4096, 12), CodeSignatureCmd(kLE, 4096, 12)},
                                    std::string(4096 - 32 - 32, '\0') + SignatureBlob(12));
  std::string fatHead;
  put32(fatHead, 0xcafebabe, true);
  // The copies share the four magic bytes and part ways with the count that follows.
  std::string noArches = fatHead, manyArches = fatHead, shortList = fatHead, java = fatHead;
  put32(noArches, 0, true);
  put32(manyArches, 17, true);
  // Leaves room for all 17 entries of 20 bytes, so the count is at fault and not a list cut short.
  manyArches.resize(8 + 17 * 20 + 64, '\0');
  put32(shortList, 2, true);
  // One 20-byte entry where the count promises two.
  shortList += std::string(20, '\0');
  // A class file has its version numbers after the same magic; read as one big-endian count,
  // 0x00000034 is 52, above kMaxSlices.
  java += std::string("\0\0\0\x34", 4) + std::string(100, '\0');
  std::string pastEnd = Universal({Program(true)});
  // The slice starts at 16384 and is 4096 + 256 bytes long, so it ends exactly with the file; one
  // byte less puts its end outside.
  pastEnd.resize(pastEnd.size() - 1);
  std::string wideOverflow = Universal({Program(true)}, true);
  // The file header takes 8 bytes and the CPU type and subtype 8 more, so this is the top byte of
  // the big-endian offset, which becomes 2^63 + 16384.
  wideOverflow[8 + 8] = '\x80';  // the slice's 64-bit offset: 2^63 and more

  return {
      {"an empty file", "", none},
      {"three bytes", "\xcf\xfa\xed", none},
      {"an ELF program", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, '\0'), none},
      {"a script", "#!/bin/sh\nexec openvpn \"$@\"\n", none},
      {"a signed program", Program(true), thinSigned},
      {"an unsigned program", Program(false), thinUnsigned},
      {"a 32-bit big-endian signed file", Build(big32), thinSigned},
      {"a 32-bit big-endian unsigned file", Build(big32Unsigned), thinUnsigned},
      {"commands it does not know are stepped over",
       thin({Cmd(kLE, 0x12345, std::string(40, 'x')), CodeSignatureCmd(kLE, 4096, 12)},
            std::string(4096 - 32 - 64, '\0') + SignatureBlob(12)),
       thinSigned},
      {"a signature command beyond ncmds is not one", thin({CodeSignatureCmd(kLE, 4096, 256)}, "", 0), thinUnsigned},
      {"universal, every slice signed", Universal({Program(true), Program(true)}), Signature{true, 2, 2}},
      {"universal, one slice unsigned", Universal({Program(true), Program(false)}), Signature{true, 2, 1}},
      {"universal with 64-bit offsets", Universal({Program(true)}, true), Signature{true, 1, 1}},

      {"a header cut short", Program(true).substr(0, 20), std::nullopt, "Mach-O: файл обрывается в заголовке"},
      {"commands past the end of the file", thin({}, "", 0, 100000), std::nullopt,
       "Mach-O: команды загрузки (100000 байт) не помещаются в файл"},
      {"commands above the limit", longCommands, std::nullopt, "не помещаются в файл"},
      {"more commands counted than there are", thin({Cmd(kLE, 0x2, std::string(16, '\0'))}, "", 2), std::nullopt,
       "Mach-O: команда загрузки 1 выходит за конец команд"},
      {"a command shorter than its header", thin({Cmd(kLE, 0x2, std::string(16, '\0'), 4)}), std::nullopt,
       "Mach-O: команда загрузки 0 размером 4 байт выходит за конец команд"},
      {"a command longer than the commands", thin({Cmd(kLE, 0x2, std::string(16, '\0'), 0xffffffff)}), std::nullopt,
       "размером 4294967295 байт"},
      {"a signature command of the wrong size", thin({Cmd(kLE, kLcCodeSignature, std::string(16, '\0'))}),
       std::nullopt, "Mach-O: LC_CODE_SIGNATURE размером 24 байт"},
      {"two signature commands", signatureTwice, std::nullopt, "Mach-O: LC_CODE_SIGNATURE дважды"},
      {"a signature past the end", signedAt(4096, 256, true, 4100), std::nullopt,
       "Mach-O: подпись кода выходит за конец файла"},
      {"a signature whose end overflows", signedAt(0xffffffff, 0xffffffff), std::nullopt,
       "подпись кода выходит за конец файла"},
      {"a signature too small for its blob header", signedAt(4096, 4), std::nullopt,
       "подпись кода выходит за конец файла"},
      {"a signature command pointing at zeros", signedAt(4096, 256, false), std::nullopt,
       "Mach-O: на месте подписи кода нет её блока (0xfade0cc0)"},
      {"universal with no architectures", noArches, std::nullopt, "Mach-O: универсальный файл с 0 архитектурами"},
      {"universal with too many architectures", manyArches, std::nullopt, "с 17 архитектурами"},
      {"universal whose list is cut short", shortList, std::nullopt, "Mach-O: файл обрывается в списке архитектур"},
      {"a slice past the end", pastEnd, std::nullopt, "Mach-O (часть 1): выходит за конец файла"},
      {"a slice offset that overflows", wideOverflow, std::nullopt, "Mach-O (часть 1): выходит за конец файла"},
      {"a slice that is not Mach-O", Universal({Program(true), std::string(64, 'x')}), std::nullopt,
       "Mach-O (часть 2): не Mach-O"},
      {"a slice whose commands are broken", Universal({thin({}, "", 0, 100000)}), std::nullopt,
       "Mach-O (часть 1): команды загрузки"},
      {"a Java class file shares the universal magic", java, std::nullopt, "с 52 архитектурами"},
  };
}

TEST(ReadSignatureTest, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto got = ReadSignature(c.file);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
}

// Every byte of a signed file cut off at every length: never more than a failure, and the
// whole file is the only prefix that reads as signed.
TEST(ReadSignatureTest, EveryPrefixOfASignedFile) {
  // The blob ends where the file ends, so losing even the last byte makes datasize reach past the
  // end.
  const std::string file = Program(true);
  for (size_t n = 0; n <= file.size(); ++n) {
    auto got = ReadSignature(std::string_view(file).substr(0, n));
    if (n == file.size()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (Signature{true, 1, 1}));
    } else if (got) {
      // Fewer than four bytes hold no whole magic number, which reads as "not Mach-O" and not as a
      // failure; from four bytes on every cut must fail.
      EXPECT_LT(n, 4u) << "a cut file read as " << got->Signed;
    }
  }
}

// Through a descriptor: real files, and the reader's failure passed on unchanged.
TEST(ReadSignatureTest, ThroughADescriptor) {
  velmora::testing::ScratchDir d;
  velmora::testing::WriteFile(d / "signed", Universal({Program(true), Program(false)}), 0755);
  struct FileCase {
    std::string path;
    Signature want;
  } files[] = {{"/usr/sbin/openvpn", {}}, {d / "signed", {true, 2, 1}}};
  for (const FileCase& f : files) {
    auto fd = OpenRegular(f.path);
    ASSERT_TRUE(fd) << f.path;
    auto got = ReadSignatureFd(fd->get(), f.path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, f.want) << f.path;
  }
  // A directory can be opened but not read as a file; the EISDIR of that read must still be in the
  // error the caller gets.
  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  auto got = ReadSignatureFd(dir->get(), d.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Errno(), EISDIR) << got.error().Message();
}

}  // namespace
}  // namespace velmora::macho
