/*
 * Parses Set-Cookie field values, stores the resulting cookies in a map keyed by
 * "domain;path;name", and builds the Cookie field value for a request URL. SetCookies checks each
 * cookie's domain against the response host, fills in a default path, and removes an entry when
 * its Max-Age or Expires is already past. A replaced entry keeps its creation sequence.
 * CookieHeader first drops expired persistent entries. It then picks entries by domain, path and
 * the secure flag, and orders them by path length and then by age. Both methods read the clock
 * through now_ before taking mu_.
 */
#include "http/cookiejar.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "http/message.h"

namespace http {

namespace {

struct SetCookie {
  std::string name, value, domain, path;
  bool secure = false;
  int maxAge = 0;  // <0: delete now, 0: not given, >0: seconds
  std::optional<CookieJar::Clock::time_point> expires;
};

// A time_t as a clock time, clamped to the clock's range: "never expires" dates such as
// the year 9999 lie beyond what a nanosecond clock holds.
CookieJar::Clock::time_point clockTime(time_t t) {
  using Clock = CookieJar::Clock;
  constexpr auto maxSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  constexpr auto minSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
  if (t >= maxSecs) return Clock::time_point::max();
  if (t <= minSecs) return Clock::time_point::min();
  return Clock::from_time_t(t);
}

// Trims the text, then strips one pair of surrounding quotes if allowed. It rejects control bytes,
// non-ASCII bytes, quote, semicolon and backslash. For example, "\"abc\"" with quotes allowed
// gives abc, while a"b gives nullopt.
std::optional<std::string> cookieValue(std::string_view raw, bool allowQuotes) {
  std::string v = base::TrimSpace(raw);
  if (allowQuotes && v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char b : v) {
    if (b < 0x20 || b >= 0x7F || b == '"' || b == ';' || b == '\\') return std::nullopt;
  }
  return v;
}

// Splits the line on ';'. The first part must be name=value with a token name; an empty line fails
// because it has no '='. Attributes with a rejected value are skipped, and unknown attributes are
// ignored.
std::optional<SetCookie> parseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto semi = line.find(';', start);
    parts.push_back(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string first = base::TrimSpace(parts[0]);
  auto eq = first.find('=');
  if (eq == std::string::npos) return std::nullopt;
  SetCookie c;
  c.name = base::TrimSpace(first.substr(0, eq));
  if (!IsToken(c.name)) return std::nullopt;
  auto value = cookieValue(first.substr(eq + 1), true);
  if (!value) return std::nullopt;
  c.value = *value;

  for (size_t i = 1; i < parts.size(); ++i) {
    std::string part = base::TrimSpace(parts[i]);
    if (part.empty()) continue;
    auto peq = part.find('=');
    std::string attr = base::ToLower(base::TrimSpace(part.substr(0, peq)));
    // An attribute without '=' gets an empty value, which passes cookieValue, so a bare "Secure"
    // is accepted.
    auto val = cookieValue(peq == std::string::npos ? std::string_view() : std::string_view(part).substr(peq + 1), false);
    if (!val) continue;
    if (attr == "secure") {
      c.secure = true;
    } else if (attr == "domain") {
      c.domain = *val;
    } else if (attr == "path") {
      c.path = *val;
    } else if (attr == "max-age") {
      int secs = 0;
      auto [p, ec] = std::from_chars(val->data(), val->data() + val->size(), secs);
      // from_chars fails on '+', on trailing text and on overflow. A nonzero value with a leading
      // zero is also skipped, so "007" is ignored while "0" is accepted.
      if (ec != std::errc() || p != val->data() + val->size() || (secs != 0 && (*val)[0] == '0')) continue;
      // Zero or negative is stored as -1 (delete now), so 0 can keep meaning "not given".
      c.maxAge = secs <= 0 ? -1 : secs;
    } else if (attr == "expires") {
      // curl_getdate returns -1 for an unparsable date, and then Expires is ignored.
      time_t t = curl_getdate(val->c_str(), nullptr);
      if (t != -1) c.expires = clockTime(t);
    }
  }
  return c;
}

// Lower-cased, without port and trailing dot.
std::string canonicalHost(const URL& u) {
  std::string h = base::ToLower(u.Hostname());
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool isIP(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool hasDotSuffix(const std::string& s, const std::string& suffix) {
  // Requires a dot before the suffix. "a.example.com" matches "example.com", but "badexample.com"
  // does not, and equal strings do not either.
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' && s.ends_with(suffix);
}

// Gives the directory of the request path: "/a/b/c" gives "/a/b", "/a" gives "/", and "" or "x"
// give "/".
std::string defaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  auto i = path.rfind('/');
  return i == 0 ? "/" : path.substr(0, i);
}

bool pathMatch(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // Matches only at a segment boundary. A cookie path of "/docs" matches "/docs/x" but not
  // "/docsx". Stored paths always start with '/', so back() has a character.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

CookieJar::CookieJar(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void CookieJar::SetCookies(const URL& u, const std::vector<std::string>& setCookie) {
  if (u.Scheme != "http" && u.Scheme != "https") return;
  std::string host = canonicalHost(u);
  if (host.empty()) return;
  auto now = now_();
  std::lock_guard lock(mu_);
  for (const auto& line : setCookie) {
    auto c = parseSetCookie(line);
    if (!c) continue;
    Entry e;
    e.name = c->name;
    e.value = c->value;
    e.secure = c->secure;
    e.path = (c->path.empty() || c->path[0] != '/') ? defaultPath(u.Path) : c->path;

    // Domain: no attribute makes a host-only cookie; otherwise it must cover the host.
    std::string domain = c->domain;
    if (domain.empty()) {
      e.domain = host;
      e.hostOnly = true;
    } else if (isIP(host)) {
      // For an IP host the Domain attribute must equal the host exactly, and the cookie stays
      // host-only.
      if (domain != host) continue;
      e.domain = host;
      e.hostOnly = true;
    } else {
      if (domain[0] == '.') domain.erase(0, 1);
      // One leading dot is dropped. An empty domain, a second leading dot or a trailing dot then
      // rejects the cookie.
      if (domain.empty() || domain[0] == '.' || domain.back() == '.') continue;
      domain = base::ToLower(domain);
      if (host != domain && !hasDotSuffix(host, domain)) continue;
      e.domain = domain;
    }

    std::string id = e.domain + ";" + e.path + ";" + e.name;
    // Max-Age wins over Expires. Only when Max-Age is absent does a past Expires delete the entry.
    if (c->maxAge < 0 || (c->maxAge == 0 && c->expires && *c->expires <= now)) {
      entries_.erase(id);
      continue;
    }
    if (c->maxAge > 0) {
      e.persistent = true;
      e.expires = now + std::chrono::seconds(c->maxAge);
    } else if (c->expires) {
      e.persistent = true;
      e.expires = *c->expires;
    }
    auto old = entries_.find(id);
    // Keeping the old sequence keeps a replaced cookie in its original send order.
    e.seq = old != entries_.end() ? old->second.seq : nextSeq_++;
    entries_[id] = std::move(e);
  }
}

std::string CookieJar::CookieHeader(const URL& u) {
  if (u.Scheme != "http" && u.Scheme != "https") return "";
  std::string host = canonicalHost(u);
  if (host.empty()) return "";
  bool https = u.Scheme == "https";
  std::string path = u.Path.empty() ? "/" : u.Path;
  auto now = now_();

  std::vector<const Entry*> send;
  std::lock_guard lock(mu_);
  // Session entries are not persistent and so are never purged here.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.persistent && kv.second.expires <= now; });
  for (const auto& [id, e] : entries_) {
    // A host-only entry must equal the host; a domain entry also covers its subdomains.
    bool domainOK = e.domain == host || (!e.hostOnly && hasDotSuffix(host, e.domain));
    if (domainOK && pathMatch(path, e.path) && (https || !e.secure)) send.push_back(&e);
  }
  // Longer paths first, then older cookies first.
  std::sort(send.begin(), send.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->seq < b->seq;
  });
  std::string out;
  for (const Entry* e : send) {
    if (!out.empty()) out += "; ";
    // Values containing a space or comma are sent inside quotes.
    bool quote = e->value.find_first_of(" ,") != std::string::npos;
    out += e->name + "=" + (quote ? "\"" + e->value + "\"" : e->value);
  }
  return out;
}

}  // namespace http
