// The rtnetlink source (Linux): the tables and the helper's routes through rtnetlink, the
// tunnel's device made by the helper, the device the run's openvpn holds as the platform
// layer reads it. The requests are built here from the written-out layout of
// base/platform_abi.h; the platform layer only carries them.
//
// Two netlink sockets: one subscribed to link, address, route and rule changes, which only
// wakes the guard (another process cannot send to it: rtnetlink refuses unicasts between
// user sockets to anyone without CAP_NET_ADMIN), and one for requests, whose answers are
// read in full and matched to their request by sequence number.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/routeguard/bytes.h"
#include "internal/routeguard/netlink.h"
#include "internal/routeguard/source.h"

namespace velmora::routeguard {
namespace {

// The tunnel's device: made by the helper before openvpn starts and named in the
// configuration, so openvpn opens exactly it. 11 bytes, under IFNAMSIZ.
constexpr char kDevice[] = "velmora-tun";
static_assert(sizeof kDevice <= nl::kIfNameSize);

constexpr size_t kRecvBuf = 64 * 1024;  // above the kernel's largest dump datagram
constexpr int kDrainMax = 256;          // datagrams discarded per Drain
constexpr size_t kHeaderLen = nl::Align(sizeof(nl::Header));  // NLMSG_HDRLEN

// One request message being built: the header, a fixed body, attributes.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    nl::Header h;
    h.Type = type;
    h.Flags = static_cast<uint16_t>(nl::kFRequest | flags);
    put(&h, sizeof h);
  }
  template <typename T>
  void body(const T& b) { put(&b, sizeof b); }
  void attr(uint16_t type, const void* data, size_t n) {
    nl::Attr a{static_cast<uint16_t>(sizeof(nl::Attr) + n), type};
    put(&a, sizeof a);
    put(data, n);
  }
  void attr32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  // The finished message with its length and sequence number.
  std::span<const uint8_t> done(uint32_t seq) {
    uint32_t len = static_cast<uint32_t>(b_.size());
    std::memcpy(b_.data() + offsetof(nl::Header, Len), &len, sizeof len);
    std::memcpy(b_.data() + offsetof(nl::Header, Seq), &seq, sizeof seq);
    return b_;
  }

 private:
  void put(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    b_.resize(nl::Align(b_.size()));
  }
  std::vector<uint8_t> b_;
};

// The request socket: one request at a time, its answer read to the end.
class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)), buf_(kRecvBuf) {}

  // Sends m and hands each message of its answer (header included) to take, up to
  // NLMSG_DONE. An error answer fails with the kernel's reason.
  Status dump(Msg& m, const std::function<void(std::span<const uint8_t>)>& take) {
    const uint32_t seq = ++seq_;
    if (Status s = platform::SendToKernel(fd_.get(), m.done(seq)); !s) return s;
    for (;;) {
      auto n = platform::ReceiveFromKernel(fd_.get(), buf_);
      if (!n) return Fail(n.error());
      std::span<const uint8_t> b(buf_.data(), *n);
      for (size_t off = 0; b.size() - off >= sizeof(nl::Header);) {
        const auto h = load<nl::Header>(b, off);
        if (h.Len < sizeof h || h.Len > b.size() - off) break;
        std::span<const uint8_t> msg = b.subspan(off, h.Len);
        off += std::min<size_t>(nl::Align(h.Len), b.size() - off);
        if (h.Seq != seq) continue;  // what is left of an earlier request
        if (h.Type == nl::kDone) return {};
        if (h.Type == nl::kError) return Fail(errorOf(msg));
        take(msg);
      }
    }
  }

  // Sends m and gives the first message of its answer, copied out.
  Result<std::vector<uint8_t>> ask(Msg& m) {
    const uint32_t seq = ++seq_;
    if (Status s = platform::SendToKernel(fd_.get(), m.done(seq)); !s) return std::unexpected(s.error());
    for (;;) {
      auto n = platform::ReceiveFromKernel(fd_.get(), buf_);
      if (!n) return std::unexpected(n.error());
      std::span<const uint8_t> b(buf_.data(), *n);
      for (size_t off = 0; b.size() - off >= sizeof(nl::Header);) {
        const auto h = load<nl::Header>(b, off);
        if (h.Len < sizeof h || h.Len > b.size() - off) break;
        if (h.Seq == seq) {
          return std::vector<uint8_t>(b.begin() + static_cast<long>(off),
                                      b.begin() + static_cast<long>(off + h.Len));
        }
        off += std::min<size_t>(nl::Align(h.Len), b.size() - off);
      }
    }
  }

  // A change with an acknowledgement: 0, or the kernel's errno.
  Result<int> change(Msg& m) {
    auto a = ask(m);
    if (!a) return std::unexpected(a.error());
    if (a->size() < kHeaderLen + sizeof(nl::ErrorMsg)) return Fail(Error::Sys("rtnetlink", EPROTO));
    if (load<nl::Header>(*a, 0).Type != nl::kError) return Fail(Error::Sys("rtnetlink", EPROTO));
    return -load<nl::ErrorMsg>(*a, kHeaderLen).Error;
  }

 private:
  static Error errorOf(std::span<const uint8_t> msg) {
    nl::ErrorMsg e{};
    if (msg.size() >= kHeaderLen + sizeof e) e = load<nl::ErrorMsg>(msg, kHeaderLen);
    return Error::Sys("rtnetlink", e.Error < 0 ? -e.Error : EPROTO);
  }

  UniqueFd fd_;
  std::vector<uint8_t> buf_;
  uint32_t seq_ = 0;
};

