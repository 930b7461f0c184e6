#include "internal/json/json.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "internal/base/utf8.h"

namespace velmora::json {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Node {
  Kind kind = Kind::Null;
  uint32_t rawBegin = 0;
  uint32_t rawEnd = 0;
  uint32_t str = kNone;   // decoded text of a string
  uint32_t name = kNone;  // decoded name when the node is an object member
  uint32_t first = kNone;
  uint32_t next = kNone;
};

const std::string& emptyString() {
  static const std::string* s = new std::string();
  return *s;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "логическое значение";
    case Kind::Number: return "число";
    case Kind::String: return "строка";
    case Kind::Array: return "массив";
    case Kind::Object: return "объект";
  }
  return "?";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that stands for itself inside a JSON string, read or written: ASCII other than a
// control character, the quote and the backslash.
bool plainASCII(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Room for n more bytes in s. Outgrown storage is cleared before it is let go, so a
// decoded secret leaves no partial copies behind.
void room(std::string& s, size_t n) {
  if (s.capacity() - s.size() >= n) return;
  std::string bigger;
  bigger.reserve(std::max(s.size() + n, s.capacity() * 2));
  bigger.append(s);
  SecureClear(s);
  s.swap(bigger);
}

}  // namespace

namespace detail {
// The text and the decoded strings may be secrets (a request carries the management
// password and the profile): they are cleared when the document goes.
struct DocData {
  std::string text;
  std::vector<Node> nodes;
  std::vector<std::string> strings;

  ~DocData() {
    SecureClear(text);
    for (std::string& s : strings) SecureClear(s);
  }
};
}  // namespace detail

namespace {

// The iterative parser: containers being filled sit on an explicit stack.
class Parser {
 public:
  Parser(detail::DocData& d) : d_(d), s_(d.text) {}

  Status Run() {
    if (s_.size() >= kNone) return Fail("текст JSON слишком велик");
    skipSpace();
    uint32_t pendingName = kNone;
    for (;;) {
      // A value is expected at pos_.
      if (pos_ >= s_.size()) return Fail("неожиданный конец текста JSON");
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
          return Fail(Format("вложенность JSON глубже %d уровней на позиции %d", kMaxDepth, pos_));
        }
        uint32_t n = add(c == '{' ? Kind::Object : Kind::Array, pendingName, pos_);
        pendingName = kNone;
        stack_.push_back({n, kNone});
        ++pos_;
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (pos_ < s_.size() && s_[pos_] == close) {
          ++pos_;
          d_.nodes[n].rawEnd = static_cast<uint32_t>(pos_);
          stack_.pop_back();
        } else {
          if (c == '{') {
            if (Status k = key(pendingName); !k) return k;
          }
          continue;
        }
      } else {
        auto st = scalar(pendingName);
        if (!st) return st;
        pendingName = kNone;
      }
      // After a complete value: close containers or move to the next element.
      bool more = false;
      while (!more) {
        if (stack_.empty()) {
          skipSpace();
          if (pos_ != s_.size()) {
            return Fail(Format("лишний текст после значения JSON на позиции %d", pos_));
          }
          return {};
        }
        skipSpace();
        if (pos_ >= s_.size()) return Fail("неожиданный конец текста JSON");
        Open& top = stack_.back();
        bool isObject = d_.nodes[top.node].kind == Kind::Object;
        char ch = s_[pos_];
        if (ch == ',') {
          ++pos_;
          skipSpace();
          if (isObject) {
            if (Status k = key(pendingName); !k) return k;
          }
          more = true;
        } else if (ch == (isObject ? '}' : ']')) {
          ++pos_;
          d_.nodes[top.node].rawEnd = static_cast<uint32_t>(pos_);
          stack_.pop_back();
        } else {
          return unexpectedChar();
        }
      }
    }
  }

 private:
  struct Open {
    uint32_t node;
    uint32_t last;
  };

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  std::unexpected<Error> unexpectedChar() {
    if (pos_ >= s_.size()) return Fail("неожиданный конец текста JSON");
    return Fail(Format("неожиданный символ %q в JSON на позиции %d", s_.substr(pos_, 1), pos_));
  }

  // Appends a node whose text begins at begin, links it into the open container, and gives
  // its index.
  uint32_t add(Kind k, uint32_t name, size_t begin) {
    uint32_t n = static_cast<uint32_t>(d_.nodes.size());
    Node node;
    node.kind = k;
    node.name = name;
    node.rawBegin = static_cast<uint32_t>(begin);
    d_.nodes.push_back(node);
    if (!stack_.empty()) {
      Open& top = stack_.back();
      if (top.last == kNone) {
        d_.nodes[top.node].first = n;
      } else {
        d_.nodes[top.last].next = n;
      }
      top.last = n;
    }
    return n;
  }

