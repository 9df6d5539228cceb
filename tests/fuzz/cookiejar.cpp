// The cookie jar on the Set-Cookie values of a reply: the input's first line is the reply's
// URL, each line starting with ">" a URL asked for afterwards, every other line one
// Set-Cookie value; the first byte moves the clock on by up to 255 days before the
// requests. A Cookie header never carries a control character (it would split the request).
#include <chrono>
#include <string>
#include <vector>

#include "fuzz.h"
#include "http/cookiejar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::View(data + 1, size - 1);
  using Clock = http::CookieJar::Clock;
  Clock::time_point now = Clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  http::CookieJar jar([&now] { return now; });

  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    auto end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto reply = http::URL::Parse(lines[0]);
  if (!reply) return 0;
  std::vector<std::string> setCookie;
  std::vector<http::URL> asked = {*reply};
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with('>')) {
      if (auto u = http::URL::Parse(lines[i].substr(1))) asked.push_back(*u);
    } else {
      setCookie.emplace_back(lines[i]);
    }
  }
  jar.SetCookies(*reply, setCookie);
  now += std::chrono::hours(24) * data[0];
  for (const auto& u : asked) {
    std::string header = jar.CookieHeader(u);
    for (unsigned char c : header) {
      if (c < 0x20 || c == 0x7F) fuzz::Fail("a Cookie header carries a control character", header);
    }
  }
  return 0;
}
