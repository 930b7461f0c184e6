// The control server over real Unix-domain sockets: clients connect as root from this
// process, or from forked children that switch to the unprivileged test users (real kernel
// credentials, supplementary groups included) before connecting.
#include "internal/server/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/json/json.h"
#include "internal/peer/accepted.h"
#include "internal/peer/peer.h"
#include "internal/session/session.h"
#include "internal/session/types.h"
#include "internal/trust/trust.h"
#include "tests/fixture/client.h"
#include "tests/fixture/install.h"
#include "tests/fixture/pki.h"
#include "tests/harness.h"

namespace velmora::server {
namespace {

namespace vt = velmora::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kStatusIdle = "{\"ok\":true,\"active\":false}\n";
const std::string kForbiddenLine = "{\"ok\":false,\"code\":\"forbidden\"}\n";
const std::string kBadRequestLine = "{\"ok\":false,\"code\":\"bad-request\"}\n";
const std::string kUnknownOpLine = "{\"ok\":false,\"code\":\"unknown-op\"}\n";
const std::string kOverloadedLine =
    "{\"ok\":false,\"code\":\"overloaded\",\"error\":\"слишком много одновременных соединений\"}\n";
const std::string kHelloLine =
    "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.2\",\"openvpn\":\"2.6.3\",\"active\":false}\n";

// A session manager stand-in: checks start requests with the real Validate (unless told to
// accept everything), records what it was given and holds an attached owner.
class fakeTunnel final : public session::Tunnel {
 public:
  bool Active() const override {
    std::lock_guard lock(mu);
    return st.Active;
  }
  session::RunState Status() const override {
    std::lock_guard lock(mu);
    return st;
  }
  bool Stop() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      ++stops;
      hook = onStop;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    return st.Active;
  }
  Result<int> Start(const session::StartRequest& req, std::shared_ptr<session::Owner> o) override {
    std::lock_guard lock(mu);
    gotProfile = std::string(req.Profile.view());
    gotPort = req.Port;
    gotPassword = std::string(req.Password.view());
    gotRoutes = req.Routes;
    if (!acceptAll) {
      auto v = session::Validate(req.Profile, req.Port, req.Password, req.Routes);
      if (!v) return std::unexpected(v.error());
    }
    if (startErr) return std::unexpected(*startErr);
    owner = std::move(o);
    return 4321;
  }

  mutable std::mutex mu;
  session::RunState st;
  int stops = 0;
  bool acceptAll = false;
  std::optional<Error> startErr;
  std::function<void()> onStop;
  std::shared_ptr<session::Owner> owner;
  std::string gotProfile, gotPassword;
  int64_t gotPort = -7;
  std::vector<std::string> gotRoutes;
};

// ---- waiting ----

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// ---- a running server ----

struct harness {
  vt::ScratchDir dir;
  std::string sock = dir / "c.sock";
  std::string allowed = dir / "allowed-users";
  std::shared_ptr<StringWriter> logw = std::make_shared<StringWriter>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>(*logw);
  std::shared_ptr<fakeTunnel> fake = std::make_shared<fakeTunnel>();
  std::atomic<bool> trusted{true};
  std::unique_ptr<Server> srv;
  std::unique_ptr<net::Listener> listener;
  std::thread serving;

