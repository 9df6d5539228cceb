// The transport over libcurl: HTTP/1.1 over TLS 1.2/1.3 with our own trust store and an
// optional client identity (which may be a card-backed key), keep-alive connections,
// proxies from the environment.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
// Each takes a reference of its own to the object (nullptr stays nullptr).
X509Ptr ShareX509(X509* cert);
PKeyPtr SharePKey(EVP_PKEY* key);

// A set of trusted certificates. Once shared it is not changed; the production guard
// tells pools apart by identity.
class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every certificate of the PEM text and returns how many were added.
  size_t AppendPEM(std::string_view pem);
  void Add(X509Ptr cert);
  const std::vector<X509Ptr>& Certs() const { return certs_; }
  size_t Size() const { return certs_.size(); }

 private:
  std::vector<X509Ptr> certs_;
};

// A TLS client credential: the leaf certificate, any intermediates to send with it, and
// the private key.
struct ClientIdentity {
  X509Ptr Cert;
  std::vector<X509Ptr> Chain;
  PKeyPtr Key;
};

enum class TLSVersion { TLS12, TLS13 };

// Server certificates are always verified (chain and host name).
struct TLSConfig {
  // The system's trusted roots: OpenSSL's default file and folder, which SSL_CERT_FILE and
  // SSL_CERT_DIR replace.
  bool SystemRoots = true;
  // Roots trusted besides the system's, or alone when SystemRoots is off. Any certificate
  // in the trust store may anchor a chain, also an intermediate.
  std::shared_ptr<const CertPool> Roots;
  std::optional<ClientIdentity> Identity;
  // Called last on every new TLS context, e.g. to restrict signature algorithms for a card
  // key; an error fails that connection.
  std::function<base::Result<>(SSL_CTX*)> Configure;
  TLSVersion MinVersion = TLSVersion::TLS12;
  TLSVersion MaxVersion = TLSVersion::TLS13;
};

// Reply bodies longer than this fail the request: no CEZIH reply comes near it, and an
// endless or hostile reply must not take the machine's memory.
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;

struct TransportOptions {
  TLSConfig TLS;
  // Proxies from the environment as curl reads them (http_proxy, HTTPS_PROXY, ALL_PROXY,
  // NO_PROXY); off: direct connections only.
  bool ProxyFromEnvironment = true;
  bool KeepAlive = true;
  // Connection set-up including the TLS handshake.
  std::chrono::milliseconds ConnectTimeout{30000};
  // One whole request; zero: no limit besides the request's context.
  std::chrono::milliseconds RequestTimeout{0};
  // An idle connection older than this is not reused.
  std::chrono::milliseconds IdleTimeout{90000};
  // Idle curl handles (each with its connections) kept for reuse.
  size_t MaxIdleHandles = 8;
  // The bound on a reply body; the agent keeps kMaxBodyBytes, tests lower it.
  size_t MaxBodyBytes = kMaxBodyBytes;
};

// Connections and TLS sessions stay inside one transport, so an identity is never used
// on a connection made for another transport.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Errors carry curl's message ("SSL certificate problem: ...", "Connection timed out
  // after 30000 milliseconds"); a cancelled context, or one whose deadline has passed, gives
  // the context's own error, testable with base::Is. A body that breaks off after the
  // header (the connection closed early, a chunk cut, the time-out or the context ended the
  // read, or, over TLS, a body without length or chunks whose connection ended without the
  // close alert) comes back as far as it arrived, with Response::BodyError ("response body
  // cut short: <cause>"); a body over MaxBodyBytes, or one there is no memory for ("not
  // enough memory for the reply"), fails the request. While it waits for the network the
  // calling thread sleeps until curl's next timer or the context's deadline, and the
  // context's cancellation wakes it.
  base::Result<Response> RoundTrip(const Request& req) override;

  const TransportOptions& Options() const { return opts_; }
  // How often a request's thread has woken while waiting for the network, all requests
  // together: a waiting request wakes for curl's timers, its deadline and its cancellation
  // alone, and tests check that it stays so.
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  struct Handle;
  struct Call;

 private:
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);
  X509_STORE* trustStore() const;
  // Every option of one request; the handle was reset before.
  void setOptions(Handle& h, Call& call, long long connectMs, long long timeoutMs) const;
  friend struct Call;

  const TransportOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  mutable std::once_flag storeOnce_;
  mutable X509_STORE* store_ = nullptr;
  std::atomic<uint64_t> wakeups_{0};
};

}  // namespace http
