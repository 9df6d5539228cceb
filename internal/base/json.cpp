#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/json_scan.h"

namespace base::json {

namespace {

namespace scan = base::json::scan;

void appendKey(std::string& out, std::string_view k) {
  if (scan::AppendPlainName<scan::Stop::Any>(out, k)) return;
  AppendString(out, k);
  out.push_back(':');
}

void appendInt(std::string& out, auto i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs that need no escaping are copied whole; the scan stops at every byte from 0x80,
  // whose sequence is checked and passed over unless it is U+2028/U+2029 or invalid.
  size_t run = 0;
  for (size_t i = scan::Next<scan::Stop::Any>(s, 0); i < s.size(); i = scan::Next<scan::Stop::Any>(s, i)) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0x80) {
      n = scan::UTF8Len(s, i);
      // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      scan::AppendEscape(out, c);
    } else if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    }
    i += n;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

size_t FormatDouble(char* buf, double d) {
  char* p = buf;
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return 4;
  }
  if (std::signbit(d)) *p++ = '-', d = -d;
  // Whole numbers below 2^53 are their own shortest digits.
  if (d < 1e15 && d == std::floor(d))
    return static_cast<size_t>(std::to_chars(p, buf + kDoubleChars, static_cast<std::uint64_t>(d)).ptr - buf);
  // The shortest digits that read back as d, then laid out like the peers do: plain
  // decimal, or an exponent for magnitudes below 1e-6 or from 1e21 up.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), end, 'e');
  char digits[20];
  int nd = 0;
  digits[nd++] = sci[0];
  for (const char* q = sci + 2; q < e; ++q) digits[nd++] = *q;
  int exp = 0;
  for (const char* q = e + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
  if (e[1] == '-') exp = -exp;
  auto put = [&p](const char* from, int n) {
    std::memcpy(p, from, static_cast<size_t>(n));
    p += n;
  };
  if (exp < -6 || exp >= 21) {
    *p++ = digits[0];
    if (nd > 1) *p++ = '.', put(digits + 1, nd - 1);
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    p = std::to_chars(p, buf + kDoubleChars, exp < 0 ? -exp : exp).ptr;
  } else if (exp >= nd - 1) {
    put(digits, nd);
    std::memset(p, '0', static_cast<size_t>(exp - (nd - 1)));
    p += exp - (nd - 1);
  } else if (exp >= 0) {
    put(digits, exp + 1);
    *p++ = '.';
    put(digits + exp + 1, nd - exp - 1);
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(-exp - 1));
    p += -exp - 1;
    put(digits, nd);
  }
  return static_cast<size_t>(p - buf);
}

void AppendDouble(std::string& out, double d) {
  char buf[kDoubleChars];
  out.append(buf, FormatDouble(buf, d));
}

