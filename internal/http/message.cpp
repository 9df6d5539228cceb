/*
 * Implements the header container, the token check and the request builder. Header lookups scan
 * the field list in insertion order and compare names with EqualFold, so Get returns the earliest
 * match, Values returns every match, and Set removes all matches before appending one field at the
 * end. NewRequest defaults an empty method to GET, checks it as a token with no high bytes, parses
 * the URL and trims one trailing colon from the host before filling a Request bound to the
 * caller's context.
 */
#include "http/message.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first so std::equal never reads past b; each byte is cast to unsigned
  // char before std::tolower, and folding follows the current C locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  // The replacement lands at the end of the list, not where the old field stood; on an absent name
  // this only appends.
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Bytes at 0x80 and above pass here, so a caller that needs pure ASCII must check them
    // separately, as NewRequest does.
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url, std::string body) {
  if (method.empty()) method = "GET";
  // IsToken accepts high bytes, so a method also needs this scan: a UTF-8 "GÉT" passes IsToken but
  // fails here.
  if (!IsToken(method) || std::any_of(method.begin(), method.end(), [](unsigned char c) { return c >= 0x80; })) {
    return base::Fail(base::Errorf("net/http: invalid method {}", base::Quote(method)));
  }
  auto u = URL::Parse(url);
  if (!u) return base::Fail(u.error());
  // "host:" means the default port.
  if (!u->Host.empty() && u->Host.back() == ':') u->Host.pop_back();
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(*u);
  r.Body = std::move(body);
  r.Ctx = ctx;
  return r;
}

Transport::~Transport() = default;

}  // namespace http
