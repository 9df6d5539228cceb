#include "signing/jsondoc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <locale.h>

#include "base/json.h"
#include "base/json_scan.h"
#include "signing/jcs.h"

namespace signing::jsondoc {

namespace {

namespace scan = base::json::scan;
using scan::Stop;

constexpr int kMaxDepth = 1000;
// The parser's functions answer a value's index, or this when they failed.
constexpr std::uint32_t kFailed = UINT32_MAX;

// A value just read: its index and whether its text is in each form. The flags travel in
// the register that holds the answer, since reading them back from the value just written
// (two bytes at once, written one at a time) stalls the load.
struct Read {
  std::uint32_t index;
  bool jcsForm = false;
  bool marshalForm = false;
};

// Powers of ten a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// strtod in the C locale: a GUI toolkit may have set a locale with a decimal comma.
double strtodC(const char* s) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s, nullptr, c);
}

// Byte order of names; names of one object mostly differ in their first byte.
inline bool nameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

bool hasUTF16Order(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Document& doc, int wholeTo) : s_(text), doc_(doc), wholeTo_(wholeTo) {}

  base::Result<std::uint32_t> Run() {
    if (s_.starts_with("\xEF\xBB\xBF")) {
      return base::Fail(
          base::Errorf("invalid character {} looking for beginning of value", base::json::QuoteChar(s_[0])));
    }
    skipSpace();
    std::uint32_t root = value(0).index;
    doc_.values_.resize(used_);
    doc_.members_.resize(membersUsed_);
    if (root == kFailed) return base::Fail(std::move(*err_));
    skipSpace();
    if (i_ != s_.size()) {
      return base::Fail(base::Errorf("invalid character {} after top-level value", base::json::QuoteChar(s_[i_])));
    }
    return root;
  }

 private:
  // Errors are kept here, so that the functions of the descent hand back a plain index.
  Read fail(base::Error e) {
    err_.emplace(std::move(e));
    return {kFailed};
  }
  Read fail() {
    if (i_ >= s_.size()) return endOfInput();
    return fail(base::Errorf("invalid character {} at offset {}", base::json::QuoteChar(s_[i_]), i_));
  }
  Read endOfInput() { return fail(base::Error("unexpected end of JSON input")); }

  unsigned char at(size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // Whether there was any.
  [[gnu::always_inline]] bool skipSpace() {
    if (i_ < s_.size() && at(i_) > ' ') return false;  // compact text: nothing to pass
    size_t from = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    return i_ != from;
  }

  // The byte at i_ once white space is passed, or 0 at the end; `space` is set when there
  // was any. Compact text has none, which one test tells.
  [[gnu::always_inline]] unsigned char peek(bool& space) {
    if (i_ < s_.size() && at(i_) > ' ') [[likely]]
      return at(i_);
    space |= skipSpace();
    return i_ < s_.size() ? at(i_) : 0;
  }

  // A new value, made in place: a value built aside and copied in is read back wider than
  // it was written, which the store buffer cannot forward. The room is not filled in when
  // made, so that adding a value is a count and its fields are written once.
  [[gnu::always_inline]] Value& add() {
    makeRoom(doc_.values_, used_, 1);
    return *::new (&doc_.values_[used_++]) Value;
  }
  // Room for `n` records after the `used` ones: all that is reserved at once, since making it
  // costs nothing, and past that as the vector grows.
  template <typename V>
  [[gnu::always_inline]] static void makeRoom(V& v, size_t used, size_t n) {
    if (used + n > v.size()) [[unlikely]]
      v.resize(std::max(v.capacity(), used + n));
  }
  Read last(bool jcsForm, bool marshalForm) const {
    return {static_cast<std::uint32_t>(used_ - 1), jcsForm, marshalForm};
  }

  // A literal, its text its written form.
  Read literal(std::string_view word, Value::Kind kind) {
    if (!pass(word)) return fail();
    Value& v = add();
    v.kind = kind;
    v.jcsForm = v.marshalForm = true;
    v.text = std::string_view(s_.data() + i_ - word.size(), word.size());
    return last(true, true);
  }
  // Passes `word` when it stands at i_.
  bool pass(std::string_view word) {
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }
  // Whether U+2028 or U+2029 (E2 80 A8/A9), which the generic form escapes, stands at i.
  bool lineSeparatorAt(size_t i) const { return at(i) == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) & 0xFE) == 0xA8; }

  [[gnu::always_inline]] Read value(int depth) {
    if (i_ >= s_.size()) return fail();
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return stringValue();
      case 't': return literal("true", Value::Kind::True);
      case 'f': return literal("false", Value::Kind::False);
      case 'n': return literal("null", Value::Kind::Null);
      default: return number();
    }
  }

  // A number is read only as far as its written forms need: digits of at most 15
  // significant places without an exponent are exact in a double and divided by an exact
  // power of ten (one rounding, as a full conversion makes); other texts are converted whole.
  // The number at i_, and whether its text is in each form; false, with the error noted,
  // when no number stands there.
  bool readNumber(double& number, bool& jcsForm, bool& marshalForm) {
    const size_t start = i_, n = s_.size();
    auto digit = [&] { return i_ < n && static_cast<unsigned>(at(i_) - '0') < 10; };
    bool neg = i_ < n && s_[i_] == '-';
    if (neg) ++i_;
    if (!digit()) return fail(), false;
    // The digits without leading zeros; `mant` wraps past 19 of them, when it is not used.
    std::uint64_t mant = 0;
    size_t significant = 0, fracDigits = 0, leadingZeros = 0;
    const bool zeroWhole = s_[i_] == '0';
    if (zeroWhole) {
      ++i_;
    } else {
      const size_t from = i_;
      for (; digit(); ++i_) mant = mant * 10 + (at(i_) - '0');
      significant = i_ - from;
    }
    bool fracEndsInZero = false;
    if (i_ < n && s_[i_] == '.') {
      ++i_;
      if (!digit()) return fail(), false;
      const size_t from = i_;
      if (zeroWhole)
        while (i_ < n && s_[i_] == '0') ++i_;
      leadingZeros = i_ - from;
      const size_t digitsFrom = i_;
      for (; digit(); ++i_) mant = mant * 10 + (at(i_) - '0');
      significant += i_ - digitsFrom;
      fracDigits = i_ - from;
      fracEndsInZero = s_[i_ - 1] == '0';
    }
    bool exponent = i_ < n && (s_[i_] == 'e' || s_[i_] == 'E');
    if (exponent) {
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return fail(), false;
      while (digit()) ++i_;
    }
    const std::string_view text(s_.data() + start, i_ - start);
    if (!exponent && significant <= 15 && fracDigits <= 22) {
      number = static_cast<double>(mant) / kPow10[fracDigits];
      if (neg) number = -number;
    } else {
      auto r = std::from_chars(text.data(), text.data() + text.size(), number);
      if (r.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is an error, as in every generic JSON reader.
        number = strtodC(std::string(text).c_str());
        if (!std::isfinite(number)) return fail(base::Error("json: number out of range")), false;
      } else if (r.ec != std::errc()) {
        return fail(), false;
      }
    }
    // Both forms write the shortest digits that read back as the same value, plainly from
    // 1e-6 up to 1e21, and differ only on "-0", which RFC 8785 writes as "0". A plain text
    // of at most 15 significant digits, no zero ending its fraction and under six zeros
    // after "0." is that form already (15 digits always read back, so no shorter text
    // stands for the same value); any other text is compared with the form.
    marshalForm = false;
    if (!exponent && !fracEndsInZero && significant <= 15 && leadingZeros <= 5) {
      marshalForm = true;
    } else if (text.size() < base::json::kDoubleChars) {
      char buf[base::json::kDoubleChars];
      marshalForm = std::string_view(buf, base::json::FormatDouble(buf, number)) == text;
    }
    jcsForm = marshalForm && !(number == 0 && neg);
    return true;
  }

  Read number() {
    const size_t start = i_;
    double number = 0;
    bool jcsForm = false, marshalForm = false;
    if (!readNumber(number, jcsForm, marshalForm)) return {kFailed};
    Value& v = add();
    v.kind = Value::Kind::Number;
    v.text = std::string_view(s_.data() + start, i_ - start);
    v.number = number;
    v.jcsForm = jcsForm;
    v.marshalForm = marshalForm;
    return last(jcsForm, marshalForm);
  }

  // A container nested deeper than the whole tree goes: kept as its text alone when that
  // text is in both forms already, so that nothing inside it is recorded; read in full
  // otherwise, and for a while without looking first once the look failed for containers
  // in the same place (depth and member name), as the entries of a bundle are alike.
  [[gnu::always_inline]] Read nested(int depth, std::string_view name) {
    if (depth >= wholeTo_ && i_ < s_.size() && (s_[i_] == '{' || s_[i_] == '[')) {
      Place& place = places_[placeKey(depth, name) % kPlaces];
      if (place.misses == 0) {
        const size_t from = i_;
        // A container's text ends where its brackets close, so text that begins with a copy
        // of the last one kept here is that container again, in both forms too: a bundle
        // repeats its codings, profiles and references in every entry.
        const std::string_view same = place.kept;
        const bool again = !same.empty() && place.depth == depth && s_.size() - i_ >= same.size() &&
                           std::memcmp(s_.data() + i_, same.data(), same.size()) == 0;
        if (again) i_ += same.size();
        if (again || skim(depth)) {
          Value& v = add();
          v.kind = s_[from] == '{' ? Value::Kind::Object : Value::Kind::Array;
          v.jcsForm = v.marshalForm = v.kept = true;
          v.text = std::string_view(s_.data() + from, i_ - from);
          place.kept = v.text;
          place.depth = depth;
          return last(true, true);
        }
        i_ = from;
        place.misses = kPauseAfterMiss;
      } else {
        --place.misses;
      }
    }
    return value(depth);
  }
  static unsigned placeKey(int depth, std::string_view name) {
    unsigned k = static_cast<unsigned>(depth) * 131u + static_cast<unsigned>(name.size()) * 31u;
    if (!name.empty()) k += static_cast<unsigned char>(name.front()) * 7u + static_cast<unsigned char>(name.back());
    return k;
  }

  // Whether the value at i_ is, as it stands, in both written forms: compact, names in
  // rising byte order, strings without escapes or a character either form writes otherwise,
  // numbers in their shortest form. It is passed when it is; nothing is recorded either way.
  // Anything else, an error too, answers false: the caller then reads the text in full.
  bool skim(int depth) {
    const size_t n = s_.size();
    if (i_ >= n) return false;
    switch (s_[i_]) {
      case '{': {
        if (depth + 1 > kMaxDepth) return false;
        if (++i_ < n && s_[i_] == '}') return ++i_, true;
        std::string_view prev;
        for (bool first = true;; first = false) {
          if (i_ >= n || s_[i_] != '"') return false;
          const size_t start = ++i_;
          i_ = scan::Next<Stop::Any>(s_, i_);
          if (i_ >= n || s_[i_] != '"') return false;
          std::string_view name(s_.data() + start, i_ - start);
          if (!first && !nameLess(prev, name)) return false;
          prev = name;
          if (++i_ >= n || s_[i_] != ':') return false;
          ++i_;
          if (!skim(depth + 1) || i_ >= n) return false;
          char c = s_[i_++];
          if (c == '}') return true;
          if (c != ',') return false;
        }
      }
      case '[': {
        if (depth + 1 > kMaxDepth) return false;
        if (++i_ < n && s_[i_] == ']') return ++i_, true;
        while (true) {
          if (!skim(depth + 1) || i_ >= n) return false;
          char c = s_[i_++];
          if (c == ']') return true;
          if (c != ',') return false;
        }
      }
      case '"':
        for (i_ = scan::Next<Stop::Any>(s_, i_ + 1); i_ < n; i_ = scan::Next<Stop::Any>(s_, i_)) {
          auto c = at(i_);
          if (c == '"') return ++i_, true;
          if (c < 0x80) return false;  // an escape, a control character or <>&
          size_t len = scan::UTF8Len(s_, i_);
          if (len == 0 || lineSeparatorAt(i_)) return false;
          i_ += len;
        }
        return false;
      case 't': return pass("true");
      case 'f': return pass("false");
      case 'n': return pass("null");
      default: {
        double number = 0;
        bool jcsForm = false, marshalForm = false;
        return readNumber(number, jcsForm, marshalForm) && jcsForm && marshalForm;
      }
    }
  }

  // Four hex digits at s_[from], or -1; `lower` is cleared when one is an upper-case letter.
  long hex4(size_t from, bool& lower) const {
    if (from + 4 > s_.size()) return -1;
    long v = 0;
    for (size_t k = from; k < from + 4; ++k) {
      char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10, lower = false;
      else return -1;
    }
    return v;
  }

  struct String {
    std::string_view text;
    bool escaped = false;  // the text is decoded, not in place
    bool jcsForm = true, marshalForm = true;
    bool utf16Order = false;  // holds a character whose UTF-16 order may differ from its byte order
  };

  // A string at s_[i_] == '"'; its text stays in place unless it holds escapes. Most
  // strings (every name, nearly) end at the first byte the scan stops at.
  // `out` is filled only from values at hand, never handed on, so that it stays in
  // registers: a string read back wider than it was written stalls the load.
  [[gnu::always_inline]] bool string(String& out) {
    size_t start = ++i_;
    i_ = scan::Next<Stop::Any>(s_, i_);
    if (i_ < s_.size() && s_[i_] == '"') [[likely]] {
      out.text = std::string_view(s_.data() + start, i_ - start);
      ++i_;
      return true;
    }
    String rest;
    if (!stringRest(rest, start)) return false;
    out = rest;
    return true;
  }

  // The rest of a string from s_[i_], a byte the scan stopped at.
  [[gnu::noinline]] bool stringRest(String& out, size_t start) {
    char* begin = nullptr;  // of the decoded text, once there is an escape
    char* w = nullptr;      // where it goes on
    size_t run = start;
    for (;; i_ = scan::Next<Stop::Any>(s_, i_)) {
      if (i_ >= s_.size()) return endOfInput(), false;
      unsigned char c = at(i_);
      if (c == '"') break;
      if (c >= 0x80) {
        size_t n = scan::UTF8Len(s_, i_);
        if (n == 0) return fail(base::Errorf("invalid UTF-8 in string at offset {}", i_)), false;
        if (lineSeparatorAt(i_)) out.marshalForm = false;
        out.utf16Order = out.utf16Order || c >= 0xEE;
        i_ += n;
        continue;
      }
      if (c < 0x20) return fail(), false;
      if (c != '\\') {  // <>&, which the generic form escapes
        out.marshalForm = false;
        ++i_;
        continue;
      }
      if (!w) {
        // Decoding never lengthens a text and each string is decoded once, so one buffer
        // the size of the whole text holds every decoded string without moving: the views
        // into it stay valid.
        if (!doc_.decoded_) doc_.decoded_ = std::make_unique_for_overwrite<char[]>(s_.size());
        begin = w = doc_.decoded_.get() + doc_.decodedUsed_;
      }
      std::memcpy(w, s_.data() + run, i_ - run);
      w += i_ - run;
      if (++i_ >= s_.size()) return endOfInput(), false;
      char e = s_[i_++];
      if (int c = scan::ShortEscape(e); c >= 0) {
        *w++ = static_cast<char>(c);
        if (e == '/') out.jcsForm = out.marshalForm = false;  // neither form writes \/
      } else if (e == 'u') {
        bool lower = true;
        long cp = hex4(i_, lower);
        if (cp < 0) {
          if (i_ + 4 > s_.size()) return endOfInput(), false;
          while (std::isxdigit(at(i_))) ++i_;
          return fail(), false;
        }
        i_ += 4;
        auto u = static_cast<std::uint32_t>(cp);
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
            long lo = hex4(i_ + 2, lower);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              u = 0x10000 + ((high - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
              i_ += 6;
            }
          }
        }
        w = scan::PutUTF8(w, u);
      } else {
        --i_;
        return fail(), false;
      }
      run = i_;
    }
    if (w) {
      std::memcpy(w, s_.data() + run, i_ - run);
      w += i_ - run;
      out.text = std::string_view(begin, static_cast<size_t>(w - begin));
      doc_.decodedUsed_ = static_cast<size_t>(w - doc_.decoded_.get());
      out.escaped = true;
    } else {
      out.text = std::string_view(s_.data() + start, i_ - start);
    }
    ++i_;  // closing quote
    return true;
  }

  [[gnu::always_inline]] Read stringValue() {
    size_t begin = i_;
    String t;
    if (!string(t)) return {kFailed};
    Value& v = add();
    v.kind = Value::Kind::String;
    v.text = t.text;
    v.jcsForm = t.jcsForm;
    v.marshalForm = t.marshalForm;
    if (t.escaped) {
      v.first = static_cast<std::uint32_t>(begin);
      v.count = static_cast<std::uint32_t>(i_ - begin);
    }
    return last(t.jcsForm, t.marshalForm);
  }

  Read array(int depth) {
    if (depth > kMaxDepth) return fail(base::Error("json: nesting too deep"));
    size_t start = i_++;
    size_t mark = elemStack_.size();
    bool leadSpace = false;
    unsigned char c = peek(leadSpace);
    bool jcsForm = !leadSpace, marshalForm = jcsForm;
    if (c == ']') {
      ++i_;
    } else {
      while (true) {
        bool space = false;
        peek(space);
        Read e = nested(depth, {});
        if (e.index == kFailed) return e;
        elemStack_.push_back(e.index);
        c = peek(space);
        // Flags are combined with & rather than &&: no branch to guess.
        jcsForm &= !space & e.jcsForm;
        marshalForm &= !space & e.marshalForm;
        if (c == ',') {
          ++i_;
          continue;
        }
        if (c == ']') {
          ++i_;
          break;
        }
        return fail();
      }
    }
    Value& a = add();
    a.kind = Value::Kind::Array;
    a.jcsForm = jcsForm;
    a.marshalForm = marshalForm;
    a.text = std::string_view(s_.data() + start, i_ - start);
    a.first = static_cast<std::uint32_t>(doc_.elements_.size());
    a.count = static_cast<std::uint32_t>(elemStack_.size() - mark);
    doc_.elements_.insert(doc_.elements_.end(), elemStack_.begin() + static_cast<long>(mark), elemStack_.end());
    elemStack_.resize(mark);
    return last(jcsForm, marshalForm);
  }

  Read object(int depth) {
    if (depth > kMaxDepth) return fail(base::Error("json: nesting too deep"));
    size_t start = i_++;
    size_t mark = memberStack_.size();
    bool leadSpace = false;
    unsigned char c = peek(leadSpace);
    bool jcsForm = !leadSpace, marshalForm = jcsForm, allOrdered = true, utf16Names = false;
    size_t valueEnd = 0;        // of the member before
    std::string_view prevName;  // of the member before
    if (c == '}') {
      ++i_;
    } else {
      while (true) {
        bool space = false;
        if (peek(space) != '"') return fail();
        const size_t nameAt = i_;
        String name;
        if (!string(name)) return {kFailed};
        bool colonSpace = false;
        if (peek(colonSpace) != ':') return fail();
        ++i_;
        peek(colonSpace);
        Read val = nested(depth, name.text);
        if (val.index == kFailed) return val;
        // Written in the text's order only when that is the writers' order: byte order, and
        // for RFC 8785 no name whose UTF-16 order differs.
        bool ordered = memberStack_.size() == mark || nameLess(prevName, name.text);
        prevName = name.text;
        allOrdered &= ordered;
        // An escaped name was not looked at byte by byte.
        utf16Names |= name.utf16Order | (name.escaped && hasUTF16Order(name.text));
        bool joined = memberStack_.size() != mark && nameAt == valueEnd + 1;
        // An unescaped name holds nothing RFC 8785 escapes.
        bool nameAsIs = !name.escaped & !colonSpace;
        memberStack_.push_back({name.text, val.index, static_cast<bool>(nameAsIs & val.jcsForm),
                                static_cast<bool>(nameAsIs & name.marshalForm & val.marshalForm), joined});
        valueEnd = i_;
        c = peek(space);
        space |= colonSpace;
        jcsForm &= !space & ordered & name.jcsForm & !name.utf16Order & val.jcsForm;
        marshalForm &= !space & ordered & name.marshalForm & val.marshalForm;
        if (c == ',') {
          ++i_;
          continue;
        }
        if (c == '}') {
          ++i_;
          break;
        }
        return fail();
      }
    }
    // Sorted by name; of equal names the last one stays.
    auto begin = memberStack_.begin() + static_cast<long>(mark);
    auto byName = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (!allOrdered) {
      // Members out of the text's order or dropped: "joined" no longer holds.
      for (auto it = begin; it != memberStack_.end(); ++it) it->joined = false;
      if (!std::is_sorted(begin, memberStack_.end(), byName)) std::stable_sort(begin, memberStack_.end(), byName);
    }
    Value& o = add();
    o.kind = Value::Kind::Object;
    o.jcsForm = jcsForm;
    o.marshalForm = marshalForm;
    o.utf16Names = utf16Names;
    o.text = std::string_view(s_.data() + start, i_ - start);
    o.first = static_cast<std::uint32_t>(membersUsed_);
    makeRoom(doc_.members_, membersUsed_, static_cast<size_t>(memberStack_.end() - begin));
    Member* to = doc_.members_.data() + membersUsed_;
    for (auto it = begin; it != memberStack_.end(); ++it) {
      if (!allOrdered && it + 1 != memberStack_.end() && (it + 1)->name == it->name) continue;
      ::new (to++) Member(*it);
    }
    membersUsed_ = static_cast<size_t>(to - doc_.members_.data());
    o.count = static_cast<std::uint32_t>(membersUsed_ - o.first);
    memberStack_.resize(mark);
    return last(jcsForm, marshalForm);
  }

  static constexpr size_t kPlaces = 64;
  static constexpr std::uint8_t kPauseAfterMiss = 8;

  std::string_view s_;
  Document& doc_;
  size_t i_ = 0;
  size_t used_ = 0;         // of doc_.values_
  size_t membersUsed_ = 0;  // of doc_.members_
  const int wholeTo_;       // the depth down to which every container is read in full
  // Of each place: the text last kept there, and how many containers are still to be read
  // in full without a look since the look failed.
  struct Place {
    std::string_view kept;
    int depth = 0;
    std::uint8_t misses = 0;
  };
  Place places_[kPlaces] = {};
  std::optional<base::Error> err_;
  std::vector<std::uint32_t> elemStack_;
  std::vector<Member> memberStack_;
};

