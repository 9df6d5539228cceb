/*
 * Builds a per-process throwaway PKI by running the openssl command-line tool into a mkdtemp
 * folder, and starts the peer script under node as a child process whose first stdout line carries
 * its port as JSON. TestPKI creates the PKI lazily on first use and removes the folder at static
 * teardown; Server takes its default certificate, its trust roots and its client identity from it.
 * Route and Seen send control requests through a CurlTransport to the peer's /__route and
 * /__requests paths, so they work only after the constructor has read the port.
 */
#include "http/testpeer.h"

#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace http::testpeer {

namespace {

void run(const std::string& cmd) {
  // The command runs through the shell with its output discarded; any nonzero status throws with
  // the command text.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, before openssl reads
  // the file.
  std::ofstream(path) << text;
}

// Issues a certificate for `cn` with the given extensions, signed by the test CA.
void issue(const PKI& p, const std::string& name, const std::string& cn, const std::string& keyAlg,
           const std::string& ext) {
  std::string key = p.dir + "/" + name + ".key", csr = p.dir + "/" + name + ".csr",
              crt = p.dir + "/" + name + ".pem", extFile = p.dir + "/" + name + ".ext";
  writeFile(extFile, ext);
  run(fmt::format("openssl genpkey -algorithm {} -out {}", keyAlg, key));
  run(fmt::format("openssl req -new -key {} -subj '/CN={}' -out {}", key, cn, csr));
  // The serial is the low 32 bits of the name's hash, printed in hex, so the leaf certificates get
  // distinct serials unless those bits collide; every certificate lasts two days.
  run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -set_serial 0x{:x} -days 2 -extfile {} -out {}", csr,
                  p.caCert, p.caKey, std::hash<std::string>{}(name) & 0xffffffff, extFile, crt));
}

