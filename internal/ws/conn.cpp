#include "ws/conn.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

base::Error closedError() { return base::Error("use of closed network connection"); }

// After answering a close frame from the hub the link waits this long for the hub to end
// the TCP connection, then ends it itself.
constexpr auto kCloseWait = std::chrono::seconds(2);

// A read buffer larger than this is freed once its frame has been handled.
constexpr std::size_t kKeptReadBuffer = 1u << 20;
// Frames are written in pieces of this size; each piece written counts as progress.
constexpr std::size_t kWritePiece = 64u << 10;

template <class Next>
class ConnT final : public Conn, public std::enable_shared_from_this<ConnT<Next>> {
 public:
  template <class... Args>
  ConnT(asio::io_context& ioc, Target t, std::chrono::milliseconds writeTimeout, Args&&... args)
      : ws_(ioc, std::forward<Args>(args)...),
        resolver_(ioc),
        closing_(ioc),
        writeDog_(ioc),
        t_(std::move(t)),
        writeTimeout_(writeTimeout) {}

  asio::awaitable<base::Result<>> Open() override {
    auto self = this->shared_from_this();
    auto [rec, results] = co_await resolver_.async_resolve(t_.host, t_.port, kTuple);
    if (closed_) co_return base::Fail(closedError());
    if (rec) co_return base::Fail(base::Errorf("lookup {}: {}", t_.host, rec.message()));

    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(results, kTuple);
    if (closed_) co_return base::Fail(closedError());
    if (cec) co_return base::Fail(base::Errorf("dial tcp {}:{}: {}", t_.host, t_.port, cec.message()));
    // Frames are small and answered at once: no coalescing delay.
    boost::system::error_code nec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nec);

    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      if (!isIPLiteral(t_.host)) SSL_set_tlsext_host_name(tls.native_handle(), t_.host.c_str());
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(t_.host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (closed_) co_return base::Fail(closedError());
      if (hec) co_return base::Fail(base::Errorf("tls: {}", hec.message()));
    }

