// The trust verifier: ownership, permission and checksum checks of the installation (the
// helper directory, its parents, its entries, openvpn, manifest.json) and of the state
// directory. Problems are findings with a level, not failures; Verify turns the first
// failure-level finding into a refusal.
//
// A Verifier is a plain value built once (New) and only read afterwards; it holds no cache
// and every call reads the file system afresh. Its const methods may run on any number of
// threads at once. Status queries never follow a final symbolic link; directories that are
// changed are opened with O_NOFOLLOW|O_DIRECTORY and changed through the descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/contract/paths.h"

namespace velmora::trust {

// Severity of a finding: 0 passed, 1 warning, 2 failure (blocks every tunnel start).
enum Level : int {
  kLevelOK = 0,
  kLevelWarn = 1,
  kLevelFail = 2,
};

// One result of one check; Msg is Russian and usually begins with the path concerned.
struct Finding {
  trust::Level Level = kLevelOK;
  std::string Msg;

  bool operator==(const Finding&) const = default;
};

// A list of one level-2 finding with msg.
std::vector<Finding> failureList(std::string msg);

// The decoded manifest.json. Absent members leave their field empty (0 for Protocol).
struct Manifest {
  std::string HelperVersion;
  int64_t Protocol = 0;
  std::string OpenVPNVersion;
  std::string OpenVPNSha256;
  std::string HelperSha256;

  bool operator==(const Manifest&) const = default;
};

// Largest accepted manifest.json, in bytes.
inline constexpr size_t kManifestMaxBytes = 65536;

// Reads and decodes the manifest at path (a final symbolic link is followed; callers that
// care use the Verifier's checked reading instead). Reads at most kManifestMaxBytes+1
// bytes. Failures: the open or read failure unchanged, "manifest.json больше 64 КБ", or
// "manifest.json не разобран: <reader's description>".
Result<Manifest> LoadManifest(const std::string& path);

// Decodes manifest bytes: one JSON object (or null) with the five members matched by simple
// case folding, last duplicate winning, text members strings or null, "protocol" an integer
// literal or null. The failure is the JSON reader's description (no prefix).
Result<Manifest> DecodeManifest(std::string_view bytes);

// The SHA-256 of the file's whole content as 64 lower-case hex digits, streamed through a
// fixed buffer (any size). Follows a final symbolic link. Open/read failures unchanged.
Result<std::string> SHA256File(const std::string& path);

// Whether an extended ACL lets anyone but root write to the file or directory it is on:
// an allowing entry for any group or for a user other than root (or one whose qualifier
// cannot be mapped) that grants writing, appending, adding or deleting entries, deleting
// the object itself (so it can be replaced), writing its attributes or extended
// attributes, or changing the owner or the security. Such an object is not closed to
// writing, whatever its mode bits say. Deny entries grant nothing, and neither does an
// inherit-only entry on the object itself: the kernel skips it when it decides an access
// (XNU, bsd/kern/kern_authorization.c, kauth_acl_evaluate); what it passes on is an entry
// of the new object, judged there. Pure; no allocation.
bool ACLOpensToWriting(const std::vector<platform::ACLEntry>& entries);

// ACLOpensToWriting of path's own extended ACL (a final link not followed); an ACL that
// cannot be read counts as open. Linux has no such ACLs (POSIX ACLs show in the group bits).
bool ACLOpen(const std::string& path);

// Everything Inspect found: the findings in check order and the manifest if one was read.
struct Inspection {
  std::vector<Finding> Findings;
  std::optional<trust::Manifest> Manifest;
};

class Verifier {
 public:
  // A verifier for paths and the running program's version; CurUID is the process's
  // effective user id and Executable is platform::ExecutablePath. Callers that were handed
  // a user id set CurUID themselves afterwards.
  static Verifier New(contract::Paths paths, std::string version);

  contract::Paths Paths;
  std::string Version;
  uint32_t CurUID = 0;
  std::function<Result<std::string>()> Executable;

  // Owner rule: uid 0; or, with InsecureAllowNonRoot, uid == CurUID.
  bool OwnerUIDOK(uint32_t uid) const;
  bool OwnerOK(const struct stat& st) const;

  // The whole installation: chain of HelperDir, entries, openvpn, manifest (1-2 findings),
  // optional parts (0-4 findings). Always runs every group. Reads and hashes files.
  Inspection Inspect() const;
  // Inspect, then fail with the message of the first level-2 finding (unchanged).
  Status Verify() const;
  // The file at path opened to read once its directory chain has passed the directory
  // test: opened without following a final link (nor blocking on a FIFO) and the descriptor
  // itself checked (fstat: a regular file, acceptable owner, no 022 bits nor an opening ACL,
  // no setuid/setgid/sticky bits). Read what was checked from the descriptor given back,
  // never through the name again. Costs one lstat per directory of the chain, one open, one
  // fstat and, on macOS, one ACL query per element; nothing is formatted unless a test
  // fails, when the failure is the problem message.
  Result<UniqueFd> OpenTrusted(const std::string& path) const;
  // The sessions directory: must be a real directory with an acceptable owner; permission
  // bits other than 0700 are set to 0700 (through HoldRunDir). Status failures are given
  // back unchanged.
  Status CheckRunDir(const std::string& dir) const;
  // OwnerUIDOK as a value, for HoldRunDir and the session manager.
  std::function<bool(uint32_t)> RunDirOwnerRule() const {
    return [*this](uint32_t uid) { return OwnerUIDOK(uid); };
  }

  // Creates StateDir (0755) if absent below a trusted parent chain, and forces it to 0755
  // through one no-follow directory descriptor. Never changes an owner.
  Status EnsureStateDir() const;
  // Findings on the state directory, sessions directory, socket and earlier layout's
  // leftovers; only reads.
  std::vector<Finding> InspectState() const;
};

// The rule of the sessions directory, held through dirFd, a descriptor opened on dir without
// following a link: its status, read through dirFd, must name the entry seen (when given)
// and an owner ownerOK accepts, else the failure is refusal; permission bits other than
// 0700 are then set to 0700 through dirFd. Gives the status it judged. Other failures are
// "fstat dir: reason" and "chmod dir: reason". One fstat, at most one fchmod.
Result<struct stat> HoldRunDir(int dirFd, const std::string& dir, const std::function<bool(uint32_t)>& ownerOK,
                               const struct stat* seen, std::string_view refusal);

}  // namespace velmora::trust
