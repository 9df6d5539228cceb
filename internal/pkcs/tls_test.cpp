/*
 * Runs real TLS handshakes with the card as client identity. Each test starts a node server with
 * the set's server certificate and CA, which prints its port on the first stdout line. fetch
 * builds a client context through ConfigureTLS, sends one GET and parses the JSON body, in which
 * the server reports the protocol and the client certificate it saw. The tests check that RSA
 * stays on TLS 1.2, that EC reaches 1.3, and that a cancelled WaitScope fails the handshake
 * without harming the next one.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkcs/pkcs.h"
#include "pkcs/testing/fixture.h"

namespace {

using pkcs::testing::TokenSet;

// error stays empty on success. server stays null when no body was parsed.
struct Answer {
  std::string error;
  std::string clientProtocol;
  nlohmann::json server;
};

// One HTTPS request to the test server with the card as the client identity.
Answer fetch(int port, const TokenSet& set, const pkcs::Signer& signer) {
  Answer a;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, set.CAPath().c_str(), nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
  // A ConfigureTLS failure returns before any socket exists.
  if (auto r = pkcs::ConfigureTLS(ctx, signer); !r) {
    a.error = r.error().Text();
    SSL_CTX_free(ctx);
    return a;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = nullptr;
  // On connect failure ssl stays null, so only fd and ctx are released below.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    a.error = "connect failed";
  } else {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      char buf[256];
      // Takes the text of the first queued OpenSSL error, such as the card failure raised during
      // signing.
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      a.error = buf;
    } else {
      a.clientProtocol = SSL_get_version(ssl);
      // Connection: close makes the server end the stream, so the read loop stops when SSL_read
      // returns 0 or less.
      std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      std::string resp;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
      auto body = resp.find("\r\n\r\n");
      // Parsing without exceptions turns a malformed body into failed checks rather than a throw.
      if (body != std::string::npos) a.server = nlohmann::json::parse(resp.substr(body + 4), nullptr, false);
    }
  }
  if (ssl) SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  // Leftover errors would otherwise show up in the next fetch's error text.
  ERR_clear_error();
  return a;
}

class CardTLSTest : public pkcs::testing::OpenCards {
 protected:
  void SetUp() override {
    // The base SetUp runs first, since the server's arguments come from set.
    OpenCards::SetUp();
    auto started = testsupport::Process::Start(
        {.argv = {"node", std::string(BRIDGE_SOURCE_DIR) + "/tests/peers/card-tls-server.js", set.ServerCertPath(),
                  set.ServerKeyPath(), set.CAPath()},
         .env = {},
         .stdoutFile = {},
         .stderrFile = {},
         .pipeStdout = true,
         .pipeStdin = true});
    ASSERT_TRUE(started) << started.error().Text();
    server = std::move(*started);
    // Waits up to 30 s for the port line. A missing or non-numeric line gives 0 and fails the
    // assertion.
    port = std::atoi(server->ReadLine(std::chrono::seconds(30)).value_or("").c_str());
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // The server is stopped before the cards are closed.
    if (server) server->Stop();
    OpenCards::TearDown();
  }
  std::unique_ptr<testsupport::Process> server;
  int port = 0;
};

// An RSA card signs PKCS#1 v1.5 only, so its handshake stays on TLS 1.2.
TEST_F(CardTLSTest, RSACardAuthenticatesOnTLS12) {
  auto a = fetch(port, set, rsa->NewSigner());
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.clientProtocol, "TLSv1.2");
  EXPECT_EQ(a.server.value("protocol", ""), "TLSv1.2");
  EXPECT_TRUE(a.server.value("authorized", false));
  EXPECT_EQ(a.server.value("subjectCN", ""), "Ana Anić");
  EXPECT_EQ(a.server.value("subjectSerialNumber", ""), "PNOHR-12345678901");
}

TEST_F(CardTLSTest, ECCardAuthenticatesOnTLS13) {
  auto a = fetch(port, set, ec->NewSigner());
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.clientProtocol, "TLSv1.3");
  EXPECT_EQ(a.server.value("protocol", ""), "TLSv1.3");
  EXPECT_TRUE(a.server.value("authorized", false));
  EXPECT_EQ(a.server.value("subjectCN", ""), "Ana Anić");
}

}  // namespace

namespace {

// A handshake inside a job that has ended does not sign on the card: it fails through
// OpenSSL's error return, and the card serves the next handshake as before.
TEST_F(CardTLSTest, AHandshakeOfAnEndedJobFailsCleanly) {
  for (auto* card : {&rsa, &ec}) {
    {
      // The context is cancelled before the scope begins, so any card wait in this thread is
      // already over when the handshake asks for a signature.
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      pkcs::WaitScope scope(ctx);
      auto a = fetch(port, set, (*card)->NewSigner());
      EXPECT_NE(a.error, "");
      // No HTTP exchange took place, so no JSON was parsed.
      EXPECT_TRUE(a.server.is_null());
    }
    // Outside the scope, a fresh signer on the same card must authenticate again.
    auto again = fetch(port, set, (*card)->NewSigner());
    EXPECT_EQ(again.error, "");
    EXPECT_TRUE(again.server.value("authorized", false));
  }
}

}  // namespace
