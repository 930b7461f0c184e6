// Feeds arbitrary bytes to the request decoder as one request line, checks the start members
// against the JSON reader's own look-up of the last member of each name, and encodes
// responses carrying what was decoded. Every response must be one line of valid UTF-8
// ending in its only line feed, and must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/json/json.h"
#include "internal/server/ops.h"

using namespace velmora::server;

namespace {

void checkLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  if (line.find('\n') != line.size() - 1) std::abort();
  if (!velmora::ValidUTF8(line)) std::abort();
  if (!velmora::json::Document::Parse(std::string_view(line).substr(0, line.size() - 1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = decodeRequest(text);
  if (!req) {
    checkLine(responseLine(errorResponse(velmora::contract::Code::BadRequest)));
    return 0;
  }
  const velmora::session::StartRequest& st = req->Start;
  using velmora::server::Op;
  const bool start = req->Kind == Op::Start || req->Kind == Op::StartAttached;
  // The operation is the op's name exactly.
  const bool named = req->Op == "hello" || req->Op == "status" || req->Op == "start" ||
                     req->Op == "start-attached" || req->Op == "stop";
  if (named != (req->Kind != Op::Unknown) || start != (req->Op == "start" || req->Op == "start-attached")) {
    std::abort();
  }
  // Only a start op carries start members.
  if (!start && (!st.Profile.empty() || st.Port != 0 || !st.Password.empty() || !st.Routes.empty())) {
    std::abort();
  }
  if (start) {
    auto doc = velmora::json::Document::Parse(text);
    if (!doc) std::abort();
    auto str = [&](std::string_view name) {
      auto v = doc->Root().Find(name);
      return v && v->IsString() ? v->Str() : std::string();
    };
    if (st.Profile != str("profile") || st.Password != str("password")) std::abort();
    auto port = doc->Root().Find("port");
    auto n = port ? port->Int64() : velmora::Result<int64_t>(0);
    if (st.Port != (n ? *n : 0)) std::abort();
    auto routes = doc->Root().Find("routes");
    auto list = routes ? velmora::json::StringList(*routes) : velmora::Result<std::vector<std::string>>();
    if (st.Routes != (list ? *list : std::vector<std::string>{})) std::abort();
  }
  std::string joined;
  for (const auto& r : st.Routes) joined += r;
  checkLine(responseLine(errorResponse(velmora::contract::Code::BadRoutes,
                                       req->Op + std::string(st.Profile.view()) +
                                           std::string(st.Password.view()) + joined)));
  velmora::session::RunState state;
  state.Active = st.Port % 2 != 0;
  state.PID = st.Port;
  state.Port = st.Port;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(st.Port % 100000000000));
  state.StartedAt = at;
  state.Last = velmora::session::Exit{static_cast<int>(st.Port), req->Op, std::string(st.Profile.view()), at};
  checkLine(responseLine(state));
  return 0;
}
