#include "activate.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "cezih/client.h"
#include "config/config.h"
#include "http/client.h"
#include "http/curl_transport.h"
#include "logger/logger.h"
#include "platform/platform.h"

namespace bridge {

namespace {

namespace json = base::json;

struct Reply {
  bool OK = false;
  std::string APIToken;
  std::int64_t BridgeID = 0;
  std::string BridgeName;
  std::string Role;
  std::optional<std::int64_t> DoctorID;
  std::int64_t OrgID = 0;
  std::string CloudURL;
  std::string Error;
};

base::Result<Reply> parseReply(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "reply"); !r) return base::Fail(r.error());
  Reply out;
  base::Result<> r;
  if (r) r = json::ReadBool(*v, "ok", out.OK);
  if (r) r = json::ReadString(*v, "api_token", out.APIToken);
  if (r) r = json::ReadInt(*v, "bridge_id", out.BridgeID);
  if (r) r = json::ReadString(*v, "bridge_name", out.BridgeName);
  if (r) r = json::ReadString(*v, "role", out.Role);
  if (r) r = json::ReadOptInt(*v, "doctor_id", out.DoctorID);
  if (r) r = json::ReadInt(*v, "org_id", out.OrgID);
  if (r) r = json::ReadString(*v, "cloud_url", out.CloudURL);
  if (r) r = json::ReadString(*v, "error", out.Error);
  if (!r) return base::Fail(r.error());
  return out;
}

// `text` with `token` blanked out; a token of a character or three is no credential,
// and blanking it would only garble the text.
std::string blankToken(std::string text, const std::string& token) {
  return token.size() < 4 ? text : base::BlankSecret(std::move(text), token);
}

// The hub's reply as an error text shows it: the value of every member whose name holds
// "token" blanked, also in a reply that is not valid JSON, and the api_token wherever else
// it appears. The console must not show a credential.
std::string withoutTokens(std::string_view body) {
  std::string out(body);
  auto stringEnd = [&](size_t open) {  // the closing quote of the string opened at `open`, or npos
    for (size_t k = open + 1; k < out.size(); ++k) {
      if (out[k] == '\\') ++k;
      else if (out[k] == '"') return k;
    }
    return std::string::npos;
  };
  for (size_t i = out.find('"'); i != std::string::npos; i = out.find('"', i)) {
    size_t end = stringEnd(i);
    if (end == std::string::npos) break;
    size_t colon = out.find_first_not_of(" \t\r\n", end + 1);
    size_t v = colon == std::string::npos ? colon : out.find_first_not_of(" \t\r\n", colon + 1);
    if (v == std::string::npos || out[colon] != ':' ||
        base::ToLower(std::string_view(out).substr(i + 1, end - i - 1)).find("token") == std::string::npos) {
      i = end + 1;
      continue;
    }
    if (out[v] == '"') {
      size_t vend = stringEnd(v);
      out.replace(v + 1, (vend == std::string::npos ? out.size() : vend) - v - 1, "***");
      i = v + 5;
      continue;
    }
    // Any other value: up to the next separator outside strings and brackets.
    size_t stop = v;
    for (int depth = 0; stop < out.size(); ++stop) {
      char c = out[stop];
      if (c == '"') {
        size_t e = stringEnd(stop);
        if (e == std::string::npos) stop = out.size() - 1;
        else stop = e;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    out.replace(v, stop - v, "***");
    i = v + 3;
  }
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (auto t = v->find("api_token"); t != v->end() && t->is_string()) out = blankToken(std::move(out), t->get<std::string>());
  }
  return out;
}

// Text from the hub as the console shows it: the installation token blanked (the hub may
// repeat it), cut and with control characters escaped as in a log line, so that it can
// neither show the credential nor steer the terminal.
std::string fromHub(std::string text, const std::string& installToken) {
  return logger::Escape(logger::Cut(base::HideURLPasswords(blankToken(std::move(text), installToken))));
}

base::Result<> enrol(const std::string& installToken, const std::string& hubBaseURL, std::ostream& out) {
  if (hubBaseURL.empty()) return base::Fail(base::Errorf("-cloud URL je obavezan (npr. {})", config::kHubBaseURL));

  std::string base = hubBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string endpoint = base + "/api/bridge-public/activate";
  json::Writer body;
  body.BeginObject().Key("install_token").String(installToken).Key("hostname").String(platform::Hostname()).EndObject();

  auto req = http::NewRequest(base::Context::Background(), "POST", endpoint, body.Take());
  if (!req) return base::Fail(req.error());
  req->Header.Set("Content-Type", "application/json");
  req->SecretBody = true;  // the installation token goes only to the hub's origin
  // The one-time token is spent by the hub: a configuration that cannot be saved must be
  // known before it is sent.
  if (auto r = config::CheckWritable(); !r) return base::Fail(base::Wrapf(r.error(), "save config: {}", r.error().Text()));

  // An ordinary client: system roots, proxies from the environment, no time-out.
  http::Client client(std::make_shared<http::CurlTransport>());
  auto resp = client.Do(*req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "HTTP error: {}", resp.error().Text()));
  // The API token in the reply is a credential: one that came in clear is not used.
  if (req->URL.Scheme == "https" && resp->Request.URL.Scheme != "https") {
    return base::Fail(base::Errorf("HTTP error: the hub's reply came over plain HTTP from {}",
                                   base::Quote(resp->Request.URL.Redacted())));
  }
  // A body cut short is used as far as it arrived.
  const std::string& text = resp->Body;
  if (resp->StatusCode != 200) {
    return base::Fail(base::Errorf("HTTP {}: {}", resp->StatusCode, fromHub(withoutTokens(text), installToken)));
  }

  auto reply = parseReply(text);
  if (!reply) return base::Fail(base::Errorf("invalid response: {}", fromHub(withoutTokens(text), installToken)));
  if (!reply->OK || reply->APIToken.empty()) {
    return base::Fail(
        base::Errorf("activation rejected: {}", fromHub(blankToken(reply->Error, reply->APIToken), installToken)));
  }

  config::Config cfg = config::Defaults();
  cfg.APIToken = reply->APIToken;
  cfg.BridgeName = reply->BridgeName;
  cfg.Role = reply->Role;
  cfg.DoctorID = reply->DoctorID;
  cfg.CloudURL = reply->CloudURL;
  // A configuration that start-up would refuse must not replace a working one.
  if (auto v = cfg.Validate(); !v) {
    return base::Fail(base::Wrapf(v.error(), "invalid configuration from the hub: {}", v.error().Text()));
  }
  if (auto r = cfg.Save(); !r) return base::Fail(base::Wrapf(r.error(), "save config: {}", r.error().Text()));

  auto path = config::Path();
  out << "Bridge ID: " << reply->BridgeID << "\n"
      << "Bridge name: " << fromHub(reply->BridgeName, installToken) << "\n"
      << "Role: " << fromHub(reply->Role, installToken) << "\n"
      << "Org ID: " << reply->OrgID << "\n"
      << "Config saved: " << (path ? *path : std::string()) << "\n";
  return {};
}

}  // namespace

base::Result<> activate(const std::string& installToken, const std::string& hubBaseURL, std::ostream& out) {
  auto r = enrol(installToken, hubBaseURL, out);
  if (r) return r;
  // The hub may also repeat the token in an address it redirects to, which a transport
  // error names: no error text shows it.
  std::string text = blankToken(r.error().Text(), installToken);
  if (text == r.error().Text()) return r;
  return base::Fail(base::Error::Wrapped(std::move(text), r.error()));
}

}  // namespace bridge
