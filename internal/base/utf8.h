// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
// Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <utility>

namespace velmora {

// The first character of s and its length in bytes; length 0 when s is empty or its first
// byte does not begin a valid sequence (then exactly that one byte is invalid).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

bool ValidUTF8(std::string_view s);

// Appends the UTF-8 form of c (U+FFFD for a value that is not a character).
void AppendRune(std::string& out, char32_t c);

}  // namespace velmora
