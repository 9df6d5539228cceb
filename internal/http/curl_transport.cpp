#include "http/curl_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/text.h"

namespace http {

namespace {

// OpenSSL 3.0 fills a certificate's extension cache on first use and two threads can
// race on it; filling it before a certificate is shared avoids that.
void warm(X509* cert) {
  if (cert) X509_check_purpose(cert, -1, 0);
}

}  // namespace

X509Ptr ShareX509(X509* cert) {
  if (!cert) return nullptr;
  X509_up_ref(cert);
  return X509Ptr(cert, X509_free);
}

PKeyPtr SharePKey(EVP_PKEY* key) {
  if (!key) return nullptr;
  EVP_PKEY_up_ref(key);
  return PKeyPtr(key, EVP_PKEY_free);
}

size_t CertPool::AppendPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  size_t added = 0;
  // Like Go's AppendCertsFromPEM: blocks that are not certificates are skipped.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) {
        warm(x);
        certs_.emplace_back(x, X509_free);
        ++added;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

void CertPool::Add(X509Ptr cert) {
  warm(cert.get());
  if (cert) certs_.push_back(std::move(cert));
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool validHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A reply of unknown length grows as a string grows while it is small; past this it takes
// room for the whole bound at once, since every later doubling would copy it and hold the
// old copy beside a new one of up to twice the bound. Pages it never writes cost nothing.
constexpr size_t kGrowInSteps = size_t{1} << 20;

base::Error cutShort(const base::Error& cause) {
  return base::Wrapf(cause, "response body cut short: {}", cause.Text());
}

// A body framed only by the end of its connection: no Content-Length, not chunked.
bool closeDelimited(const Request& req, const Response& resp) {
  if (req.Method == "HEAD" || resp.StatusCode < 200 || resp.StatusCode == 204 || resp.StatusCode == 304) return false;
  if (resp.Header.Has("Content-Length")) return false;
  std::string codings;
  for (const auto& v : resp.Header.Values("Transfer-Encoding")) codings += v;
  return !base::ToLower(base::TrimSpace(codings)).ends_with("chunked");
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

struct CurlTransport::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// The state of one request while curl runs it.
struct CurlTransport::Call {
  const CurlTransport* t = nullptr;
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  std::vector<Header::Field> fields;
  long status = 0;
  bool headersDone = false;
  bool tooLarge = false;
  // The bound on this reply's body: the request's own when it is lower than the transport's.
  size_t maxBody = 0;
  // This transfer's TLS connection (compared, never followed once the transfer is over) and
  // whether its peer's close alert arrived on it.
  const SSL* ssl = nullptr;
  bool closeAlert = false;
  std::optional<base::Error> setupErr;
  // An exception caught in one of our callbacks, which ended the transfer there.
  enum class Fault { None, ReplyMemory, ReplyOther, TLSMemory, TLSOther } fault = Fault::None;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Why the transfer failed: the context's own error first (a time-out of curl's counts as
  // the context's only once the context's deadline has passed), then a failure in our own
  // callbacks, then curl's message.
  base::Error failure(CURLcode rc) const {
    if (auto ctxErr = req->Ctx.Err()) return *ctxErr;
    switch (fault) {
      case Fault::ReplyMemory: return base::Error("not enough memory for the reply");
      case Fault::ReplyOther: return base::Error("reading the reply failed unexpectedly");
      case Fault::TLSMemory: return base::Error("tls: not enough memory");
      case Fault::TLSOther: return base::Error("tls: set-up failed unexpectedly");
      case Fault::None: break;
    }
    if (setupErr) return *setupErr;
    return base::Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }

  // No exception may cross libcurl's frames: one that a handler throws is noted and ends the
  // transfer through curl's error return `failed`.
  template <typename R, typename F>
  R guarded(R failed, Fault memory, Fault other, F&& handler) noexcept {
    try {
      return handler();
    } catch (const std::bad_alloc&) {
      fault = memory;
    } catch (...) {
      fault = other;
    }
    return failed;
  }

  static size_t onHeaderGuarded(char* buf, size_t size, size_t n, void* ud) noexcept {
    auto* c = static_cast<Call*>(ud);
    return c->guarded(size_t{0}, Fault::ReplyMemory, Fault::ReplyOther, [&] { return onHeader(buf, size, n, ud); });
  }
  static size_t onBodyGuarded(char* buf, size_t size, size_t n, void* ud) noexcept {
    auto* c = static_cast<Call*>(ud);
    return c->guarded(size_t{CURL_WRITEFUNC_ERROR}, Fault::ReplyMemory, Fault::ReplyOther,
                      [&] { return onBody(buf, size, n, ud); });
  }
  static CURLcode onSSLContextGuarded(CURL* easy, void* sslctx, void* ud) noexcept {
    auto* c = static_cast<Call*>(ud);
    return c->guarded(CURLE_SSL_CERTPROBLEM, Fault::TLSMemory, Fault::TLSOther,
                      [&] { return onSSLContext(easy, sslctx, ud); });
  }

  static size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
    auto* c = static_cast<Call*>(ud);
    std::string_view line(buf, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response head (after 1xx): start over.
      c->fields.clear();
      c->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) c->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (c->status >= 200) {
        c->headersDone = true;
        c->noteConnection();
      }
      return size * n;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !c->fields.empty()) {
      // An obsolete folded line continues the previous field.
      c->fields.back().second += " " + base::TrimSpace(line);
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    c->fields.emplace_back(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
    return size * n;
  }

  static size_t onBody(char* buf, size_t size, size_t n, void* ud) {
    auto* c = static_cast<Call*>(ud);
    c->headersDone = true;
    std::string& body = c->resp.Body;
    const size_t max = c->maxBody;
    if (size * n > max - body.size()) {
      c->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // Sized once from Content-Length, so a large document is never copied while it grows.
    const size_t need = body.size() + size * n;
    if (need > body.capacity()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        body.reserve(std::min(std::max(need, static_cast<size_t>(length)), max));
      } else if (need > kGrowInSteps) {
        // Where address space or commit is short the body grows in steps as before.
        try {
          body.reserve(max);
        } catch (const std::bad_alloc&) {
        }
      }
    }
    body.append(buf, size * n);
    return size * n;
  }

  // The request that runs on this thread, for the TLS callback below.
  static thread_local Call* running;

  void noteConnection() {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL) {
      ssl = static_cast<const SSL*>(info->internals);
    }
  }

  // curl ends a body at the connection's end whether or not the close alert came first, so
  // the alert is noted as OpenSSL reads it.
  static void onTLSInfo(const SSL* ssl, int where, int ret) noexcept {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    if (Call* c = running; c && c->ssl == ssl) c->closeAlert = true;
  }

  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    try {
      return static_cast<Call*>(ud)->req->Ctx.Done() ? 1 : 0;
    } catch (...) {
      return 1;  // the context could not be read (its lock failed): end the transfer
    }
  }

  static CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
    auto* c = static_cast<Call*>(ud);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    const TLSConfig& tls = c->t->opts_.TLS;
    X509_STORE* store = c->t->trustStore();
    if (!store) {
      c->setupErr = base::Error("tls: no trust store");
      return CURLE_SSL_CACERT_BADFILE;
    }
    // The context gets our store in place of whatever curl loaded.
    SSL_CTX_set1_cert_store(ctx, store);
    SSL_CTX_set_info_callback(ctx, &Call::onTLSInfo);
    if (tls.Identity) {
      const ClientIdentity& id = *tls.Identity;
      if (!id.Cert || !id.Key || SSL_CTX_use_certificate(ctx, id.Cert.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, id.Key.get()) != 1) {
        c->setupErr = base::Error(opensslError("tls: client identity"));
        return CURLE_SSL_CERTPROBLEM;
      }
      for (const auto& x : id.Chain) {
        if (SSL_CTX_add1_chain_cert(ctx, x.get()) != 1) {
          c->setupErr = base::Error(opensslError("tls: client chain"));
          return CURLE_SSL_CERTPROBLEM;
        }
      }
    }
    if (tls.Configure) {
      if (auto r = tls.Configure(ctx); !r) {
        c->setupErr = r.error();
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    return CURLE_OK;
  }
};

thread_local CurlTransport::Call* CurlTransport::Call::running = nullptr;

CurlTransport::CurlTransport(TransportOptions opts) : opts_(std::move(opts)) {
  globalInit();
  if (opts_.TLS.Identity) {
    warm(opts_.TLS.Identity->Cert.get());
    for (const auto& x : opts_.TLS.Identity->Chain) warm(x.get());
  }
}

CurlTransport::~CurlTransport() {
  if (store_) X509_STORE_free(store_);
}

X509_STORE* CurlTransport::trustStore() const {
  std::call_once(storeOnce_, [this] {
    X509_STORE* s = X509_STORE_new();
    if (!s) return;
    if (opts_.TLS.SystemRoots) X509_STORE_set_default_paths(s);
    if (opts_.TLS.Roots) {
      for (const auto& x : opts_.TLS.Roots->Certs()) X509_STORE_add_cert(s, x.get());
    }
    X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(s);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
      X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
      if (X509_OBJECT_get_type(o) == X509_LU_X509) warm(X509_OBJECT_get0_X509(o));
    }
    ERR_clear_error();
    store_ = s;
  });
  return store_;
}

std::unique_ptr<CurlTransport::Handle> CurlTransport::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) return nullptr;
  return h;
}