PKI makePKI() {
  PKI p;
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array rather
  // than a string literal.
  char tmpl[] = "/tmp/bridge-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  p.dir = tmpl;
  p.caCert = p.dir + "/ca.pem";
  p.caKey = p.dir + "/ca.key";
  // Used as the -algorithm value; the words after it become a -pkeyopt argument because the
  // command line goes through the shell.
  const std::string ec = "EC -pkeyopt ec_paramgen_curve:P-256";
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} "
                  "-days 2 -subj '/CN=Bridge Test CA'",
                  p.caKey, p.caCert));
  // A second self-signed CA, independent of the test CA; no certificate made here chains to it.
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {}/other.key "
                  "-out {}/other.pem -days 2 -subj '/CN=Other CA'",
                  p.dir, p.dir));
  p.otherCACert = p.dir + "/other.pem";
  issue(p, "server", "localhost", ec,
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  issue(p, "wrong", "wrong.example", ec,
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:wrong.example\n");
  // The client key is RSA while the CA and server keys are P-256 EC.
  issue(p, "client", "Test Client", "RSA -pkeyopt rsa_keygen_bits:2048",
        "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  p.serverCert = p.dir + "/server.pem";
  p.serverKey = p.dir + "/server.key";
  p.wrongNameCert = p.dir + "/wrong.pem";
  p.wrongNameKey = p.dir + "/wrong.key";
  p.clientCert = p.dir + "/client.pem";
  p.clientKey = p.dir + "/client.key";
  return p;
}

struct PKIHolder {
  PKI pki = makePKI();
  // The error_code overload keeps a removal failure from throwing during static teardown.
  ~PKIHolder() {
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const PKI& TestPKI() {
  // Function-local static: built once on first call with thread-safe initialization; if makePKI
  // throws, the next call tries again.
  static PKIHolder holder;
  return holder.pki;
}

std::shared_ptr<CertPool> LoadPool(const std::string& pemPath) {
  auto pool = std::make_shared<CertPool>();
  pool->AppendPEM(readFile(pemPath));
  return pool;
}

ClientIdentity LoadIdentity(const std::string& certPath, const std::string& keyPath) {
  ClientIdentity id;
  FILE* f = std::fopen(certPath.c_str(), "r");
  if (!f) throw std::runtime_error("open " + certPath);
  // PEM_read_X509 takes the first certificate in the file; a null result is only checked after
  // both files are read.
  id.Cert = X509Ptr(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "r");
  if (!f) throw std::runtime_error("open " + keyPath);
  id.Key = PKeyPtr(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  if (!id.Cert || !id.Key) throw std::runtime_error("cannot read identity");
  return id;
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  const PKI& pki = TestPKI();
  // An empty cert path selects the PKI's server pair and also replaces the key, so a key given
  // without a cert is ignored.
  if (opts_.cert.empty()) {
    opts_.cert = pki.serverCert;
    opts_.key = pki.serverKey;
  }
  std::vector<std::string> args = {"node", std::string(BRIDGE_SOURCE_DIR) + "/tests/peers/http_peer.js"};
  if (!opts_.tls) {
    args.push_back("--plain");
  } else {
    args.insert(args.end(), {"--cert", opts_.cert, "--key", opts_.key});
    // Client certificates are checked against the test CA; Require and Request select the peer's
    // two flags.
    if (opts_.clientCert != Options::ClientCert::None) {
      args.insert(args.end(), {"--ca", pki.caCert,
                               opts_.clientCert == Options::ClientCert::Require ? "--require-cert" : "--request-cert"});
    }
    if (opts_.alsoPlain) args.push_back("--also-plain");
  }
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end and the child closes the read end, so only the
  // parent reads the port line.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end so that read reports end-of-file once the child closes stdout,
  // instead of blocking.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start node");
  }
  std::string line;
  pollfd pfd{fds[0], POLLIN, 0};
  // Reads until a newline arrives; each poll waits up to 15 seconds, and a timeout, error or
  // end-of-file ends the loop with whatever was read.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  try {
    // Only the text before the first newline is parsed, e.g. {"port":43121}; empty or non-JSON
    // text, or a missing port, throws into the catch.
    port_ = nlohmann::json::parse(line.substr(0, line.find('\n')))["port"].get<int>();
  } catch (...) {
    // The child is killed and reaped here because the destructor does not run when a constructor
    // throws.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("test server did not start: " + line);
  }

  TransportOptions to;
  // The control client trusts only the test CA and presents the test client certificate, so it
  // reaches a peer that requires client certificates; proxy settings from the environment are not
  // used.
  to.TLS.SystemRoots = false;
  to.TLS.Roots = LoadPool(pki.caCert);
  to.TLS.Identity = LoadIdentity(pki.clientCert, pki.clientKey);
  to.ProxyFromEnvironment = false;
  control_ = std::make_shared<CurlTransport>(to);
}

Server::~Server() {
  // pid_ stays -1 when spawning failed; waitpid after SIGTERM reaps the child so no zombie
  // remains.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Server::URL(const std::string& path) const {
  // The host is always the loopback address, which the default server certificate names as an IP.
  return fmt::format("{}://127.0.0.1:{}{}", opts_.tls ? "https" : "http", port_, path);
}

std::string Server::PlainURL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

nlohmann::json Server::control(const std::string& method, const std::string& path, const std::string& body) const {
  auto req = NewRequest(base::Context::Background(), method, URL(path), body);
  if (!req) throw std::runtime_error(req.error().Text());
  auto resp = control_->RoundTrip(*req);
  if (!resp) throw std::runtime_error("test server control: " + resp.error().Text());
  // The Content-Type must equal application/json exactly; any other value, including one with a
  // charset parameter, makes the body come back as a JSON string.
  if (resp->Header.Get("Content-Type") == "application/json") return nlohmann::json::parse(resp->Body);
  return resp->Body;
}

nlohmann::json Server::Seen() const { return control("GET", "/__requests", ""); }

void Server::Route(const std::string& path, int status, const std::string& body, const nlohmann::json& headers,
                   int delayMs) const {
  // The headers object and delayMs are handed to the peer as given.
  nlohmann::json r = {{"path", path}, {"status", status}, {"body", body}, {"headers", headers}, {"delayMs", delayMs}};
  control("POST", "/__route", r.dump());
}

}  // namespace http::testpeer
