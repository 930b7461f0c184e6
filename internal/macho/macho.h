// The code signature of a Mach-O file as its load commands state it: whether each slice (the
// one of a thin file, every architecture of a universal one) carries an LC_CODE_SIGNATURE
// whose data lies inside the slice and begins with an embedded-signature blob. Only headers,
// load commands and the first four bytes of each signature are read; nothing is hashed (the
// kernel checks the pages at exec, scripts/macho-check does it for our own builds).
//
// The bytes are outside input (whatever file sits where openvpn should be): every offset and
// size is checked against the file before it is used, and the work is bounded by kMaxSlices
// slices of at most kMaxCommandBytes of load commands each. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::macho {

// What the load commands say about the code signature.
struct Signature {
  bool MachO = false;  // false: not a Mach-O file at all (an ELF program, a script)
  size_t Slices = 0;   // 1 for a thin file, the number of architectures of a universal one
  size_t Signed = 0;   // slices that carry a code signature

  bool operator==(const Signature&) const = default;
};

// Most architectures a universal file may list; more (or none) is refused as malformed.
inline constexpr size_t kMaxSlices = 16;
// Most bytes of load commands one slice may have; real files have a few kilobytes.
inline constexpr uint32_t kMaxCommandBytes = 1u << 20;

// Up to n bytes of the file at offset off; fewer only at the end of the file.
using ReadAtFn = std::function<Result<std::string>(uint64_t off, size_t n)>;

// The signature of a file of size bytes read through read. A file that does not begin with a
// Mach-O or universal magic number is no failure: MachO is false. Failures: the reader's,
// unchanged, or a Russian "Mach-O: ..." text saying what is malformed (a truncated header,
// load commands past their end or past the slice, a slice past the end of the file, an
// LC_CODE_SIGNATURE of the wrong size, twice, pointing outside the slice or at no
// embedded-signature blob). Two or three reads, and three more per slice.
Result<Signature> ReadSignature(const ReadAtFn& read, uint64_t size);
// The same over bytes held in memory (tests, fuzzing).
Result<Signature> ReadSignature(std::string_view file);
// The same through an open descriptor: one fstat for the size, then positioned reads (the
// descriptor's position is untouched). path only names the file in failures.
Result<Signature> ReadSignatureFd(int fd, std::string_view path);

}  // namespace velmora::macho
