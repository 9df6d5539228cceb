/*
 * Parses URL strings into URL fields and turns the fields back into text. Parse rejects control
 * bytes, splits off the fragment and passes the rest to parseNoFragment, which peels off the
 * scheme, query, opaque part and authority in that order and validates each piece with checkHost,
 * validUserinfo and checkEscapes. Each error from Parse is wrapped with the input quoted after
 * HideURLPasswords. String reassembles the stored fields without escaping, RequestURI escapes path
 * and query for the request line, and ResolveReference merges a reference onto this URL, using
 * resolvePath to collapse dot segments.
 */
#include "http/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace http {

namespace {

// The extra range check limits this to ASCII, since isalnum alone may accept high bytes under some
// locales.
bool isAlnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Checks the %-escapes of a component; in a host also the characters a host may hold.
base::Result<> checkEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A '%' needs two hex digits after it: "%41" passes, while "%4" at the end fails, and the
      // quoted excerpt is at most three bytes.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      i += 3;
      continue;
    }
    // Only ASCII bytes are restricted in a host, so high bytes pass; brackets and colons are
    // allowed for IPv6 literals and ports.
    if (host && c < 0x80 && !isAlnum(c) && std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos) {
      return base::Fail(base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    ++i;
  }
  return {};
}

// Accepts an empty string, or ':' followed by zero or more digits, so "host:" passes and "host:8x"
// fails.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<> checkHost(std::string_view host) {
  // A bracketed literal takes its port from after the last ']', so colons inside the brackets are
  // not port separators: "[::1]:443" checks ":443".
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail(base::Error("missing ']' in host"));
    auto colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colonPort)));
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colonPort)));
    }
  }
  return checkEscapes(host, true);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    // '@' is allowed because the authority is split at its last '@', which leaves any earlier '@'
    // in the userinfo.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<URL> parseNoFragment(std::string_view raw) {
  URL u;
  // The asterisk form is kept whole as the path, with no other field set.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scans for a scheme: letters anywhere, and digits, '+', '-' and '.' after the first byte, ended
  // by a colon; any other byte, a leading digit or no colon at all means there is no scheme and
  // rest keeps the whole input.
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(c) && c < 0x80) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon, as in ":foo", is an error rather than a relative path.
      if (i == 0) return base::Fail(base::Error("missing protocol scheme"));
      u.Scheme = base::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // A single trailing '?' sets ForceQuery with an empty query; otherwise everything after the
  // first '?' is the raw query, so "/a?b?" gives RawQuery "b?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, text not starting with '/' is opaque ("mailto:x@y" keeps Opaque "x@y"); without
  // one, a colon in the first segment would read as a scheme and is refused.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail(base::Error("first path segment in URL cannot contain colon"));
    }
  }

  // An authority needs "//"; without a scheme, a path starting "///" stays a path.
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.HasAuthority = true;
    // The last '@' splits userinfo from host, so an '@' inside a password stays in the userinfo.
    auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // The host is checked before the userinfo, so when both are bad the host error is reported.
    if (auto r = checkHost(host); !r) return base::Fail(r.error());
    u.Host = std::string(host);
    if (at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      // A bad escape is not quoted here: it may stand in the password.
      if (!validUserinfo(userinfo) || !checkEscapes(userinfo, false)) {
        return base::Fail(base::Error("net/url: invalid userinfo"));
      }
      u.User = std::string(userinfo);
      u.HasUser = true;
    }
  }
  // The path, empty or not, is stored as given; only its escapes are checked.
  if (auto r = checkEscapes(rest, false); !r) return base::Fail(r.error());
  u.Path = std::string(rest);
  return u;
}

// Removes "." and ".." segments the way Go's net/url does.
std::string resolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  // Joins a relative reference to base's directory (everything through base's last '/') or takes
  // an absolute one whole, then rebuilds the result segment by segment.
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  // With both inputs empty the result stays empty rather than "/".
  if (full.empty()) return "";

  // dst always starts with '/', and ".." never climbs above the root: "/a/../../b" becomes "/b".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in "." or ".." keeps a trailing slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // The leading empty segment of an absolute path leaves a doubled slash at the front, removed
  // here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Escapes what may not travel raw in a request line; existing escapes stay as they are.
