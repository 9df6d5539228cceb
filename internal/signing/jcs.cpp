#include "signing/jcs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace signing::jcs {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, const std::string& s) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of characters copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  }
  out.append(s, run, std::string::npos);
  out.push_back('"');
}

// UTF-16 order differs from UTF-8 byte order only between characters above U+FFFF
// (surrogate pairs, lead byte F0-F4) and U+E000-U+FFFF (lead byte EE or EF).
bool utf16Less(const std::string& a, const std::string& b) {
  auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (pb == b.end()) return false;
  if (pa == a.end()) return true;
  // Back up to the first byte of the character that holds the difference.
  size_t i = static_cast<size_t>(pa - a.begin());
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  auto la = static_cast<unsigned char>(a[i]);
  auto lb = static_cast<unsigned char>(b[i]);
  bool byteLess = static_cast<unsigned char>(*pa) < static_cast<unsigned char>(*pb);
  if ((la >= 0xF0 && (lb == 0xEE || lb == 0xEF)) || (lb >= 0xF0 && (la == 0xEE || la == 0xEF))) return !byteLess;
  return byteLess;
}

bool needsUTF16Sort(const nlohmann::json& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (char ch : it.key())
      if (static_cast<unsigned char>(ch) >= 0xEE) return true;
  }
  return false;
}

base::Result<> write(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case T::number_integer: AppendNumber(out, static_cast<double>(v.get<std::int64_t>())); return {};
    case T::number_unsigned: AppendNumber(out, static_cast<double>(v.get<std::uint64_t>())); return {};
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return base::Fail(base::Error("jcs: number out of range"));
      AppendNumber(out, d);
      return {};
    }
    case T::string: appendString(out, v.get_ref<const std::string&>()); return {};
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write(out, e); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case T::object: {
      out.push_back('{');
      auto member = [&](const std::string& key, const nlohmann::json& value, bool first) {
        if (!first) out.push_back(',');
        appendString(out, key);
        out.push_back(':');
        return write(out, value);
      };
      // The object keeps its members in byte order; re-sort only when UTF-16 order differs.
      if (!needsUTF16Sort(v)) {
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it, first = false)
          if (auto r = member(it.key(), it.value(), first); !r) return r;
      } else {
        std::vector<nlohmann::json::const_iterator> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
        std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return utf16Less(x.key(), y.key()); });
        bool first = true;
        for (const auto& it : items) {
          if (auto r = member(it.key(), it.value(), first); !r) return r;
          first = false;
        }
      }
      out.push_back('}');
      return {};
    }
    default: return base::Fail(base::Error("jcs: unsupported JSON value"));
  }
}

}  // namespace

void AppendNumber(std::string& out, double d) {
  if (d == 0) {
    out.push_back('0');
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits and their decimal exponent: d = 0.DIGITS × 10^n.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 2) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  int n = exp + 1;
  int k = static_cast<int>(digits.size());

  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n), std::string::npos);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
}

base::Result<std::string> FromValue(const nlohmann::json& v) {
  std::string out;
  if (auto r = write(out, v); !r) return base::Fail(r.error());
  return out;
}

base::Result<std::string> Transform(std::string_view json) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflow
    return base::Fail(base::Errorf("jcs: invalid JSON: {}", e.what()));
  }
  return FromValue(v);
}

}  // namespace signing::jcs
