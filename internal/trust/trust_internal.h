// The single checks behind the Verifier's operations, shared by the files of the trust
// package and its tests, not by its users. Each reads the file system afresh through v's
// paths and owner rule; like the Verifier, they may run on any number of threads at once.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/trust/trust.h"

namespace velmora::trust {

// The permission bits of a status, for messages.
inline unsigned permBits(const struct stat& st) { return static_cast<unsigned>(st.st_mode & 0777); }

// Empty when the entry path with status st (taken without following a final link) is a
// regular file, or with dir a directory, with an acceptable owner and no 022 bits (nor an
// ACL that opens it to writing), a file also without setuid/setgid/sticky bits; otherwise
// the one problem message.
std::string entryProblem(const Verifier& v, const std::string& path, const struct stat& st, bool dir);
// entryProblem of path's own status (one lstat); a failed lstat is the problem too.
std::string pathProblem(const Verifier& v, const std::string& path, bool dir);
// Exactly one finding on the directory dir and every directory above it.
std::vector<Finding> checkChain(const Verifier& v, const std::string& dir);
// The first problem of the clean absolute directory path and every directory above it,
// or empty; one lstat per element.
std::string chainProblem(const Verifier& v, std::string_view clean);
// OpenTrusted without the chain: the file opened without following a link and its
// descriptor checked; the failure is pathProblem's message where it has one.
Result<UniqueFd> openChecked(const Verifier& v, const std::string& path);
// The SHA-256 of openvpn, read from a descriptor of a regular file opened without
// following a final link.
Result<std::string> openVPNSum(const Verifier& v);
// Exactly one finding on every entry of HelperDir.
std::vector<Finding> checkEntries(const Verifier& v);
// Exactly one finding on openvpn in HelperDir.
std::vector<Finding> checkOpenVPN(const Verifier& v);
// The manifest or none, and one or two findings.
std::pair<std::optional<Manifest>, std::vector<Finding>> checkManifest(const Verifier& v);
// Zero to four findings: allowed-users, the helper copy, version, helper checksum.
std::vector<Finding> checkOptional(const Verifier& v, const std::optional<Manifest>& m);
// The running program's checksum against want.
Finding checkHelperSum(const Verifier& v, const std::string& want);

std::vector<Finding> inspectSessions(const Verifier& v);
std::vector<Finding> inspectSocket(const Verifier& v);
std::vector<Finding> inspectLegacy(const Verifier& v);

}  // namespace velmora::trust