nl::RtMsg routeHead(uint8_t type, uint8_t scope) {
  nl::RtMsg m;
  m.Family = nl::kAfInet;
  m.DstLen = 24;
  m.Table = nl::kTableMain;
  m.Protocol = kHelperProtocol;
  m.Scope = scope;
  m.Type = type;
  return m;
}

// Deletes one of the helper's IPv4 routes of prefix n: its type and metric, through oif
// (0: any). The helper's mark is part of what the kernel matches, so no route of anyone
// else is ever removed. Gives whether one was.
Result<bool> deleteOurs(Conn& c, uint8_t n, uint8_t type, uint32_t metric, uint32_t oif) {
  Msg m(nl::kDelRoute, nl::kFAck);
  m.body(routeHead(type, nl::kScopeNowhere));
  m.attr(nl::kRtaDst, RequestedNet(n).addr.data(), 4);
  m.attr32(nl::kRtaPriority, metric);
  if (oif != 0) m.attr32(nl::kRtaOif, oif);
  auto r = c.change(m);
  if (!r) return std::unexpected(r.error());
  if (*r == ESRCH || *r == ENODEV) return false;
  if (*r != 0) return Fail(Error::Sys("rtnetlink", *r).Wrap(Format("маршрут %s не удалён: %%v", PrefixText(RequestedNet(n)))));
  return true;
}

// Adds one of the helper's routes of prefix n (exclusively: a route of the same prefix
// and metric is never replaced); one of the helper's own in the way is deleted first.
Status addOurs(Conn& c, uint8_t n, uint8_t type, uint8_t scope, uint32_t metric, uint32_t oif) {
  const std::string net = PrefixText(RequestedNet(n));
  for (int attempt = 0;; ++attempt) {
    Msg m(nl::kNewRoute, nl::kFAck | nl::kFCreate | nl::kFExcl);
    m.body(routeHead(type, scope));
    m.attr(nl::kRtaDst, RequestedNet(n).addr.data(), 4);
    m.attr32(nl::kRtaPriority, metric);
    if (oif != 0) m.attr32(nl::kRtaOif, oif);
    auto r = c.change(m);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return {};
    if (*r != EEXIST || attempt > 0) {
      return Fail(Error::Sys("rtnetlink", *r).Wrap(Format("маршрут %s не проложен: %%v", net)));
    }
    for (;;) {
      auto d = deleteOurs(c, n, type, metric, 0);
      if (!d) return std::unexpected(d.error());
      if (!*d) break;
    }
  }
}