void CurlTransport::release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < opts_.MaxIdleHandles) idle_.push_back(std::move(h));
}

namespace {

// Checks what curl would send as given: the scheme, a host, and header fields that
// cannot smuggle a line break.
base::Result<> checkRequest(const Request& req) {
  const URL& u = req.URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return base::Fail(base::Errorf("unsupported protocol scheme {}", base::Quote(u.Scheme)));
  }
  if (u.Host.empty()) return base::Fail(base::Error("http: no Host in request URL"));
  for (const auto& [name, value] : req.Header.Fields()) {
    if (!IsToken(name)) return base::Fail(base::Errorf("net/http: invalid header field name {}", base::Quote(name)));
    if (!validHeaderValue(value)) {
      return base::Fail(base::Errorf("net/http: invalid header field value for {}", base::Quote(name)));
    }
  }
  return {};
}

// Only the fields the caller set go out: curl's own Accept, Content-Type and Expect
// defaults are switched off.
HeaderList headerList(const Header& h) {
  HeaderList list;
  auto add = [&list](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw std::bad_alloc();
    if (!list) list.reset(head);
  };
  for (const auto& [name, value] : h.Fields()) add(value.empty() ? name + ";" : name + ": " + value);
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!h.Has(name)) add(fmt::format("{}:", name));
  }
  return list;
}

