/*
 * Guards CEZIH traffic. A transport wrapper passes test-host requests straight to the base
 * transport. Any other host is sent only when the request's context carries the production switch
 * and the scheme is https, through a second transport that trusts only the loaded CA pool. The
 * pool is process-wide: PostaviCALanac replaces it under a shared_mutex and trenutniCA reads it.
 * Each guard caches its production transport per pool pointer. A job-bound signer wraps a
 * context-aware signer and refuses to sign, or to hand back a signature, once the job's context
 * has ended.
 */
#include "cezih/guard.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <typeinfo>

#include "base/text.h"

namespace cezih {

// Each error is one static object returned by reference, so a wrapped copy, as PostaviCALanac
// builds, can still be matched with base::Is.
const base::Error& ErrProdukcijaNijeUkljucena() {
  static const base::Error e("CEZIH produkcija nije uključena za ovu kliniku");
  return e;
}

const base::Error& ErrNemaCALanca() {
  static const base::Error e("CEZIH produkcija: nedostaje CA lanac (cezih_ca_path)");
  return e;
}

const base::Error& ErrProdukcijaBezTLS() {
  static const base::Error e("CEZIH produkcija: zahtjev bez TLS-a odbijen (dopušten je samo https)");
  return e;
}

namespace {

// The key type of the production switch; nothing outside this file can name it.
struct produkcijaKljuc {};
// The address of this object is the context key; its private type keeps any other context value
// from sharing it.
const produkcijaKljuc kProdukcija{};

// caMu guards caPool. Readers copy the shared_ptr, so a pool already handed out stays alive after
// PostaviCALanac replaces it.
std::shared_mutex caMu;
std::shared_ptr<const http::CertPool> caPool;

// An OS error as Go words it ("open /x: no such file or directory").
std::string osError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter, so "No such file or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error(osError("open", path, errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    // Reads until read returns 0 and retries on EINTR. A directory opens but fails here, giving
    // "read <path>: is a directory"; errno is saved before close can overwrite it.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error(osError("read", path, err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string typeName(const std::type_info& t) {
  int status = 0;
  // Demangled for error text and falls back to the raw name when demangling fails; free of a null
  // name does nothing.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// The job's end as the reason a signature is not used: past its deadline in words of its
// own, a cancellation unchanged.
base::Error krajPosla(const base::Error& err, std::string_view sto) {
  // Only a passed deadline gets the extra wording, and Wrapf keeps it matchable as
  // ErrDeadlineExceeded; a cancellation comes back unchanged as "context canceled".
  if (!base::Is(err, base::ErrDeadlineExceeded())) return err;
  return base::Wrapf(err, "{} — ništa nije poslano u CEZIH", sto);
}

class potpisnikPosla final : public BundleSigner {
 public:
  potpisnikPosla(base::Context ctx, std::shared_ptr<PotpisnikSKontekstom> p, base::Context posao)
      : ctx_(std::move(ctx)), p_(std::move(p)), posao_(std::move(posao)) {}

  // The job is checked on both sides of the signing call: a deadline that passes while the card
  // signs is caught by the second check, and the signature is dropped.
  base::Result<std::string> SignBundle(std::string_view bundleJSON, std::string_view hzjz) override {
    if (!p_) return base::Fail(base::Error("potpisnik nije postavljen"));
    if (auto err = posao_.Err()) return base::Fail(krajPosla(*err, "rok posla je istekao prije potpisa"));
    auto out = p_->SignBundleCtx(ctx_, bundleJSON, hzjz);
    if (!out) return out;
    if (auto err = posao_.Err()) return base::Fail(krajPosla(*err, "potpis je stigao nakon isteka roka posla"));
    return out;
  }

 private:
  base::Context ctx_;
  std::shared_ptr<PotpisnikSKontekstom> p_;
  base::Context posao_;
};

}  // namespace

base::Context SaProdukcijom(const base::Context& ctx, bool ukljucena) {
  return base::WithValue(ctx, &kProdukcija, ukljucena);
}

bool ProdukcijaUkljucena(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kProdukcija);
  if (!v) return false;
  // A value that is not a bool gives a null pointer here and counts as off.
  const bool* b = std::any_cast<bool>(v);
  return b && *b;
}

