// One WebSocket connection over Boost.Beast, plain or TLS. Every member runs on the
// link's I/O thread; the link hands work to it and waits for the outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace ws::detail {

struct Target {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // host, with ":port" when the port is not the default
  std::string target;      // path and query, "/" at least
};

// Splits a ws:// or wss:// address.
base::Result<Target> ParseURL(std::string_view url);

class Conn {
 public:
  virtual ~Conn() = default;
  // Resolves, connects, verifies TLS and upgrades. Does not time out by itself: the link
  // calls Close when the opening takes too long or is called off.
  virtual boost::asio::awaitable<base::Result<>> Open() = 0;
  // The next data frame, whole, whatever its size.
  virtual boost::asio::awaitable<base::Result<std::string>> Read() = 0;
  // One text frame.
  virtual boost::asio::awaitable<base::Result<>> Write(std::string text) = 0;
  // Closes the network connection; pending and later operations fail.
  virtual void Close() = 0;
};

// `tls` is needed for wss:// only and must outlive the connection.
std::shared_ptr<Conn> MakeConn(boost::asio::io_context& ioc, const Target& t, boost::asio::ssl::context* tls);

// A TLS client context that verifies servers against the system's trusted roots.
std::unique_ptr<boost::asio::ssl::context> MakeTLSContext();

}  // namespace ws::detail
