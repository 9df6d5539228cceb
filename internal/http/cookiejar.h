// An in-memory cookie jar by RFC 6265's basic rules (domain, path, secure, expiry),
// without a public-suffix list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/url.h"

namespace http {

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  explicit CookieJar(std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Stores the cookies of the Set-Cookie field values of a response to `u`.
  void SetCookies(const URL& u, const std::vector<std::string>& setCookie);
  // The Cookie field value to send with a request to `u`, or empty.
  std::string CookieHeader(const URL& u);

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool hostOnly = false, secure = false, persistent = false;
    Clock::time_point expires;
    std::uint64_t seq = 0;  // creation order
  };

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by domain;path;name
  std::uint64_t nextSeq_ = 0;
};

}  // namespace http