base::Result<Document> Document::Parse(std::string_view text, int wholeTo) {
  if (text.size() > UINT32_MAX) return base::Fail(base::Error("json: text too large"));
  Document doc;
  doc.text_ = text;
  // About one value and one member to every 16 bytes of a bundle: reserved once, since
  // growing copies what is there and holds both copies for a while (untouched room costs
  // no memory).
  doc.values_.reserve(text.size() / 16 + 16);
  doc.members_.reserve(text.size() / 16 + 16);
  auto root = Parser(text, doc, wholeTo).Run();
  if (!root) return base::Fail(root.error());
  doc.root_ = *root;
  return doc;
}

const Value* Document::Get(const Value& object, std::string_view name) const {
  if (object.kind != Value::Kind::Object) return nullptr;
  auto begin = members_.begin() + object.first, end = begin + object.count;
  // Names are unique; in a small object a look at each length finds it sooner than a
  // search that compares names.
  if (object.count <= 8) {
    for (auto it = begin; it != end; ++it)
      if (it->name.size() == name.size() && std::memcmp(it->name.data(), name.data(), name.size()) == 0)
        return &values_[it->value];
    return nullptr;
  }
  auto it = std::lower_bound(begin, end, name, [](const Member& m, std::string_view n) { return m.name < n; });
  return it != end && it->name == name ? &values_[it->value] : nullptr;
}