  // d: Mgr, Policy, Peer, Version, OpenVPNVersion and Log are filled in where empty.
  void Start(Deps d = {}) {
    if (!d.Mgr) d.Mgr = fake;
    if (!d.Policy) {
      d.Policy = std::make_shared<peer::Policy>(
          peer::NewPolicy(allowed, [this](const std::string& f) -> Result<UniqueFd> {
            if (!trusted.load()) return Fail("не доверен");
            return OpenRegular(f);
          }));
    }
    if (!d.Peer) d.Peer = peer::SystemGetter;
    if (d.Version.empty()) d.Version = "1.0.2";
    if (!d.OpenVPNVersion) d.OpenVPNVersion = [] { return std::string("2.6.3"); };
    if (!d.Log) d.Log = log;
    srv = Server::New(std::move(d));
    auto l = net::Listener::Listen(sock);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener = std::move(*l);
    ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
    serving = std::thread([this] { srv->Serve(*listener); });
  }
  void Stop() {
    if (!serving.joinable()) return;
    listener->Close();
    serving.join();
    srv->Wait(20s);
  }
  ~harness() { Stop(); }
  std::string Log() const { return logw->str(); }
};

std::optional<vt::Creds> testUser(const char* name) {
  if (!vt::IsRoot()) return std::nullopt;
  return vt::User(name);
}

std::string padTo(size_t n) {
  const std::string head = "{\"op\":\"status\",\"x\":\"";
  return head + std::string(n - head.size() - 2, 'a') + "\"}";
}

std::string nestedIn(int levels) {
  // The object is one level; levels-1 arrays inside it.
  return "{\"op\":\"status\",\"x\":" + std::string(static_cast<size_t>(levels - 1), '[') +
         std::string(static_cast<size_t>(levels - 1), ']') + "}";
}

TEST(Server, WireExamples) {
  harness h;
  h.Start();
  struct Case {
    std::string name;
    std::string send;
    std::string want;
    bool shutWrite = false;
  };
  const std::vector<Case> cases = {
      {"line feed only", "\n", kBadRequestLine},
      {"spaces only", "   \n", kBadRequestLine},
      {"null", "null\n", kUnknownOpLine},
      {"empty object", "{}\n", kUnknownOpLine},
      {"empty array", "[]\n", kBadRequestLine},
      {"string", "\"hello\"\n", kBadRequestLine},
      {"OP member name", "{\"OP\":\"hello\"}\n", kHelloLine},
      {"HELLO op value", "{\"op\":\"HELLO\"}\n", kUnknownOpLine},
      {"op number", "{\"op\":5}\n", kBadRequestLine},
      {"op null", "{\"op\":null}\n", kUnknownOpLine},
      {"op empty", "{\"op\":\"\"}\n", kUnknownOpLine},
      {"status with nested extra", "{\"op\":\"status\",\"x\":[1,{\"a\":[{},[]]}],\"y\":{\"z\":[]}}\n",
       kStatusIdle},
      {"op twice, last wins", "{\"op\":\"stop\",\"op\":\"hello\"}\n", kHelloLine},
      {"trailing character", "{\"op\":\"hello\"} x\n", kBadRequestLine},
      {"bytes after the line feed", "{\"op\":\"hello\"}\n{\"op\":\"stop\"}\ngarbage", kHelloLine},
      {"carriage return", "{\"op\":\"status\"}\r\n", kStatusIdle},
      {"malformed UTF-8 in op", "{\"op\":\"hel\xffo\"}\n", kUnknownOpLine},
      {"malformed UTF-8 elsewhere", "{\"op\":\"status\",\"x\":\"\xc3\x28\xed\xa0\x80\"}\n", kStatusIdle},
      {"no line feed", "{\"op\":\"hello\"}", kBadRequestLine, true},
      {"nothing at all", "", kBadRequestLine, true},
      {"131072 bytes", padTo(131072) + "\n", kStatusIdle},
      {"131072 bytes with CR", padTo(131071) + "\r\n", kStatusIdle},
      {"131073 bytes", padTo(131073) + "\n", kBadRequestLine},
      {"131073 bytes, no line feed", padTo(131073), kBadRequestLine, true},
      {"megabyte, no line feed", std::string(1 << 20, ' '), kBadRequestLine, true},
      {"nesting 9999", nestedIn(9999) + "\n", kStatusIdle},
      {"nesting 10001", nestedIn(10001) + "\n", kBadRequestLine},
      {"nesting 10001 in profile", "{\"op\":\"status\",\"profile\":" + std::string(10001, '[') +
                                       std::string(10001, ']') + "}\n",
       kBadRequestLine},
      {"stop", "{\"op\":\"stop\"}\n", "{\"ok\":true,\"wasActive\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vt::Talk(h.sock, c.send, c.shutWrite), c.want);
  }
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->stops, 1);  // only the plain stop; "stop then hello" stopped nothing
  }
  std::string log = h.Log();
  EXPECT_NE(log.find("stop: uid=0, был запущен: false\n"), std::string::npos) << log;
  // hello, status, bad-request and unknown-op are not logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(Server, StartRequests) {
  harness h;
  h.Start();
  // Without members the manager is given the zero values, which its checks refuse.
  auto v = session::Validate("", 0, "", {});
  ASSERT_FALSE(v.has_value());
  std::string r = vt::Talk(h.sock, "{\"op\":\"start\"}\n");
  EXPECT_EQ(r, responseLine(errorResponse(*v.error().Code(), v.error().CodeMsg())));
  EXPECT_EQ(r.rfind("{\"ok\":false,\"code\":\"profile-rejected\",\"error\":\"", 0), 0u) << r;

  // A port in quotes, a fraction, routes with a number: the zero values reach the manager.
  r = vt::Talk(h.sock,
               "{\"op\":\"start\",\"profile\":\"p\",\"port\":\"1194\",\"password\":5,"
               "\"routes\":[\"10.9.1.\",2]}\n");
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->gotProfile, "p");
    EXPECT_EQ(h.fake->gotPort, 0);
    EXPECT_EQ(h.fake->gotPassword, "");
    EXPECT_TRUE(h.fake->gotRoutes.empty());
  }
  r = vt::Talk(h.sock,
               "{\"op\":\"start\",\"PROFILE\":\"x\",\"Port\":7505.0,\"PASSWORD\":\"ab\","
               "\"Routes\":[\"10.9.1.\",\"10.9.2.\"]}\n");
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->gotProfile, "x");
    EXPECT_EQ(h.fake->gotPort, 0);
    EXPECT_EQ(h.fake->gotPassword, "ab");
    EXPECT_EQ(h.fake->gotRoutes, (std::vector<std::string>{"10.9.1.", "10.9.2."}));
  }

  {
    std::lock_guard lock(h.fake->mu);
    h.fake->acceptAll = true;
  }
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"start\",\"port\":7505}\n"), "{\"ok\":true,\"pid\":4321}\n");
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->gotPort, 7505);
    EXPECT_EQ(h.fake->owner, nullptr);
    h.fake->startErr = Error("что-то <сломалось> & \"всё\"");
  }
  // A failure that is not a session refusal: launch-failed with its text.
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"start\"}\n"),
            "{\"ok\":false,\"code\":\"launch-failed\",\"error\":\"что-то <сломалось> & \\\"всё\\\"\"}\n");
  {
    std::lock_guard lock(h.fake->mu);
    h.fake->startErr = Error(contract::Code::OpenVPNUntrusted, "openvpn: владелец не root").Wrap("старт: %v");
  }
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"start-attached\"}\n"),
            "{\"ok\":false,\"code\":\"openvpn-untrusted\",\"error\":\"openvpn: владелец не root\"}\n");

  std::string log = h.Log();
  EXPECT_NE(log.find("start: uid=0 отказ: profile-rejected\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start: uid=0, pid=4321\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start: uid=0 отказ: launch-failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start: uid=0 отказ: openvpn-untrusted\n"), std::string::npos) << log;
}

