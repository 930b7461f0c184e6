/*
 * Splits a path at its slashes into views of the input, kept as a stack, then rebuilds the text
 * from what remains; joining concatenates and reuses that cleaning.
 */
#include "internal/base/path.h"

#include <vector>

namespace velmora {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // The first dotdots elements are kept ".." and must not be popped: in "a/../../b" the first
      // ".." removes a, the second stays, giving "../b".
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

}  // namespace velmora
