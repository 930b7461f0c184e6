// The run record's text form and its writing, for the session manager and the package's
// own tests. Same rules as record.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/session/record.h"

namespace velmora::session {

// "pid N\nstart S\nexe P\n".
std::string formatRunRecord(const RunRecord& r);
// The record in that form (exactly these three lines, a positive pid, no empty value).
Result<RunRecord> parseRunRecord(std::string_view text);

// Writes the record as kRunRecordName inside dirFd, mode 0600: a temporary file created
// exclusively, written and renamed over the old one (not flushed to stable storage); no
// link is followed and the temporary name is gone on every way out.
Status writeRunRecord(int dirFd, const RunRecord& r);
// Removes it; a missing record is no failure.
Status removeRunRecord(int dirFd);

}  // namespace velmora::session