TEST(Server, StatusShapes) {
  harness h;
  h.Start();
  auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1797347925)) + 900ms;
  {
    std::lock_guard lock(h.fake->mu);
    h.fake->st.Active = true;
    h.fake->st.PID = 77;
    h.fake->st.Port = 7505;
    h.fake->st.StartedAt = started;
    // An exit record while active is never shown.
    h.fake->st.Last = session::Exit{1, "", "old", started};
  }
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"status\"}\n"),
            "{\"ok\":true,\"active\":true,\"pid\":77,\"port\":7505,\"startedAt\":\"2026-12-15T15:18:45Z\"}\n");
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"hello\"}\n"),
            "{\"ok\":true,\"protocol\":1,\"version\":\"1.0.2\",\"openvpn\":\"2.6.3\",\"active\":true}\n");
  {
    std::lock_guard lock(h.fake->mu);
    h.fake->st = session::RunState{};
    h.fake->st.Last = session::Exit{-1, "SIGTERM", "a<b>&c\u2028", started + 1s};
  }
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"status\"}\n"),
            "{\"ok\":true,\"active\":false,\"lastExit\":{\"code\":-1,\"signal\":\"SIGTERM\","
            "\"stderr\":\"a<b>&c\\u2028\",\"at\":\"2026-12-15T15:18:46Z\"}}\n");
}

TEST(Server, DefaultsForOptionalDeps) {
  harness h;
  Deps d;
  d.Mgr = h.fake;
  d.Policy = std::make_shared<peer::Policy>(peer::NewPolicy("", {}));
  d.Peer = peer::SystemGetter;
  d.OpenVPNVersion = {};
  d.Log = nullptr;
  // harness.Start fills Version/OpenVPNVersion/Log only when empty: build by hand instead.
  h.srv = Server::New(d);
  auto l = net::Listener::Listen(h.sock);
  ASSERT_TRUE(l.has_value());
  h.listener = std::move(*l);
  h.serving = std::thread([&] { h.srv->Serve(*h.listener); });
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"hello\"}\n"),
            "{\"ok\":true,\"protocol\":1,\"version\":\"\",\"openvpn\":\"\",\"active\":false}\n");
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"stop\"}\n"), "{\"ok\":true,\"wasActive\":false}\n");
  EXPECT_EQ(h.Log(), "");
}

// Real kernel credentials decide: root, a user listed by id, one listed by name, one not
// listed, and the unlisted one again with group 80 among its kernel groups.
TEST(Server, KernelCredentialsDecide) {
  VELMORA_REQUIRE_ROOT();
  auto alice = testUser("velmora-alice");
  auto bob = testUser("velmora-bob");
  auto carol = testUser("velmora-carol");
  if (!alice || !bob || !carol) GTEST_SKIP() << "test users missing: run scripts/test-users";
  // The general reading and the one for connections of our own listener decide alike.
  const std::pair<const char*, peer::Getter> getters[] = {{"system", peer::SystemGetter},
                                                          {"accepted", peer::AcceptedGetter}};
  for (const auto& [name, getter] : getters) {
    SCOPED_TRACE(name);
    harness h;
    vt::WriteFile(h.allowed,
                  "# users\n" + std::to_string(alice->uid) + "\n  velmora-bob  # by name\nnobody-here\n");
    h.Start({.Peer = getter});
    const std::string hello = "{\"op\":\"hello\"}\n";

    EXPECT_EQ(vt::Talk(h.sock, hello), kHelloLine);
    EXPECT_EQ(vt::TalkAs(h.sock, *alice, hello), kHelloLine);
    EXPECT_EQ(vt::TalkAs(h.sock, *bob, hello), kHelloLine);

    // Refused before anything is read: the answer comes at once, without a request.
    auto t0 = Clock::now();
    EXPECT_EQ(vt::TalkAs(h.sock, *carol, ""), kForbiddenLine);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(vt::TalkAs(h.sock, *carol, "{\"op\":\"stop\"}\n"), kForbiddenLine);
    {
      std::lock_guard lock(h.fake->mu);
      EXPECT_EQ(h.fake->stops, 0);
    }
    std::string refusal = "отказано: uid=" + std::to_string(carol->uid) +
                          " (не root, не admin и не в allowed-users)\n";
    EXPECT_NE(h.Log().find(refusal), std::string::npos) << h.Log();

    vt::Creds admin = *carol;
    admin.groups = {80};
    EXPECT_EQ(vt::TalkAs(h.sock, admin, hello), kHelloLine);
    // 80 as the effective group alone counts too: it leads the kernel's group list.
    vt::Creds adminByGid = *carol;
    adminByGid.gid = 80;
    EXPECT_EQ(vt::TalkAs(h.sock, adminByGid, hello), kHelloLine);
    // More than 16 kernel groups, none of them 80: the user database decides, and carol is
    // not in group 80 there.
    vt::Creds many = *carol;
    for (gid_t g = 2000; g < 2020; ++g) many.groups.push_back(g);
    EXPECT_EQ(vt::TalkAs(h.sock, many, hello), kForbiddenLine);

    // While the file is not trusted, listed users are refused; root still passes.
    h.trusted = false;
    EXPECT_EQ(vt::TalkAs(h.sock, *alice, hello), kForbiddenLine);
    EXPECT_EQ(vt::TalkAs(h.sock, *bob, hello), kForbiddenLine);
    EXPECT_EQ(vt::Talk(h.sock, hello), kHelloLine);
    EXPECT_NE(h.Log().find("отказано: uid=" + std::to_string(alice->uid) + " ("), std::string::npos);
    h.trusted = true;
    EXPECT_EQ(vt::TalkAs(h.sock, *alice, hello), kHelloLine);

    // The file is read afresh per connection.
    vt::WriteFile(h.allowed, "velmora-carol\n");
    EXPECT_EQ(vt::TalkAs(h.sock, *alice, hello), kForbiddenLine);
    EXPECT_EQ(vt::TalkAs(h.sock, *carol, hello), kHelloLine);
    ::unlink(h.allowed.c_str());
    EXPECT_EQ(vt::TalkAs(h.sock, *carol, hello), kForbiddenLine);
  }
}

TEST(Server, CredentialFailureIsForbidden) {
  harness h;
  h.Start({.Peer = [](int) -> Result<peer::Cred> { return Fail("неизвестная версия xucred: 3"); }});
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"hello\"}\n"), kForbiddenLine);
  EXPECT_NE(h.Log().find("собеседник не определён: неизвестная версия xucred: 3\n"), std::string::npos)
      << h.Log();
}