namespace {

void marshalInto(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: appendInt(out, v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: appendInt(out, v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: AppendDouble(out, v.get<double>()); break;
    case Value::value_t::string: AppendString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::array: {
      char open = '[';
      for (const auto& e : v) {
        out.push_back(open);
        open = ',';
        marshalInto(out, e);
      }
      out += open == '[' ? "[]" : "]";
      break;
    }
    case Value::value_t::object: {
      // nlohmann's object is a std::map: its order is byte order.
      char open = '{';
      for (auto it = v.begin(); it != v.end(); ++it) {
        out.push_back(open);
        open = ',';
        appendKey(out, it.key());
        marshalInto(out, it.value());
      }
      out += open == '{' ? "{}" : "}";
      break;
    }
  }
}

}  // namespace

std::string Marshal(const Value& v) {
  std::string out;
  marshalInto(out, v);
  return out;
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  separate();
  appendKey(out_, k);
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  separate();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::Int(std::int64_t i) {
  separate();
  appendInt(out_, i);
  return *this;
}
Writer& Writer::Uint(std::uint64_t u) {
  separate();
  appendInt(out_, u);
  return *this;
}
Writer& Writer::Double(double d) {
  separate();
  AppendDouble(out_, d);
  return *this;
}
Writer& Writer::Bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::Value(const json::Value& v) {
  separate();
  marshalInto(out_, v);
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

namespace {

// The tree builder with a bound on nesting: copying, writing or freeing a tree recurses
// once per level, so a deep enough reply would exhaust a thread's stack.
class BoundedDom {
 public:
  explicit BoundedDom(Value& v) : dom_(v, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Value::number_integer_t i) { return dom_.number_integer(i); }
  bool number_unsigned(Value::number_unsigned_t u) { return dom_.number_unsigned(u); }
  bool number_float(Value::number_float_t f, const Value::string_t& s) { return dom_.number_float(f, s); }
  bool string(Value::string_t& s) { return dom_.string(s); }
  bool binary(Value::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxDepth && dom_.start_object(n); }
  bool key(Value::string_t& k) { return dom_.key(k); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxDepth && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }
  bool tooDeep() const { return depth_ > kMaxDepth; }

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::size_t depth_ = 0;
};

// Rewrites each \u escape of a lone UTF-16 surrogate as \ufffd, as generic readers do (a
// JavaScript peer writes such strings): the same length, so offsets in errors still hold.
// Returns nothing when the text has none.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    long u = scan::UnitAt(text, i);
    if (u < 0) {
      i = text.find('\\', i + 2);  // another escape, or a broken one the parser reports
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      long lo = scan::UnitAt(text, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i = text.find('\\', i + 12);
        continue;
      }
    } else if (u < 0xDC00 || u > 0xDFFF) {
      i = text.find('\\', i + 6);
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i = text.find('\\', i + 6);
  }
  return out;
}

// The end of the valid JSON value that starts at or after s[i] (after white space).
size_t valueEnd(std::string_view s, size_t i) {
  i = s.find_first_not_of(" \t\r\n", i);
  if (i == std::string_view::npos) return s.size();
  auto digits = [&] {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  };
  switch (s[i]) {
    case '{':
    case '[': {
      size_t depth = 0;
      for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
          for (++i; i < s.size() && s[i] != '"'; ++i)
            if (s[i] == '\\') ++i;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
      }
      return s.size();
    }
    case '"':
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      return std::min(i + 1, s.size());
    case 't':
    case 'n': return i + 4;
    case 'f': return i + 5;
    default:
      if (s[i] == '-') ++i;
      if (i < s.size() && s[i] == '0') ++i;
      else digits();
      if (i < s.size() && s[i] == '.') ++i, digits();
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        digits();
      }
      return i;
  }
}

Error invalidAt(std::string_view text, size_t at) {
  return Errorf("invalid character {} at offset {}", QuoteChar(text[at]), at);
}

Error afterValue(char c) { return Errorf("invalid character {} after top-level value", QuoteChar(c)); }

// Reads and keeps nothing: whether the first value of a text is whole and valid.
struct Validate {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return true; }
  bool number_unsigned(Value::number_unsigned_t) { return true; }
  bool number_float(Value::number_float_t, const Value::string_t&) { return true; }
  bool string(Value::string_t&) { return true; }
  bool binary(Value::binary_t&) { return true; }
  bool start_object(std::size_t) { return ++depth <= kMaxDepth; }
  bool key(Value::string_t&) { return true; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return ++depth <= kMaxDepth; }
  bool end_array() { return --depth, true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
  std::size_t depth = 0;
};

bool validFirst(std::string_view text) {
  Validate sax;
  try {
    return Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false) &&
           sax.depth == 0;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Runs `sax` (a reader with a nesting bound, tooDeep()) over the text and gives its
// failures the agent's error texts.
template <typename Sax>
Result<> readText(std::string_view text, bool whole, Sax& sax) {
  try {
    Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, whole);
    if (sax.tooDeep()) return Fail(Error("exceeded max depth"));
  } catch (const nlohmann::json::out_of_range&) {
    return Fail(Error("json: number out of range"));
  } catch (const nlohmann::json::parse_error& e) {
    // Text after a complete value: the reader read the next token whole before failing.
    if (whole && validFirst(text)) {
      size_t at = text.find_first_not_of(" \t\r\n", valueEnd(text, 0));
      if (at < text.size()) return Fail(afterValue(text[at]));
    }
    if (e.byte >= text.size() || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail(Error("unexpected end of JSON input"));
    }
    return Fail(invalidAt(text, e.byte > 0 ? e.byte - 1 : 0));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return {};
}

Result<Value> parseText(std::string_view text, bool whole) {
  Value v;
  BoundedDom sax(v);
  if (auto r = readText(text, whole, sax); !r) return Fail(r.error());
  return v;
}

// The rules every reading shares: a byte-order mark refused, lone surrogates as U+FFFD, a
// NUL byte an error wherever it stands. `read(text, whole)` reads the text it is given.
template <typename Read>
Result<> parseWith(std::string_view text, bool whole, Read&& read) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(Errorf("invalid character {} looking for beginning of value", QuoteChar(text[0])));
  }
  auto fixed = replaceLoneSurrogates(text);
  if (fixed) text = *fixed;
  // The underlying reader takes a NUL byte for the end of the input: read up to it, and the
  // NUL itself is an error wherever it stands (raw in a string too).
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return read(text, whole);
  auto head = text.substr(0, nul);
  auto r = read(head, whole);
  if (r && !whole) return r;
  if (r) return Fail(afterValue('\0'));
  if (r.error().Text() != "unexpected end of JSON input") return r;  // an error before the NUL
  return Fail(invalidAt(text, nul));
}

