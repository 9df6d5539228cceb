#include "signing/jsondoc.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <locale.h>

#include "base/json.h"
#include "signing/jcs.h"

namespace signing::jsondoc {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDepth = 1000;

// Bytes that end a plain run: in a JSON text's string (where <>& end a run because the
// generic form escapes them), in JCS output, in base::json output.
struct ByteClass {
  bool parse[256]{}, jcs[256]{}, marshal[256]{};
  constexpr ByteClass() {
    for (int c = 0; c < 256; ++c) {
      bool ctl = c < 0x20;
      jcs[c] = ctl || c == '"' || c == '\\';
      marshal[c] = jcs[c] || c == '<' || c == '>' || c == '&' || c == 0xE2;
      parse[c] = jcs[c] || c == '<' || c == '>' || c == '&' || c >= 0x80;
    }
  }
};
constexpr ByteClass kClass;

// Eight bytes at a time, for the long plain runs of a large document (base64 data, text):
// whether a block holds a byte that may end a run. Each test is exact about presence.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
std::uint64_t holds(std::uint64_t w, unsigned char c) { return below(w ^ (kOnes * c), 1); }
bool jcsStop8(std::uint64_t w) { return (below(w, 0x20) | holds(w, '"') | holds(w, '\\')) != 0; }
bool parseStop8(std::uint64_t w) {
  return (below(w, 0x20) | holds(w, '"') | holds(w, '\\') | holds(w, '<') | holds(w, '>') | holds(w, '&') |
          (w & kHighs)) != 0;
}
bool marshalStop8(std::uint64_t w) {
  return jcsStop8(w) || (holds(w, '<') | holds(w, '>') | holds(w, '&') | holds(w, 0xE2)) != 0;
}

// The first block of eight bytes from s[i] on that may hold a stop, or the tail.
template <bool (*Stop8)(std::uint64_t)>
size_t skipPlain(std::string_view s, size_t i) {
  while (i + 8 <= s.size() && !Stop8(load8(s.data() + i))) i += 8;
  return i;
}

// Length of the valid UTF-8 sequence at s[i] (i < size), or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number's text is already written as the generic form writes it (`marshal`) and
// as RFC 8785 does (`jcs`). Both write the shortest digits that read back as the same
// value, plainly from 1e-6 up to 1e21: a text without exponent of at most 15 significant
// digits, no zero ending its fraction and under six zeros after "0." is that form already
// (15 digits always read back, so no shorter text stands for the same value). Both differ
// only on "-0", which RFC 8785 writes as "0".
void numberForm(std::string_view lit, bool& marshal, bool& jcs) {
  marshal = jcs = false;
  bool neg = lit.front() == '-';
  std::string_view body = neg ? lit.substr(1) : lit;
  if (body.find_first_of("eE") != std::string_view::npos) return;
  size_t dot = body.find('.');
  std::string_view whole = body.substr(0, dot), frac = dot == std::string_view::npos ? "" : body.substr(dot + 1);
  if (!frac.empty() && frac.back() == '0') return;
  size_t significant = whole.size() + frac.size();
  if (whole == "0") {
    size_t zeros = frac.find_first_not_of('0');
    if (zeros == std::string_view::npos) zeros = frac.size();
    if (zeros > 5 && !frac.empty()) return;
    significant = frac.size() - zeros;
  }
  if (significant > 15) return;
  marshal = true;
  jcs = !(neg && whole == "0" && frac.empty());
}

// strtod in the C locale: a GUI toolkit may have set a locale with a decimal comma.
double strtodC(const char* s) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s, nullptr, c);
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Document& doc) : s_(text), doc_(doc) {}

  base::Result<std::uint32_t> Run() {
    if (s_.starts_with("\xEF\xBB\xBF")) {
      return base::Fail(
          base::Errorf("invalid character {} looking for beginning of value", base::json::QuoteChar(s_[0])));
    }
    skipSpace();
    auto root = value(0);
    if (!root) return root;
    skipSpace();
    if (i_ != s_.size()) {
      return base::Fail(base::Errorf("invalid character {} after top-level value", base::json::QuoteChar(s_[i_])));
    }
    return root;
  }

 private:
  base::Error fail() const {
    if (i_ >= s_.size()) return base::Error("unexpected end of JSON input");
    return base::Errorf("invalid character {} at offset {}", base::json::QuoteChar(s_[i_]), i_);
  }

  // Whether there was any.
  bool skipSpace() {
    size_t from = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    return i_ != from;
  }

  // A literal, its text its written form.
  std::uint32_t add(Value::Kind kind, std::string_view text) {
    Value v;
    v.kind = kind;
    v.jcsForm = v.marshalForm = true;
    v.text = text;
    return add(v);
  }

  std::uint32_t add(const Value& v) {
    doc_.values_.push_back(v);
    return static_cast<std::uint32_t>(doc_.values_.size() - 1);
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  base::Result<std::uint32_t> value(int depth) {
    if (i_ >= s_.size()) return base::Fail(fail());
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        auto t = string();
        if (!t) return base::Fail(t.error());
        Value v;
        v.kind = Value::Kind::String;
        v.text = t->text;
        v.jcsForm = t->jcsForm;
        v.marshalForm = t->marshalForm;
        if (t->escaped) {
          v.first = static_cast<std::uint32_t>(t->begin);
          v.count = static_cast<std::uint32_t>(i_ - t->begin);
        }
        return add(v);
      }
      case 't':
        if (literal("true")) return add(Value::Kind::True, "true");
        return base::Fail(fail());
      case 'f':
        if (literal("false")) return add(Value::Kind::False, "false");
        return base::Fail(fail());
      case 'n':
        if (literal("null")) return add(Value::Kind::Null, "null");
        return base::Fail(fail());
      default: return number();
    }
  }

  base::Result<std::uint32_t> number() {
    size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return base::Fail(fail());
    if (s_[i_] == '0') ++i_;
    else
      while (digit()) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return base::Fail(fail());
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return base::Fail(fail());
      while (digit()) ++i_;
    }
    Value v;
    v.kind = Value::Kind::Number;
    v.text = s_.substr(start, i_ - start);
    numberForm(v.text, v.marshalForm, v.jcsForm);
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, v.number);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is an error, as in every generic JSON reader.
      v.number = strtodC(std::string(s_.substr(start, i_ - start)).c_str());
      if (!std::isfinite(v.number)) return base::Fail(base::Error("json: number out of range"));
    } else if (r.ec != std::errc()) {
      return base::Fail(fail());
    }
    return add(v);
  }

  // Four hex digits; `lower` is cleared when one is an upper-case letter.
  base::Result<std::uint32_t> hex4(bool& lower) {
    if (i_ + 4 > s_.size()) return base::Fail(base::Error("unexpected end of JSON input"));
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      char c = s_[i_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10), lower = false;
      else return base::Fail(fail());
    }
    return v;
  }

  struct String {
    std::string_view text;
    size_t begin;      // of the opening quote
    bool escaped;      // the text is decoded, not in place
    bool jcsForm, marshalForm;
    bool utf16Order;   // holds a character whose UTF-16 order differs from its byte order
  };

  // A string at s_[i_] == '"'; its text stays in place unless it holds escapes.
  base::Result<String> string() {
    String out{{}, i_, false, true, true, false};
    size_t start = ++i_;
    std::string* decoded = nullptr;
    size_t decodedAt = 0;
    size_t run = start;
    while (true) {
      i_ = skipPlain<parseStop8>(s_, i_);
      if (i_ >= s_.size()) return base::Fail(base::Error("unexpected end of JSON input"));
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return base::Fail(fail());
      if (c >= 0x80) {
        size_t n = utf8Len(s_, i_);
        if (n == 0) return base::Fail(base::Errorf("invalid UTF-8 in string at offset {}", i_));
        // U+2028 and U+2029 (E2 80 A8/A9) the generic form escapes.
        if (c == 0xE2 && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
            (static_cast<unsigned char>(s_[i_ + 2]) & 0xFE) == 0xA8)
          out.marshalForm = false;
        out.utf16Order = out.utf16Order || c >= 0xEE;
        i_ += n;
        continue;
      }
      if (c != '\\') {
        if (c == '<' || c == '>' || c == '&') out.marshalForm = false;
        ++i_;
        while (i_ < s_.size() && !kClass.parse[static_cast<unsigned char>(s_[i_])]) ++i_;
        continue;
      }
      if (!decoded) {
        decoded = &doc_.decoded_;
        // Decoding never lengthens a text, so one buffer the size of the whole text holds
        // every decoded string without moving: the views into it stay valid. (At least 32
        // bytes, so that the text is never kept inside the string object itself, which moves.)
        if (decoded->capacity() < s_.size() || decoded->capacity() < 32) decoded->reserve(std::max<size_t>(s_.size(), 32));
        decodedAt = decoded->size();
      }
      decoded->append(s_.substr(run, i_ - run));
      if (++i_ >= s_.size()) return base::Fail(base::Error("unexpected end of JSON input"));
      char e = s_[i_++];
      switch (e) {
        case '"': decoded->push_back('"'); break;
        case '\\': decoded->push_back('\\'); break;
        case '/': decoded->push_back('/'), out.jcsForm = out.marshalForm = false; break;
        case 'b': decoded->push_back('\b'); break;
        case 'f': decoded->push_back('\f'); break;
        case 'n': decoded->push_back('\n'); break;
        case 'r': decoded->push_back('\r'); break;
        case 't': decoded->push_back('\t'); break;
        case 'u': {
          bool lower = true;
          auto cp = hex4(lower);
          if (!cp) return base::Fail(cp.error());
          std::uint32_t u = *cp;
          // Both forms write a control character without a short escape as \u00xx, the
          // generic form also <>& and U+2028/U+2029; every other \u escape is written otherwise.
          bool shortEscape = u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r';
          bool both = lower && u < 0x20 && !shortEscape;
          out.jcsForm = out.jcsForm && both;
          out.marshalForm = out.marshalForm && (both || (lower && (u == '<' || u == '>' || u == '&' ||
                                                                    u == 0x2028 || u == 0x2029)));
          if (u >= 0xD800 && u <= 0xDFFF) {
            // A lone surrogate reads as U+FFFD, as generic readers do; what follows it is
            // read on its own.
            std::uint32_t high = u;
            u = 0xFFFD;
            if (high <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
              size_t at = i_;
              i_ += 2;
              auto lo = hex4(lower);
              if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) u = 0x10000 + ((high - 0xD800) << 10) + (*lo - 0xDC00);
              else i_ = at;
            }
          }
          appendUTF8(*decoded, u);
          break;
        }
        default: --i_; return base::Fail(fail());
      }
      run = i_;
    }
    if (decoded) {
      decoded->append(s_.substr(run, i_ - run));
      out.text = std::string_view(*decoded).substr(decodedAt);
      out.escaped = true;
    } else {
      out.text = s_.substr(start, i_ - start);
    }
    ++i_;  // closing quote
    return out;
  }

  base::Result<std::uint32_t> array(int depth) {
    if (depth > kMaxDepth) return base::Fail(base::Error("json: nesting too deep"));
    size_t start = i_++;
    size_t mark = elemStack_.size();
    bool jcsForm = !skipSpace(), marshalForm = jcsForm;
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
    } else {
      while (true) {
        bool space = skipSpace();
        auto v = value(depth);
        if (!v) return v;
        elemStack_.push_back(*v);
        space = skipSpace() || space;
        const Value& e = doc_.values_[*v];
        jcsForm = jcsForm && !space && e.jcsForm;
        marshalForm = marshalForm && !space && e.marshalForm;
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          break;
        }
        return base::Fail(fail());
      }
    }
    Value a;
    a.kind = Value::Kind::Array;
    a.jcsForm = jcsForm;
    a.marshalForm = marshalForm;
    a.text = s_.substr(start, i_ - start);
    a.first = static_cast<std::uint32_t>(doc_.elements_.size());
    a.count = static_cast<std::uint32_t>(elemStack_.size() - mark);
    doc_.elements_.insert(doc_.elements_.end(), elemStack_.begin() + static_cast<long>(mark), elemStack_.end());
    elemStack_.resize(mark);
    return add(a);
  }

  base::Result<std::uint32_t> object(int depth) {
    if (depth > kMaxDepth) return base::Fail(base::Error("json: nesting too deep"));
    size_t start = i_++;
    size_t mark = memberStack_.size();
    bool jcsForm = !skipSpace(), marshalForm = jcsForm, allOrdered = true;
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      while (true) {
        bool space = skipSpace();
        if (i_ >= s_.size() || s_[i_] != '"') return base::Fail(fail());
        auto name = string();
        if (!name) return base::Fail(name.error());
        space = skipSpace() || space;
        if (i_ >= s_.size() || s_[i_] != ':') return base::Fail(fail());
        ++i_;
        space = skipSpace() || space;
        auto v = value(depth);
        if (!v) return v;
        // Written in the text's order only when that is the writers' order: byte order, and
        // for RFC 8785 no name whose UTF-16 order differs.
        bool ordered = memberStack_.size() == mark || memberStack_.back().name < name->text;
        allOrdered = allOrdered && ordered;
        memberStack_.push_back(Member{name->text, *v});
        space = skipSpace() || space;
        const Value& m = doc_.values_[*v];
        jcsForm = jcsForm && !space && ordered && name->jcsForm && !name->utf16Order && m.jcsForm;
        marshalForm = marshalForm && !space && ordered && name->marshalForm && m.marshalForm;
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        }
        return base::Fail(fail());
      }
    }
    // Sorted by name; of equal names the last one stays.
    auto begin = memberStack_.begin() + static_cast<long>(mark);
    auto byName = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (!allOrdered && !std::is_sorted(begin, memberStack_.end(), byName))
      std::stable_sort(begin, memberStack_.end(), byName);
    Value o;
    o.kind = Value::Kind::Object;
    o.jcsForm = jcsForm;
    o.marshalForm = marshalForm;
    o.text = s_.substr(start, i_ - start);
    o.first = static_cast<std::uint32_t>(doc_.members_.size());
    if (allOrdered) {  // no equal names
      doc_.members_.insert(doc_.members_.end(), begin, memberStack_.end());
    } else {
      for (auto it = begin; it != memberStack_.end(); ++it) {
        if (it + 1 != memberStack_.end() && (it + 1)->name == it->name) continue;
        doc_.members_.push_back(*it);
      }
    }
    o.count = static_cast<std::uint32_t>(doc_.members_.size() - o.first);
    memberStack_.resize(mark);
    return add(o);
  }

  std::string_view s_;
  Document& doc_;
  size_t i_ = 0;
  std::vector<std::uint32_t> elemStack_;
  std::vector<Member> memberStack_;
};

