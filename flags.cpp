#include "flags.h"

#include <cerrno>
#include <limits>

#include "internal/base/path.h"

namespace velmora {
namespace {

// Signed 64-bit integer in decimal or with 0x, 0o, 0b or a bare leading 0 (octal).
// Gives "parse error" or "value out of range".
Result<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return Fail("parse error");
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return Fail("parse error");
    if (d >= base) return Fail("parse error");
    if (!overflow) {
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (v > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  const unsigned __int128 limit =
      neg ? static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
          : static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (overflow || v > limit) return Fail("value out of range");
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(v));
  return static_cast<int64_t>(v);
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("parse error");
}

}  // namespace

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  texts_.push_back(std::make_unique<std::string>(def));
  Flag f{Kind::Text, std::move(usage), def};
  f.text = texts_.back().get();
  flags_[name] = f;
  return f.text;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  nums_.push_back(std::make_unique<int64_t>(def));
  Flag f{Kind::Int, std::move(usage), std::to_string(def)};
  f.num = nums_.back().get();
  flags_[name] = f;
  return f.num;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  sws_.push_back(std::make_unique<bool>(def));
  Flag f{Kind::Switch, std::move(usage), def ? "true" : "false"};
  f.sw = sws_.back().get();
  flags_[name] = f;
  return f.sw;
}

bool FlagSet::Given(const std::string& name) const { return given_.contains(name); }

void FlagSet::PrintDefaults() const {
  std::string b = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    b += "  -" + name;
    if (f.kind == Kind::Text) b += " string";
    if (f.kind == Kind::Int) b += " int";
    b += "\n    \t";
    b += f.usage;
    const bool zero = f.kind == Kind::Text ? f.defText.empty()
                      : f.kind == Kind::Int ? f.defText == "0"
                                            : f.defText == "false";
    if (!zero) {
      b += f.kind == Kind::Text ? Format(" (default %q)", f.defText)
                                : Format(" (default %v)", f.defText);
    }
    b += "\n";
  }
  err_.Write(b);
}

bool FlagSet::failf(const std::string& msg) {
  err_.Write(msg + "\n");
  PrintDefaults();
  return true;
}

std::pair<bool, bool> FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return {true, false};
  const std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return {true, false};
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      rest.erase(rest.begin());
      return {true, false};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return {true, failf("bad flag syntax: " + s)};
  }
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintDefaults();
      help_ = true;
      return {true, true};
    }
    return {true, failf("flag provided but not defined: -" + name)};
  }
  Flag& f = it->second;
  if (f.kind == Kind::Switch) {
    if (hasValue) {
      auto b = parseBool(value);
      if (!b) return {true, failf(Format("invalid boolean value %q for -%s: %v", value, name, b.error()))};
      *f.sw = *b;
    } else {
      *f.sw = true;
    }
  } else {
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) return {true, failf("flag needs an argument: -" + name)};
    if (f.kind == Kind::Text) {
      *f.text = value;
    } else {
      auto n = parseInt(value);
      if (!n) return {true, failf(Format("invalid value %q for flag -%s: %v", value, name, n.error()))};
      *f.num = *n;
    }
  }
  given_[name] = true;
  return {false, false};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  for (;;) {
    auto [done, failed] = parseOne(rest);
    if (failed) return help_ ? Outcome::Help : Outcome::Failed;
    if (done) break;
  }
  args_ = std::move(rest);
  return Outcome::Ok;
}

std::unique_ptr<FlagSet> newFlagSet(const std::string& name, Writer& err) {
  return std::make_unique<FlagSet>(name, err);
}

std::pair<int, bool> parse(FlagSet& fs, const std::vector<std::string>& args) {
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Ok: return {0, false};
    case FlagSet::Outcome::Help: return {0, true};
    case FlagSet::Outcome::Failed: break;
  }
  return {2, true};
}

pathFlags newPathFlags(FlagSet& fs) {
  pathFlags p;
  p.fs = &fs;
  p.helperDir = fs.String("helper-dir", "", "каталог помощника (только для тестов)");
  p.stateDir = fs.String("state-dir", "", "каталог состояния: сокет и сеансы внутри (только для тестов)");
  p.sock = fs.String("sock", "", "путь сокета (только для тестов)");
  p.runDir = fs.String("run-dir", "", "каталог сеансов (только для тестов)");
  p.legSock = fs.String("legacy-sock", "", "прежний сокет для уборки при старте (только для тестов)");
  p.legRunDir = fs.String("legacy-run-dir", "", "прежний каталог сеансов для уборки при старте (только для тестов)");
  p.insecure = fs.Bool("insecure-allow-nonroot", false,
                       "владелец — и текущий пользователь, serve без root (только для тестов)");
  return p;
}

Result<contract::Paths> pathFlags::paths(uint32_t uid) const {
  contract::Paths p = contract::DefaultPaths();
  // Alphabetical order of the flag names.
  static constexpr std::string_view kAll[] = {"helper-dir", "insecure-allow-nonroot", "legacy-run-dir",
                                              "legacy-sock", "run-dir", "sock", "state-dir"};
  if (uid == 0) {
    for (std::string_view name : kAll) {
      if (fs->Given(std::string(name))) {
        return Fail(Format("флаг --%s допустим только для тестов и отвергается при работе от root", name));
      }
    }
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"helper-dir", helperDir}, {"state-dir", stateDir},      {"sock", sock},
      {"run-dir", runDir},       {"legacy-sock", legSock},     {"legacy-run-dir", legRunDir}};
  for (auto [name, v] : texts) {
    if (!v->empty() && (*v)[0] != '/') return Fail(Format("--%s: нужен абсолютный путь", name));
  }
  p.InsecureAllowNonRoot = *insecure;
  if (p.InsecureAllowNonRoot) {
    p.LegacySock.clear();
    p.LegacyRunDir.clear();
  }
  if (!stateDir->empty()) p = p.WithStateDir(CleanPath(*stateDir));
  if (!helperDir->empty()) p.HelperDir = CleanPath(*helperDir);
  if (!sock->empty()) p.Sock = CleanPath(*sock);
  if (!runDir->empty()) p.RunDir = CleanPath(*runDir);
  if (!legSock->empty()) p.LegacySock = CleanPath(*legSock);
  if (!legRunDir->empty()) p.LegacyRunDir = CleanPath(*legRunDir);
  return p;
}

}  // namespace velmora