Result<Value> parse(std::string_view text, bool whole) {
  Value v;
  auto r = parseWith(text, whole, [&v](std::string_view t, bool w) -> Result<> {
    auto read = parseText(t, w);
    if (!read) return Fail(read.error());
    v = std::move(*read);
    return {};
  });
  if (!r) return Fail(r.error());
  return v;
}

// The reader behind ParseEach and ParseMembers: the tree of the members kept, and one tree
// for the streamed element being read. What is not kept (a top-level array, a member left
// out) is only counted.
class EachReader {
 public:
  EachReader(Value& root, std::string_view key, ElementSink* sink, std::span<const std::string_view> keep)
      : root_(root, true), key_(key), sink_(sink), keep_(keep) {}

  bool null() { return value(nullptr); }
  bool boolean(bool b) { return value(b); }
  bool number_integer(Value::number_integer_t i) { return value(i); }
  bool number_unsigned(Value::number_unsigned_t u) { return value(u); }
  bool number_float(Value::number_float_t f, const Value::string_t& s) {
    switch (mode_) {
      case Mode::Root: return !memberKept(depth_ == 1) || root_.number_float(f, s);
      case Mode::Skip: return true;
      case Mode::Stream: sink_->Element(Value(f)); return true;
      case Mode::Element: return element_->number_float(f, s);
    }
    return true;
  }
  bool string(Value::string_t& s) { return value(std::move(s)); }
  bool binary(Value::binary_t& b) { return value(Value::binary(std::move(b))); }
  bool key(Value::string_t& k) {
    if (mode_ == Mode::Element) return element_->key(k);
    if (mode_ != Mode::Root) return true;
    if (depth_ != 1) return root_.key(k);
    // A member's key goes into the tree with its value, once it is known to be kept.
    member_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t n) { return open(false, n); }
  bool start_array(std::size_t n) { return open(true, n); }
  bool end_object() { return close(false); }
  bool end_array() { return close(true); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }
  bool tooDeep() const { return depth_ > kMaxDepth; }
  bool skipped() const { return skipped_; }

 private:
  enum class Mode { Root, Skip, Stream, Element };

