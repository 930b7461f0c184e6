// Lexical path cleaning and joining: works on the text alone, never on the file system,
// and never resolves symbolic links. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Runs of slashes become one; "." elements go; ".." goes with the element before it (unless
// that is ".." too); ".." right after the root is dropped; no trailing slash except for "/";
// an empty result is ".".
std::string CleanPath(std::string_view p);

// a, one slash, b, then cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace velmora