  // A member name, decoded into *name, and its colon; leaves pos_ at the value.
  Status key(uint32_t& name) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return unexpectedChar();
    auto k = string();
    if (!k) return std::unexpected(k.error());
    name = *k;
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return unexpectedChar();
    ++pos_;
    skipSpace();
    return {};
  }

  Status scalar(uint32_t name) {
    const size_t begin = pos_;
    Kind kind = Kind::Null;
    uint32_t str = kNone;
    if (s_[pos_] == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      kind = Kind::String;
      str = *s;
    } else if (s_[pos_] == '-' || isDigit(s_[pos_])) {
      if (!number()) return Fail(Format("неверное число в JSON на позиции %d", begin));
      kind = Kind::Number;
    } else if (literal("true") || literal("false")) {
      kind = Kind::Bool;
    } else if (!literal("null")) {
      return unexpectedChar();
    }
    uint32_t n = add(kind, name, begin);
    d_.nodes[n].str = str;
    d_.nodes[n].rawEnd = static_cast<uint32_t>(pos_);
    return {};
  }

  // Consumes lit if the text goes on with it.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    return true;
  }

  // Four hex digits at p, or -1.
  int hex4(size_t p) const {
    if (p + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = hexValue(s_[p + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  static void add(std::string& out, char c) {
    room(out, 1);
    out += c;
  }

  // A string starting at the quote at pos_: decodes it into a new entry of strings and
  // leaves pos_ just past the closing quote.
  Result<uint32_t> string() {
    std::string out;
    // On every way out, what is left in out (a partial string, or the small-string bytes
    // a move leaves behind) is cleared.
    struct Clear {
      std::string& s;
      ~Clear() { SecureClear(s); }
    } clear{out};
    ++pos_;
    // Sized once for the usual case: the text up to the next quote, decoded, is no longer
    // (malformed bytes, which grow to U+FFFD, make room() grow it).
    size_t quote = s_.find('"', pos_);
    out.reserve((quote == std::string_view::npos ? s_.size() : quote) - pos_);
    for (;;) {
      if (pos_ >= s_.size()) return Fail("неожиданный конец текста JSON");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) {
        return Fail(Format("управляющий символ в строке JSON на позиции %d", pos_));
      }
      if (c == '\\') {
        size_t at = pos_;
        if (pos_ + 1 >= s_.size()) return Fail("неожиданный конец текста JSON");
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"': add(out, '"'); break;
          case '\\': add(out, '\\'); break;
          case '/': add(out, '/'); break;
          case 'b': add(out, '\b'); break;
          case 'f': add(out, '\f'); break;
          case 'n': add(out, '\n'); break;
          case 'r': add(out, '\r'); break;
          case 't': add(out, '\t'); break;
          case 'u': {
            int u = hex4(pos_);
            if (u < 0) return Fail(Format("неверная escape-последовательность в JSON на позиции %d", at));
            pos_ += 4;
            char32_t r = static_cast<char32_t>(u);
            if (u >= 0xD800 && u < 0xDC00) {
              int lo = -1;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') lo = hex4(pos_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                pos_ += 6;
              } else {
                r = 0xFFFD;
              }
            } else if (u >= 0xDC00 && u < 0xE000) {
              r = 0xFFFD;
            }
            room(out, 4);
            AppendRune(out, r);
            break;
          }
          default:
            return Fail(Format("неверная escape-последовательность в JSON на позиции %d", at));
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain ASCII goes over in one piece.
        size_t end = pos_ + 1;
        while (end < s_.size() && plainASCII(static_cast<unsigned char>(s_[end]))) ++end;
        room(out, end - pos_);
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      auto [r, len] = DecodeRune(s_.substr(pos_));
      if (len == 0) {
        room(out, 4);
        AppendRune(out, 0xFFFD);
        ++pos_;
      } else {
        room(out, len);
        out.append(s_.substr(pos_, len));
        pos_ += len;
      }
    }
    if (d_.strings.size() == d_.strings.capacity()) {
      // Grown by hand: a short string lives inside the vector's own storage, so each one
      // moved out of the old storage is cleared before that storage is freed.
      std::vector<std::string> bigger;
      bigger.reserve(std::max<size_t>(8, d_.strings.capacity() * 2));
      for (std::string& old : d_.strings) {
        bigger.push_back(std::move(old));
        SecureClear(old);
      }
      d_.strings.swap(bigger);
    }
    d_.strings.push_back(std::move(out));
    return static_cast<uint32_t>(d_.strings.size() - 1);
  }

  detail::DocData& d_;
  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Open> stack_;
};

}  // namespace

// ---- Value ----

Kind Value::kind() const { return d_->nodes[i_].kind; }

std::string_view Value::Raw() const {
  const Node& n = d_->nodes[i_];
  return std::string_view(d_->text).substr(n.rawBegin, n.rawEnd - n.rawBegin);
}

const std::string& Value::Str() const {
  const Node& n = d_->nodes[i_];
  return n.kind == Kind::String ? d_->strings[n.str] : emptyString();
}

Result<int64_t> Value::Int64() const {
  const Node& n = d_->nodes[i_];
  if (n.kind != Kind::Number) return Fail(Format("ожидается целое число, а не %s", kindName(n.kind)));
  std::string_view raw = Raw();
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    return Fail(Format("число %s не целое", raw));
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) {
    return Fail(Format("число %s не помещается в 64 бита", raw));
  }
  return v;
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  const Node& n = d_->nodes[i_];
  if (n.kind != Kind::Array) return out;
  for (uint32_t c = n.first; c != kNone; c = d_->nodes[c].next) out.push_back(Value(d_, c));
  return out;
}

