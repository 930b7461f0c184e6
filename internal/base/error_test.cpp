/*
 * Checks that a failure keeps its parts apart while contexts are added: the whole text grows, but
 * the code, the refusal's own message and the system's error number stay readable. The last two
 * tests pin the code names and the system texts.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/contract/protocol.h"

namespace velmora {
namespace {

TEST(Error, WrapKeepsSessionCode) {
  Error e(Code::Busy, "туннель уже запущен");
  EXPECT_EQ(e.Message(), "busy: туннель уже запущен");
  // Each Wrap puts the text so far inside the new one, so the context added last stands first,
  // while CodeMsg stays the message given at the start.
  Error w = e.Wrap("старт: %v").Wrap("запрос: %v");
  EXPECT_EQ(w.Message(), "запрос: старт: busy: туннель уже запущен");
  EXPECT_EQ(w.Code(), Code::Busy);
  EXPECT_EQ(w.CodeMsg(), "туннель уже запущен");
  // A plain failure gains no code from a Wrap that names none.
  EXPECT_FALSE(Error("x").Wrap("y: %v").Code());
  EXPECT_EQ(Error("x").Wrap("y: %v").CodeMsg(), "");
}

TEST(Error, WrapWithCodeMakesARefusalAndKeepsErrno) {
  struct Case {
    Error inner;
    std::string message, codeMsg;
    int err;
  };
  const std::vector<Case> cases = {
      {Error("нет места"), "launch-failed: каталог сеанса: нет места", "каталог сеанса: нет места", 0},
      {Error::Sys("open", "/r", ENOSPC), "launch-failed: каталог сеанса: open /r: no space left on device",
       "каталог сеанса: open /r: no space left on device", ENOSPC},
      // A code the inner failure had is replaced; its text stays in the message.
      {Error(Code::Busy, "x"), "launch-failed: каталог сеанса: busy: x", "каталог сеанса: busy: x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The filled format becomes CodeMsg, and Message is the same text after the new code's name.
    // The number comes from the inner failure and is 0 unless Sys made it.
    Error w = c.inner.Wrap("каталог сеанса: %v", Code::LaunchFailed);
    EXPECT_EQ(w.Message(), c.message);
    EXPECT_EQ(w.Code(), Code::LaunchFailed);
    EXPECT_EQ(w.CodeMsg(), c.codeMsg);
    EXPECT_EQ(w.Errno(), c.err);
    // Further context keeps all of it.
    Error ww = w.Wrap("старт: %v");
    EXPECT_EQ(ww.Message(), "старт: " + c.message);
    EXPECT_EQ(ww.Code(), Code::LaunchFailed);
    EXPECT_EQ(ww.CodeMsg(), c.codeMsg);
    EXPECT_EQ(ww.Errno(), c.err);
  }
}

TEST(Error, EveryCodeHasItsWireName) {
  const std::vector<std::pair<Code, std::string_view>> names = {
      {Code::Busy, "busy"},
      {Code::ProfileRejected, "profile-rejected"},
      {Code::BadPort, "bad-port"},
      {Code::BadPassword, "bad-password"},
      {Code::BadRoutes, "bad-routes"},
      {Code::OpenVPNUntrusted, "openvpn-untrusted"},
      {Code::LaunchFailed, "launch-failed"},
      {Code::Forbidden, "forbidden"},
      {Code::Overloaded, "overloaded"},
      {Code::BadRequest, "bad-request"},
      {Code::UnknownOp, "unknown-op"},
      {Code::Internal, "internal"},
  };
  // Both sources of names are compared with this list. Only the codes listed are checked, so a new
  // code needs its own entry.
  for (const auto& [code, name] : names) {
    EXPECT_EQ(contract::WireName(code), name);
    EXPECT_EQ(Error(code, "m").Message(), std::string(name) + ": m");
  }
}

TEST(Error, SystemText) {
  // The C library's text begins with a capital here, which ErrnoText lowers.
  EXPECT_EQ(Error::Sys("chown", "/s", EPERM).Message(), "chown /s: operation not permitted");
  EXPECT_EQ(Error::Sys("lstat", "/x", ENOENT).Message(), "lstat /x: no such file or directory");
}

}  // namespace
}  // namespace velmora
