#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Error, WrapKeepsSessionCode) {
  Error e = Error::WithCode("busy", "туннель уже запущен");
  EXPECT_EQ(e.Message(), "busy: туннель уже запущен");
  Error w = e.Wrap("старт: %v").Wrap("запрос: %v");
  EXPECT_EQ(w.Message(), "запрос: старт: busy: туннель уже запущен");
  EXPECT_EQ(w.Code(), "busy");
  EXPECT_EQ(w.CodeMsg(), "туннель уже запущен");
  EXPECT_FALSE(Error("x").Wrap("y: %v").HasCode());
}

TEST(Error, SystemText) {
  EXPECT_EQ(Error::Sys("chown", "/s", EPERM).Message(), "chown /s: operation not permitted");
  EXPECT_EQ(Error::Sys("lstat", "/x", ENOENT).Message(), "lstat /x: no such file or directory");
}

}  // namespace
}  // namespace velmora