base::Result<Document> Document::Parse(std::string_view text) {
  if (text.size() > UINT32_MAX) return base::Fail(base::Error("json: text too large"));
  Document doc;
  doc.text_ = text;
  // About one value and one member to every 16 bytes of a bundle: reserved once, since
  // growing copies what is there and holds both copies for a while (untouched room costs
  // no memory).
  doc.values_.reserve(text.size() / 16 + 16);
  doc.members_.reserve(text.size() / 16 + 16);
  auto root = Parser(text, doc).Run();
  if (!root) return base::Fail(root.error());
  doc.root_ = *root;
  return doc;
}

const Value* Document::Get(const Value& object, std::string_view name) const {
  if (object.kind != Value::Kind::Object) return nullptr;
  auto begin = members_.begin() + object.first, end = begin + object.count;
  auto it = std::lower_bound(begin, end, name, [](const Member& m, std::string_view n) { return m.name < n; });
  return it != end && it->name == name ? &values_[it->value] : nullptr;
}

void AppendJCSString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = skipPlain<jcsStop8>(s, 0); i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kClass.jcs[c]) {
      ++i;
      continue;
    }
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    i = skipPlain<jcsStop8>(s, run);
  }
  out.append(s, run, std::string_view::npos);
  out.push_back('"');
}

