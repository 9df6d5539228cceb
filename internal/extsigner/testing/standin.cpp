#include "extsigner/testing/standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/json.h"
#include "http/curl_transport.h"

namespace standin {

namespace fs = std::filesystem;
using pkcs::testing::RunCommand;
using pkcs::testing::ShellQuote;

std::pair<std::string, std::string> ServerCertFor(const pkcs::testing::TokenSet& certs,
                                                  const std::vector<std::string>& dnsNames) {
  // The loopback IP is always present, and DNS names follow in the given order, so the same names
  // in another order make another file.
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dnsNames) san += ",DNS:" + n;
  // The file name comes from the hash of the SAN text, so each distinct SAN string gets its own
  // certificate and key.
  std::string stem = certs.dir + "/standin-" + std::to_string(std::hash<std::string>{}(san));
  std::string cert = stem + ".pem", key = stem + ".key";
  // An exclusive lock on a file in certs.dir makes processes that share the directory check for
  // and generate the certificate one at a time.
  int lock = open((certs.dir + "/standin.lock").c_str(), O_CREAT | O_RDWR, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("standin: cannot lock " + certs.dir);
  // A certificate already on disk is reused as it is.
  if (!fs::exists(cert)) {
    std::string d = ShellQuote(certs.dir), s = ShellQuote(stem);
    // set -e stops at the first failing step. The certificate is written to .tmp and renamed
    // afterwards, so a .pem appears only when complete.
    std::string cmd = "set -e; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + s + ".key;"
                      " openssl req -new -key " + s + ".key -subj /CN=cezih-standin -out " + s + ".csr;"
                      " printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > " + s + ".ext;"
                      " openssl x509 -req -in " + s + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key"
                      " -CAcreateserial -days 825 -extfile " + s + ".ext -out " + s + ".tmp;"
                      " mv " + s + ".tmp " + s + ".pem; rm -f " + s + ".csr " + s + ".ext";
    bool ok = false;
    // stderr is merged into the output, so the thrown message carries what openssl printed.
    std::string out = RunCommand("(" + cmd + ") 2>&1", &ok);
    if (!ok) {
      close(lock);
      throw std::runtime_error("standin: server certificate: " + out);
    }
  }
  close(lock);
  return {cert, key};
}

Standin::Standin(const pkcs::testing::TokenSet& certs, Options opts) {
  // Empty option paths fall back to the token set's own server certificate and key.
  std::string cert = opts.certPath.empty() ? certs.ServerCertPath() : opts.certPath;
  std::string key = opts.keyPath.empty() ? certs.ServerKeyPath() : opts.keyPath;
  std::vector<std::string> argv = {"node", std::string(BRIDGE_SOURCE_DIR) + "/tests/peers/cezih-standin.js",
                                   "--cert", cert, "--key", key, "--stdin-lifeline"};
  // Each optional flag is passed only when its option is set.
  if (!opts.clientCA.empty()) argv.insert(argv.end(), {"--client-ca", opts.clientCA});
  if (opts.requireClientCert) argv.push_back("--require-client-cert");
  if (!opts.maxTLS.empty()) argv.insert(argv.end(), {"--max-tls", opts.maxTLS});
  // It ends by itself when the test process goes and its stdin closes.
  auto started = testsupport::Process::Start(
      {.argv = argv, .env = {}, .stdoutFile = {}, .stderrFile = {}, .pipeStdout = true, .pipeStdin = true});
  if (!started) throw std::runtime_error("standin: " + started.error().Text());
  proc_ = std::move(*started);
  // Waits up to 30 seconds for the first line. With no line the empty text is parsed, and this
  // reaches the same throw as a line without "port".
  auto line = base::json::Parse(proc_->ReadLine(std::chrono::seconds(30)).value_or(""));
  if (!line || !line->contains("port")) throw std::runtime_error("standin: did not start");
  // The line must also carry base_url and control_port. The control URL is plain HTTP on loopback.
  port_ = (*line)["port"].get<int>();
  baseURL_ = (*line)["base_url"].get<std::string>();
  controlURL_ = "http://127.0.0.1:" + std::to_string((*line)["control_port"].get<int>());
  http::TransportOptions t;
  // The control client ignores proxy settings from the environment, so its requests go straight to
  // the control port.
  t.ProxyFromEnvironment = false;
  control_ = std::make_unique<http::Client>(std::make_shared<http::CurlTransport>(t));
}

// Destroying the object stops the Node process.
Standin::~Standin() { proc_->Stop(); }

// A null body sends an empty body. A transport failure or any status other than 200 throws, and
// the reply body is parsed as JSON.
nlohmann::json Standin::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  auto req = http::NewRequest(base::Context::Background(), method, controlURL_ + path,
                              body.is_null() ? std::string() : body.dump());
  if (!req) throw std::runtime_error("standin: " + req.error().Text());
  auto resp = control_->Do(*req);
  if (!resp || resp->StatusCode != 200) {
    throw std::runtime_error("standin: control " + path + ": " + (resp ? resp->Body : resp.error().Text()));
  }
  return nlohmann::json::parse(resp->Body);
}

