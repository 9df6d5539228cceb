// The production guard: requests to CEZIH's test hosts always go out; any other host is
// reached only by a job that switched production on, and then only over TLS verified
// against the production CA chain alone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cezih/signer.h"
#include "http/curl_transport.h"
#include "http/message.h"

namespace cezih {

// "CEZIH produkcija nije uključena za ovu kliniku"
const base::Error& ErrProdukcijaNijeUkljucena();
// "CEZIH produkcija: nedostaje CA lanac (cezih_ca_path)"
const base::Error& ErrNemaCALanca();
// "CEZIH produkcija: zahtjev bez TLS-a odbijen (dopušten je samo https)": a production
// request goes only over TLS verified against the chain, never in clear.
const base::Error& ErrProdukcijaBezTLS();

// A child context carrying the job's production switch.
base::Context SaProdukcijom(const base::Context& ctx, bool ukljucena);
// True only when the context carries the switch and it is on.
bool ProdukcijaUkljucena(const base::Context& ctx);

// Loads the production CA chain from a PEM file (cezih_ca_path). The previous chain is
// dropped first, so a failed load leaves none; an empty path loads nothing and is no error.
base::Result<> PostaviCALanac(const std::string& path);
// The production CA pool, or nullptr.
std::shared_ptr<const http::CertPool> trenutniCA();

// The CEZIH domain; test hosts are "cert…" names under it.
inline constexpr std::string_view kCEZIHDomenskiSufiks = ".cezih.hr";
// Whether `host` (without port) is a plain host name: letters, digits, "-" and "." only
// (an IPv4 literal is one). The guard refuses every other host: percent escapes, "@",
// brackets, slashes, white space and control characters have no place in a CEZIH host.
bool JeObicanHost(std::string_view host);
// Whether `host` (without port) is a CEZIH test host: a plain host name; case and
// surrounding white space do not matter.
bool JeCertHost(std::string_view host);

// The guarding transport around a base transport (one hop; the HTTP client runs every
// redirect hop through it again).
class zastitaTransport final : public http::Transport {
 public:
  explicit zastitaTransport(std::shared_ptr<http::Transport> osnovni);

  base::Result<http::Response> RoundTrip(const http::Request& req) override;

  // The verified production transport: built from the base (a CurlTransport: its
  // time-outs, proxy choice and client identity kept, the production pool as its only
  // roots) on first use, and again once the pool has been replaced.
  base::Result<std::shared_ptr<http::Transport>> prodTransport();

 private:
  const std::shared_ptr<http::Transport> osnovni_;
  std::mutex mu_;
  std::shared_ptr<http::Transport> prod_;
  std::shared_ptr<const http::CertPool> prodPool_;
};

std::shared_ptr<zastitaTransport> zastiti(std::shared_ptr<http::Transport> osnovni);

// A signer bound to a job: its remote calls carry `ctx` (and with it the job's production
// switch) through the guard. `job` is the job's own context: once it has ended nothing is
// sent for signing, and a signature that comes back after it ended is not used (the job
// can no longer post it); past its deadline with a text that says so, cancelled with the
// cancellation's own error.
std::shared_ptr<BundleSigner> PotpisnikZaPosao(const base::Context& ctx, std::shared_ptr<PotpisnikSKontekstom> p,
                                               const base::Context& job = base::Context::Background());

}  // namespace cezih