std::vector<Member> Value::Members() const {
  std::vector<Member> out;
  const Node& n = d_->nodes[i_];
  if (n.kind != Kind::Object) return out;
  for (uint32_t c = n.first; c != kNone; c = d_->nodes[c].next) {
    out.push_back(Member{d_->strings[d_->nodes[c].name], Value(d_, c)});
  }
  return out;
}

std::optional<Value> Value::Find(std::string_view name) const {
  std::optional<Value> found;
  for (const Member& m : Members()) {
    if (MemberNameEquals(m.Name, name)) found = m.Val;
  }
  return found;
}

// ---- Document ----

Document::Document() : impl_(std::make_unique<detail::DocData>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  doc.impl_->text.assign(text);
  doc.impl_->nodes.reserve(16);  // a request or a manifest; larger documents grow
  Parser p(*doc.impl_);
  if (auto st = p.Run(); !st) return std::unexpected(st.error());
  return doc;
}

Value Document::Root() const { return Value(impl_.get(), 0); }

// ---- Names and typed members ----

bool MemberNameEquals(std::string_view name, std::string_view want) {
  size_t i = 0;
  for (char w : want) {
    char lw = (w >= 'A' && w <= 'Z') ? static_cast<char>(w - 'A' + 'a') : w;
    if (i >= name.size()) return false;
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lc != lw) return false;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(name.substr(i));
    if (len == 0) return false;
    if (!((r == 0x017F && lw == 's') || (r == 0x212A && lw == 'k'))) return false;
    i += len;
  }
  return i == name.size();
}

Result<std::vector<std::string>> StringList(Value v) {
  if (!v.IsArray()) return Fail(Format("ожидается массив строк, а не %s", kindName(v.kind())));
  std::vector<std::string> out;
  for (Value e : v.Elements()) {
    if (!e.IsString()) return Fail(Format("в массиве строк %s", kindName(e.kind())));
    out.push_back(e.Str());
  }
  return out;
}

// ---- Writing ----

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            // A run of plain ASCII goes over in one piece.
            size_t end = i + 1;
            while (end < s.size() && plainASCII(static_cast<unsigned char>(s[end]))) ++end;
            out.append(s.substr(i, end - i));
            i = end;
            continue;
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s.substr(i));
    if (len == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
    } else if (r == 0x2028) {
      out += "\\u2028";
      i += len;
    } else if (r == 0x2029) {
      out += "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void Encoder::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Encoder& Encoder::open(char bracket) {
  beforeValue();
  out_ += bracket;
  first_.push_back(true);
  return *this;
}

Encoder& Encoder::close(char bracket) {
  out_ += bracket;
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Encoder& Encoder::BeginObject() { return open('{'); }
Encoder& Encoder::EndObject() { return close('}'); }
Encoder& Encoder::BeginArray() { return open('['); }
Encoder& Encoder::EndArray() { return close(']'); }

Encoder& Encoder::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Encoder& Encoder::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Encoder& Encoder::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Encoder& Encoder::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Encoder& Encoder::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Encoder& Encoder::RawValue(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace velmora::json