std::string escapeForWire(std::string_view s, std::string_view allowed) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Each byte outside the allowed set becomes %XX in uppercase hex; every caller allows '%',
      // so existing escapes pass through unchanged.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What follows "://" (or a leading "//") up to the first "/", "?" or "#".
std::string_view authorityOf(std::string_view raw) {
  // A leading "//" also starts an authority; with neither form the result is empty.
  auto sep = raw.starts_with("//") ? 0 : raw.find("://");
  if (sep == std::string_view::npos) return raw.substr(0, 0);
  raw.remove_prefix(raw.find("//", sep) + 2);
  return raw.substr(0, raw.find_first_of("/?#"));
}

}  // namespace

base::Result<URL> URL::Parse(std::string_view raw) {
  auto fail = [&](const base::Error& cause) {
    const std::string hidden = base::HideURLPasswords(raw);
    // A password with a raw "/", "?" or "#" ends the authority early, and its first part
    // would be quoted as the port: the cause names the userinfo instead.
    const std::string_view authority = authorityOf(raw);
    // Offset of the first byte that HideURLPasswords changed; when it falls inside an authority
    // without '@', a password was cut short by '/', '?' or '#'.
    const auto firstHidden = std::ranges::mismatch(raw, hidden).in1 - raw.begin();
    if (firstHidden < authority.data() + authority.size() - raw.data() && authority.find('@') == std::string_view::npos) {
      const base::Error userinfo("net/url: invalid userinfo");
      return base::Fail(base::Wrapf(userinfo, "parse {}: {}", base::Quote(hidden), userinfo.Text()));
    }
    return base::Fail(base::Wrapf(cause, "parse {}: {}", base::Quote(hidden), cause.Text()));
  };
  // Control bytes are rejected before any splitting, so a newline anywhere fails the whole URL.
  if (hasControlByte(raw)) return fail(base::Error("net/url: invalid control character in URL"));
  // The first '#' starts the fragment; any later '#' belongs to it.
  auto hash = raw.find('#');
  auto u = parseNoFragment(raw.substr(0, hash));
  if (!u) return fail(u.error());
  if (hash != std::string_view::npos) {
    auto frag = raw.substr(hash + 1);
    if (auto r = checkEscapes(frag, false); !r) return fail(r.error());
    u->Fragment = std::string(frag);
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      out += Host;
    }
    // A relative path under a host gets a '/' so it does not run into the host or port.
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += '/';
    out += Path;
  }
  // ForceQuery keeps a lone '?' even when the query is empty.
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Redacted() const { return base::HideURLPasswords(String()); }

std::string URL::Hostname() const {
  std::string_view h = Host;
  // Brackets are stripped from a literal, so "[::1]:80" gives "::1"; otherwise the text before the
  // last colon is returned.
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // A colon inside brackets is not a port separator: "[::1]" gives "" while "[::1]:80" gives "80".
  if (!h.empty() && h[0] == '[' && h.rfind(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  // The opaque part is sent as stored; an empty path becomes "/", and the query's allowed set also
  // keeps '?' unescaped.
  std::string out = Opaque.empty() ? escapeForWire(Path, "-._~!$&'()*+,;=:@[]/%") : Opaque;
  if (out.empty()) out = "/";
  if (ForceQuery || !RawQuery.empty()) out += "?" + escapeForWire(RawQuery, "-._~!$&'()*+,;=:@[]/?%");
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.Scheme.empty()) u.Scheme = Scheme;
  // A reference with its own scheme, host or user is taken whole, apart from the inherited scheme;
  // its path only loses dot segments.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    u.Path = resolvePath(ref.Path, "");
    return u;
  }
  // An opaque reference keeps no user, host or path.
  if (!ref.Opaque.empty()) {
    u.User.clear();
    u.HasUser = false;
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  // A reference with no path and no query keeps this URL's query, and its fragment too when the
  // reference has none.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    u.RawQuery = RawQuery;
    u.ForceQuery = ForceQuery;
    if (ref.Fragment.empty()) u.Fragment = Fragment;
  }
  u.Host = Host;
  u.HasAuthority = HasAuthority;
  u.User = User;
  u.HasUser = HasUser;
  // The reference path is resolved against this URL's directory: base "/a/b" with ref "c" gives
  // "/a/c".
  u.Path = resolvePath(Path, ref.Path);
  return u;
}

}  // namespace http
