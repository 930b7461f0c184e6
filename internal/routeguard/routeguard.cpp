// The guard's thread: it waits for a routing message, the timer or a stop, and then, under
// the guard's lock, discards what is waiting, reads the tables, steps the machine and
// applies what it gives.

#include "internal/routeguard/routeguard.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/net.h"

namespace velmora::routeguard {
namespace {

using TimePoint = SteadyClock::time_point;

class RunGuard final : public Guard {
 public:
  RunGuard(std::unique_ptr<Source> src, Policy policy, OnEnd onEnd, Options opt)
      : src_(std::move(src)), policy_(std::move(policy)), onEnd_(std::move(onEnd)),
        now_(opt.Now ? std::move(opt.Now) : [] { return SteadyClock::now(); }),
        minInterval_(opt.MinInterval) {}

  ~RunGuard() override {
    (void)Close();
    if (thread_.joinable()) thread_.join();
  }

  // Installs, reads, checks; then the thread.
  Status start() {
    if (Status s = src_->InstallRun(policy_); !s) return Fail(s.error().Wrap("сторож маршрутов: %v"));
    auto first = src_->Read(policy_, 0);
    if (!first) return Fail(first.error().Wrap("сторож маршрутов: %v"));
    if (Status s = CheckStart(policy_, *first); !s) return s;
    auto wake = MakePipe();
    if (!wake) return Fail(wake.error().Wrap("сторож маршрутов: %v"));
    wakeR_ = std::move(wake->Read);
    wakeW_ = std::move(wake->Write);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return Fail(Format("сторож маршрутов: поток не создан: %s", e.what()));
    }
    return {};
  }

  void Watch(pid_t openvpn) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    pid_ = openvpn;
    wake();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake();
    if (closed_) return {};
    closed_ = true;
    return src_->RemoveRun(policy_);
  }

 private:
  // Under mu_.
  void wake() {
    if (wakeW_.valid()) (void)WriteAll(wakeW_.get(), "\1");
  }

  void drainWake() {
    char buf[64];
    for (;;) {
      Result<net::Ready> ready = net::WaitEither(wakeR_.get(), -1, std::chrono::milliseconds(0));
      if (!ready || *ready != net::Ready::kFirst) return;
      auto r = ReadSome(wakeR_.get(), buf, sizeof buf, "pipe");
      if (!r || *r == 0) return;
    }
  }

  // One reading and what follows from it, under mu_: the reason to end, if any.
  std::optional<std::string> cycle(Machine& m, TimePoint now, bool* reread) {
    src_->Drain();
    auto snap = src_->Read(policy_, pid_);
    if (!snap) return snap.error().Wrap("сторож маршрутов: %v").Message();
    std::string downFailed;
    for (const Action& a : m.Step(*snap, now)) {
      Status s;
      switch (a.kind) {
        case Action::Kind::Reread:
          *reread = true;
          break;
        case Action::Kind::RouteToTunnel:
          s = src_->RouteToTunnel(policy_, a.ifindex);
          break;
        case Action::Kind::Unroute:
          s = src_->Unroute(policy_, a.ifindex);
          break;
        case Action::Kind::DownTunnel:
          // The run ends either way; that the tunnel stayed up is said with the reason.
          if (Status d = src_->DownInterface(a.ifindex); !d) downFailed = Format(" (%v)", d.error());
          break;
        case Action::Kind::End:
          return a.what + downFailed;
      }
      if (!s) return s.error().Wrap("сторож маршрутов: %v").Message();
    }
    return std::nullopt;
  }

  void loop() {
    Machine m(policy_);
    const int fd = src_->Fd();
    const std::chrono::milliseconds period = src_->Period();
    std::optional<TimePoint> last;  // the last reading
    bool dirty = true;    // something may have changed since the last reading
    bool reread = false;  // the machine asked for another reading
    bool lastWasReread = false;
    for (;;) {
      bool watching;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        watching = pid_ > 0;
      }
      TimePoint now = now_();
      std::optional<TimePoint> due;
      if (watching) {
        if (!last) {
          due = now;
        } else if (reread) {
          due = lastWasReread ? *last + minInterval_ : now;
        } else if (dirty) {
          due = *last + minInterval_;
        }
        if (period.count() > 0 && last && (!due || *last + period < *due)) due = *last + period;
      }
      if (!due || *due > now) {
        // While a reading is due anyway the routing socket is not polled: a flood keeps it
        // readable, and what waits there is discarded at the reading.
        const int watched = watching && !dirty && !reread ? fd : -1;
        std::optional<std::chrono::milliseconds> timeout;
        if (due) {
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
          timeout = std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 60'000));
        }
        Result<net::Ready> ready = net::WaitEither(wakeR_.get(), watched, timeout);
        if (!ready) {
          end(ready.error().Wrap("сторож маршрутов: %v").Message());
          return;
        }
        if (*ready == net::Ready::kFirst) drainWake();
        if (*ready == net::Ready::kSecond) dirty = true;
        continue;
      }
      std::optional<std::string> why;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        lastWasReread = reread && last.has_value();
        reread = false;
        dirty = false;
        last = now;
        why = cycle(m, now, &reread);
      }
      if (why) {
        end(*why);
        return;
      }
    }
  }

  void end(const std::string& what) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    onEnd_(what);
  }

  std::unique_ptr<Source> src_;
  const Policy policy_;
  OnEnd onEnd_;
  std::function<TimePoint()> now_;
  std::chrono::milliseconds minInterval_;

  std::mutex mu_;  // every use of src_, and the fields below
  pid_t pid_ = 0;
  bool stopped_ = false;
  bool closed_ = false;
  UniqueFd wakeR_, wakeW_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Guard>> StartGuard(std::unique_ptr<Source> src,
                                          const std::vector<ovconfig::RoutePrefix>& routes, OnEnd onEnd,
                                          Options opt) {
  auto g = std::make_unique<RunGuard>(std::move(src), MakePolicy(routes), std::move(onEnd), std::move(opt));
  // What was made before a failure is removed by the guard's going.
  if (Status s = g->start(); !s) return Fail(s.error());
  return std::unique_ptr<Guard>(std::move(g));
}

Result<std::unique_ptr<Guard>> StartGuard(const std::vector<ovconfig::RoutePrefix>& routes, OnEnd onEnd) {
  auto src = OpenSource();
  if (!src) return Fail(src.error().Wrap("сторож маршрутов: %v"));
  return StartGuard(std::move(*src), routes, std::move(onEnd));
}

}  // namespace velmora::routeguard