    // Reads never time out and have no size limit. The closing handshake that answers a
    // hub's close frame is bounded by the control callback below: the library arms no timer
    // for a closing that a read started.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(10);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(0);
    ws_.write_buffer_bytes(kWritePiece);
    auto [wec] = co_await ws_.async_handshake(t_.hostHeader, t_.target, kTuple);
    if (closed_) co_return base::Fail(closedError());
    if (wec) co_return base::Fail(base::Errorf("websocket: {}", wec.message()));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || closeReceived_) return;
      closeReceived_ = true;
      closing_.expires_after(kCloseWait);
      closing_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->endTCP();
      });
    });
    co_return base::Result<>{};
  }

  asio::awaitable<base::Result<std::string_view>> Read() override {
    auto self = this->shared_from_this();
    if (closed_) co_return base::Fail(closedError());
    // The previous frame has been handled: a large one's buffer is given back.
    buf_.consume(buf_.size());
    if (buf_.capacity() > kKeptReadBuffer) buf_.shrink_to_fit();
    auto [ec, n] = co_await ws_.async_read(buf_, kTuple);
    closing_.cancel();
    // A close frame ends the read however the TCP connection ended after it.
    if (ec == websocket::error::closed || (ec && closeReceived_ && !closed_)) {
      const auto& why = ws_.reason();
      std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(why.code));
      if (!why.reason.empty()) text += fmt::format(": {}", std::string_view(why.reason.data(), why.reason.size()));
      co_return base::Fail(base::Error(std::move(text)));
    }
    if (ec) co_return base::Fail(failure(ec));
    co_return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
  }

  asio::awaitable<base::Result<>> AwaitEnd() override {
    auto self = this->shared_from_this();
    if (auto r = takeStop(); r) co_return *r;
    if (auto err = peerEnded()) co_return base::Fail(std::move(*err));
    // The socket itself stays readable while frames wait in it, so its own readiness would
    // wake this wait at once, over and over: an epoll set of its own that only reports the
    // hub's FIN, a reset or an error is what the wait sleeps on instead.
    if (!endWatch_) {
      const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
      if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int e = errno;
        if (ep >= 0) ::close(ep);
        co_return base::Fail(base::Error(
            "epoll: " + boost::system::error_code(e, boost::system::system_category()).message()));
      }
      endWatch_.emplace(ws_.get_executor(), ep);
    }
    // Only this wait is cancelled: a write in progress goes on.
    auto [ec] = co_await endWatch_->async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::bind_cancellation_slot(awaitEnd_.slot(), kTuple));
    if (auto r = takeStop(); r) co_return *r;
    if (ec && ec != asio::error::operation_aborted) co_return base::Fail(failure(ec));
    if (auto err = peerEnded()) co_return base::Fail(std::move(*err));
    co_return base::Fail(base::Error("EOF"));  // the set reports nothing but the connection's end
  }

  void StopAwaitingEnd() override {
    stopAwaiting_ = true;
    awaitEnd_.emit(asio::cancellation_type::all);
  }

  asio::awaitable<base::Result<>> Write(std::string_view text) override {
    auto self = this->shared_from_this();
    if (closed_) co_return base::Fail(closedError());
    writing_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    watchWrites();
    ws_.text(true);
    // In pieces, so that a large frame that the hub takes slowly still shows progress.
    std::size_t off = 0;
    do {
      std::size_t n = std::min(kWritePiece, text.size() - off);
      auto [ec, written] = co_await ws_.async_write_some(off + n == text.size(), asio::buffer(text.data() + off, n), kTuple);
      if (ec) {
        writing_ = false;
        co_return base::Fail(failure(ec));
      }
      off += n;
      lastProgress_ = std::chrono::steady_clock::now();
    } while (off < text.size());
    writing_ = false;
    co_return base::Result<>{};
  }

  void Gather(bool on) override {
#ifdef TCP_CORK
    if (closed_) return;
    int v = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#else
    (void)on;
#endif
  }

  void Close() override {
    closed_ = true;
    resolver_.cancel();
    closing_.cancel();
    writeDog_.cancel();
    if (endWatch_) endWatch_->cancel();
    endTCP();
  }

 private:
  // How AwaitEnd ends when it was told to stop waiting or the connection was closed.
  std::optional<base::Result<>> takeStop() {
    if (stopAwaiting_) {
      stopAwaiting_ = false;
      return base::Result<>{};
    }
    if (closed_) return base::Fail(closedError());
    return std::nullopt;
  }

  // Whether the hub has ended the connection, also while frames it sent before still wait
  // to be read: a reset, or its FIN.
  std::optional<base::Error> peerEnded() {
    const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      return base::Error(boost::system::error_code(err, boost::system::system_category()).message());
    }
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_ESTABLISHED) {
      return base::Error("EOF");
    }
    return std::nullopt;
  }

  base::Error failure(const boost::system::error_code& ec) const {
    if (timedOut_) return base::Error("i/o timeout");
    if (closed_) return closedError();
    return base::Error(ec.message());
  }

  // Keeps one timer armed while writes go on; it ends the connection when the write in
  // progress has made no progress for the write time-out.
  void watchWrites() {
    if (dogArmed_ || closed_) return;
    dogArmed_ = true;
    writeDog_.expires_at(lastProgress_ + writeTimeout_);
    writeDog_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->dogArmed_ = false;
      if (ec || !self->writing_ || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->lastProgress_ >= self->writeTimeout_) {
        self->timedOut_ = true;
        if (self->onWriteTimeout) self->onWriteTimeout(base::Error("write: i/o timeout"));
        self->endTCP();
        return;
      }
      self->watchWrites();
    });
  }

  void endTCP() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  asio::steady_timer closing_;
  asio::steady_timer writeDog_;
  asio::cancellation_signal awaitEnd_;
  std::optional<asio::posix::stream_descriptor> endWatch_;
  Target t_;
  const std::chrono::milliseconds writeTimeout_;
  beast::flat_buffer buf_;
  std::chrono::steady_clock::time_point lastProgress_;
  bool closed_ = false;
  bool closeReceived_ = false;
  bool writing_ = false;
  bool dogArmed_ = false;
  bool timedOut_ = false;
  bool stopAwaiting_ = false;
};

}  // namespace

base::Result<Target> ParseURL(std::string_view url) {
  auto malformed = [] { return base::Fail(base::Error("malformed ws or wss URL")); };
  // A line break would end the request line and start a header of the address's making.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    return base::Fail(base::Error("invalid control character in URL"));
  }
  Target t;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return malformed();
  std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme == "wss") t.tls = true;
  else if (scheme != "ws") return malformed();
  std::string_view rest = url.substr(sep + 3);
  if (auto frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  auto pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  t.target = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  if (!t.target.empty() && t.target[0] == '?') t.target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return malformed();
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return malformed();
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return malformed();
  for (char c : port) {
    if (c < '0' || c > '9') return malformed();
  }
  std::string defaultPort = t.tls ? "443" : "80";
  t.port = port.empty() ? defaultPort : std::string(port);
  std::string bracketed = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.hostHeader = t.port == defaultPort ? bracketed : bracketed + ":" + t.port;
  return t;
}

std::shared_ptr<Conn> MakeConn(asio::io_context& ioc, const Target& t, asio::ssl::context* tls,
                               std::chrono::milliseconds writeTimeout) {
  if (t.tls) return std::make_shared<ConnT<beast::ssl_stream<beast::tcp_stream>>>(ioc, t, writeTimeout, *tls);
  return std::make_shared<ConnT<beast::tcp_stream>>(ioc, t, writeTimeout);
}

std::unique_ptr<asio::ssl::context> MakeTLSContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace ws::detail