TEST(Server, SlotsAreTakenWithoutWaiting) {
  harness h;
  h.Start();
  std::vector<int> holders;
  for (int i = 0; i < 8; ++i) {
    int fd = vt::Dial(h.sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vt::SendAll(fd, "{\"op\":\"sta"));
    holders.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 8; }));
  auto t0 = Clock::now();
  EXPECT_EQ(vt::Talk(h.sock, ""), kOverloadedLine);
  EXPECT_LT(Clock::now() - t0, 1s);
  if (auto carol = testUser("velmora-carol")) {
    EXPECT_EQ(vt::TalkAs(h.sock, *carol, ""), kForbiddenLine);
  }
  for (int fd : holders) {
    ASSERT_TRUE(vt::SendAll(fd, "tus\"}\n"));
    EXPECT_EQ(vt::ReadAll(fd), kStatusIdle);
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 0; }));
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"status\"}\n"), kStatusIdle);
  // Neither the overload nor the refusal of a root-less peer took a slot, and overload is
  // not logged.
  EXPECT_EQ(h.Log().find("overloaded"), std::string::npos);
}

TEST(Server, OneSlot) {
  harness h;
  h.Start({.MaxConns = 1});
  int fd = vt::Dial(h.sock);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vt::SendAll(fd, "{"));
  ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 1; }));
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"hello\"}\n"), kOverloadedLine);
  ASSERT_TRUE(vt::SendAll(fd, "}\n"));
  EXPECT_EQ(vt::ReadAll(fd), kUnknownOpLine);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 0; }));
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"hello\"}\n"), kHelloLine);
}

// Connections that hold their worker (a request never finished) never stop the accepting:
// a new client is answered, or turned away once the slots are taken.
TEST(Server, HeldConnectionsNeverStopTheAccepting) {
  struct {
    const char* name;
    int maxConns;
    int held;
    std::string want;  // for a hello while they are held
  } cases[] = {
      {"one held", 8, 1, kHelloLine},
      {"all but one slot", 8, 7, kHelloLine},
      {"every slot", 8, 8, kOverloadedLine},
      {"beyond the slots", 8, 12, kOverloadedLine},
      {"one slot, held", 1, 1, kOverloadedLine},
      {"many slots", 24, 20, kHelloLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    // Long enough that a connection stuck behind a held one would not be answered in time.
    h.Start({.ReadTimeout = 120s, .MaxConns = c.maxConns});
    std::vector<vt::Conn> held;
    for (int i = 0; i < c.held; ++i) {
      // The last probe's slot is given back after its answer: wait for it, or this held
      // connection could be counted in the wait below while that slot is still taken.
      ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == std::min(i, c.maxConns); })) << i;
      held.push_back(vt::ConnectAs(h.sock, std::nullopt));
      ASSERT_TRUE(held.back().ok());
      const bool sent = held.back().Send("{\"op\":");
      if (i < c.maxConns) {
        ASSERT_TRUE(sent);
      }
      // Each one is accepted (and, within the slots, served) before the next comes.
      const int want = std::min(i + 1, c.maxConns);
      ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == want; })) << i;
      // The one after it finds an acceptor, and more than one in a row do.
      for (int k = 0; k < 2; ++k) {
        // The previous probe's slot is given back after its answer is written: wait for it.
        ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == want; })) << i;
        vt::Conn probe = vt::ConnectAs(h.sock, std::nullopt);
        ASSERT_TRUE(probe.ok());
        // Turned away, the connection may be closed before the request is written.
        const bool sent = probe.Send("{\"op\":\"hello\"}\n");
        if (i + 1 < c.maxConns) {
          ASSERT_TRUE(sent);
        }
        auto line = probe.Line(20000ms);
        ASSERT_TRUE(line) << "no answer with " << i + 1 << " held";
        EXPECT_EQ(*line, i + 1 >= c.maxConns ? kOverloadedLine : kHelloLine) << i + 1 << " held";
      }
    }
    const int inUse = std::min(c.held, c.maxConns);
    ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == inUse; }));
    vt::Conn last = vt::ConnectAs(h.sock, std::nullopt);
    ASSERT_TRUE(last.ok());
    const bool sent = last.Send("{\"op\":\"hello\"}\n");
    if (c.want == kHelloLine) {
      ASSERT_TRUE(sent);
    }
    auto line = last.Line(20000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.want);
    // The held ones finish their requests and are answered: nothing was lost.
    for (size_t i = 0; i < held.size(); ++i) {
      const bool inSlot = static_cast<int>(i) < c.maxConns;
      if (inSlot) {
        ASSERT_TRUE(held[i].Send("\"status\"}\n"));
      }
      auto got = held[i].Line(20000ms);
      ASSERT_TRUE(got) << i << "\n" << h.Log();
      EXPECT_EQ(*got, inSlot ? kStatusIdle : kOverloadedLine) << i;
    }
    h.Stop();
    EXPECT_EQ(h.srv->Running(), 0);
  }
}

TEST(Server, IdleClientTimesOutAndFreesItsSlot) {
  harness h;
  h.Start();  // the default 5 seconds
  int fd = vt::Dial(h.sock);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vt::SendAll(fd, "{\"op\":"));  // a start, then nothing
  ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 1; }));
  auto t0 = Clock::now();
  EXPECT_EQ(vt::ReadAll(fd), kBadRequestLine);
  auto took = Clock::now() - t0;
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 7s);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 0 && h.srv->Running() == 0; }));
}

// A client that never reads holds only its own handler, for the write deadline.
TEST(Server, ClientThatNeverReads) {
  harness h;
  h.Start({.WriteTimeout = 500ms});
  {
    std::lock_guard lock(h.fake->mu);
    h.fake->st.Last = session::Exit{1, "", std::string(8 << 20, 'x'), {}};
  }
  int fd = vt::Dial(h.sock);
  ASSERT_GE(fd, 0);
  int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(vt::SendAll(fd, "{\"op\":\"status\"}\n"));
  ASSERT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 1; }));
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"hello\"}\n"), kHelloLine);
  EXPECT_TRUE(eventually([&] { return h.Log().find("ответ не записан: ") != std::string::npos; }, 5s))
      << h.Log();
  EXPECT_TRUE(eventually([&] { return h.srv->SlotsInUse() == 0 && h.srv->Running() == 0; }));
  ::close(fd);
}

