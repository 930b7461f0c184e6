// The JSON reader and writer of the program: the one decoder of the control protocol's
// request line and of manifest.json, and the compact one-line encoder of the responses.
//
// Reading is strict JSON (RFC 8259) with these rules: exactly one value and nothing but
// whitespace (space, tab, CR, LF) after it; malformed UTF-8 inside a string is not an error,
// each malformed byte becomes U+FFFD (so does a lone surrogate escape); arrays and objects
// nest at most kMaxDepth levels, deeper input is refused. The parser keeps its own stack on
// the heap, so no input can exhaust the thread's stack, and it runs in time linear in the
// input. Member names are compared with simple Unicode case folding (MemberNameEquals).
//
// A Document is immutable after Parse; its const methods and the Value handles into it are
// safe from any number of threads. Value handles stay valid as long as the Document lives
// (also across moves of the Document).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::json {

// Deepest accepted nesting of arrays and objects (the outermost container counts as one).
inline constexpr int kMaxDepth = 10000;

enum class Kind { Null, Bool, Number, String, Array, Object };

class Document;
struct Member;
namespace detail {
struct DocData;
}

// A handle to one value of a Document. Cheap to copy.
class Value {
 public:
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsArray() const { return kind() == Kind::Array; }

  // The value's exact JSON text as it stands in the input (no surrounding whitespace).
  std::string_view Raw() const;

  // The decoded text of a string (empty for any other kind).
  const std::string& Str() const;
  // A number written as an integer (no fraction, no exponent) within the signed 64-bit
  // range; fails for anything else, with a Russian description.
  Result<int64_t> Int64() const;

  // Elements of an array, members of an object, in input order (empty for other kinds).
  // Costs O(n) to build the list.
  std::vector<Value> Elements() const;
  std::vector<Member> Members() const;

  // The last member of an object whose name equals name under MemberNameEquals; none when
  // there is no such member or this is not an object. name must be ASCII.
  std::optional<Value> Find(std::string_view name) const;

 private:
  friend class Document;
  Value(const detail::DocData* d, uint32_t i) : d_(d), i_(i) {}
  const detail::DocData* d_;
  uint32_t i_;
};

struct Member {
  std::string_view Name;  // decoded name (malformed UTF-8 already replaced)
  Value Val;
};

// A parsed JSON text. Move-only.
class Document {
 public:
  // Parses text under the rules above. The failure's message is Russian and names the byte
  // offset of the problem, e.g. "неожиданный символ 'x' на позиции 7". Costs time linear in
  // the text and memory of a few dozen bytes per value plus the decoded strings.
  static Result<Document> Parse(std::string_view text);

  Value Root() const;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  Document();
  std::unique_ptr<detail::DocData> impl_;
};

// Whether a decoded member name equals want (ASCII) under simple Unicode case folding:
// ASCII letters match regardless of case, U+017F (long s) matches "s"/"S" and U+212A (Kelvin
// sign) matches "k"/"K"; no other character folds to ASCII. Underscores and hyphens count.
bool MemberNameEquals(std::string_view name, std::string_view want);

// An array whose elements are all strings; fails for anything else.
Result<std::vector<std::string>> StringList(Value v);

// ---- Writing ----

// Appends s as a JSON string: \" \\ and the short escapes \b \f \n \r \t, \u00XX for the
// other control characters, \u2028 and \u2029 for those two characters; "<", ">" and "&"
// and every other character as they are. A malformed UTF-8 byte is written as U+FFFD, so
// the output is always valid UTF-8 and encoding never fails.
void AppendString(std::string& out, std::string_view s);

// Builds one compact JSON text (no whitespace between tokens). Commas are placed
// automatically; the caller pairs Begin/End and gives a Key before each object member.
// Not thread-safe; one encoder per text.
//
//   Encoder e;
//   e.BeginObject().Key("ok").Bool(true).Key("pid").Int(42).EndObject();
//   std::string line = e.Take() + "\n";
class Encoder {
 public:
  Encoder& BeginObject();
  Encoder& EndObject();
  Encoder& BeginArray();
  Encoder& EndArray();
  Encoder& Key(std::string_view name);
  Encoder& String(std::string_view s);
  Encoder& Int(int64_t v);
  Encoder& Bool(bool b);
  Encoder& Null();
  // An already encoded JSON value, copied as it is.
  Encoder& RawValue(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  Encoder& open(char bracket);
  Encoder& close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

}  // namespace velmora::json
