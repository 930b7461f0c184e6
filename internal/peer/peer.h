// Peer authorization: the allowed-users file, and (below) the kernel credentials of a
// connection and the access decision.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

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
// atomically by replaceFile. Refuses an invalid token with
// "недопустимое имя пользователя или uid: %q" without touching anything.
AppendResult AppendUser(const std::string& path, std::string_view token);

// Replaces the file at path with content: a new ".allowed-users.<random>" file created
// exclusively in the same directory, written, set to 0644, flushed with fsync, closed and
// renamed over path. The temporary name is removed on every way out. Failures unchanged.
Status replaceFile(const std::string& path, std::string_view content);

// ---- Credentials and access policy ----

}  // namespace velmora::peer