// A client that sends a request and closes its end before the answer, over and over: the
// answers that cannot be written, and the stops themselves, are logged five times for the
// user id and then summed up in one line each, so the loop cannot grow the log.
TEST(Server, ClientClosingBeforeTheAnswerInALoopIsLoggedBoundedly) {
  constexpr int kLoops = 60;
  harness h;
  // Each stop answers only once its client has gone, so every answer finds a closed peer.
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  h.fake->onStop = [&] {
    int stop;
    {
      std::lock_guard lock(h.fake->mu);
      stop = h.fake->stops;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed >= stop; });
  };
  h.Start();
  for (int i = 0; i < kLoops; ++i) {
    int fd = vt::Dial(h.sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vt::SendAll(fd, "{\"op\":\"stop\"}\n"));
    ::close(fd);
    {
      std::lock_guard lock(mu);
      ++closed;
    }
    cv.notify_all();
    // One connection at a time: a burst of more than the slots could be turned away.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(h.fake->mu);
      return h.fake->stops == i + 1;
    }));
  }
  ASSERT_TRUE(eventually([&] { return h.srv->Running() == 0; }));
  h.Stop();  // the summaries of the open minute are written at the end
  const std::string log = h.Log();
  size_t notWritten = 0, stopLines = 0;
  for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string_view l(log.data() + at, nl - at);
    if (l.find(" ответ не записан: ") != std::string_view::npos && l.find("подавлено") == std::string_view::npos) {
      ++notWritten;
    }
    if (l.ends_with(" stop: uid=0, был запущен: false")) ++stopLines;
  }
  EXPECT_EQ(notWritten, 5u) << log;
  EXPECT_EQ(stopLines, 5u) << log;
  const std::string held = std::to_string(kLoops - 5);
  EXPECT_NE(log.find("ответ не записан: подавлено сообщений для uid=0: " + held + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stop: подавлено сообщений для uid=0: " + held + "\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12) << log;
}

TEST(Server, ServeEndsWhenListenerCloses) {
  harness h;
  h.Start();
  auto t0 = Clock::now();
  h.srv->Wait(2s);
  EXPECT_LT(Clock::now() - t0, 500ms);
  h.listener->Close();
  h.serving.join();
  struct stat st;
  EXPECT_NE(::lstat(h.sock.c_str(), &st), 0);  // the socket file went with the listener
  EXPECT_LT(vt::Dial(h.sock), 0);
  EXPECT_EQ(h.Log().find("accept:"), std::string::npos);
}

TEST(Server, WaitGivesUpOnAStuckHandler) {
  harness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h.fake->onStop = [released] { released.wait(); };
  h.Start();
  int fd = vt::Dial(h.sock);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vt::SendAll(fd, "{\"op\":\"stop\"}\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.fake->mu);
    return h.fake->stops == 1;
  }));
  auto t0 = Clock::now();
  h.srv->Wait(2s);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(h.srv->Running(), 1);
  release.set_value();
  EXPECT_EQ(vt::ReadAll(fd), "{\"ok\":true,\"wasActive\":false}\n");
  ::close(fd);
  h.srv->Wait(5s);
  EXPECT_EQ(h.srv->Running(), 0);
}

TEST(Server, AttachedConnectionPassesToTheManager) {
  harness h;
  h.fake->acceptAll = true;
  h.Start();
  int fd = vt::Dial(h.sock);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vt::SendAll(fd, "{\"op\":\"start-attached\",\"port\":7505}\n"));
  // The response arrives, then the connection stays open after the handler returned.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, "{\"ok\":true,\"pid\":4321}");
  ASSERT_TRUE(eventually([&] { return h.srv->Running() == 0 && h.srv->SlotsInUse() == 0; }));
  struct pollfd p {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  std::shared_ptr<session::Owner> owner;
  {
    std::lock_guard lock(h.fake->mu);
    owner = h.fake->owner;
  }
  ASSERT_NE(owner, nullptr);
  // The owner watcher's read sees the client's byte.
  auto got = std::async(std::launch::async, [owner] {
    char b;
    auto r = owner->Read(&b, 1);
    return r ? static_cast<int>(*r) : -1;
  });
  ASSERT_TRUE(vt::SendAll(fd, "x"));
  EXPECT_EQ(got.get(), 1);
  // Ending the run closes the connection: the client sees end of stream.
  owner->Close();
  EXPECT_EQ(vt::ReadAll(fd, 2000ms), "");
  ::close(fd);

  // A client that goes away: the blocked read ends.
  fd = vt::Dial(h.sock);
  ASSERT_TRUE(vt::SendAll(fd, "{\"op\":\"start-attached\"}\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.fake->mu);
    return h.fake->owner != owner;
  }));
  {
    std::lock_guard lock(h.fake->mu);
    owner = h.fake->owner;
  }
  auto eof = std::async(std::launch::async, [owner] {
    char b[64];
    // The response line may still be unread on our side; the read is of the client's side.
    auto r = owner->Read(b, sizeof b);
    return r ? static_cast<int>(*r) : -1;
  });
  ::close(fd);
  EXPECT_LE(eof.get(), 0);  // end of stream, or a reset when our unread response went with it
  owner->Close();

  // A plain start closes the connection after the response.
  {
    std::lock_guard lock(h.fake->mu);
    h.fake->owner.reset();
  }
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"start\"}\n"), "{\"ok\":true,\"pid\":4321}\n");
}