  bool kept(std::string_view k) const {
    return keep_.empty() || std::find(keep_.begin(), keep_.end(), k) != keep_.end();
  }
  // At a value that is `atMember` a top-level member's: whether it goes into the tree (its
  // key then goes in first).
  bool memberKept(bool atMember) {
    if (!atMember) return true;
    if (!kept(member_)) return false;
    return root_.key(member_);
  }

  template <typename T>
  bool value(T&& v) {
    switch (mode_) {
      case Mode::Root: return !memberKept(depth_ == 1) || put(root_, std::forward<T>(v));
      case Mode::Skip: return true;
      case Mode::Stream: sink_->Element(Value(std::forward<T>(v))); return true;
      case Mode::Element: return put(*element_, std::forward<T>(v));
    }
    return true;
  }
  template <typename T>
  static bool put(nlohmann::detail::json_sax_dom_parser<Value>& dom, T&& v) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, std::nullptr_t>) return dom.null();
    else if constexpr (std::is_same_v<V, bool>) return dom.boolean(v);
    else if constexpr (std::is_same_v<V, Value::number_integer_t>) return dom.number_integer(v);
    else if constexpr (std::is_same_v<V, Value::number_unsigned_t>) return dom.number_unsigned(v);
    else if constexpr (std::is_same_v<V, Value::string_t>) return dom.string(v);
    else return dom.binary(v.get_binary());
  }

  bool skip(std::size_t from) {
    mode_ = Mode::Skip;
    skipFrom_ = from;
    return true;
  }

  bool open(bool array, std::size_t n) {
    if (++depth_ > kMaxDepth) return false;
    switch (mode_) {
      case Mode::Root:
        if (depth_ == 1 && array) {
          skipped_ = true;
          return skip(1);
        }
        if (depth_ == 2 && array && sink_ && member_ == key_) {
          // The array stays in the tree, empty; a second one under the key replaces it there.
          mode_ = Mode::Stream;
          sink_->Begin();
          return root_.key(member_) && root_.start_array(0) && root_.end_array();
        }
        if (!memberKept(depth_ == 2)) return skip(2);
        return array ? root_.start_array(n) : root_.start_object(n);
      case Mode::Skip: return true;
      case Mode::Stream:
        element_.emplace(elementTree_, true);
        mode_ = Mode::Element;
        [[fallthrough]];
      case Mode::Element: return array ? element_->start_array(n) : element_->start_object(n);
    }
    return true;
  }

  bool close(bool array) {
    --depth_;
    switch (mode_) {
      case Mode::Root: return array ? root_.end_array() : root_.end_object();
      case Mode::Skip:
        if (depth_ < skipFrom_) mode_ = Mode::Root;
        return true;
      case Mode::Stream: mode_ = Mode::Root; return true;
      case Mode::Element: {
        bool ok = array ? element_->end_array() : element_->end_object();
        if (depth_ == 2) {
          element_.reset();
          sink_->Element(std::move(elementTree_));
          elementTree_ = Value();
          mode_ = Mode::Stream;
        }
        return ok;
      }
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> root_;
  std::string_view key_;
  ElementSink* sink_;
  std::span<const std::string_view> keep_;  // empty: every member
  Value elementTree_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Value>> element_;
  Mode mode_ = Mode::Root;
  std::size_t depth_ = 0;
  std::size_t skipFrom_ = 0;  // the depth of the container being skipped
  std::string member_;        // the key of the top-level member being read
  bool skipped_ = false;
};

Result<Value> readMembers(std::string_view text, std::string_view key, ElementSink* sink,
                           std::span<const std::string_view> keep) {
  Value v;
  auto r = parseWith(text, true, [&](std::string_view t, bool whole) -> Result<> {
    EachReader sax(v, key, sink, keep);
    auto read = readText(t, whole, sax);
    if (read && sax.skipped()) v = Value::array();
    return read;
  });
  if (!r) return Fail(r.error());
  return v;
}

}  // namespace

