/*
 * Compares cleaned and joined paths with exact expected text; no path here has to exist.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/tmp/a/../b//", "/tmp/b"},
      {"/tmp/st/", "/tmp/st"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      {"./a/./b/.", "a/b"},
      {"/a/b/../../..", "/"},
      {"/x/../../y", "/y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(JoinPath, OneSlashThenClean) {
  EXPECT_EQ(JoinPath("/private/var/db/quenlith.vpn", "helper.sock"),
            "/private/var/db/quenlith.vpn/helper.sock");
  // An absolute second part does not replace the first: the joined "/a///b" is cleaned to "/a/b".
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  // The slash is added even after an empty first part, so a relative name becomes rooted.
  EXPECT_EQ(JoinPath("", "x"), "/x");
}

}  // namespace
}  // namespace velmora
