/*
 * Loads a PKCS#11 module, opens a logged-in session on a token chosen by label, and picks the
 * certificate and private key used for signing. OpenSlot owns the Module; OpenAdditionalSlot opens
 * another token through the same Module, and Module::mu is shared by token calls and taken
 * exclusively only for finalization. Signing and closing run as tasks on each card's Lane. If a
 * lane does not stop in time, the module is marked abandoned, so no card finalizes a library whose
 * call may still be running. loadIdentification must run after a session exists, because it fills
 * in the session's key handle that signWith uses.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/text.h"
#include "logger/logger.h"
#include "pkcs/lane.h"
#include "pkcs/module.h"
#include "pkcs/pkcs.h"

namespace pkcs {

// fl is cleared first, so any holder of Module::mu who checks it afterwards sees the module as
// gone. It is called either before the Module is shared or with its mutex held exclusively.
void Module::ReleaseLocked() {
  fl = nullptr;
  if (lib) dlclose(lib);  // opened with RTLD_NODELETE: the library stays loaded
  lib = nullptr;
}


namespace {

std::string trimBlanks(const unsigned char* p, size_t n) {
  // PKCS#11 token info fields are fixed-size and padded, so trailing blanks and NULs are stripped:
  // "Iden   " becomes "Iden".
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

base::Error wrapRV(std::string_view prefix, CK_RV rv) { return base::Wrap(CkError(rv), prefix); }

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

std::string getEnvPin() {
  const char* v = std::getenv("SIGN_PIN");
  return v ? v : "";
}

std::string opensslReason() {
  // Takes the earliest queued OpenSSL error and discards the rest, so they do not show up in a
  // later read.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "malformed certificate";
}

// The slots with a token, in the module's order.
base::Result<std::vector<CK_SLOT_ID>> slotList(CK_FUNCTION_LIST* fl) {
  CK_ULONG n = 0;
  // The first call only counts the slots; the second fills them, and n may come back smaller,
  // hence the resize.
  if (CK_RV rv = fl->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK) return base::Fail(wrapRV("GetSlotList", rv));
  std::vector<CK_SLOT_ID> slots(n);
  if (n > 0) {
    if (CK_RV rv = fl->C_GetSlotList(CK_TRUE, slots.data(), &n); rv != CKR_OK)
      return base::Fail(wrapRV("GetSlotList", rv));
    slots.resize(n);
  }
  return slots;
}

// The first slot whose token label contains `label`; slots whose token cannot be read are passed over.
std::optional<CK_SLOT_ID> findSlot(CK_FUNCTION_LIST* fl, const std::vector<CK_SLOT_ID>& slots, std::string_view label,
                                   bool logSlots) {
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO ti{};
    if (fl->C_GetTokenInfo(s, &ti) != CKR_OK) continue;
    std::string tokenLabel = trimBlanks(ti.label, sizeof ti.label);
    if (logSlots) logger::Debug("Slot {}: {} ({})", s, tokenLabel, trimBlanks(ti.model, sizeof ti.model));
    // This is a substring match, so the label "Iden" also selects a token whose label only
    // contains it.
    if (contains(tokenLabel, label)) return s;
  }
  return std::nullopt;
}

CK_RV login(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_USER_TYPE user, const std::string& pin) {
  return fl->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
}

// A login is not tried where a wrong PIN would lock the token, or where it is locked already:
// the PIN may be one meant for another token of the card.
base::Result<> mayLogIn(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti{};
  // When token info cannot be read, the login is allowed to go ahead.
  if (fl->C_GetTokenInfo(slot, &ti) != CKR_OK) return {};
  const std::string label = trimBlanks(ti.label, sizeof ti.label);
  if (ti.flags & CKF_USER_PIN_LOCKED)
    return base::Fail(base::Errorf("PIN tokena {} je blokiran — prijava se ne pokušava", base::Quote(label)));
  if (ti.flags & CKF_USER_PIN_FINAL_TRY)
    return base::Fail(base::Errorf(
        "PIN tokena {} ima još samo jedan pokušaj — prijava se ne pokušava, da pogrešan PIN ne blokira token",
        base::Quote(label)));
  return {};
}

// The first (up to 32) objects matching `tmpl`; C_FindObjectsFinal's answer is ignored.
base::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session,
                                                        CK_ATTRIBUTE* tmpl, CK_ULONG count, std::string_view initPrefix,
                                                        std::string_view findPrefix) {
  if (CK_RV rv = fl->C_FindObjectsInit(session, tmpl, count); rv != CKR_OK) return base::Fail(wrapRV(initPrefix, rv));
  // At most 32 handles are fetched in one C_FindObjects call; any further matches are not
  // returned.
  std::vector<CK_OBJECT_HANDLE> found(32);
  CK_ULONG n = 0;
  CK_RV rv = fl->C_FindObjects(session, found.data(), found.size(), &n);
  // Called before rv is checked, so the search operation is ended even when C_FindObjects failed.
  fl->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return base::Fail(wrapRV(findPrefix, rv));
  found.resize(n);
  return found;
}

}  // namespace

base::Result<std::shared_ptr<Card>> Open(const std::string& modulePath, const std::string& pin) {
  return OpenSlot(modulePath, pin, "Iden");
}

base::Result<std::shared_ptr<Card>> OpenSlot(const std::string& modulePath, const std::string& pin,
                                             std::string_view label) {
  logger::Debug("Loading PKCS#11 module: {}", modulePath);
  auto mod = std::make_shared<Module>();
  // RTLD_NODELETE keeps the library mapped after dlclose, which matters if a call into it is still
  // running somewhere.
  mod->lib = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  CK_C_GetFunctionList getList =
      mod->lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(mod->lib, "C_GetFunctionList")) : nullptr;
  if (!getList || getList(&mod->fl) != CKR_OK || !mod->fl) {
    mod->ReleaseLocked();
    return base::Fail(base::Errorf("failed to load PKCS#11 module: {}", modulePath));
  }
  CK_FUNCTION_LIST* fl = mod->fl;
  // Used only after C_Initialize succeeded; the Module is still local to this call, so no lock is
  // needed.
  auto release = [&] {
    fl->C_Finalize(nullptr);
    mod->ReleaseLocked();
  };

  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  // A module that another user already initialized is accepted as it is.
  if (CK_RV rv = fl->C_Initialize(&args); rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // C_Initialize failed, so C_Finalize is not called; only the library is released.
    mod->ReleaseLocked();
    return base::Fail(wrapRV("C_Initialize", rv));
  }

  auto slots = slotList(fl);
  if (!slots) {
    release();
    return base::Fail(slots.error());
  }
  if (slots->empty()) {
    release();
    return base::Fail(base::Error("no PKCS#11 slots found — kartica nije ubačena?"));
  }
  auto slot = findSlot(fl, *slots, label, true);
  if (!slot) {
    release();
    return base::Fail(base::Errorf("Slot s labelom {} nije pronađen — provjerite je li kartica ispravno ubačena",
                                   base::Quote(label)));
  }

  if (auto allowed = mayLogIn(fl, *slot); !allowed) {
    release();
    return base::Fail(allowed.error());
  }
  CK_SESSION_HANDLE session = 0;
  if (CK_RV rv = fl->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); rv != CKR_OK) {
    release();
    return base::Fail(wrapRV("OpenSession", rv));
  }
  if (CK_RV rv = login(fl, session, CKU_USER, pin); rv != CKR_OK) {
    // The session is closed before release, because C_Finalize follows in release.
    fl->C_CloseSession(session);
    release();
    return base::Fail(wrapRV("Login (PIN)", rv));
  }

  std::shared_ptr<Card> card(new Card());
  card->ctx_ = mod;
  // This card's session is the owner, so closing it finalizes the module; the key handle stays 0
  // until loadIdentification sets it.
  card->session_ = std::make_shared<Session>(Session{mod, session, *slot, 0, pin, true});
  card->slot_ = *slot;
  card->pin_ = pin;
  // The lane has to exist before loadIdentification fails, so that Close shuts the session down
  // through it.
  card->startLane();
  if (auto r = card->loadIdentification(); !r) {
    card->Close();
    return base::Fail(base::Wrap(r.error(), "loadIdentification"));
  }
  logger::Info("✅ Smart card otvorena: {}", CommonName(card->IdentificationCert()));
  return card;
}

base::Result<std::shared_ptr<Card>> Card::OpenSignWithPIN(const std::string& pin) {
  return OpenAdditionalSlot("Sign", pin);
}

base::Result<std::shared_ptr<Card>> Card::OpenAdditionalSlot(std::string_view label, const std::string& pin) {
  // The PIN comes from the argument, then SIGN_PIN, then this card's own PIN: OpenSignWithPIN("")
  // with SIGN_PIN unset logs in with the identification PIN.
  std::string usePin = pin;
  if (usePin.empty()) usePin = getEnvPin();
  if (usePin.empty()) usePin = pin_;

  std::shared_ptr<Module> mod;
  {
    std::lock_guard lk(mu_);
    mod = ctx_;
  }
  if (!mod) return base::Fail(wrapRV("GetSlotList", CKR_CRYPTOKI_NOT_INITIALIZED));
  std::shared_ptr<Card> card(new Card());
  {
    // Shared lock: the module cannot be finalized while the new session is opened, but other
    // cards' token calls are not blocked.
    std::shared_lock ml(mod->mu);
    CK_FUNCTION_LIST* fl = mod->fl;
    if (!fl) return base::Fail(wrapRV("GetSlotList", CKR_CRYPTOKI_NOT_INITIALIZED));
    auto slots = slotList(fl);
    if (!slots) return base::Fail(slots.error());
    auto slot = findSlot(fl, *slots, label, false);
    if (!slot) return base::Fail(base::Errorf("Slot s labelom {} nije pronađen", base::Quote(label)));

    if (auto allowed = mayLogIn(fl, *slot); !allowed) return base::Fail(allowed.error());
    CK_SESSION_HANDLE session = 0;
    if (CK_RV rv = fl->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); rv != CKR_OK)
      return base::Fail(wrapRV("OpenSession", rv));
    if (CK_RV rv = login(fl, session, CKU_USER, usePin); rv != CKR_OK) {
      fl->C_CloseSession(session);
      return base::Fail(wrapRV("Login (PIN)", rv));
    }
    card->ctx_ = mod;
    // Not the owner: closing this card logs out and closes its session but leaves the module to
    // the card that loaded it.
    card->session_ = std::make_shared<Session>(Session{mod, session, *slot, 0, usePin, false});
    card->slot_ = *slot;
    card->pin_ = usePin;
  }
  card->startLane();
  if (auto r = card->loadIdentification(); !r) {
    card->Close();
    return base::Fail(base::Wrap(r.error(), "load Sign cert"));
  }
  logger::Info("✅ Sign slot otvoren: {}", CommonName(card->IdentificationCert()));
  return card;
}

namespace {

// An attribute's value; nothing when it cannot be read.
std::optional<std::string> attribute(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj,
                                     CK_ATTRIBUTE_TYPE type) {
  // The first call asks only for the length; the second fills a buffer of that size, and the
  // length returned then is used.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (fl->C_GetAttributeValue(session, obj, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::nullopt;
  std::string out(a.ulValueLen, '\0');
  a.pValue = out.data();
  if (fl->C_GetAttributeValue(session, obj, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::nullopt;
  out.resize(a.ulValueLen);
  return out;
}

std::string withoutLeadingZeros(std::string s) {
  // find_first_not_of gives npos for an all-zero string, and min turns that into erasing
  // everything; "\0\0\x01" becomes "\x01". This makes a token's zero-padded modulus equal to the
  // minimal big-endian bytes from OpenSSL.
  s.erase(0, std::min(s.find_first_not_of('\0'), s.size()));
  return s;
}

// A public key in a form to compare: "rsa:" modulus ":" exponent, or "ec:" and the point.
std::string rsaPublic(std::string n, std::string e) {
  return "rsa:" + withoutLeadingZeros(std::move(n)) + ":" + withoutLeadingZeros(std::move(e));
}

std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return "";
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string certPublic(X509* cert) {
  // A get0 call: the key belongs to the certificate and is not freed here.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  std::string out;
  if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
    out = rsaPublic(bnParam(pub, OSSL_PKEY_PARAM_RSA_N), bnParam(pub, OSSL_PKEY_PARAM_RSA_E));
  } else if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    unsigned char point[256];
    size_t n = 0;
    // A point longer than the 256-byte buffer makes the call fail, which leaves out empty.
    if (EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n))
      out = "ec:" + std::string(reinterpret_cast<char*>(point), n);
  }
  // Clears any error the key calls queued, so opensslReason reports only errors from a later
  // parse.
  ERR_clear_error();
  return out;
}

// CKA_EC_POINT is the DER OCTET STRING around the point; some modules give the bare point.
std::string ecPointOf(const std::string& v) {
  // An uncompressed bare point also starts with 0x04, so the wrapper is removed only when the
  // length exactly covers the rest: "\x04\x41" followed by 65 bytes (67 in total) gives 2 + 65 =
  // 67, and the 65 bytes are returned. A bare point whose second byte does not match this way is
  // returned whole.
  if (v.size() > 2 && v[0] == 0x04) {
    size_t len = static_cast<unsigned char>(v[1]), at = 2;
    // Long form: the low seven bits give how many length bytes follow, read big-endian.
    if (len & 0x80) {
      size_t bytes = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < bytes && at < v.size(); ++i) len = len << 8 | static_cast<unsigned char>(v[at++]);
    }
    if (at + len == v.size()) return v.substr(at);
  }
  return v;
}

struct TokenCert {
  std::unique_ptr<X509, decltype(&X509_free)> x509{nullptr, X509_free};
  std::optional<std::string> id;
  std::string pub;
  std::string parseError;  // why the certificate could not be read
};

struct TokenKey {
  CK_OBJECT_HANDLE handle;
  std::optional<std::string> id;
  unsigned type = kKeyRSA;  // a key type that cannot be read counts as RSA
  std::string pub;          // empty when the key's public part cannot be read
};

TokenCert readCert(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj) {
  TokenCert c;
  c.id = attribute(fl, session, obj, CKA_ID);
  auto der = attribute(fl, session, obj, CKA_VALUE);
  if (!der || der->empty()) {
    c.parseError = "cert value prazan";
    return c;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509 advances p past the bytes it consumed, which the trailing-data check below relies on.
  c.x509.reset(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!c.x509) {
    c.parseError = "parse cert: x509: " + opensslReason();
  } else if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    c.parseError = "parse cert: x509: trailing data";
  } else {
    c.pub = certPublic(c.x509.get());
  }
  return c;
}

TokenKey readKey(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj) {
  TokenKey k{obj, attribute(fl, session, obj, CKA_ID), kKeyRSA, ""};
  CK_KEY_TYPE kt = 0;
  CK_ATTRIBUTE ktAttr{CKA_KEY_TYPE, &kt, sizeof kt};
  // The type is kept only when it was read; otherwise the RSA default stays, and only the low byte
  // of the key type is used.
  if (fl->C_GetAttributeValue(session, obj, &ktAttr, 1) == CKR_OK && ktAttr.ulValueLen > 0 &&
      ktAttr.ulValueLen != CK_UNAVAILABLE_INFORMATION)
    k.type = static_cast<unsigned>(kt & 0xFF);
  if (k.type == kKeyRSA) {
    auto n = attribute(fl, session, obj, CKA_MODULUS), e = attribute(fl, session, obj, CKA_PUBLIC_EXPONENT);
    if (n && e && !n->empty()) k.pub = rsaPublic(*n, *e);
  } else if (k.type == kKeyEC && k.id) {
    // A private EC key does not carry its point: the public key of the same id does.
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                           {CKA_ID, k.id->data(), static_cast<CK_ULONG>(k.id->size())}};
    // Only the first public key with this CKA_ID is used.
    if (auto pubs = findObjects(fl, session, tmpl, 2, "FindObjectsInit", "FindObjects"); pubs && !pubs->empty()) {
      if (auto point = attribute(fl, session, pubs->front(), CKA_EC_POINT)) k.pub = "ec:" + ecPointOf(*point);
    }
  }
  return k;
}

// Whether `cert` is the certificate of `key`: their public keys are equal; where the key's
// cannot be read, their CKA_IDs are.
bool pairs(const TokenKey& key, const TokenCert& cert) {
  // A certificate that failed to parse never pairs.
  if (!cert.x509) return false;
  if (!key.pub.empty()) return key.pub == cert.pub;
  // Both IDs must be present, non-empty and equal; an empty ID on both sides does not count as a
  // match.
  return key.id && !key.id->empty() && key.id == cert.id;
}

}  // namespace

base::Result<> Card::loadIdentification() {
  std::lock_guard lk(mu_);
  // The module lock is taken after mu_; the other methods here release mu_ before they take it.
  std::shared_lock ml(ctx_->mu);
  CK_FUNCTION_LIST* fl = ctx_->fl;
  if (!fl) return base::Fail(CkError(CKR_CRYPTOKI_NOT_INITIALIZED));
  const CK_SESSION_HANDLE session = session_->handle;

  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_ATTRIBUTE certTmpl[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
  auto certHandles = findObjects(fl, session, certTmpl, 2, "FindObjectsInit", "FindObjects");
  if (!certHandles) return base::Fail(certHandles.error());
  if (certHandles->empty()) return base::Fail(base::Error("nema X.509 cert objekata na tokenu"));
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE keyTmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  auto keyHandles = findObjects(fl, session, keyTmpl, 1, "FindObjectsInit key", "FindObjects key");
  if (!keyHandles) return base::Fail(keyHandles.error());

  std::vector<TokenCert> certs;
  for (CK_OBJECT_HANDLE h : *certHandles) certs.push_back(readCert(fl, session, h));
  std::vector<TokenKey> keys;
  for (CK_OBJECT_HANDLE h : *keyHandles) keys.push_back(readKey(fl, session, h));

  // A token may hold further certificates (its CA's, an old one): the one taken is the
  // certificate of the key, the first key that has one. Only when nothing pairs are the
  // first certificate and the first key taken, as they come.
  TokenCert* cert = nullptr;
  TokenKey* key = nullptr;
  for (auto& k : keys) {
    for (auto& c : certs) {
      if (pairs(k, c)) {
        cert = &c;
        key = &k;
        break;
      }
    }
    if (cert) break;
  }
  // Without a pair, the first certificate is used only if it parsed; otherwise its parse error is
  // the error returned.
  if (!cert) {
    cert = &certs.front();
    if (!cert->x509) return base::Fail(base::Error(cert->parseError));
    if (keys.empty()) return base::Fail(base::Error("nema private key objekata na tokenu"));
    key = &keys.front();
    logger::Warn("Na tokenu nijedan certifikat ne odgovara privatnom ključu — koristi se prvi certifikat");
  }
  idenCert_ = std::move(cert->x509);
  keyType_ = key->type;
  idenKey_ = key->handle;
  // signWith reads the key from the session, not from the card.
  session_->key = key->handle;
  return {};
}

base::Result<CardInfo> Card::Info() const {
  std::shared_ptr<Module> mod;
  {
    std::lock_guard lk(mu_);
    // ctx_ is copied under mu_, and mu_ is released before the token is queried, so a slow token
    // does not block other users of the card.
    mod = ctx_;
  }
  if (!mod) return base::Fail(CkError(CKR_CRYPTOKI_NOT_INITIALIZED));
  std::shared_lock ml(mod->mu);
  if (!mod->fl) return base::Fail(CkError(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_TOKEN_INFO ti{};
  if (CK_RV rv = mod->fl->C_GetTokenInfo(slot_, &ti); rv != CKR_OK) return base::Fail(CkError(rv));
  return CardInfo{trimBlanks(ti.manufacturerID, sizeof ti.manufacturerID), trimBlanks(ti.model, sizeof ti.model),
                  trimBlanks(ti.serialNumber, sizeof ti.serialNumber), trimBlanks(ti.label, sizeof ti.label)};
}

namespace {

// The context of the innermost WaitScope on this thread; WaitScope saves the previous one and
// restores it on exit, so scopes can nest.
thread_local const base::Context* tlsWait = nullptr;

constexpr auto kCloseGrace = std::chrono::seconds(2);

// Set by Close when a lane does not stop and never cleared here; CallAbandoned reports it.
std::atomic<bool> anyAbandoned{false};

// One signing operation on the card's thread.
base::Result<std::string> signWith(const Session& s, bool loginFirst, bool contextLogin, bool prefixSignErr,
                                   CK_MECHANISM_TYPE mechanism, const std::string& data) {
  // Shared lock: signing on several cards can run at once, but the module cannot be finalized
  // under it.
  std::shared_lock ml(s.mod->mu);
  CK_FUNCTION_LIST* fl = s.mod->fl;
  if (!fl) return base::Fail(wrapRV("SignInit", CKR_CRYPTOKI_NOT_INITIALIZED));

  // The lock state is checked before either login, so a PIN meant for another token cannot use up
  // this token's last try.
  if (loginFirst || contextLogin) {
    if (auto allowed = mayLogIn(fl, s.slot); !allowed) return base::Fail(allowed.error());
  }
  if (loginFirst) login(fl, s.handle, CKU_USER, s.pin);
  CK_MECHANISM mech{mechanism, nullptr, 0};
  if (CK_RV rv = fl->C_SignInit(s.handle, &mech, s.key); rv != CKR_OK) return base::Fail(wrapRV("SignInit", rv));
  // A context-specific login has to follow C_SignInit, because it authorizes the signing operation
  // just started.
  if (contextLogin) login(fl, s.handle, CKU_CONTEXT_SPECIFIC, s.pin);

  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data()));
  CK_ULONG n = 0;
  // The first call with a null buffer only reports the signature length; the second writes it, and
  // the length then written is used.
  CK_RV rv = fl->C_Sign(s.handle, in, data.size(), nullptr, &n);
  std::string sig;
  if (rv == CKR_OK) {
    sig.resize(n);
    rv = fl->C_Sign(s.handle, in, data.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &n);
    sig.resize(n);
  }
  if (rv != CKR_OK) return base::Fail(prefixSignErr ? wrapRV("Sign", rv) : CkError(rv));
  return sig;
}

// Logs out and closes the session on the card's thread; the module's owner finalizes it,
// unless a call abandoned on another card still runs in it.
base::Result<std::string> closeSession(const Session& s) {
  Module& mod = *s.mod;
  // Abandoned is checked before locking; an exclusive lock waits until no other card holds the
  // module for a call.
  const bool finalize = s.owner && !mod.abandoned.load();
  std::unique_lock exclusive(mod.mu, std::defer_lock);
  std::shared_lock shared(mod.mu, std::defer_lock);
  if (finalize) {
    exclusive.lock();
  } else {
    shared.lock();
  }
  // When fl is already null the module has been released, and there is nothing to log out or
  // close.
  if (CK_FUNCTION_LIST* fl = mod.fl) {
    fl->C_Logout(s.handle);
    fl->C_CloseSession(s.handle);
    if (finalize) {
      fl->C_Finalize(nullptr);
      mod.ReleaseLocked();
    }
  }
  // An empty string only fits the result type the lane expects.
  return std::string();
}

}  // namespace

WaitScope::WaitScope(const base::Context& ctx) : previous_(tlsWait) { tlsWait = &ctx; }
WaitScope::~WaitScope() { tlsWait = previous_; }

const base::Context& WaitContext() {
  static const base::Context background = base::Context::Background();
  // Without an active WaitScope, waits use a background context created once.
  return tlsWait ? *tlsWait : background;
}

bool CallAbandoned() { return anyAbandoned.load(); }

void Card::startLane() { lane_ = std::make_shared<Lane>(); }

base::Result<std::string> Card::signOnCard(const SignSteps& steps, std::string_view data) {
  std::shared_ptr<Lane> lane;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(mu_);
    // A closed card (ctx_ reset) or one without a lane is reported as an invalid session.
    if (!ctx_ || !lane_) return base::Fail(wrapRV("SignInit", CKR_SESSION_HANDLE_INVALID));
    lane = lane_;
    session = session_;
  }
  auto sig = lane->Call(
      WaitContext(),
      [session, steps, in = std::string(data)] {
        return signWith(*session, steps.loginFirst, steps.contextLogin, steps.prefixSignErr, steps.mechanism, in);
      },
      wrapRV("SignInit", CKR_SESSION_HANDLE_INVALID));
  // Cancellation and deadline errors get an explanation added; every other error is returned as it
  // is.
  if (!sig && (base::Is(sig.error(), base::ErrCanceled()) || base::Is(sig.error(), base::ErrDeadlineExceeded())))
    return base::Fail(base::Wrap(sig.error(), "potpis karticom nije napravljen"));
  return sig;
}

base::Result<std::string> Card::Sign(std::string_view data) {
  // 0 is the PKCS#11 invalid handle, meaning loadIdentification never chose a key.
  if (idenKey_ == 0) return base::Fail(base::Error("no identification private key loaded"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The card signs the 32-byte SHA-256 digest of the data, not the data itself.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The mechanism follows the key type, so RSA keys and EC keys each get their own.
  SignSteps steps{keyType_ == kKeyRSA ? CKM_RSA_PKCS : CKM_ECDSA, false, false, true};
  return signOnCard(steps, std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

Signer Card::NewSigner() { return Signer(shared_from_this()); }

void Card::Close() {
  std::shared_ptr<Lane> lane;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(mu_);
    // Resetting ctx_ makes later calls, including the destructor's, return here, so the session is
    // closed only once.
    if (!ctx_) return;
    lane = std::move(lane_);
    session = session_;
    ctx_.reset();
  }
  // The session is closed directly on the calling thread.
  if (!lane) {  // never handed to a thread
    closeSession(*session);
    return;
  }
  if (!lane->Stop([session] { return closeSession(*session); }, wrapRV("SignInit", CKR_SESSION_HANDLE_INVALID),
                  kCloseGrace)) {
    // The session may still be in use by the hung call, so the module is neither finalized nor
    // released; every later close then leaves it alone.
    session->mod->abandoned = true;
    anyAbandoned = true;
    logger::Warn("Kartica ne odgovara — njen poziv je napušten, sesija ostaje otvorena do izlaska iz programa");
  }
}

Card::~Card() { Close(); }

}  // namespace pkcs
