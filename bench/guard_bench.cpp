// The route guard's own cost on a run's start path, which the daemon of bench/run (test
// mode, no root, no guard) does not pay: StartGuard opens the routing sockets, makes the
// tunnel's device (IPv6 off) and the reject route, takes the first reading (links,
// addresses, routes of every table, the lookup) and checks it. Close, on the run's end,
// removes both again. As root, in a scratch network namespace with a LAN and a few routes
// of its own, so the host's table is never touched.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/routeguard/routeguard.h"
#include "tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::vector<velmora::ovconfig::RoutePrefix>& routes() {
  static const auto r = *velmora::ovconfig::NormalizeRoutes({"10.9.1."});
  return r;
}

void BM_GuardStart(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto g = velmora::routeguard::StartGuard(routes(), [](const std::string&) {});
    auto t1 = Clock::now();
    if (!g) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    (void)(*g)->Close();
  }
}
BENCHMARK(BM_GuardStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GuardClose(benchmark::State& state) {
  for (auto _ : state) {
    auto g = velmora::routeguard::StartGuard(routes(), [](const std::string&) {});
    if (!g) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    auto t0 = Clock::now();
    (void)(*g)->Close();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_GuardClose)->UseManualTime()->Unit(benchmark::kMicrosecond);

bool ip(const std::vector<std::string>& args) {
  auto r = velmora::testing::RunProgram("/usr/sbin/ip", args);
  if (r.code != 0) std::fprintf(stderr, "guard_bench: ip %s: %s", args[0].c_str(), r.err.c_str());
  return r.code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "guard_bench: needs root (a network namespace, a tun device)\n");
    return 1;
  }
  const std::string ns = "velmora-gb" + std::to_string(::getpid());
  if (!ip({"netns", "add", ns})) return 1;
  bool ok = true;
  for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
           {"link", "set", "lan0", "up"},
           {"link", "set", "lan1", "up"},
           {"addr", "add", "192.168.77.2/24", "dev", "lan0"},
           {"route", "add", "default", "via", "192.168.77.1"},
           {"route", "add", "172.16.0.0/12", "via", "192.168.77.1"},
           {"route", "add", "198.51.100.0/24", "via", "192.168.77.1", "table", "100"}}) {
    std::vector<std::string> a = {"-n", ns};
    a.insert(a.end(), c.begin(), c.end());
    ok = ok && ip(a);
  }
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  // The benchmarks run on this thread; the guard's threads and sockets follow it there.
  ok = ok && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (ok) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  if (fd >= 0) ::close(fd);
  ip({"netns", "delete", ns});
  return ok ? 0 : 1;
}
