#include "internal/base/secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>

// The array allocations of this test program go through here, so a test can look at a
// buffer's bytes at the moment it is freed (a plain memset before the free would be
// dropped by the optimiser as a dead store, and this would see the secret).
namespace {
const void* gWatch = nullptr;
size_t gWatchSize = 0;
bool gFreed = false;
bool gWasZero = false;

void noteFree(void* p) {
  if (p == nullptr || p != gWatch) return;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  gWasZero = true;
  for (size_t i = 0; i < gWatchSize; ++i) gWasZero = gWasZero && b[i] == 0;
  gFreed = true;
  gWatch = nullptr;
}
}  // namespace

void* operator new[](size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete[](void* p) noexcept {
  noteFree(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  noteFree(p);
  std::free(p);
}

namespace velmora {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-private-key-line";

void watch(const SecretBuffer& b) {
  gWatch = b.data();
  gWatchSize = b.capacity();
  gFreed = gWasZero = false;
}

// Each way a buffer lets its storage go: the storage holds only zeros when it is freed.
TEST(SecretBufferTest, StorageIsClearedWhenLetGo) {
  struct Case {
    const char* name;
    std::function<void(SecretBuffer*&)> letGo;  // may delete the buffer (and null it)
  } cases[] = {
      {"destroyed", [](SecretBuffer*& b) { delete b; b = nullptr; }},
      {"moved over", [](SecretBuffer*& b) { *b = SecretBuffer("other"); }},
      {"outgrown", [](SecretBuffer*& b) { b->append(std::string(4 * b->capacity(), 'x')); }},
      {"reserved beyond", [](SecretBuffer*& b) { b->reserve(b->capacity() + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* b = new SecretBuffer(kSecret);
    watch(*b);
    c.letGo(b);
    EXPECT_TRUE(gFreed) << "the storage was not let go";
    EXPECT_TRUE(gWasZero) << "the secret was still in the storage when it was freed";
    delete b;
  }
  gWatch = nullptr;
}

TEST(SecretBufferTest, KeepsItsBytesAcrossGrowthAndMoves) {
  SecretBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.view(), "");
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    b.append(kSecret);
    b.push_back('\n');
    want += kSecret + "\n";
  }
  EXPECT_EQ(b, want);
  SecretBuffer moved(std::move(b));
  EXPECT_EQ(moved, want);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr) << "a moved-from buffer kept storage";
  SecretBuffer copy(moved);
  EXPECT_EQ(copy, want);
  EXPECT_NE(copy.data(), moved.data());
}

TEST(SecretBufferTest, ExtendAndTruncateClearWhatIsGivenBack) {
  SecretBuffer b("head:");
  char* at = b.extend(kSecret.size());
  kSecret.copy(at, kSecret.size());
  EXPECT_EQ(b, "head:" + kSecret);
  const char* base = b.data();
  b.truncate(5);
  EXPECT_EQ(b, "head:");
  for (size_t i = 5; i < 5 + kSecret.size(); ++i) EXPECT_EQ(base[i], '\0') << i;
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(base[0], '\0');
  EXPECT_GE(b.capacity(), 5 + kSecret.size()) << "clear keeps the storage";
}

// A copy assigned over a buffer that has room reuses its storage: nothing of the old
// content is left beyond the new one.
TEST(SecretBufferTest, CopyAssignedOverLeavesNothingOfTheOld) {
  SecretBuffer b(kSecret);
  const char* base = b.data();
  SecretBuffer other("other");
  b = other;
  ASSERT_EQ(b.data(), base);
  EXPECT_EQ(b, "other");
  for (size_t i = 5; i < kSecret.size(); ++i) EXPECT_EQ(base[i], '\0') << i;
}

TEST(SecretBufferTest, SecureClearEmptiesAStringsWholeStorage) {
  std::string s = kSecret;
  s.resize(4);  // the rest of the secret stays in the storage beyond the size
  const char* base = s.data();
  size_t cap = s.capacity();
  SecureClear(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < cap; ++i) EXPECT_EQ(base[i], '\0') << i;
}

}  // namespace
}  // namespace velmora
