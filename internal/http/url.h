// URLs as requests and redirects use them: parsed once, kept in their escaped form so
// that printing a URL gives back what was written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

struct URL {
  std::string Scheme;    // lower-cased; empty for a relative reference
  std::string Opaque;    // "mailto:x" style: everything after the scheme's colon
  std::string User;      // userinfo, escaped, without the "@"
  bool HasUser = false;
  std::string Host;      // host or host:port; IPv6 literals keep their brackets
  bool HasAuthority = false;  // "//" was present
  std::string Path;      // escaped, as written
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;    // a "?" with nothing after it
  std::string Fragment;  // escaped, without "#"

  // Parses an absolute URL or a relative reference. Errors read like
  // `parse "http://a b/": invalid character " " in host name`, a password in the quoted
  // text written as "***".
  static base::Result<URL> Parse(std::string_view raw);

  std::string String() const;
  // String() with a password in the userinfo replaced by "***" (base::HideURLPasswords), for
  // every text that shows the URL.
  std::string Redacted() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port without ":", or empty.
  std::string Port() const;
  // Path and query as sent in a request line; characters that cannot travel raw are escaped.
  std::string RequestURI() const;
  // `ref` resolved against this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
};

}  // namespace http