namespace {

// base::json's string form; text that needs no escaping is copied whole.
void appendMarshalString(std::string& out, std::string_view s) {
  for (size_t i = skipPlain<marshalStop8>(s, 0); i < s.size(); ++i) {
    if (kClass.marshal[static_cast<unsigned char>(s[i])]) {
      base::json::AppendString(out, s);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

bool needsUTF16Sort(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
}

}  // namespace

// UTF-16 order differs from UTF-8 byte order only between characters above U+FFFF
// (surrogate pairs, lead byte F0-F4) and U+E000-U+FFFF (lead byte EE or EF).
bool UTF16Less(std::string_view a, std::string_view b) {
  auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (pb == b.end()) return false;
  if (pa == a.end()) return true;
  size_t i = static_cast<size_t>(pa - a.begin());
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  auto la = static_cast<unsigned char>(a[i]);
  auto lb = static_cast<unsigned char>(b[i]);
  bool byteLess = static_cast<unsigned char>(*pa) < static_cast<unsigned char>(*pb);
  if ((la >= 0xF0 && (lb == 0xEE || lb == 0xEF)) || (lb >= 0xF0 && (la == 0xEE || la == 0xEF))) return !byteLess;
  return byteLess;
}

namespace {

// The two places a form is written to: a text held whole, or a sink fed in pieces of about
// kPiece bytes (a long run is handed on as it stands).
struct StringOut {
  std::string& text;
  void Run(std::string_view run) { text.append(run); }
  void Piece() {}
};

struct SinkOut {
  static constexpr size_t kPiece = 64 * 1024;
  Sink& sink;
  std::string text;
  explicit SinkOut(Sink& s) : sink(s) { text.reserve(2 * kPiece); }
  void Run(std::string_view run) {
    if (run.size() < kPiece) {
      text.append(run);
      Piece();
      return;
    }
    Drain();
    sink.Write(run);
  }
  void Piece() {
    if (text.size() >= kPiece) Drain();
  }
  void Drain() {
    if (!text.empty()) sink.Write(text);
    text.clear();
  }
};

}  // namespace

namespace {

// `"name":` appended in one step when the name needs no escaping (as nearly every name).
template <bool JCS>
void appendName(std::string& out, std::string_view n) {
  constexpr size_t kShort = 64;
  bool plain = n.size() <= kShort;
  for (size_t i = 0; plain && i < n.size(); ++i) {
    auto c = static_cast<unsigned char>(n[i]);
    plain = JCS ? !kClass.jcs[c] : !kClass.marshal[c];
  }
  if (!plain) {
    if constexpr (JCS) AppendJCSString(out, n);
    else appendMarshalString(out, n);
    out.push_back(':');
    return;
  }
  char buf[kShort + 3];
  buf[0] = '"';
  std::memcpy(buf + 1, n.data(), n.size());
  buf[n.size() + 1] = '"';
  buf[n.size() + 2] = ':';
  out.append(buf, n.size() + 3);
}

}  // namespace

std::string_view Document::source(const Value& v) const {
  if (v.kind != Value::Kind::String) return v.text;
  const char* p = v.text.data();
  // A string without escapes is its text within its quotes.
  if (p > text_.data() && p < text_.data() + text_.size()) return {p - 1, v.text.size() + 2};
  return text_.substr(v.first, v.count);
}

template <bool JCS, typename Out>
void Document::write(Out& out, const Value& v, const RootOverride* override) const {
  if (!override && (JCS ? v.jcsForm : v.marshalForm)) {
    out.Run(source(v));
    return;
  }
  std::string& text = out.text;
  switch (v.kind) {
    case Value::Kind::Null: text += "null"; return;
    case Value::Kind::True: text += "true"; return;
    case Value::Kind::False: text += "false"; return;
    case Value::Kind::Number:
      if constexpr (JCS) jcs::AppendNumber(text, v.number);
      else base::json::AppendDouble(text, v.number);
      return;
    case Value::Kind::String:
      if constexpr (JCS) AppendJCSString(text, v.text);
      else appendMarshalString(text, v.text);
      return;
    case Value::Kind::Array:
      text.push_back('[');
      for (std::uint32_t i = 0; i < v.count; ++i) {
        if (i) out.text.push_back(',');
        write<JCS>(out, Element(v, i), nullptr);
        out.Piece();
      }
      out.text.push_back(']');
      return;
    case Value::Kind::Object: {
      bool utf16 = false;
      if constexpr (JCS) {
        for (std::uint32_t i = 0; i < v.count && !utf16; ++i) utf16 = needsUTF16Sort(MemberAt(v, i).name);
        utf16 = utf16 || (override && needsUTF16Sort(override->name));
      }
      auto name = [&](std::string_view n) { appendName<JCS>(out.text, n); };
      text.push_back('{');
      if (!override && !utf16) {  // the members' own order is the output order
        for (std::uint32_t i = 0; i < v.count; ++i) {
          if (i) out.text.push_back(',');
          name(MemberAt(v, i).name);
          write<JCS>(out, values_[MemberAt(v, i).value], nullptr);
          out.Piece();
        }
        out.text.push_back('}');
        return;
      }
      struct Item {
        std::string_view name;
        const Value* value;  // nullptr: the override's text
      };
      std::vector<Item> items;
      items.reserve(v.count + 1);
      for (std::uint32_t i = 0; i < v.count; ++i) {
        const Member& m = MemberAt(v, i);
        if (!override || m.name != override->name) items.push_back({m.name, &values_[m.value]});
      }
      if (override) {
        Item o{override->name, nullptr};
        auto byName = [](const Item& a, const Item& b) { return a.name < b.name; };
        items.insert(std::lower_bound(items.begin(), items.end(), o, byName), o);
      }
      if (utf16)
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return UTF16Less(a.name, b.name); });
      bool first = true;
      for (const auto& it : items) {
        if (!first) out.text.push_back(',');
        first = false;
        name(it.name);
        if (it.value) write<JCS>(out, *it.value, nullptr);
        else out.Run(JCS ? override->jcs : override->marshal);
        out.Piece();
      }
      out.text.push_back('}');
      return;
    }
  }
}

void Document::WriteJCS(std::string& out, const RootOverride* override) const {
  StringOut o{out};
  write<true>(o, Root(), Root().kind == Value::Kind::Object ? override : nullptr);
}

void Document::WriteJCS(Sink& out, const RootOverride* override) const {
  SinkOut o(out);
  write<true>(o, Root(), Root().kind == Value::Kind::Object ? override : nullptr);
  o.Drain();
}

void Document::WriteMarshal(std::string& out, const RootOverride* override) const {
  StringOut o{out};
  write<false>(o, Root(), Root().kind == Value::Kind::Object ? override : nullptr);
}

nlohmann::json Document::ToJSON(const Value& v) const {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::True: return true;
    case Value::Kind::False: return false;
    case Value::Kind::Number: return v.number;
    case Value::Kind::String: return std::string(v.text);
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (std::uint32_t i = 0; i < v.count; ++i) a.push_back(ToJSON(Element(v, i)));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (std::uint32_t i = 0; i < v.count; ++i) o[std::string(MemberAt(v, i).name)] = ToJSON(values_[MemberAt(v, i).value]);
      return o;
    }
  }
  return nullptr;
}

}  // namespace signing::jsondoc