std::string QuoteChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  // A byte from 0x80 up reads as the character of that number (Latin-1), as Go's reader says it.
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  return std::string{'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\''};
}

Result<Value> Parse(std::string_view text) { return parse(text, true); }

Result<Value> ParseEach(std::string_view text, std::string_view key, ElementSink& sink,
                        std::initializer_list<std::string_view> keep) {
  return readMembers(text, key, &sink, std::span(keep.begin(), keep.size()));
}

Result<Value> ParseEach(std::string_view text, std::string_view key, ElementSink& sink,
                        std::span<const std::string_view> keep) {
  return readMembers(text, key, &sink, keep);
}

Result<std::string> MarshalEach(std::string_view text, std::string_view key, ElementSink* look) {
  struct Write final : ElementSink {
    ElementSink* look;
    std::string elements;
    bool begun = false;
    explicit Write(ElementSink* l) : look(l) {}
    void Begin() override {
      elements.clear();
      begun = true;
      if (look) look->Begin();
    }
    void Element(Value&& v) override {
      if (!elements.empty()) elements.push_back(',');
      marshalInto(elements, v);
      if (look) look->Element(std::move(v));
    }
  } sink(look);
  // Written out, the reply takes about as much room as its text: room for all of it is made
  // once, so that the text is not copied as it grows.
  sink.elements.reserve(text.size() + 64);
  auto v = ParseEach(text, key, sink);
  if (!v) return Fail(v.error());
  // A top-level array is not kept by the streamed reading: it is read whole.
  if (v->is_array()) return Marshal(*Parse(text));
  if (!v->is_object() || !sink.begun) return Marshal(*v);
  // The members before the array, then the elements in the room they were written in.
  std::string before, after;
  std::string* out = &before;
  char open = '{';
  for (auto it = v->begin(); it != v->end(); ++it) {
    out->push_back(open);
    open = ',';
    appendKey(*out, it.key());
    if (it.key() == key && it->is_array()) {
      out->push_back('[');
      out = &after;
      out->push_back(']');
    } else {
      marshalInto(*out, *it);
    }
  }
  out->append(open == '{' ? "{}" : "}");
  if (out == &before) return before;
  std::string& all = sink.elements;
  if (all.size() + before.size() + after.size() > all.capacity()) {
    std::string joined;
    joined.reserve(before.size() + all.size() + after.size());
    joined.append(before).append(all).append(after);
    return joined;
  }
  all.insert(0, before);
  all += after;
  return std::move(all);
}

Result<Value> ParseMembers(std::string_view text, std::initializer_list<std::string_view> keep) {
  return readMembers(text, "", nullptr, std::span(keep.begin(), keep.size()));
}

Result<Value> ParseFirst(std::string_view text) { return parse(text, false); }

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

namespace {

const Value* field(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error typeError(const Value& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

}  // namespace

Result<> ReadString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Result<> ReadBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Result<> ReadInt(const Value& obj, std::string_view key, std::int64_t& out) {
  const Value* v = field(obj, key);
  if (!v) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  if (v->is_number()) return Fail(Errorf("json: cannot unmarshal number {} into field {} of type int", v->dump(), key));
  return Fail(typeError(*v, key, "int"));
}

Result<> ReadOptInt(const Value& obj, std::string_view key, std::optional<std::int64_t>& out) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_null()) {
      out.reset();
      return {};
    }
  }
  if (!field(obj, key)) return {};
  std::int64_t i = 0;
  if (auto r = ReadInt(obj, key, i); !r) return r;
  out = i;
  return {};
}

Result<> ReadOptStringList(const Value& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_null()) {
      out.reset();
      return {};
    }
  }
  const Value* v = field(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Fail(typeError(*v, key, "[]string"));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(typeError(e, key, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Result<> RequireObject(const Value& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return Fail(Errorf("json: cannot unmarshal {} into {}", TypeName(v), what));
}

}  // namespace base::json