// How long a transfer may sleep: until the context's deadline (curl_multi_poll itself wakes
// earlier for curl's own timers, and a cancellation wakes it through curl_multi_wakeup).
int pollMillis(const base::Context& ctx) {
  auto remaining = ctx.Remaining();
  if (!remaining) return INT_MAX;
  const long long ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// Runs the transfer until it ends or the context does; curl's result code.
CURLcode perform(CURLM* multi, CURL* easy, const base::Context& ctx, std::atomic<uint64_t>& wakeups) {
  CURLcode rc = CURLE_OK;
  bool stopped = false;
  curl_multi_add_handle(multi, easy);
  auto wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, pollMillis(ctx), nullptr);
    wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
  }
  return stopped ? CURLE_ABORTED_BY_CALLBACK : rc;
}

}  // namespace

void CurlTransport::setOptions(Handle& h, Call& call, long long connectMs, long long timeoutMs) const {
  CURL* e = h.easy;
  const Request& req = *call.req;
  const URL& u = req.URL;
  std::string target = u.Scheme + "://" + (u.HasUser ? u.User + "@" : "") + u.Host + u.RequestURI();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Call::onHeaderGuarded);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Call::onBodyGuarded);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.maxBody));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Call::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(1, opts_.IdleTimeout.count() / 1000)));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, opts_.KeepAlive ? 0L : 1L);
  if (!opts_.ProxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");

  // TLS: curl checks the chain and the host name against the store we install.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  long version = opts_.TLS.MinVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  version |= opts_.TLS.MaxVersion == TLSVersion::TLS12 ? CURL_SSLVERSION_MAX_TLSv1_2 : CURL_SSLVERSION_MAX_TLSv1_3;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, version);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Call::onSSLContextGuarded);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &call);

  const std::string& m = req.Method;
  bool sendsBody = !req.Body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

base::Result<Response> CurlTransport::RoundTrip(const Request& req) {
  if (auto ok = checkRequest(req); !ok) return base::Fail(ok.error());
  if (auto err = req.Ctx.Err()) return base::Fail(*err);

  // curl's own limits end the request where they come before the context's deadline, with
  // curl's message. One that would come no sooner is moved past the deadline, which the wait
  // in perform keeps, so that the request ends with the context's error: curl counts from
  // its own start and rounds its own way, and a tie must not read as curl's time-out.
  long long connectMs = opts_.ConnectTimeout.count(), timeoutMs = opts_.RequestTimeout.count();
  if (auto remaining = req.Ctx.Remaining()) {
    const long long ms = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(*remaining).count());
    const long long pastDeadline = ms + 1000;
    if (connectMs == 0 || connectMs >= ms) connectMs = pastDeadline;
    if (timeoutMs == 0 || timeoutMs >= ms) timeoutMs = pastDeadline;
  }

  // The handle is detached from this call however this function ends. It goes back to the
  // pool only after a transfer that ended normally: one that curl or a callback broke off
  // may have left it in any state, so it is closed with its connections.
  bool reusable = false;
  auto detach = [this, &reusable](Handle* h) {
    curl_multi_remove_handle(h->multi, h->easy);
    curl_easy_setopt(h->easy, CURLOPT_ERRORBUFFER, nullptr);
    if (reusable) release(std::unique_ptr<Handle>(h));
    else delete h;
  };
  std::unique_ptr<Handle, decltype(detach)> h(acquire().release(), detach);
  if (!h) return base::Fail(base::Error("curl: cannot create a handle"));
  curl_easy_reset(h->easy);

  Call call;
  call.t = this;
  call.req = &req;
  call.easy = h->easy;
  call.maxBody = req.MaxBodyBytes != 0 ? std::min(req.MaxBodyBytes, opts_.MaxBodyBytes) : opts_.MaxBodyBytes;
  setOptions(*h, call, connectMs, timeoutMs);
  HeaderList headers = headerList(req.Header);
  curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, headers.get());
  Call* const outer = std::exchange(Call::running, &call);
  CURLcode rc = perform(h->multi, h->easy, req.Ctx, wakeups_);
  Call::running = outer;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &call.status);
  reusable = rc == CURLE_OK && call.fault == Call::Fault::None;
  h.reset();

  call.resp.StatusCode = static_cast<int>(call.status);
  for (auto& [name, value] : call.fields) call.resp.Header.Add(std::move(name), std::move(value));
  // The request as sent, less its body: that is read by no one again and may be megabytes.
  call.resp.Request = {.Method = req.Method, .URL = req.URL, .Header = req.Header, .Body = {},
                        .SecretBody = req.SecretBody, .Ctx = req.Ctx, .MaxBodyBytes = req.MaxBodyBytes};
  // A callback that failed (no memory for the reply) fails the request, cut short or not.
  if (call.fault != Call::Fault::None) return base::Fail(call.failure(rc));
  if (rc == CURLE_OK) {
    // Over TLS such a body is whole only when the peer closed with the alert; a dropped
    // connection may have cut it anywhere. Plain HTTP has no such alert.
    if (req.URL.Scheme == "https" && !call.closeAlert && closeDelimited(req, call.resp)) {
      call.resp.BodyError = cutShort(base::Error("connection closed without the TLS close alert (close_notify)"));
    }
    return std::move(call.resp);
  }
  if (call.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail(base::Errorf("response body larger than the limit of {} bytes", call.maxBody));
  }

  base::Error err = call.failure(rc);
  if (call.headersDone && call.status >= 200) {
    call.resp.BodyError = cutShort(err);
    return std::move(call.resp);
  }
  return base::Fail(err);
}

}  // namespace http