void AppendJCSString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = scan::Next<Stop::JCS>(s, 0); i < s.size(); i = scan::Next<Stop::JCS>(s, run)) {
    out.append(s.data() + run, i - run);
    scan::AppendEscape(out, static_cast<unsigned char>(s[i]));
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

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

// A string in a form: text that needs no escaping is copied whole.
template <bool JCS>
void appendString(std::string& out, std::string_view s) {
  if constexpr (JCS) {
    AppendJCSString(out, s);
  } else if (scan::Next<Stop::Marshal>(s, 0) != s.size()) {
    base::json::AppendString(out, s);
  } else {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  }
}

template <bool JCS>
void appendName(std::string& out, std::string_view n) {
  if (scan::AppendPlainName<JCS ? Stop::JCS : Stop::Marshal>(out, n)) return;
  appendString<JCS>(out, n);
  out.push_back(':');
}

// The two places a form is written to: a text held whole, or a sink fed in pieces of about
// kPiece bytes (a long run is handed on as it stands). Pieces are small enough to stay in
// the cache while the sink encodes and hashes them, and the buffer stays below the size
// the allocator maps and unmaps anew at every call.
struct StringOut {
  std::string& text;
  void Run(std::string_view run) { text.append(run); }
  void Piece() {}
};

struct SinkOut {
  static constexpr size_t kPiece = 16 * 1024;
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

// The members or elements of one container as they are written: those whose text is
// already in the form and stands next to the previous one's in the document (one comma
// between) make one run, copied at once; the others are written one by one.
template <typename Out>
class Items {
 public:
  Items(Out& out, char open) : out_(out), sep_(open) {}

  // Text of the document already in the form.
  void Copy(const char* begin, const char* end) {
    if (runEnd_ && begin == runEnd_ + 1) {
      runEnd_ = end;
      return;
    }
    flush();
    runBegin_ = begin;
    runEnd_ = end;
  }
  // Before an item written anew.
  void Next() {
    flush();
    separate();
  }
  // Before an item written anew that begins with `prefix`, text of the document already in
  // the form (a member's name).
  void Next(std::string_view prefix) {
    flush();
    put(prefix.data(), prefix.size());
  }
  void Close(char close) {
    flush();
    if (sep_ != ',') out_.text.push_back(sep_);
    out_.text.push_back(close);
  }

 private:
  void separate() {
    out_.text.push_back(sep_);
    sep_ = ',';
  }
  void flush() {
    if (!runEnd_) return;
    put(runBegin_, static_cast<size_t>(runEnd_ - runBegin_));
    runBegin_ = runEnd_ = nullptr;
  }
  // Document text after the separator; where the document has the same separator before it
  // (as it has in a compact text), the two are copied at once.
  void put(const char* begin, size_t n) {
    if (begin[-1] == sep_) {
      out_.Run({begin - 1, n + 1});
      sep_ = ',';
      return;
    }
    separate();
    out_.Run({begin, n});
  }

  Out& out_;
  char sep_;  // the opening bracket until an item is written, then ','
  const char* runBegin_ = nullptr;
  const char* runEnd_ = nullptr;
};

// The next member's `"name":`, copied from the document's text where it stands there in the
// form; `text` is the document's.
template <bool JCS, typename Out>
void nextName(Items<Out>& items, Out& out, std::string_view text, std::string_view name) {
  const char* p = name.data();
  bool inText = p > text.data() && p + name.size() + 1 < text.data() + text.size() && p[name.size() + 1] == ':';
  if (inText && (JCS || scan::Next<Stop::Marshal>(name, 0) == name.size())) {
    items.Next({p - 1, name.size() + 3});
    return;
  }
  items.Next();
  appendName<JCS>(out.text, name);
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
    case Value::Kind::String: appendString<JCS>(text, v.text); return;
    case Value::Kind::Array: writeArray<JCS>(out, v); return;
    case Value::Kind::Object: writeObject<JCS>(out, v, override); return;
  }
}

template <bool JCS, typename Out>
void Document::writeArray(Out& out, const Value& v) const {
  Items<Out> items(out, '[');
  for (std::uint32_t i = 0; i < v.count; ++i) {
    const Value& e = Element(v, i);
    if (JCS ? e.jcsForm : e.marshalForm) {
      std::string_view src = source(e);
      items.Copy(src.data(), src.data() + src.size());
      continue;
    }
    items.Next();
    write<JCS>(out, e, nullptr);
    out.Piece();
  }
  items.Close(']');
}

template <bool JCS, typename Out>
void Document::writeObject(Out& out, const Value& v, const RootOverride* override) const {
  Items<Out> items(out, '{');
  const bool utf16 = JCS && (v.utf16Names || (override && hasUTF16Order(override->name)));
  if (!override && !utf16) {  // the members' own order is the output order
    // Members already in the form that follow one another in the text are one run; only
    // its last member's value is looked up, for where the run ends.
    const Member* first = nullptr;
    const Member* last = nullptr;
    auto copyRun = [&] {
      if (!first) return;
      std::string_view tail = source(values_[last->value]);
      items.Copy(first->name.data() - 1, tail.data() + tail.size());
      first = nullptr;
    };
    for (std::uint32_t i = 0; i < v.count; ++i) {
      const Member& m = MemberAt(v, i);
      if (JCS ? m.jcsForm : m.marshalForm) {
        if (!first || !m.joined) {
          copyRun();
          first = &m;
        }
        last = &m;
        continue;
      }
      copyRun();
      nextName<JCS>(items, out, text_, m.name);
      write<JCS>(out, values_[m.value], nullptr);
      out.Piece();
    }
    copyRun();
    items.Close('}');
    return;
  }
  struct Item {
    std::string_view name;
    const Value* value;  // nullptr: the override's text
  };
  std::vector<Item> list;
  list.reserve(v.count + 1);
  for (std::uint32_t i = 0; i < v.count; ++i) {
    const Member& m = MemberAt(v, i);
    if (!override || m.name != override->name) list.push_back({m.name, &values_[m.value]});
  }
  if (override) {
    Item o{override->name, nullptr};
    auto byName = [](const Item& a, const Item& b) { return a.name < b.name; };
    list.insert(std::lower_bound(list.begin(), list.end(), o, byName), o);
  }
  if (utf16) std::sort(list.begin(), list.end(), [](const Item& a, const Item& b) { return UTF16Less(a.name, b.name); });
  for (const auto& it : list) {
    if (it.value) {
      nextName<JCS>(items, out, text_, it.name);
      write<JCS>(out, *it.value, nullptr);
    } else {
      items.Next();
      appendName<JCS>(out.text, it.name);
      out.Run(JCS ? override->jcs : override->marshal);
    }
    out.Piece();
  }
  items.Close('}');
}

// A container kept as its text is read again, whole.
nlohmann::json Document::keptToJSON(const Value& v) const {
  auto whole = Parse(v.text);
  return whole ? whole->ToJSON(whole->Root()) : nlohmann::json();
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

void Document::WriteMarshal(Sink& out, const RootOverride* override) const {
  SinkOut o(out);
  write<false>(o, Root(), Root().kind == Value::Kind::Object ? override : nullptr);
  o.Drain();
}

bool Document::SpliceMarshal(std::string& text, const RootOverride& override) const {
  const Value& root = Root();
  // The root must be the whole text: the writer writes no space around it.
  if (root.kind != Value::Kind::Object || !root.marshalForm || text.data() != text_.data() ||
      text.size() != text_.size() || root.text.data() != text.data() || root.text.size() != text.size())
    return false;
  std::string member;
  appendName<false>(member, override.name);
  member += override.marshal;
  // As the writer does: the member goes before the first member whose name is not less than
  // its own, in place of it when that one has the same name. In the generic form members
  // follow one another with only a comma between.
  size_t at = 1;
  for (std::uint32_t i = 0; i < root.count; ++i) {
    const Member& m = MemberAt(root, i);
    const std::string_view value = source(values_[m.value]);
    const size_t end = static_cast<size_t>(value.data() + value.size() - text.data());
    if (m.name < override.name) {
      at = end + 1;
      continue;
    }
    if (m.name == override.name) {
      text.replace(at, end - at, member);
    } else {
      member.push_back(',');
      text.insert(at, member);
    }
    return true;
  }
  if (root.count > 0) {
    member.insert(member.begin(), ',');
    at = text.size() - 1;
  }
  text.insert(at, member);
  return true;
}

nlohmann::json Document::ToJSON(const Value& v) const {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::True: return true;
    case Value::Kind::False: return false;
    case Value::Kind::Number: return v.number;
    case Value::Kind::String: return std::string(v.text);
    case Value::Kind::Array: {
      if (v.kept) return keptToJSON(v);
      nlohmann::json a = nlohmann::json::array();
      for (std::uint32_t i = 0; i < v.count; ++i) a.push_back(ToJSON(Element(v, i)));
      return a;
    }
    case Value::Kind::Object: {
      if (v.kept) return keptToJSON(v);
      nlohmann::json o = nlohmann::json::object();
      for (std::uint32_t i = 0; i < v.count; ++i) o[std::string(MemberAt(v, i).name)] = ToJSON(values_[MemberAt(v, i).value]);
      return o;
    }
  }
  return nullptr;
}

}  // namespace signing::jsondoc