TEST(Conn, WriteDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Conn c(sv[0]);
  auto t0 = Clock::now();
  Status s = c.WriteAllBy(std::string(8 << 20, 'x'), Clock::now() + 300ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "write: время ожидания истекло");
  EXPECT_GE(Clock::now() - t0, 290ms);
  ::close(sv[1]);
  // Writing to a peer that is gone fails without a signal.
  s = c.WriteAllBy("x", Clock::now() + 300ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "write: broken pipe");
}

TEST(Conn, CloseWakesABlockedRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto c = std::make_shared<Conn>(sv[0]);
  auto r = std::async(std::launch::async, [c] {
    char b;
    auto n = c->Read(&b, 1);
    return n ? static_cast<int>(*n) : -1;
  });
  std::this_thread::sleep_for(100ms);
  c->Close();
  EXPECT_EQ(r.get(), 0);
  EXPECT_TRUE(c->Closed());
  char b;
  EXPECT_EQ(::read(sv[1], &b, 1), 0);  // the peer sees end of stream
  ::close(sv[1]);
}

// Many concurrent clients, authorized and refused mixed: every connection gets one
// well-formed line; afterwards no slot, descriptor or thread is left over.
TEST(Server, Load) {
  VELMORA_REQUIRE_ROOT();
  auto alice = vt::User("velmora-alice");
  auto carol = vt::User("velmora-carol");
  if (!alice || !carol) GTEST_SKIP() << "test users missing: run scripts/test-users";
  constexpr int kChildren = 24;  // half alice (listed), half carol (refused)
  constexpr int kPerChild = 1000;
  constexpr int kRootThreads = 8;
  constexpr int kPerThread = 1000;

  harness h;
  vt::WriteFile(h.allowed, std::to_string(alice->uid) + "\n");

  // The clients are forked before the server has any thread; each waits for the go.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    const vt::Creds& who = i % 2 == 0 ? *alice : *carol;
    const bool allowed = i % 2 == 0;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char b;
      if (::read(go[0], &b, 1) != 0) ::_exit(10);
      gid_t none[1];
      if (::setgroups(0, none) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(11);
      int bad = 0;
      for (int k = 0; k < kPerChild; ++k) {
        int fd = vt::Dial(h.sock);
        if (fd < 0) {
          ++bad;
          continue;
        }
        const char* req = k % 3 == 0 ? "{\"op\":\"hello\"}\n" : "{\"op\":\"status\"}\n";
        vt::SendAll(fd, req);
        std::string r = vt::ReadAll(fd);
        ::close(fd);
        bool ok = allowed ? (r == kStatusIdle || r == kHelloLine || r == kOverloadedLine)
                          : r == kForbiddenLine;
        if (!ok) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);

  h.Start();
  ASSERT_TRUE(eventually([&] { return h.srv->Running() == 0; }));
  const size_t fds0 = vt::ListDir("/proc/self/fd").size();
  const size_t threads0 = vt::ListDir("/proc/self/task").size();

  auto t0 = Clock::now();
  ::close(go[1]);  // go
  std::atomic<int> rootBad{0}, overloaded{0};
  std::vector<std::thread> roots;
  for (int t = 0; t < kRootThreads; ++t) {
    roots.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k) {
        std::string r = vt::Talk(h.sock, "{\"op\":\"status\"}\n");
        if (r == kOverloadedLine) {
          ++overloaded;
        } else if (r != kStatusIdle) {
          ++rootBad;
        }
      }
    });
  }
  for (auto& t : roots) t.join();
  int kidsFailed = 0;
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++kidsFailed;
  }
  auto took = Clock::now() - t0;
  EXPECT_EQ(rootBad.load(), 0);
  EXPECT_EQ(kidsFailed, 0);
  EXPECT_LT(took, 240s);

  EXPECT_TRUE(eventually([&] { return h.srv->Running() == 0 && h.srv->SlotsInUse() == 0; }));
  EXPECT_TRUE(eventually([&] { return vt::ListDir("/proc/self/task").size() == threads0; }))
      << vt::ListDir("/proc/self/task").size() << " threads, " << threads0 << " before";
  EXPECT_EQ(vt::ListDir("/proc/self/fd").size(), fds0 - 1);  // the go pipe is closed
  EXPECT_EQ(h.Log().find("accept:"), std::string::npos) << h.Log().substr(0, 2000);
  std::cout << "load: " << kChildren * kPerChild + kRootThreads * kPerThread << " connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << overloaded.load() << " root requests answered overloaded\n";
}

