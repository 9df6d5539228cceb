// Requests, responses and the one-hop transport seam that the production guard wraps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/url.h"

namespace http {

// Header fields: names compare without regard to case, a name may repeat, and the order
// in which fields were added is kept.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
// An HTTP token (method or header name).
bool IsToken(std::string_view s);

struct Request {
  std::string Method = "GET";
  http::URL URL;
  http::Header Header;
  // The whole body; empty for none. It can always be sent again.
  std::string Body;
  // The body holds a credential (a client secret, a one-time token): a redirect never sends
  // it to another scheme, host or port.
  bool SecretBody = false;
  // Bounds the request: cancellation aborts it, the deadline limits it, and values in it
  // (the production switch) travel with it through every hop.
  base::Context Ctx = base::Context::Background();
  // A bound on the reply body below the transport's own, for replies that are read whole
  // into memory; zero: the transport's bound alone.
  size_t MaxBodyBytes = 0;
};

// Builds a request; a malformed method or URL fails here
// (`parse "http://a b/": invalid character " " in host name`).
base::Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url,
                                 std::string body = {});

struct Response {
  int StatusCode = 0;
  http::Header Header;
  // The whole body as far as it could be read.
  std::string Body;
  // Set when the body broke off after the header had arrived; Body then holds what was
  // read. A JSON reader may ignore it (a cut reply does not parse); a caller that hands
  // the bytes on unparsed must fail with it.
  std::optional<base::Error> BodyError;
  // The request of the hop that produced this response (after redirects: the last one),
  // without its body.
  http::Request Request;
};

// Sends one request and returns one response: no redirects are followed and no cookies
// are added. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport();
  virtual base::Result<Response> RoundTrip(const Request& req) = 0;
};

}  // namespace http
