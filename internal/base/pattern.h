// Options for the program's regular expressions: patterns match bytes (Latin-1), so input
// that is not UTF-8 is still matched exactly, and compile errors are not logged. Include
// only where RE2 is linked.
#pragma once

#include <re2/re2.h>

namespace velmora {

inline RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace velmora