class NetlinkSource final : public Source {
 public:
  NetlinkSource(UniqueFd events, UniqueFd requests)
      : events_(std::move(events)), conn_(std::move(requests)) {}

  int Fd() const override { return events_.get(); }

  void Drain() override {
    // A lost message is no loss: Read follows. A subscription that can no longer be read is.
    if (Status s = platform::DiscardWaiting(events_.get(), kDrainMax); !s) lost_ = s.error();
  }

  std::chrono::milliseconds Period() const override { return std::chrono::milliseconds(0); }

  Result<Snapshot> Read(const Policy& policy, pid_t openvpn) override {
    if (lost_) return Fail(*lost_);
    Snapshot s;
    auto take = [&s](std::span<const uint8_t> msg) { DecodeNetlink(msg, &s); };
    {
      // Without the counters, which are most of what the kernel gathers per link.
      Msg m(nl::kGetLink, nl::kFDump);
      m.body(nl::IfInfoMsg{});
      m.attr32(nl::kIflaExtMask, nl::kExtFilterSkipStats);
      if (Status st = conn_.dump(m, take); !st) return std::unexpected(st.error());
    }
    {
      Msg m(nl::kGetAddr, nl::kFDump);
      m.body(nl::IfAddrMsg{});
      if (Status st = conn_.dump(m, take); !st) return std::unexpected(st.error());
    }
    {
      // Every family, every table.
      Msg m(nl::kGetRoute, nl::kFDump);
      m.body(nl::RtMsg{});
      if (Status st = conn_.dump(m, take); !st) return std::unexpected(st.error());
    }
    for (uint8_t n : policy.prefixes) {
      // Where 10.9.N.1 would go now, policy rules and every table honoured.
      Msg m(nl::kGetRoute, 0);
      nl::RtMsg r;
      r.Family = nl::kAfInet;
      r.DstLen = 32;
      m.body(r);
      const uint8_t host[4] = {10, 9, n, 1};
      m.attr(nl::kRtaDst, host, sizeof host);
      auto a = conn_.ask(m);
      if (!a) return std::unexpected(a.error());
      auto l = DecodeLookup(*a);
      if (!l) return Fail(Format("rtnetlink: непонятный ответ на поиск маршрута к 10.9.%d.1", n));
      s.lookups.push_back(*l);
    }
    if (openvpn > 0) {
      std::string dev = platform::TunDeviceOf(openvpn);
      for (const Link& l : s.links) {
        if (!dev.empty() && l.name == dev) s.tunnel = l.ifindex;
      }
    }
    return s;
  }

  Status InstallRun(const Policy& policy) override {
    if (Status s = platform::MakeTunDevice(kDevice, EffectiveUID()); !s) return s;
    for (uint8_t n : policy.prefixes) {
      if (Status s = addOurs(conn_, n, nl::kRtnUnreachable, nl::kScopeUniverse, kRejectMetric, 0); !s) return s;
    }
    return {};
  }

  Status RouteToTunnel(const Policy& policy, uint32_t ifindex) override {
    for (uint8_t n : policy.prefixes) {
      if (Status s = addOurs(conn_, n, nl::kRtnUnicast, nl::kScopeLink, kTunnelMetric, ifindex); !s) return s;
    }
    return {};
  }

  Status Unroute(const Policy& policy, uint32_t ifindex) override {
    for (uint8_t n : policy.prefixes) {
      if (auto d = deleteOurs(conn_, n, nl::kRtnUnicast, kTunnelMetric, ifindex); !d) return std::unexpected(d.error());
    }
    return {};
  }

  Status DownInterface(uint32_t ifindex) override {
    // By index, so no name is looked up twice: IFF_UP cleared, nothing else changed.
    Msg m(nl::kNewLink, nl::kFAck);
    nl::IfInfoMsg link;
    link.Index = static_cast<int32_t>(ifindex);
    link.Change = nl::kIffUp;
    m.body(link);
    auto r = conn_.change(m);
    if (!r) return std::unexpected(r.error());
    if (*r != 0) return Fail(Error::Sys("rtnetlink", *r));
    return {};
  }

