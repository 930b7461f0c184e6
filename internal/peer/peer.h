// Peer authorization: the allowed-users file, and (below) the kernel credentials of a
// connection and the access decision.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/io.h"
#include "internal/base/platform.h"

namespace velmora::peer {

// ---- The allowed-users file ----
//
// Plain text, one entry per line: surrounding white space trimmed, everything from the
// first "#" a comment, and what remains taken as an entry only if it is a valid token.
// These functions hold no state; ParseAllowed and ValidToken may run on any number of
// threads at once. AppendUser takes no lock: concurrent writers each replace the whole
// file and the last rename wins; readers always see one version whole.

// Longest line ParseAllowed reads (without its line feed); a longer line ends the reading.
inline constexpr size_t kMaxAllowedLine = 65535;

// The entries of the stream, in order, duplicates kept. Never fails: lines that are not
// tokens are skipped; a read failure or an over-long line ends the list early. Reads the
// stream to its end (or that point); memory is one line plus the entries.
std::vector<std::string> ParseAllowed(Reader& in);

// ParseAllowed of a text already in memory (the same entries, without a copy per read).
std::vector<std::string> ParseAllowedText(std::string_view text);

// Whether s is a token: 1 to 10 digits, or an ASCII name of 1 to 64 characters from
// [A-Za-z0-9._-] not beginning with "." or "-". The whole text must match.
bool ValidToken(std::string_view s);

// Outcome of AppendUser: added is true when the token was written (also when writing
// failed, so check error first); not added and no error means it was already listed.
struct AppendResult {
  bool added = false;
  Status error;
};

// Adds token as a line at the end of the file at path unless it is already an entry
// (exact byte comparison). A missing file counts as empty. The file is replaced
// atomically (ReplaceFile: a ".allowed-users.<random>" temporary in the same directory,
// mode 0644, flushed to stable storage). Refuses an invalid token with
// "недопустимое имя пользователя или uid: %q" without touching anything.
AppendResult AppendUser(const std::string& path, std::string_view token);

// ---- Credentials and access policy ----
//
// Who is on the other end of a control connection, and whether that user may control the
// tunnel: root, a member of the admin group (gid 80), or a user listed in allowed-users.
// The Policy is read-only after NewPolicy; Allowed and SystemGetter are safe from any
// number of threads at once and keep no state between calls.

// The credentials the kernel reports for a connection's peer.
struct Cred {
  uint32_t UID = 0;            // effective user id
  std::vector<uint32_t> GIDs;  // group ids in the kernel's order, at most kCredGroups
};

// Number of group slots in the kernel's credential record.
inline constexpr int kCredGroups = platform::kCredGroups;

// The kernel's credential record (the layout of the platform's xucred), as the platform
// layer reads it on every system, so that one function (CredFromRecord) judges it.
using CredRecord = platform::CredRecord;

// The record as a Cred: fails with "неизвестная версия xucred: %d" for a version other
// than 0; a group count outside 0..16 counts as 16.
Result<Cred> CredFromRecord(const CredRecord& rec);

// Reads the credentials of the peer of an accepted connection, given its descriptor (the
// caller keeps it open for the call).
using Getter = std::function<Result<Cred>(int fd)>;

// The kernel's view of the peer of a Unix-domain stream connection. Fails with
// "соединение не unix" for any other descriptor, with the system's text for a descriptor
// that is not open, with "LOCAL_PEERCRED: %v" when the kernel refuses the query. One
// getsockopt (two on Linux); no allocation beyond the group list.
Result<Cred> SystemGetter(int fd);

// An access decision and its reason ("root", "admin", "allowed-users", or the refusal
// "не root, не admin и не в allowed-users"), the reason meant only for the log.
struct Decision {
  bool Allowed = false;
  std::string Reason;
};

// The access decision the control server asks once per connection.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Decision Allowed(const Cred& c) const = 0;
};

// The daemon's access policy. The fields are set once (NewPolicy, or directly in tests) and
// only read afterwards. Nothing is cached: the file is read afresh on every call that gets
// to it, so a change applies to the next connection.
class Policy final : public Authorizer {
 public:
  std::string AllowedFile;                           // empty: the file grants nothing
  // Opens the file once it has passed its trust test, giving the checked descriptor that is
  // then read (no second look-up of the name); empty: opened without a test, but never
  // through a final link.
  std::function<Result<UniqueFd>(const std::string&)> OpenChecked;
  std::function<Result<uint32_t>(const std::string&)> LookupUID;  // empty: names never match
  std::function<Result<std::vector<uint32_t>>(uint32_t)> GroupsOf;  // empty: no full look-up

  // In this order: uid 0 ("root"); gid 80 among the groups ("admin"); an entry of the
  // allowed-users file ("allowed-users"); otherwise refused. Root and kernel-reported admin
  // cost no file access; otherwise one checked open, at most 65536 bytes read and up to one
  // user-database query per name entry.
  Decision Allowed(const Cred& c) const override;

 private:
  bool isAdmin(uint32_t uid, const std::vector<uint32_t>& gids) const;
  bool inAllowedFile(uint32_t uid) const;
};

// A Policy for the allowed-users file at path, opened by openChecked for each use, with the
// system user database (getpwnam_r, getgrouplist) for names and full group lists.
Policy NewPolicy(std::string path, std::function<Result<UniqueFd>(const std::string&)> openChecked);

// A token of decimal digits (leading zeros allowed) whose value fits in 32 bits unsigned,
// as a user id; none otherwise.
std::optional<uint32_t> NumericUID(std::string_view token);

// The user id of a name in the system's user database (getpwnam_r). An unknown name fails
// with "user: unknown user <name>". Thread-safe: each thread reuses a buffer of its own.
Result<uint32_t> UserID(const std::string& name);

}  // namespace velmora::peer
