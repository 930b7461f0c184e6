/*
 * Turns a command's arguments into typed flag values and positional arguments, and from those
 * builds the set of paths the command works on. A command registers its flags first: each
 * registration stores the default in flags_ and hands back a pointer into that entry, which Parse
 * later overwrites through parseOne. The FlagSet must therefore outlive those pointers, and they
 * hold final values only once Parse has returned. parsePaths runs the whole sequence for the
 * shared path flags, and paths decides who may use them and in what order they override the
 * defaults.
 */
#include "flags.h"

#include <charconv>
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
    // A letter after the 0 names the base and goes; a bare leading 0 stays, as octal digit.
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    if (p == 'x' || p == 'o' || p == 'b') s.remove_prefix(2);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // A bare prefix such as 0x leaves s empty and is refused, as is 08, where the octal scan stops
  // at the 8. A second sign fails too, since from_chars takes no minus for an unsigned type.
  if (s.empty() || end != s.data() + s.size()) return Fail("parse error");
  // The negative side reaches one further: -9223372036854775808 gives v = 2^63, which passes only
  // with neg set.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (ec == std::errc::result_out_of_range || v > limit) return Fail("value out of range");
  // Negating in unsigned arithmetic keeps that lowest value free of signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("parse error");
}

}  // namespace

FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, std::string usage, std::string def) {
  Flag& f = flags_[name];
  f = Flag{kind, std::move(usage), std::move(def)};
  return f;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = add(name, Kind::Text, std::move(usage), def);
  f.text = std::move(def);
  return &f.text;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag& f = add(name, Kind::Int, std::move(usage), std::to_string(def));
  f.num = def;
  return &f.num;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = add(name, Kind::Switch, std::move(usage), def ? "true" : "false");
  f.sw = def;
  return &f.sw;
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

void FlagSet::PrintDefaults() const {
  std::string b = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    b += "  -" + name;
    if (f.kind == Kind::Text) b += " string";
    if (f.kind == Kind::Int) b += " int";
    b += "\n    \t";
    b += f.usage;
    // A default equal to its kind's zero value is not printed; a port default of 50111 shows as
    // (default 50111).
    if (f.defText != (f.kind == Kind::Text ? "" : f.kind == Kind::Int ? "0" : "false")) {
      b += f.kind == Kind::Text ? Format(" (default %q)", f.defText) : Format(" (default %v)", f.defText);
    }
    b += "\n";
  }
  err_.Write(b);
}

FlagSet::Step FlagSet::fail(const std::string& msg) {
  err_.Write(msg + "\n");
  PrintDefaults();
  return Step::kBad;
}

FlagSet::Step FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return Step::kEnd;
  const std::string s = rest.front();
  // The first argument that is not a flag ends parsing and stays in rest, so flags after a
  // positional argument are positional too. A lone "-" also counts as positional.
  if (s.size() < 2 || s[0] != '-') return Step::kEnd;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      rest.erase(rest.begin());
      return Step::kEnd;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  // Only the first = splits: --sock=/a=b gives the value /a=b. With --sock= the value is present
  // but empty, so the next argument is not consumed.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the command has not registered help or h itself.
    if (name == "help" || name == "h") {
      PrintDefaults();
      return Step::kHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  // A switch takes a value only after =. In "--insecure-allow-nonroot false" the switch becomes
  // true and "false" is left as a positional argument.
  if (f.kind == Kind::Switch) {
    if (hasValue) {
      auto b = parseBool(value);
      if (!b) return fail(Format("invalid boolean value %q for -%s: %v", value, name, b.error()));
      f.sw = *b;
    } else {
      f.sw = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "--port -1" yields -1.
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (f.kind == Kind::Text) {
      f.text = value;
    } else {
      auto n = parseInt(value);
      if (!n) return fail(Format("invalid value %q for flag -%s: %v", value, name, n.error()));
      f.num = *n;
    }
  }
  // Set even when the value equals the default, and only after it parsed; paths relies on this to
  // tell given from defaulted.
  f.given = true;
  return Step::kFlag;
}

// The second member tells the caller to stop and exit with the first: 0 after help, 2 after a bad
// flag. Positional arguments are stored only when parsing reaches its end.
std::pair<int, bool> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  for (;;) {
    switch (parseOne(rest)) {
      case Step::kFlag: continue;
      case Step::kEnd: args_ = std::move(rest); return {0, false};
      case Step::kHelp: return {0, true};
      case Step::kBad: return {2, true};
    }
  }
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

std::expected<contract::Paths, int> parsePaths(FlagSet& fs, const std::vector<std::string>& args, uint32_t uid,
                                               Writer& err) {
  pathFlags pf = newPathFlags(fs);
  // Help arrives here as an unexpected 0, so a caller that returns the error as its exit code
  // still succeeds.
  if (auto [code, end] = fs.Parse(args); end) return std::unexpected(code);
  auto p = pf.paths(uid);
  if (!p) return std::unexpected(errorExit(err, "%v", p.error()));
  return std::move(*p);
}

Result<contract::Paths> pathFlags::paths(uint32_t uid) const {
  contract::Paths p = contract::DefaultPaths();
  // Alphabetical order of the flag names.
  static constexpr std::string_view kAll[] = {"helper-dir", "insecure-allow-nonroot", "legacy-run-dir",
                                              "legacy-sock", "run-dir", "sock", "state-dir"};
  if (uid == 0) {
    for (std::string_view name : kAll) {
      // Presence counts, not the value: as root even --insecure-allow-nonroot=false or an empty
      // --sock= is refused.
      if (fs->Given(std::string(name))) {
        return Fail(Format("флаг --%s допустим только для тестов и отвергается при работе от root", name));
      }
    }
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"helper-dir", helperDir}, {"state-dir", stateDir},      {"sock", sock},
      {"run-dir", runDir},       {"legacy-sock", legSock},     {"legacy-run-dir", legRunDir}};
  for (auto [name, v] : texts) {
    // An empty value passes and later means "keep the default".
    if (!v->empty() && (*v)[0] != '/') return Fail(Format("--%s: нужен абсолютный путь", name));
  }
  p.InsecureAllowNonRoot = *insecure;
  // Drops the default legacy paths before the explicit flags are applied below, so in this mode
  // only legacy paths named on the command line remain.
  if (p.InsecureAllowNonRoot) {
    p.LegacySock.clear();
    p.LegacyRunDir.clear();
  }
  // Replaces the whole struct, so it must precede the single paths: an explicit --sock or
  // --run-dir then wins over --state-dir.
  if (!stateDir->empty()) p = p.WithStateDir(CleanPath(*stateDir));
  if (!helperDir->empty()) p.HelperDir = CleanPath(*helperDir);
  if (!sock->empty()) p.Sock = CleanPath(*sock);
  if (!runDir->empty()) p.RunDir = CleanPath(*runDir);
  if (!legSock->empty()) p.LegacySock = CleanPath(*legSock);
  if (!legRunDir->empty()) p.LegacyRunDir = CleanPath(*legRunDir);
  return p;
}

}  // namespace velmora