std::vector<nlohmann::json> Standin::Requests() const {
  return control("GET", "/requests", nullptr)["requests"].get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> Standin::RequestsTo(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Requests()) {
    // The match is exact on the recorded "path" field.
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Standin::ProxyTargets() const {
  return control("GET", "/proxy-targets", nullptr)["targets"].get<std::vector<std::string>>();
}

// An empty object is sent, so the body is "{}" and not empty.
void Standin::Reset() const { control("POST", "/reset", nlohmann::json::object()); }

void Standin::Script(const std::string& method, const std::string& path, const nlohmann::json& responses) const {
  control("POST", "/script", {{"method", method}, {"path", path}, {"responses", responses}});
}

void Standin::Token(const nlohmann::json& settings) const { control("POST", "/token", settings); }
void Standin::Signer(const nlohmann::json& settings) const { control("POST", "/signer", settings); }

// Lengths must match first. For example, shape "dd+x" matches "07-f" but not "07-F", because 'x'
// accepts only lower-case hex.
bool MatchesShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], want = shape[i];
    bool ok = want == 'd'   ? (c >= '0' && c <= '9')
              : want == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
              : want == '+' ? (c == '+' || c == '-')
                            : c == want;
    if (!ok) return false;
  }
  return true;
}

bool IsUUIDv4(std::string_view s) {
  // The shape fixes index 14 as '4' and ensures 36 characters before s[19] is read. That variant
  // character must be 8, 9, a or b.
  return MatchesShape(s, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx") && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

namespace {

// Runs one of the Node checkers of tests/peers with `input` on its standard input; its one-line report.
nlohmann::json runChecker(const char* script, std::string_view input) {
  // The pid and the input's hash keep concurrent processes from writing the same file.
  auto tmp = fs::temp_directory_path() /
             ("bridge-check-" + std::to_string(getpid()) + "-" + std::to_string(std::hash<std::string_view>{}(input)));
  {
    // The stream is scoped, so it is flushed and closed before node reads the file.
    std::ofstream(tmp, std::ios::binary) << input;
  }
  std::string out = RunCommand("node " + ShellQuote(std::string(BRIDGE_SOURCE_DIR) + "/tests/peers/" + script) + " < " +
                               ShellQuote(tmp.string()));
  fs::remove(tmp);
  // Parsing does not throw. Output that is not JSON becomes an ok:false report holding that
  // output.
  auto report = nlohmann::json::parse(out, nullptr, false);
  if (report.is_discarded()) return {{"ok", false}, {"error", "checker printed: " + out}};
  return report;
}

}  // namespace

std::string FhirSchemaErrors(std::string_view json) {
  auto report = runChecker("fhir-validate.js", json);
  if (report.value("ok", false)) return "";
  // Serialized "errors" are preferred, then the "error" text, then "invalid".
  return report.contains("errors") ? report["errors"].dump() : report.value("error", "invalid");
}

nlohmann::json VerifyBundleJWS(std::string_view signedBundle) { return runChecker("verify-bundle-jws.js", signedBundle); }

Shared& Shared::Get() {
  static Shared* shared = [] {
    auto* s = new Shared{pkcs::testing::TokenSet::Get("cezih", {"Iden RSA=rsa2048"}), nullptr};
    // The certificate also names both test hosts, so TLS to them through the proxy matches the
    // server certificate.
    auto [cert, key] = ServerCertFor(s->certs, {kTestAPIHost, kTestTokenHost});
    s->server = std::make_unique<Standin>(s->certs, Options{.certPath = cert, .keyPath = key});
    setenv("https_proxy", s->server->proxyURL().c_str(), 1);
    setenv("no_proxy", "127.0.0.1", 1);
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
    std::atexit([] { delete shared; });
    return s;
  }();
  shared->server->Reset();
  return *shared;
}

}  // namespace standin
