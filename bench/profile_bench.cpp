// Validate on the largest accepted fixture profile, beside OpenSSL's EVP_DecodeBlock over
// the same bytes' PEM bodies as a floor for one base64 pass.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "internal/profile/profile.h"
#include "tests/fixture/pki.h"

namespace {

const std::string& largest() {
  static const std::string p = velmora::testing::FixtureProfile({.largest = true});
  return p;
}

// The joined body of every PEM object of the profile, one text per object.
std::vector<std::string> bodies(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  size_t start = 0;
  while (start < p.size()) {
    size_t nl = p.find('\n', start);
    if (nl == std::string::npos) nl = p.size();
    std::string_view l(p.data() + start, nl - start);
    start = nl + 1;
    if (l.starts_with("-----BEGIN ")) {
      in = true;
      cur.clear();
    } else if (l.starts_with("-----END ")) {
      in = false;
      out.push_back(cur);
    } else if (in) {
      cur += l;
    }
  }
  return out;
}

void BM_ValidateLargest(benchmark::State& state) {
  const std::string& p = largest();
  for (auto _ : state) {
    auto r = velmora::profile::Validate(p);
    benchmark::DoNotOptimize(r);
    if (!r) state.SkipWithError("largest fixture refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
  state.counters["profile_bytes"] = static_cast<double>(p.size());
}
BENCHMARK(BM_ValidateLargest);

void BM_EVPDecodeBlockSameBodies(benchmark::State& state) {
  const std::vector<std::string> b = bodies(largest());
  std::vector<unsigned char> out(largest().size());
  for (auto _ : state) {
    for (const std::string& s : b) {
      int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest().size()));
}
BENCHMARK(BM_EVPDecodeBlockSameBodies);

}  // namespace

BENCHMARK_MAIN();
