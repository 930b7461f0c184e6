#include "internal/profile/profile.h"
#include <gtest/gtest.h>
#include "tests/fixture/pki.h"
namespace velmora::profile { namespace {
TEST(Smoke, Fixture) {
  auto r = Validate(testing::FixtureProfile());
  ASSERT_TRUE(r) << r.error().Text();
  auto big = testing::FixtureProfile({.largest = true});
  std::printf("largest %zu\n", big.size());
  auto r2 = Validate(big);
  ASSERT_TRUE(r2) << r2.error().Text();
}
}}