// A slow user database and one user holding many connections open: the authorisation is
// bounded (threads and descriptors stay within a small number however many connections
// are held), the held connections beyond the bounds are answered "overloaded" at once,
// other users are still answered while the flood is held, and the refusals, once the
// look-ups return, are logged a few times and then summed up in one line.
TEST(Server, SlowAuthorisationIsBounded) {
  VELMORA_REQUIRE_ROOT();
  auto alice = vt::User("velmora-alice");
  auto bob = vt::User("velmora-bob");
  auto carol = vt::User("velmora-carol");
  if (!alice || !bob || !carol) GTEST_SKIP() << "test users missing: run scripts/test-users";
  constexpr int kHeld = 300;

  harness h;
  // bob by uid comes first; the name after it is looked up for everybody else, and that
  // look-up hangs until the test lets it go.
  vt::WriteFile(h.allowed, std::to_string(bob->uid) + "\nslow-name\n");
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> lookups{0};
  auto policy = std::make_shared<peer::Policy>(peer::NewPolicy(h.allowed, [](const std::string& f) { return OpenRegular(f); }));
  policy->LookupUID = [&](const std::string& name) -> Result<uint32_t> {
    ++lookups;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return Fail("user: unknown user " + name);
  };
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  struct releaseAtEnd {
    std::function<void()> f;
    ~releaseAtEnd() { f(); }
  } atEnd{release};
  h.Start({.Policy = policy});
  ASSERT_TRUE(eventually([&] { return h.srv->Running() == 0; }));
  const size_t threads0 = vt::ListDir("/proc/self/task").size();
  const size_t fds0 = vt::ListDir("/proc/self/fd").size();

  std::vector<vt::Conn> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(vt::ConnectAs(h.sock, *carol));
    ASSERT_TRUE(held.back().ok());
  }
  // One user may use seven of the twelve authorisers, even while nobody else waits.
  ASSERT_TRUE(eventually([&] { return lookups.load() >= 7; }));
  // Every held connection is either waiting (nothing yet) or was turned away at once.
  int turnedAway = 0;
  ASSERT_TRUE(eventually([&] {
    turnedAway = 0;
    for (auto& c : held) {
      if (c.SeesEnd(5ms)) ++turnedAway;
    }
    return turnedAway >= kHeld - 64;
  })) << turnedAway << " turned away";
  for (auto& c : held) {
    if (!c.pending().empty()) {
      EXPECT_EQ(c.pending(), kOverloadedLine);
    }
  }

  // Bounded: a few handler threads, and descriptors for the waiting connections only (the
  // test holds its own ends of all of them).
  const size_t threads = vt::ListDir("/proc/self/task").size();
  const size_t fds = vt::ListDir("/proc/self/fd").size();
  EXPECT_LE(threads, threads0 + 8 + 8) << threads << " threads, " << threads0 << " before";
  EXPECT_LE(fds, fds0 + kHeld + 64) << fds << " descriptors, " << fds0 << " before";
  EXPECT_LE(lookups.load(), 7) << "one user took more than its share of the authorisers";

  // Others are answered while the flood is held: root, admin, and bob from the file.
  const std::string hello = "{\"op\":\"hello\"}\n";
  EXPECT_EQ(vt::Talk(h.sock, hello), kHelloLine);
  vt::Creds admin = *alice;
  admin.groups = {80};
  EXPECT_EQ(vt::TalkAs(h.sock, admin, hello), kHelloLine);
  EXPECT_EQ(vt::TalkAs(h.sock, *bob, hello), kHelloLine);

  // The look-ups return: the waiting ones are refused, logged a few times, then summed up.
  release();
  int forbidden = 0;
  for (auto& c : held) {
    if (!c.pending().empty()) continue;  // turned away before
    auto line = c.Line(20000ms);
    ASSERT_TRUE(line) << "a waiting connection was never answered";
    EXPECT_EQ(*line, kForbiddenLine);
    ++forbidden;
  }
  h.Stop();
  const std::string refusal = "отказано: uid=" + std::to_string(carol->uid) + " (";
  size_t logged = 0;
  for (size_t at = h.Log().find(refusal); at != std::string::npos; at = h.Log().find(refusal, at + 1)) ++logged;
  EXPECT_EQ(logged, std::min<size_t>(static_cast<size_t>(forbidden), 5)) << h.Log();
  if (forbidden > 5) {
    EXPECT_NE(h.Log().find("подавлено отказов для uid=" + std::to_string(carol->uid) + ": " +
                           std::to_string(forbidden - 5) + "\n"),
              std::string::npos)
        << h.Log();
  }
}