  Status RemoveRun(const Policy& policy) override {
    Status first;
    auto keep = [&first](Status s) {
      if (!s && first) first = std::move(s);
    };
    for (uint8_t n : policy.prefixes) {
      for (auto [type, metric] : {std::pair{nl::kRtnUnicast, kTunnelMetric}, {nl::kRtnUnreachable, kRejectMetric}}) {
        for (int i = 0; i < 64; ++i) {  // one per interface it may be on; a bound all the same
          auto d = deleteOurs(conn_, n, type, metric, 0);
          if (!d) keep(std::unexpected(d.error()));
          if (!d || !*d) break;
        }
      }
    }
    if (auto r = platform::RemoveTunDevice(kDevice); !r) keep(std::unexpected(r.error()));
    return first;
  }

 private:
  UniqueFd events_;
  Conn conn_;
  std::optional<Error> lost_;  // the subscription can no longer be read
};

}  // namespace

Result<std::unique_ptr<Source>> OpenNetlinkSource() {
  return SourceOver<NetlinkSource>(platform::OpenRouteMonitor(), platform::OpenNetlinkRequests());
}

Result<int> RemoveNetlinkLeftovers() {
  auto fd = platform::OpenNetlinkRequests();
  if (!fd) return std::unexpected(fd.error());
  Conn c(std::move(*fd));
  // Every route with the helper's mark, in any table and family, as the dump names it:
  // the deletion carries its family, prefix, table, type, metric and the mark.
  std::vector<Msg> deletions;
  Msg dump(nl::kGetRoute, nl::kFDump);
  dump.body(nl::RtMsg{});
  Status listed = c.dump(dump, [&deletions](std::span<const uint8_t> msg) {
    if (msg.size() < kHeaderLen + sizeof(nl::RtMsg)) return;
    const auto r = load<nl::RtMsg>(msg, kHeaderLen);
    if (r.Protocol != kHelperProtocol || (r.Flags & nl::kRtmFCloned) != 0) return;
    Msg m(nl::kDelRoute, nl::kFAck);
    nl::RtMsg head;
    head.Family = r.Family;
    head.DstLen = r.DstLen;
    head.Table = r.Table;
    head.Protocol = r.Protocol;
    head.Type = r.Type;
    head.Scope = nl::kScopeNowhere;
    m.body(head);
    std::span<const uint8_t> attrs = msg.subspan(nl::Align(kHeaderLen + sizeof(nl::RtMsg)));
    for (size_t off = 0; attrs.size() - off >= sizeof(nl::Attr);) {
      const auto a = load<nl::Attr>(attrs, off);
      if (a.Len < sizeof a || a.Len > attrs.size() - off) return;
      if (a.Type == nl::kRtaDst || a.Type == nl::kRtaPriority || a.Type == nl::kRtaTable || a.Type == nl::kRtaOif) {
        m.attr(a.Type, attrs.data() + off + sizeof a, a.Len - sizeof a);
      }
      off += std::min<size_t>(nl::Align(a.Len), attrs.size() - off);
    }
    deletions.push_back(std::move(m));
  });
  if (!listed) return std::unexpected(listed.error());
  int removed = 0;
  Status first;
  for (Msg& m : deletions) {
    auto r = c.change(m);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) ++removed;
    else if (*r != ESRCH && first) first = Fail(Error::Sys("rtnetlink", *r).Wrap("маршрут не удалён: %v"));
  }
  auto dev = platform::RemoveTunDevice(kDevice);
  if (!dev) return std::unexpected(dev.error());
  if (!first) return std::unexpected(first.error());
  return removed + (*dev ? 1 : 0);
}

std::string_view NetlinkTunnelDevice() { return kDevice; }

}  // namespace velmora::routeguard
