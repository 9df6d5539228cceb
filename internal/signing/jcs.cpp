#include "signing/jcs.h"

#include <charconv>
#include <cmath>

#include "signing/jsondoc.h"

namespace signing::jcs {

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
  char digitBuf[24];
  size_t k = 0;
  digitBuf[k++] = sci[0];
  for (size_t i = 2; i < e; ++i) digitBuf[k++] = sci[i];
  std::string_view digits(digitBuf, k);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  int n = exp + 1;
  int kd = static_cast<int>(k);

  if (kd <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - kd), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (kd > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
}

base::Result<std::string> Transform(std::string_view json) {
  auto doc = jsondoc::Document::Parse(json);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "jcs"));
  std::string out;
  out.reserve(json.size());
  doc->WriteJCS(out);
  return out;
}

}  // namespace signing::jcs
