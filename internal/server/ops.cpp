#include "internal/server/ops.h"

#include <ctime>
#include <new>
#include <type_traits>

#include "internal/json/json.h"

namespace velmora::server {
namespace {

// Stores the raw text of a start member (names matched ignoring case); other names are
// ignored.
void setRawMember(request& r, std::string_view name, std::string_view raw) {
  if (json::MemberNameEquals(name, "profile")) {
    r.Profile = SecretBuffer(raw);
  } else if (json::MemberNameEquals(name, "port")) {
    r.Port = std::string(raw);
  } else if (json::MemberNameEquals(name, "password")) {
    r.Password = SecretBuffer(raw);
  } else if (json::MemberNameEquals(name, "routes")) {
    r.Routes = std::string(raw);
  }
}

void encodeExit(json::Encoder& e, const exitResp& x) {
  e.BeginObject();
  e.Key("code").Int(x.Code);
  e.Key("signal").String(x.Signal);
  e.Key("stderr").String(x.Stderr);
  e.Key("at").String(x.At);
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

void encode(json::Encoder& e, const statusResp& r) {
  e.BeginObject();
  e.Key("ok").Bool(r.OK);
  e.Key("active").Bool(r.Active);
  if (r.PID != 0) e.Key("pid").Int(r.PID);
  if (r.Port != 0) e.Key("port").Int(r.Port);
  if (!r.StartedAt.empty()) e.Key("startedAt").String(r.StartedAt);
  if (r.LastExit) {
    e.Key("lastExit");
    encodeExit(e, *r.LastExit);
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
  e.Key("code").String(r.Code);
  if (!r.Error.empty()) e.Key("error").String(r.Error);
  e.EndObject();
}

}  // namespace

errResp fail(std::string_view code, std::string_view msg) {
  errResp r;
  r.Code = std::string(code);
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
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

template <>
std::string field<std::string>(std::string_view raw) {
  if (raw.empty()) return {};
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc || !doc->Root().IsString()) return {};
  return doc->Root().Str();
}

template <>
SecretBuffer field<SecretBuffer>(std::string_view raw) {
  if (raw.empty()) return {};
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc || !doc->Root().IsString()) return {};
  return SecretBuffer(doc->Root().Str());
}

template <>
int64_t field<int64_t>(std::string_view raw) {
  if (raw.empty()) return 0;
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc || doc->Root().kind() != json::Kind::Number) return 0;
  Result<int64_t> v = doc->Root().Int64();
  return v ? *v : 0;
}

template <>
std::vector<std::string> field<std::vector<std::string>>(std::string_view raw) {
  if (raw.empty()) return {};
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc || !doc->Root().IsArray()) return {};
  Result<std::vector<std::string>> v = json::StringList(doc->Root());
  return v ? std::move(*v) : std::vector<std::string>{};
}

Result<request> decodeRequest(std::string_view line) {
  Result<json::Document> doc = json::Document::Parse(line);
  if (!doc) return std::unexpected(std::move(doc.error()));
  json::Value root = doc->Root();
  request r;
  if (root.IsNull()) return r;
  if (!root.IsObject()) return Fail("запрос не объект JSON");
  for (const json::Member& m : root.Members()) {
    if (json::MemberNameEquals(m.Name, "op")) {
      // Every occurrence must be a string or null; the last one wins.
      if (m.Val.IsNull()) {
        r.Op.clear();
      } else if (m.Val.IsString()) {
        r.Op = m.Val.Str();
      } else {
        return Fail("op должен быть строкой");
      }
    } else {
      setRawMember(r, m.Name, m.Val.Raw());
    }
  }
  return r;
}

Result<std::string> encodeResponse(const Response& r) {
  try {
    json::Encoder e;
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
  if (!line) return std::string(kInternalLine);
  return std::move(*line);
}

}  // namespace velmora::server
