// Test support (not part of the agent): a throw-away PKI made with the openssl tool and a
// scriptable HTTP(S) server (tests/peers/http_peer.js) on loopback.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/curl_transport.h"

namespace http::testpeer {

// Certificates and keys in a temporary folder, made once per process.
struct PKI {
  std::string dir;
  std::string caCert, caKey;            // the test CA
  std::string serverCert, serverKey;    // localhost and 127.0.0.1, issued by the test CA
  std::string wrongNameCert, wrongNameKey;  // "wrong.example", issued by the test CA
  std::string clientCert, clientKey;    // RSA, CN "Test Client", issued by the test CA
  std::string otherCACert;              // a CA that issued nothing here
};
const PKI& TestPKI();

std::shared_ptr<CertPool> LoadPool(const std::string& pemPath);
ClientIdentity LoadIdentity(const std::string& certPath, const std::string& keyPath);

class Server {
 public:
  struct Options {
    bool tls = true;
    std::string cert = {};  // default: the PKI's server pair
    std::string key = {};
    enum class ClientCert { None, Request, Require } clientCert = ClientCert::None;
    // A TLS server that answers plain HTTP on the same port too (PlainURL).
    bool alsoPlain = false;
  };

  explicit Server(Options opts);
  Server() : Server(Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path = "") const;
  // "http://127.0.0.1:<port>" + path.
  std::string PlainURL(const std::string& path = "") const;

  // What the server has seen: {"requests":[...], "connections":N, "tcp":N}.
  nlohmann::json Seen() const;
  std::vector<nlohmann::json> Requests() const { return Seen()["requests"].get<std::vector<nlohmann::json>>(); }
  // A canned reply for a path.
  void Route(const std::string& path, int status, const std::string& body,
             const nlohmann::json& headers = nlohmann::json::object(), int delayMs = 0) const;

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body) const;

  Options opts_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::shared_ptr<CurlTransport> control_;
};

}  // namespace http::testpeer
