// The decision, the record helpers and the guard's thread; the platform's socket lives in
// source_linux.cpp / source_darwin.cpp.

#include "internal/routeguard/routeguard.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/platform.h"

namespace velmora::routeguard {
namespace {

int fullLen(Family f) { return f == Family::V4 ? 32 : 128; }

// Whether the first len bits of a equal those of net (len ≤ 32 for V4 use).
bool within(const std::array<uint8_t, 16>& a, std::initializer_list<uint8_t> net, int netLen) {
  const uint8_t* n = net.begin();
  for (int bit = 0; bit < netLen; bit += 8) {
    int i = bit / 8;
    int bits = std::min(8, netLen - bit);
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

bool privateV4(const Record& r) {
  return within(r.addr, {10}, 8) || within(r.addr, {172, 16}, 12) ||
         within(r.addr, {192, 168}, 16) || within(r.addr, {100, 64}, 10);
}

bool inRequested(const Policy& p, const Record& r) {
  if (r.family != Family::V4 || r.len < 24) return false;
  return std::any_of(p.prefixes.begin(), p.prefixes.end(),
                     [&](uint8_t n) { return within(r.addr, {10, 9, n}, 24); });
}

}  // namespace

Record MakeRecord(Kind kind, Family family, std::span<const uint8_t> addr, int len,
                  uint32_t ifindex) {
  Record r;
  r.kind = kind;
  r.family = family;
  r.len = std::clamp(len, 0, fullLen(family));
  r.ifindex = ifindex;
  size_t n = std::min(addr.size(), static_cast<size_t>(fullLen(family) / 8));
  std::copy_n(addr.begin(), n, r.addr.begin());
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(r.len - i * 8, 0, 8);
    r.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return r;
}

Policy MakePolicy(const std::vector<std::string>& routes, std::vector<uint32_t> existing) {
  Policy p;
  for (const std::string& route : routes) {
    // "10.9.N." with N in decimal.
    int n = 0;
    for (size_t i = 5; i + 1 < route.size(); ++i) n = n * 10 + (route[i] - '0');
    p.prefixes.push_back(static_cast<uint8_t>(n));
  }
  std::sort(existing.begin(), existing.end());
  p.existing = std::move(existing);
  return p;
}

Verdict Check(const Policy& policy, const Record& r) {
  if (r.kind == Kind::LinkGone || r.ifindex == 0) return Verdict::Allowed;
  bool tunnel = !std::binary_search(policy.existing.begin(), policy.existing.end(), r.ifindex);
  if (tunnel) {
    if (r.family == Family::V4) {
      return r.len >= 24 && privateV4(r) ? Verdict::Allowed : Verdict::OutsideTunnel;
    }
    bool linkLocal = r.len >= 10 && within(r.addr, {0xfe, 0x80}, 10);
    bool multicast = r.len >= 8 && within(r.addr, {0xff}, 8);
    return linkLocal || multicast ? Verdict::Allowed : Verdict::OutsideTunnel;
  }
  if (r.kind == Kind::Route && inRequested(policy, r)) return Verdict::RequestedElsewhere;
  return Verdict::Allowed;
}

std::optional<uint8_t> RequestedRoute(const Policy& policy, const Record& r) {
  if (r.kind != Kind::Route || r.family != Family::V4 || r.len != 24 || r.ifindex == 0 ||
      r.addr[0] != 10 || r.addr[1] != 9) {
    return std::nullopt;
  }
  if (std::binary_search(policy.existing.begin(), policy.existing.end(), r.ifindex)) {
    return std::nullopt;
  }
  uint8_t n = r.addr[2];
  if (std::find(policy.prefixes.begin(), policy.prefixes.end(), n) == policy.prefixes.end()) {
    return std::nullopt;
  }
  return n;
}

Status DeleteRoute(const Record& r) {
  if (r.family != Family::V4 || r.kind != Kind::Route || r.ifindex == 0) {
    return Fail(Error("удаляются только маршруты IPv4"));
  }
  return DeleteIPv4Route(r);
}

std::string PrefixText(const Record& r) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(r.family == Family::V4 ? AF_INET : AF_INET6, r.addr.data(), buf, sizeof buf);
  return Format("%s/%d", buf, r.len);
}

Result<std::unique_ptr<Guard>> Guard::Start(const std::vector<std::string>& routes,
                                            OnViolation onViolation) {
  std::unique_ptr<Guard> g(new Guard());
  auto src = Source::Open();
  if (!src) return Fail(src.error().Wrap("сторож маршрутов: %v"));
  g->src_ = std::move(*src);
  // Subscribed first, listed second: an interface made in between is counted as existing,
  // and none of the run's can be, since openvpn starts only after this returns.
  auto existing = g->src_->Links();
  if (!existing) return Fail(existing.error().Wrap("сторож маршрутов: %v"));
  g->policy_ = MakePolicy(routes, std::move(*existing));
  g->onViolation_ = std::move(onViolation);
  auto wake = MakePipe();
  if (!wake) return Fail(wake.error().Wrap("сторож маршрутов: %v"));
  g->wakeR_ = std::move(wake->Read);
  g->wakeW_ = std::move(wake->Write);
  try {
    g->thread_ = std::thread([gp = g.get()] { gp->loop(); });
  } catch (const std::system_error& e) {
    return Fail(Format("сторож маршрутов: поток не создан: %s", e.what()));
  }
  return g;
}

void Guard::RequestStop() {
  if (stop_.exchange(true)) return;
  (void)WriteAll(wakeW_.get(), "\1");
}

Guard::~Guard() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

std::string Guard::describe(const Record& r, Verdict v) {
  char name[IF_NAMESIZE + 1] = {};
  std::string dev = ::if_indextoname(r.ifindex, name) != nullptr
                        ? std::string(name)
                        : Format("#%d", static_cast<int64_t>(r.ifindex));
  if (v == Verdict::RequestedElsewhere) {
    return Format("маршрут %s через %s, не через туннель", PrefixText(r), dev);
  }
  if (r.kind == Kind::Address) return Format("адрес %s на %s", PrefixText(r), dev);
  return Format("маршрут %s через %s", PrefixText(r), dev);
}

void Guard::loop() {
  // The first violation is reported and ends the watch; so does a socket that can no
  // longer be read, since a guard that cannot see must not let the run go on.
  auto report = [&](const std::string& what) {
    if (!stop_.load()) onViolation_(what);
  };
  // The tunnel's routes: when its interface got an IPv4 address, and which requested
  // prefixes have their /24 on it.
  std::optional<std::chrono::steady_clock::time_point> addressedAt;
  std::vector<uint8_t> routed;
  // Routes found in a dump may be the machine's own (a LAN that is the requested prefix);
  // only those that came while the run lived are deleted.
  auto checkAll = [&](const std::vector<Record>& rs, bool changes) -> bool {
    for (const Record& r : rs) {
      if (auto n = RequestedRoute(policy_, r);
          n && std::find(routed.begin(), routed.end(), *n) == routed.end()) {
        routed.push_back(*n);
      }
      if (!addressedAt && r.kind == Kind::Address && r.family == Family::V4 &&
          !std::binary_search(policy_.existing.begin(), policy_.existing.end(), r.ifindex)) {
        addressedAt = std::chrono::steady_clock::now();
      }
      if (r.kind == Kind::LinkGone) {
        auto it = std::lower_bound(policy_.existing.begin(), policy_.existing.end(), r.ifindex);
        if (it != policy_.existing.end() && *it == r.ifindex) policy_.existing.erase(it);
        continue;
      }
      if (Verdict v = Check(policy_, r); v != Verdict::Allowed) {
        std::string what = describe(r, v);
        // The stop takes openvpn a moment (it tells the server first); until then the
        // tunnel's interface carries nothing and the requested prefixes go nowhere else.
        if (v == Verdict::OutsideTunnel && !stop_.load()) {
          if (auto s = DownInterface(r.ifindex); !s) what += Format(" (%v)", s.error());
        }
        if (v == Verdict::RequestedElsewhere && changes && !stop_.load()) {
          if (auto s = DeleteRoute(r); !s) what += Format(" (%v)", s.error());
        }
        report(what);
        return false;
      }
    }
    return true;
  };
  auto dump = [&]() -> bool {
    auto rs = src_->Dump();
    if (!rs) {
      report(rs.error().Wrap("сторож маршрутов: %v").Message());
      return false;
    }
    return checkAll(*rs, false);
  };

  if (!dump()) return;
  while (!stop_.load()) {
    int timeout = -1;
    if (addressedAt && routed.size() < policy_.prefixes.size()) {
      auto left = *addressedAt + kRouteDeadline - std::chrono::steady_clock::now();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (ms <= 0) {
        for (uint8_t n : policy_.prefixes) {
          if (std::find(routed.begin(), routed.end(), n) == routed.end()) {
            report(Format("маршрут 10.9.%d.0/24 не проложен через туннель", n));
            return;
          }
        }
      }
      timeout = static_cast<int>(ms);
    }
    pollfd p[2] = {{src_->Fd(), POLLIN, 0}, {wakeR_.get(), POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      report(Error::Sys("poll", errno).Wrap("сторож маршрутов: %v").Message());
      return;
    }
    if (p[1].revents != 0 || stop_.load()) return;
    if (p[0].revents == 0) continue;
    bool lost = false;
    auto rs = src_->Read(&lost);
    if (!rs) {
      report(rs.error().Wrap("сторож маршрутов: %v").Message());
      return;
    }
    if (!checkAll(*rs, true)) return;
    if (lost && !dump()) return;
  }
}

}  // namespace velmora::routeguard
