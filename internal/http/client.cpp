#include "http/client.h"

#include <optional>

#include "base/text.h"

namespace http {

namespace {

// "Post", "Get": how a failure names the method.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Where a credential may go: scheme, host and port, a default port written out. Printed as
// "https://host:443".
std::string originOf(const URL& u) {
  std::string host = base::ToLower(u.Hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u.Port();
  if (port.empty()) {
    port = u.Scheme == "https" ? "443" : u.Scheme == "http" ? "80" : "";
  } else if (size_t digit = port.find_first_not_of('0'); digit != 0) {
    port = digit == std::string::npos ? "0" : port.substr(digit);  // "08443" is port 8443
  }
  return u.Scheme + "://" + host + ":" + port;
}

bool isSensitive(const std::string& name) {
  for (const char* s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
    if (EqualFold(name, s)) return true;
  }
  return false;
}

// Cancels the client's own deadline when Do returns.
struct CancelOnExit {
  base::CancelFunc f;
  ~CancelOnExit() {
    if (f) f();
  }
};

}  // namespace

Client::Client(std::shared_ptr<Transport> transport, std::shared_ptr<CookieJar> jar, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), jar_(std::move(jar)), timeout_(timeout) {}

base::Result<Response> Client::Do(const Request& ireq) const {
  const std::string op = opName(ireq.Method);
  Request req = ireq;
  CancelOnExit guard;
  std::optional<base::Context::Clock::time_point> deadline;
  if (timeout_.count() > 0) {
    deadline = base::Context::Clock::now() + timeout_;
    auto [ctx, cancel] = base::WithDeadline(ireq.Ctx, *deadline);
    req.Ctx = ctx;
    guard.f = cancel;
  }

  // `Get "<url>": <cause>`, a password in the URL written as "***".
  auto named = [&](const base::Error& cause, const std::string& url) {
    return base::Wrapf(cause, "{} {}: {}", op, base::Quote(base::HideURLPasswords(url)), cause.Text());
  };
  auto fail = [&](const base::Error& cause, const std::string& url) { return base::Fail(named(cause, url)); };

  // The client's own limit, not the caller's, ended the request: the cause says so.
  auto ownTimeout = [&](const base::Error& cause, std::string_view when) {
    auto callerDeadline = ireq.Ctx.Deadline();
    if (deadline && (!callerDeadline || *deadline <= *callerDeadline) && base::Is(cause, base::ErrDeadlineExceeded())) {
      return base::Wrapf(cause, "{} ({})", cause.Text(), when);
    }
    return cause;
  };

  // Credentials go only to the origin they were made for (as curl has done since
  // CVE-2022-27776): the first hop that leaves it drops them for the rest of the way.
  const std::string origin = originOf(ireq.URL);
  bool dropSensitive = false;
  for (int sent = 0;; ++sent) {
    // A body of megabytes is lent to the hop and taken back, not copied for each hop.
    std::string body = std::move(req.Body);
    Request hop = req;
    hop.Body = std::move(body);
    if (jar_) {
      if (std::string cookies = jar_->CookieHeader(hop.URL); !cookies.empty()) {
        std::string existing = hop.Header.Get("Cookie");
        hop.Header.Set("Cookie", existing.empty() ? cookies : existing + "; " + cookies);
      }
    }
    auto resp = transport_->RoundTrip(hop);
    req.Body = std::move(hop.Body);
    if (!resp) return fail(ownTimeout(resp.error(), "Client.Timeout exceeded while awaiting headers"), hop.URL.String());
    if (resp->BodyError) {
      resp->BodyError = named(ownTimeout(*resp->BodyError, "Client.Timeout or context cancellation while reading body"),
                              hop.URL.String());
    }
    resp->Request = hop;
    resp->Request.Ctx = ireq.Ctx;
    if (jar_) jar_->SetCookies(hop.URL, resp->Header.Values("Set-Cookie"));

    if (!isRedirect(resp->StatusCode)) return resp;
    std::string loc = resp->Header.Get("Location");
    if (loc.empty()) return resp;
    auto locURL = URL::Parse(loc);
    if (!locURL) {
      return fail(base::Errorf("failed to parse Location header {}: {}", base::Quote(base::HideURLPasswords(loc)),
                               locURL.error().Text()),
                  hop.URL.String());
    }
    if (sent + 1 >= 10) return fail(base::Error("stopped after 10 redirects"), loc);

    Request next;
    next.URL = req.URL.ResolveReference(*locURL);
    next.Ctx = req.Ctx;
    next.MaxBodyBytes = req.MaxBodyBytes;
    if (originOf(next.URL) != origin) dropSensitive = true;
    if (resp->StatusCode == 307 || resp->StatusCode == 308) {
      // A body that holds credentials cannot go on without them: the redirect is refused.
      if (req.SecretBody && dropSensitive) {
        return fail(base::Errorf("redirect to {} refused: the request body holds credentials, which go only to {}",
                                 base::Quote(next.URL.Redacted()), origin),
                    hop.URL.String());
      }
      next.Method = req.Method;
      next.Body = req.Body;
      next.SecretBody = req.SecretBody;
    } else {
      next.Method = (req.Method == "GET" || req.Method == "HEAD") ? req.Method : "GET";
    }
    // The caller's fields go with every hop; credentials and cookies only while the
    // redirects stay on the first request's origin.
    for (const auto& [name, value] : ireq.Header.Fields()) {
      if (dropSensitive && isSensitive(name)) continue;
      next.Header.Add(name, value);
    }
    req = std::move(next);
  }
}

}  // namespace http
