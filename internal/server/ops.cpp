/*
 * Turns one request line into a typed request and one response value into one JSON line, keeping
 * no state between calls. Decoding walks the root object once, holding the last op text and the
 * last raw value of each start member, and gives those values their types only after the op is
 * final. Encoding picks the overload for the variant's current alternative and appends the line
 * feed. A start member of the wrong kind becomes a zero value, while a bad line, root or op comes
 * back as an error.
 */
#include "internal/server/ops.h"

#include <ctime>
#include <new>
#include <type_traits>
#include <vector>

#include "internal/json/json.h"

namespace velmora::server {
namespace {

// The operations by the name a request gives them.
constexpr struct {
  std::string_view name;
  Op op;
} kOps[] = {
    {"hello", Op::Hello}, {"status", Op::Status}, {"start", Op::Start},
    {"start-attached", Op::StartAttached}, {"stop", Op::Stop},
};

Op opNamed(std::string_view name) {
  for (const auto& o : kOps) {
    if (o.name == name) return o.op;
  }
  return Op::Unknown;
}

// The last occurrence of each start member (names matched ignoring case), still undecoded.
struct startMembers {
  std::optional<json::Value> profile, port, password, routes;

  // A later occurrence replaces an earlier one whatever its kind: port 1194 followed by port
  // "1194" ends as the string, which integer() then turns into 0.
  void note(const json::Member& m) {
    if (json::MemberNameEquals(m.Name, "profile")) {
      profile = m.Val;
    } else if (json::MemberNameEquals(m.Name, "port")) {
      port = m.Val;
    } else if (json::MemberNameEquals(m.Name, "password")) {
      password = m.Val;
    } else if (json::MemberNameEquals(m.Name, "routes")) {
      routes = m.Val;
    }
  }
};

// The member's text if it is a string, else empty.
SecretBuffer secretText(const std::optional<json::Value>& v) {
  if (!v || !v->IsString()) return {};
  return SecretBuffer(v->Str());
}

// The member as an integer literal in the signed 64-bit range, else 0.
int64_t integer(const std::optional<json::Value>& v) {
  if (!v || v->kind() != json::Kind::Number) return 0;
  // Int64 can still fail on a number, such as 1194.0 or one past the 64-bit range. Callers cannot
  // tell that 0 from a 0 that was sent.
  Result<int64_t> n = v->Int64();
  return n ? *n : 0;
}

// The member as an array of strings only, else no routes.
std::vector<std::string> stringList(const std::optional<json::Value>& v) {
  if (!v || !v->IsArray()) return {};
  Result<std::vector<std::string>> l = json::StringList(*v);
  // One element that is not a string empties the whole list; no partial list is returned.
  return l ? std::move(*l) : std::vector<std::string>{};
}

void encodeExit(json::Encoder& e, const session::Exit& x) {
  e.BeginObject();
  e.Key("code").Int(x.Code);
  e.Key("signal").String(x.Signal);
  e.Key("stderr").String(x.Stderr);
  e.Key("at").String(iso(x.At));
  e.EndObject();
}

void encode(json::Encoder& e, const helloResp& r) {
  e.BeginObject();
  e.Key("ok").Bool(r.OK);
  e.Key("protocol").Int(r.Protocol);
  e.Key("version").String(r.Version);
  e.Key("openvpn").String(r.OpenVPN);
  e.Key("active").Bool(r.Active);
  e.EndObject();
}

void encode(json::Encoder& e, const session::RunState& r) {
  e.BeginObject();
  e.Key("ok").Bool(true);
  e.Key("active").Bool(r.Active);
  // The branches exclude each other, so an old exit record beside a current run is left out.
  if (r.Active) {
    if (r.PID != 0) e.Key("pid").Int(r.PID);
    if (r.Port != 0) e.Key("port").Int(r.Port);
    e.Key("startedAt").String(iso(r.StartedAt));
  } else if (r.Last) {
    e.Key("lastExit");
    encodeExit(e, *r.Last);
  }
  e.EndObject();
}

void encode(json::Encoder& e, const startResp& r) {
  e.BeginObject();
  e.Key("ok").Bool(r.OK);
  e.Key("pid").Int(r.PID);
  e.EndObject();
}

void encode(json::Encoder& e, const stopResp& r) {
  e.BeginObject();
  e.Key("ok").Bool(r.OK);
  e.Key("wasActive").Bool(r.WasActive);
  e.EndObject();
}

void encode(json::Encoder& e, const errResp& r) {
  e.BeginObject();
  e.Key("ok").Bool(r.OK);
  e.Key("code").String(contract::WireName(r.Code));
  if (!r.Error.empty()) e.Key("error").String(r.Error);
  e.EndObject();
}

}  // namespace

errResp errorResponse(contract::Code code, std::string_view msg) {
  errResp r;
  r.Code = code;
  r.Error = std::string(msg);
  return r;
}

std::string iso(std::chrono::system_clock::time_point t) {
  // floor, not a cast: the fraction is dropped also before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: December 2026 is held as 126 and 11.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<request> decodeRequest(std::string_view line) {
  Result<json::Document> doc = json::Document::Parse(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  json::Value root = doc->Root();
  request r;
  // Must precede the object check, which would refuse null.
  if (root.IsNull()) return r;
  if (!root.IsObject()) return Fail("запрос не объект JSON");
  startMembers start;
  for (const json::Member& m : root.Members()) {
    if (json::MemberNameEquals(m.Name, "op")) {
      // Every occurrence must be a string or null; the last one wins.
      if (m.Val.IsNull()) {
        // Clearing drops an earlier op too: "stop" followed by null ends as Unknown.
        r.Op.clear();
      } else if (m.Val.IsString()) {
        r.Op = m.Val.Str();
      } else {
        return Fail("op должен быть строкой");
      }
    } else {
      start.note(m);
    }
  }
  // Resolved only after the loop, because start members may stand before the op and a later op may
  // replace an earlier one.
  r.Kind = opNamed(r.Op);
  if (r.Kind == Op::Start || r.Kind == Op::StartAttached) {
    r.Start.Profile = secretText(start.profile);
    r.Start.Port = integer(start.port);
    r.Start.Password = secretText(start.password);
    r.Start.Routes = stringList(start.routes);
  }
  return r;
}

Result<std::string> encodeResponse(const Response& r) {
  try {
    json::Encoder e;
    // A variant left without a value by a failed assignment makes visit throw bad_variant_access,
    // caught below.
    std::visit([&](const auto& v) { encode(e, v); }, r);
    std::string line = e.Take();
    line += '\n';
    return line;
  } catch (const std::bad_alloc&) {
    return Fail("ответ не закодирован: нет памяти");
  } catch (const std::bad_variant_access&) {
    return Fail("ответ не закодирован: пустой ответ");
  }
}

std::string responseLine(const Response& r) {
  Result<std::string> line = encodeResponse(r);
  // The fallback carries its own line feed, so the caller gets a complete line either way.
  if (!line) return std::string(kInternalLine);
  return std::move(*line);
}

}  // namespace velmora::server
