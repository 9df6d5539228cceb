// The HTTP client: redirects followed by our own code (so that every hop passes the
// transport, and with it the production guard), an optional cookie jar and an overall
// time-out.
#pragma once

#include <chrono>
#include <memory>

#include "http/cookiejar.h"
#include "http/message.h"

namespace http {

class Client {
 public:
  // `timeout` bounds a whole Do, redirects and body included; zero means none.
  explicit Client(std::shared_ptr<Transport> transport, std::shared_ptr<CookieJar> jar = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Sends the request and follows redirects: 301, 302 and 303 go on as GET without body
  // (HEAD stays HEAD), 307 and 308 repeat method and body; a 3xx without Location is
  // returned as it is. The jar's cookies go with every hop and every hop's Set-Cookie
  // fields go into the jar. Response::Request is the last hop's request.
  // Credentials go only to the scheme, host and port of the request: from the first hop
  // that changes one of them on, the Authorization, Cookie and similar fields the caller
  // set are left out, and a 307 or 308 that would take a Request::SecretBody there fails.
  // Failures read like `Post "https://host/path": <cause>`; the cause stays testable
  // with base::Is. At most 10 requests go out in a row: the 10th redirect (after 9 were
  // followed) fails with `... "<location>": stopped after 10 redirects`.
  // A body cut short comes back as far as it arrived, its Response::BodyError named the same way.
  base::Result<Response> Do(const Request& req) const;

  const std::shared_ptr<CookieJar>& Jar() const { return jar_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<CookieJar> jar_;
  std::chrono::milliseconds timeout_;
};

}  // namespace http