// A handler thread that cannot be created: that one connection is dropped and logged, and
// the server goes on serving. The server runs in a child that switched to an unprivileged
// user, so a low process limit makes thread creation fail (root is exempt from it).
TEST(Server, ThreadCreationFailureDropsOneConnection) {
  VELMORA_REQUIRE_ROOT();
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads in a forked child are not supported under ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "threads in a forked child are not supported under ThreadSanitizer";
#endif
#endif
  auto carol = vt::User("velmora-carol");
  if (!carol) GTEST_SKIP() << "test users missing: run scripts/test-users";
  vt::ScratchDir dir;
  const std::string own = dir / "carol";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), carol->uid, carol->gid), 0);
  const std::string sock = own + "/c.sock";
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    gid_t none[1];
    if (::setgroups(0, none) != 0 || ::setgid(carol->gid) != 0 || ::setuid(carol->uid) != 0) {
      ::_exit(2);
    }
    auto l = net::Listener::Listen(sock);
    if (!l) ::_exit(7);
    std::unique_ptr<net::Listener> listener = std::move(*l);
    auto w = std::make_shared<StringWriter>();
    Deps d;
    d.Mgr = std::make_shared<fakeTunnel>();
    d.Policy = std::make_shared<peer::Policy>(peer::NewPolicy("", {}));
    d.Peer = peer::SystemGetter;
    d.Log = std::make_shared<Logger>(*w);
    auto srv = Server::New(d);
    std::thread serving([&] { srv->Serve(*listener); });
    struct rlimit old {};
    ::getrlimit(RLIMIT_NPROC, &old);
    struct rlimit low = old;
    low.rlim_cur = 1;
    char b = 0;
    if (::setrlimit(RLIMIT_NPROC, &low) != 0 || ::write(up[1], "r", 1) != 1) ::_exit(3);
    if (::read(down[0], &b, 1) != 1) ::_exit(4);  // one connection was tried
    if (::setrlimit(RLIMIT_NPROC, &old) != 0 || ::write(up[1], "r", 1) != 1) ::_exit(5);
    if (::read(down[0], &b, 1) != 1) ::_exit(6);  // served again
    listener->Close();
    serving.join();
    srv->Wait(5s);
    std::string log = w->str();
    (void)!::write(up[1], log.data(), log.size());
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char b;
  ASSERT_EQ(::read(up[0], &b, 1), 1);
  EXPECT_EQ(vt::Talk(sock, "{\"op\":\"hello\"}\n"), "");  // dropped: end of stream, no answer
  ASSERT_EQ(::write(down[1], "n", 1), 1);
  ASSERT_EQ(::read(up[0], &b, 1), 1);
  EXPECT_EQ(vt::Talk(sock, "{\"op\":\"hello\"}\n"),
            "{\"ok\":true,\"protocol\":1,\"version\":\"\",\"openvpn\":\"\",\"active\":false}\n");
  ASSERT_EQ(::write(down[1], "n", 1), 1);
  std::string log = vt::ReadAll(up[0]);
  ::close(up[0]);
  ::close(down[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(st, 0);
  EXPECT_NE(log.find("accept: поток для соединения не создан: "), std::string::npos) << log;
}

// ---- with the real session manager and a stand-in openvpn ----

// Writes one line of output, then marks that it has, and waits to be stopped.
std::string standIn(const std::string& marker) {
  return "#!/bin/sh\n"
         "echo \"stand-in openvpn <$1> & $#\"\n"
         ": > " + marker + "\n"
         "exec sleep 300\n";
}

TEST(Server, RealManager) {
  VELMORA_REQUIRE_ROOT();
  vt::ScratchDir progs;
  const std::string marker = progs / "started";
  vt::WriteFile(progs / "openvpn", standIn(marker), 0755);
  vt::InstallOptions io;
  io.openvpn = progs / "openvpn";
  io.openvpnVersion = "2.6.3";
  vt::Installation inst(io);
  contract::Paths paths = inst.Paths();
  ASSERT_EQ(::mkdir(paths.RunDir.c_str(), 0700), 0);

  auto verifier = std::make_shared<trust::Verifier>(trust::Verifier::New(paths, "1.0.2"));
  std::string helper = inst.Helper("velmora-vpn-helper");
  verifier->Executable = [helper]() -> Result<std::string> { return helper; };
  ASSERT_TRUE(verifier->Verify().has_value()) << verifier->Verify().error().Message();

  harness h;
  session::Config cfg;
  cfg.Paths = paths;
  cfg.Verify = [verifier] { return verifier->Verify(); };
  cfg.RunDirOwnerOK = verifier->RunDirOwnerRule();
  cfg.Logger = h.log;
  cfg.Grace = 3s;
  auto mgr = session::Manager::New(cfg);
  h.Start({.Mgr = mgr});

  const std::string profile = vt::FixtureProfile();
  const std::string password(32, 'a');
  auto startLine = [&](std::string op, std::string port, std::string routes) {
    json::Encoder e;
    e.BeginObject().Key("op").String(op).Key("profile").String(profile);
    e.Key("port").RawValue(port).Key("password").String(password).Key("routes").RawValue(routes);
    e.EndObject();
    return e.Take() + "\n";
  };

  // Refusals by the real checks.
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"start\"}\n").rfind("{\"ok\":false,\"code\":\"profile-rejected\",", 0), 0u);
  EXPECT_EQ(vt::Talk(h.sock, startLine("start", "\"7505\"", "[\"10.9.1.\"]")),
            "{\"ok\":false,\"code\":\"bad-port\",\"error\":\"порт management — число от 1024 до 65535\"}\n");
  EXPECT_EQ(vt::Talk(h.sock, startLine("start", "7505", "[\"10.9.1.\",7]")),
            "{\"ok\":false,\"code\":\"bad-routes\",\"error\":\"нужно от 1 до 4 префиксов маршрутов\"}\n");

  // start, status, a second start, stop, status.
  std::string r = vt::Talk(h.sock, startLine("start", "7505", "[\"10.9.1.\"]"));
  ASSERT_EQ(r.rfind("{\"ok\":true,\"pid\":", 0), 0u) << r << h.Log();
  int pid = std::stoi(r.substr(r.find(':', 6) + 1));
  struct stat st;
  ASSERT_TRUE(eventually([&] { return ::stat(marker.c_str(), &st) == 0; }));
  r = vt::Talk(h.sock, "{\"op\":\"status\"}\n");
  EXPECT_EQ(r.rfind("{\"ok\":true,\"active\":true,\"pid\":" + std::to_string(pid) +
                        ",\"port\":7505,\"startedAt\":\"",
                    0),
            0u)
      << r;
  EXPECT_EQ(vt::Talk(h.sock, startLine("start", "7505", "[\"10.9.1.\"]")),
            "{\"ok\":false,\"code\":\"busy\",\"error\":\"туннель уже запущен\"}\n");
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"stop\"}\n"), "{\"ok\":true,\"wasActive\":true}\n");
  r = vt::Talk(h.sock, "{\"op\":\"status\"}\n");
  EXPECT_EQ(r.rfind("{\"ok\":true,\"active\":false,\"lastExit\":{\"code\":-1,\"signal\":\"SIGTERM\","
                    "\"stderr\":\"stand-in openvpn <--config> & 2\\n\",\"at\":\"",
                    0),
            0u)
      << r;
  EXPECT_EQ(vt::ListDir(paths.RunDir).size(), 0u);

  // Attached: the client going away stops the tunnel; stopping closes the client's end.
  int fd = vt::Dial(h.sock);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vt::SendAll(fd, startLine("start-attached", "7506", "[\"10.9.2.\"]")));
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line.rfind("{\"ok\":true,\"pid\":", 0), 0u) << line << h.Log();
  EXPECT_TRUE(mgr->Active());
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !mgr->Active(); }, 10s));

  fd = vt::Dial(h.sock);
  ASSERT_TRUE(vt::SendAll(fd, startLine("start-attached", "7507", "[\"10.9.3.\"]")));
  line.clear();
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line.rfind("{\"ok\":true,\"pid\":", 0), 0u) << line;
  EXPECT_EQ(vt::Talk(h.sock, "{\"op\":\"stop\"}\n"), "{\"ok\":true,\"wasActive\":true}\n");
  EXPECT_EQ(vt::ReadAll(fd, 5000ms), "");  // end of stream after the run ended
  ::close(fd);

  std::string log = h.Log();
  EXPECT_NE(log.find("start: uid=0 отказ: bad-port\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start: uid=0, pid=" + std::to_string(pid) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stop: uid=0, был запущен: true\n"), std::string::npos) << log;
  h.Stop();
  mgr->Shutdown();
}

}  // namespace
}  // namespace velmora::server