base::Result<> PostaviCALanac(const std::string& path) {
  // The exclusive lock is held through read and parse, and the old pool is dropped first, so every
  // failure path leaves no chain.
  std::unique_lock lock(caMu);
  caPool.reset();
  if (path.empty()) return {};
  auto pem = readFile(path);
  if (!pem) {
    return base::Fail(base::Wrapf(ErrNemaCALanca(), "{}: {}", ErrNemaCALanca().Text(), pem.error().Text()));
  }
  auto pool = std::make_shared<http::CertPool>();
  // AppendPEM reports how many certificates it added; a PEM holding only a key adds 0.
  if (pool->AppendPEM(*pem) == 0) {
    return base::Fail(base::Wrapf(ErrNemaCALanca(), "{}: u {} nema PEM certifikata", ErrNemaCALanca().Text(), path));
  }
  caPool = std::move(pool);
  return {};
}

std::shared_ptr<const http::CertPool> trenutniCA() {
  std::shared_lock lock(caMu);
  return caPool;
}

bool JeObicanHost(std::string_view host) {
  // ASCII only: "cert_a" fails on the underscore, and UTF-8 bytes or a space fail too.
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool JeCertHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  // The suffix includes its leading dot, so "certcezih.hr" fails and "cert.cezih.hr.evil.com"
  // fails on the ending.
  return JeObicanHost(h) && h.starts_with("cert") && h.ends_with(kCEZIHDomenskiSufiks);
}

zastitaTransport::zastitaTransport(std::shared_ptr<http::Transport> osnovni) : osnovni_(std::move(osnovni)) {}

base::Result<http::Response> zastitaTransport::RoundTrip(const http::Request& req) {
  // The host as written, brackets included: Hostname() would unwrap "[cert.cezih.hr]".
  std::string_view host = req.URL.Host;
  // Strips the text after the last colon only when it is all digits; "[::1]:443" leaves "[::1]",
  // which the plain-name check refuses.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos &&
                                    std::ranges::all_of(host.substr(colon + 1), [](char c) { return c >= '0' && c <= '9'; }))
    host = host.substr(0, colon);
  if (!JeObicanHost(host)) return base::Fail(base::Errorf("CEZIH: neispravan naziv poslužitelja {}", base::Quote(host)));
  // Test hosts pass by name alone, before the switch, scheme or chain are looked at; the later
  // checks run in order, so with the switch off a missing chain is never reported.
  if (JeCertHost(host)) return osnovni_->RoundTrip(req);
  if (!ProdukcijaUkljucena(req.Ctx)) return base::Fail(ErrProdukcijaNijeUkljucena());
  if (req.URL.Scheme != "https") return base::Fail(ErrProdukcijaBezTLS());
  auto prod = prodTransport();
  if (!prod) return base::Fail(prod.error());
  return (*prod)->RoundTrip(req);
}

base::Result<std::shared_ptr<http::Transport>> zastitaTransport::prodTransport() {
  // The pool is read before mu_ is taken and compared by pointer, so even reloading the same file
  // builds a new transport.
  auto pool = trenutniCA();
  if (!pool) return base::Fail(ErrNemaCALanca());
  std::lock_guard lock(mu_);
  if (prod_ && prodPool_ == pool) return prod_;
  // Only a CurlTransport exposes options to clone; any other base yields an error naming its type.
  const auto* curl = dynamic_cast<const http::CurlTransport*>(osnovni_.get());
  if (!curl) {
    const http::Transport& base = *osnovni_;
    return base::Fail(base::Errorf("CEZIH produkcija: transport {} ne podržava TLS postavke", typeName(typeid(base))));
  }
  http::TransportOptions opts = curl->Options();
  // System roots are turned off, so the production pool is the only trust anchor even when
  // SSL_CERT_FILE would trust more.
  opts.TLS.SystemRoots = false;
  opts.TLS.Roots = pool;
  prod_ = std::make_shared<http::CurlTransport>(std::move(opts));
  prodPool_ = std::move(pool);
  return prod_;
}

std::shared_ptr<zastitaTransport> zastiti(std::shared_ptr<http::Transport> osnovni) {
  return std::make_shared<zastitaTransport>(std::move(osnovni));
}

std::shared_ptr<BundleSigner> PotpisnikZaPosao(const base::Context& ctx, std::shared_ptr<PotpisnikSKontekstom> p,
                                               const base::Context& job) {
  return std::make_shared<potpisnikPosla>(ctx, std::move(p), job);
}

}  // namespace cezih
