// One WebSocket connection over Boost.Beast, plain or TLS. Every member runs on the
// link's I/O thread.
#pragma once

#include <chrono>
#include <functional>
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
  // Called on the I/O thread when the connection ends itself because a write made no
  // progress for the write time-out, before pending operations fail. Set before Open.
  std::function<void(const base::Error&)> onWriteTimeout;
  // Resolves, connects, verifies TLS and upgrades. Does not time out by itself: the link
  // calls Close when the opening takes too long or is called off.
  virtual boost::asio::awaitable<base::Result<>> Open() = 0;
  // The next data frame, whole, whatever its size. The text lies in the connection's read
  // buffer and stays valid until the next Read.
  virtual boost::asio::awaitable<base::Result<std::string_view>> Read() = 0;
  // While the link reads nothing: returns when StopAwaitingEnd is called, or with the error
  // a read would have met when the hub ends the connection first (or Close is called).
  // Frames that arrive meanwhile wait unread and do not wake it: it wakes only for the hub's
  // end of the connection (its FIN, a reset, an error), Close or StopAwaitingEnd, so a paused
  // link sleeps and still sees the hub go away.
  virtual boost::asio::awaitable<base::Result<>> AwaitEnd() = 0;
  virtual void StopAwaitingEnd() = 0;
  // One text frame; `text` must stay valid until the write ends. A write that makes no
  // progress for the write time-out fails with "write: i/o timeout" and ends the connection.
  virtual boost::asio::awaitable<base::Result<>> Write(std::string_view text) = 0;
  // While on, what is written waits in the socket to leave in as few TCP segments as it
  // fits; turning it off sends what waits at once. For a run of frames written back to back.
  virtual void Gather(bool on) = 0;
  // Closes the network connection; pending and later operations fail.
  virtual void Close() = 0;
};

// `tls` is needed for wss:// only and must outlive the connection.
std::shared_ptr<Conn> MakeConn(boost::asio::io_context& ioc, const Target& t, boost::asio::ssl::context* tls,
                               std::chrono::milliseconds writeTimeout);

// A TLS client context that verifies servers against the system's trusted roots.
std::unique_ptr<boost::asio::ssl::context> MakeTLSContext();

}  // namespace ws::detail
