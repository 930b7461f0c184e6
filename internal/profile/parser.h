// Package-private: the line cursor of one validation and the value checks it uses.
// Not for callers outside internal/profile (and its tests); see profile.h.
// A parser belongs to one Validate call on one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/profile/profile.h"

namespace velmora::profile {

using Step = std::expected<void, Error>;

class parser {
 public:
  explicit parser(std::vector<std::string_view> lines) : lines(std::move(lines)) {}

  // Walks the whole template; fills info.
  Step parse();

  bool eof() const { return i >= lines.size(); }
  // An Error at the current line.
  Error lineError(std::string msg) const;
  // Consumes the current line if it equals line exactly, else the mismatch refusal.
  Step expect(std::string_view line);
  // The refusal for a current line that is not `expected` (or for no line at all).
  Error mismatch(std::string_view expected) const;
  // The current line split at single spaces if it has n pieces and the first is name;
  // the cursor stays. Otherwise mismatch(hint).
  std::expected<std::vector<std::string_view>, Error> fields(std::string_view name, size_t n,
                                                             std::string_view hint) const;

  Step proto();
  Step remote();
  Step verifyName();
  Step exitNotify();

  // One inline block <tag>..</tag> of fewest..most PEM objects labelled label; the count
  // goes to *count when count is not null.
  Step block(std::string_view tag, std::string_view label, int fewest, int most, int* count);
  Step pem(std::string_view tag, std::string_view label);
  Step pemLine(std::string_view tag, std::string_view line) const;

  std::vector<std::string_view> lines;  // the profile's lines, without line feeds
  size_t i = 0;                         // index of the next line to read
  Info info;
};

// How an unexpected line is named in a refusal, and whether it is forbidden outright.
struct Description {
  std::string text;
  bool forbidden = false;
};
Description describe(std::string_view line);
// Size of the forbidden-directive set (names beginning with "management" come on top).
size_t forbiddenCount();

// The first byte that is neither printable ASCII nor a line feed, as an Error at its line.
Step checkChars(std::string_view text);

bool validHost(std::string_view text);
// True and the value in *port for "1".."65535" without leading zeros.
bool validPort(std::string_view text, int* port);
bool validCN(std::string_view text);

// Strict standard base64 (RFC 4648 section 4): complete padding, "=" only at the end;
// the unused low bits of the last character are not checked. Decoded bytes go to *out.
bool decodeBase64(std::string_view text, std::string* out);

}  // namespace velmora::profile
