// JSON as the agent writes and reads it.
// Writing: compact, object keys in byte order, <>& and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, no trailing line break.
// Reading typed records: a JSON null leaves a field at its default, a wrong JSON
// type is an error, unknown keys are ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Value = nlohmann::json;

// Writes a generic tree.
std::string Marshal(const Value& v);

// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);
// Appends a number the way the agent's peers expect (shortest form, exponent only for
// magnitudes below 1e-6 or from 1e21 up).
void AppendDouble(std::string& out, double d);
// The same written into `buf` of at least kDoubleChars bytes; returns the length.
inline constexpr std::size_t kDoubleChars = 32;
std::size_t FormatDouble(char* buf, double d);

// Writes typed records field by field, in the order the caller gives.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t i);
  Writer& Uint(std::uint64_t u);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  // A generic tree, written by Marshal's rules.
  Writer& Value(const json::Value& v);
  // Text that is already JSON.
  Writer& Raw(std::string_view json);

  // Shorthands for one field.
  Writer& Field(std::string_view k, std::string_view s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const char* s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const std::string& s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, bool b) { return Key(k).Bool(b); }
  Writer& Field(std::string_view k, std::int64_t i) { return Key(k).Int(i); }
  Writer& Field(std::string_view k, int i) { return Key(k).Int(i); }
  Writer& Field(std::string_view k, const json::Value& v) { return Key(k).Value(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: nothing written in it yet
  bool afterKey_ = false;
};

// The JSON text of a typed record that writes itself (`void Write(Writer&) const`).
template <typename Record>
std::string WriteJSON(const Record& r) {
  Writer w;
  r.Write(w);
  return w.Take();
}

// Nesting deeper than this is refused ("exceeded max depth").
inline constexpr std::size_t kMaxDepth = 1000;

// Parses the whole of text; errors read like "unexpected end of JSON input" or "invalid
// character 'x' after top-level value". A \u escape of a lone UTF-16 surrogate reads as
// U+FFFD; a NUL byte is an invalid character and a leading byte-order mark is refused.
Result<Value> Parse(std::string_view text);
// The same for the first JSON value of text; what follows it is left unread.
Result<Value> ParseFirst(std::string_view text);

// Receives the elements of the array that ParseEach reads one at a time.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // The array begins; again when its key comes twice, and then the later array holds (as
  // in Parse), so what the earlier one gave is to be dropped.
  virtual void Begin() = 0;
  // One element, read whole, in order.
  virtual void Element(Value&& v) = 0;
};

// Parse for an object whose bulk lies in one array member, `key` (a search reply's
// "entry"): each element of that array goes to `sink` as soon as it is read and is not
// kept, and the array stands empty in the object returned; so no more than one element's
// tree is held at a time. The rules and errors are Parse's; what `sink` got from a text that
// fails is to be dropped. A top-level array is checked but not kept: an empty one stands for
// it. With `keep`, only the members it names are kept (`key`'s array is handed out, and
// stands empty, still).
Result<Value> ParseEach(std::string_view text, std::string_view key, ElementSink& sink,
                        std::initializer_list<std::string_view> keep = {});
Result<Value> ParseEach(std::string_view text, std::string_view key, ElementSink& sink,
                        std::span<const std::string_view> keep);
// Marshal(Parse(text)) for an object whose bulk lies in the array `key`: its elements are
// written out as they are read, so that no tree of them is held (a top-level array is read
// whole). Each element, once written, goes on to `look` when one is given.
Result<std::string> MarshalEach(std::string_view text, std::string_view key, ElementSink* look = nullptr);
// Parse for a reader that takes only the members `keep` names (not empty) of a top-level
// object: the rest is read, so that the errors are Parse's, but not kept. A top-level array
// is checked but not kept, as in ParseEach.
Result<Value> ParseMembers(std::string_view text, std::initializer_list<std::string_view> keep);

// One byte as error texts quote it: 'x', '\x00', '\''.
std::string QuoteChar(char c);

// The JSON type name used in error texts ("string", "number", "bool", "array", "object", "null").
std::string TypeName(const Value& v);

// Field readers for typed records over a parsed object. Each leaves `out` as it is when
// the key is absent or null (except where noted) and fails on a wrong type.
Result<> ReadString(const Value& obj, std::string_view key, std::string& out);
Result<> ReadBool(const Value& obj, std::string_view key, bool& out);
Result<> ReadInt(const Value& obj, std::string_view key, std::int64_t& out);
// null empties the field.
Result<> ReadOptInt(const Value& obj, std::string_view key, std::optional<std::int64_t>& out);
// null empties the field.
Result<> ReadOptStringList(const Value& obj, std::string_view key,
                           std::optional<std::vector<std::string>>& out);
// Fails unless `v` is an object (or null, which reads as nothing).
Result<> RequireObject(const Value& v, std::string_view what);

}  // namespace base::json
