#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include <openssl/err.h>
#include <openssl/sha.h>

#include "base/text.h"
#include "logger/logger.h"
#include "pkcs/module.h"
#include "pkcs/pkcs.h"

namespace pkcs {

void Module::ReleaseLocked() {
  fl = nullptr;
  if (lib) dlclose(lib);  // opened with RTLD_NODELETE: the library stays loaded
  lib = nullptr;
}


namespace {

std::string trimBlanks(const unsigned char* p, size_t n) {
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
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "malformed certificate";
}

// The slots with a token, in the module's order.
base::Result<std::vector<CK_SLOT_ID>> slotList(CK_FUNCTION_LIST* fl) {
  CK_ULONG n = 0;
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
    if (contains(tokenLabel, label)) return s;
  }
  return std::nullopt;
}

CK_RV login(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_USER_TYPE user, const std::string& pin) {
  return fl->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
}

// The first (up to ten) objects matching `tmpl`; C_FindObjectsFinal's answer is ignored.
base::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session,
                                                        CK_ATTRIBUTE* tmpl, CK_ULONG count, std::string_view initPrefix,
                                                        std::string_view findPrefix) {
  if (CK_RV rv = fl->C_FindObjectsInit(session, tmpl, count); rv != CKR_OK) return base::Fail(wrapRV(initPrefix, rv));
  std::vector<CK_OBJECT_HANDLE> found(10);
  CK_ULONG n = 0;
  CK_RV rv = fl->C_FindObjects(session, found.data(), found.size(), &n);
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
  mod->lib = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  CK_C_GetFunctionList getList =
      mod->lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(mod->lib, "C_GetFunctionList")) : nullptr;
  if (!getList || getList(&mod->fl) != CKR_OK || !mod->fl) {
    mod->ReleaseLocked();
    return base::Fail(base::Errorf("failed to load PKCS#11 module: {}", modulePath));
  }
  CK_FUNCTION_LIST* fl = mod->fl;
  auto release = [&] {
    fl->C_Finalize(nullptr);
    mod->ReleaseLocked();
  };

  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  if (CK_RV rv = fl->C_Initialize(&args); rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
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

  CK_SESSION_HANDLE session = 0;
  if (CK_RV rv = fl->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); rv != CKR_OK) {
    release();
    return base::Fail(wrapRV("OpenSession", rv));
  }
  if (CK_RV rv = login(fl, session, CKU_USER, pin); rv != CKR_OK) {
    fl->C_CloseSession(session);
    release();
    return base::Fail(wrapRV("Login (PIN)", rv));
  }

  std::shared_ptr<Card> card(new Card());
  card->ctx_ = mod;
  card->session_ = session;
  card->slot_ = *slot;
  card->pin_ = pin;
  card->sharedCtx_ = false;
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
    std::shared_lock ml(mod->mu);
    CK_FUNCTION_LIST* fl = mod->fl;
    if (!fl) return base::Fail(wrapRV("GetSlotList", CKR_CRYPTOKI_NOT_INITIALIZED));
    auto slots = slotList(fl);
    if (!slots) return base::Fail(slots.error());
    auto slot = findSlot(fl, *slots, label, false);
    if (!slot) return base::Fail(base::Errorf("Slot s labelom {} nije pronađen", base::Quote(label)));

    CK_SESSION_HANDLE session = 0;
    if (CK_RV rv = fl->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); rv != CKR_OK)
      return base::Fail(wrapRV("OpenSession", rv));
    if (CK_RV rv = login(fl, session, CKU_USER, usePin); rv != CKR_OK) {
      fl->C_CloseSession(session);
      return base::Fail(wrapRV("Login (PIN)", rv));
    }
    card->ctx_ = mod;
    card->session_ = session;
    card->slot_ = *slot;
    card->pin_ = usePin;
    card->sharedCtx_ = true;
  }
  if (auto r = card->loadIdentification(); !r) {
    card->Close();
    return base::Fail(base::Wrap(r.error(), "load Sign cert"));
  }
  logger::Info("✅ Sign slot otvoren: {}", CommonName(card->IdentificationCert()));
  return card;
}

base::Result<> Card::loadIdentification() {
  std::lock_guard lk(mu_);
  std::shared_lock ml(ctx_->mu);
  CK_FUNCTION_LIST* fl = ctx_->fl;
  if (!fl) return base::Fail(CkError(CKR_CRYPTOKI_NOT_INITIALIZED));

  // findCert
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_ATTRIBUTE certTmpl[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
  auto certs = findObjects(fl, session_, certTmpl, 2, "FindObjectsInit", "FindObjects");
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail(base::Error("nema X.509 cert objekata na tokenu"));
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  CK_RV rv = fl->C_GetAttributeValue(session_, certs->front(), &value, 1);
  std::string der;
  if (rv == CKR_OK && value.ulValueLen != CK_UNAVAILABLE_INFORMATION && value.ulValueLen > 0) {
    der.resize(value.ulValueLen);
    value.pValue = der.data();
    rv = fl->C_GetAttributeValue(session_, certs->front(), &value, 1);
    der.resize(value.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : value.ulValueLen);
  }
  if (rv != CKR_OK) return base::Fail(wrapRV("GetAttributeValue cert", rv));
  if (der.empty()) return base::Fail(base::Error("cert value prazan"));

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::Fail(base::Errorf("parse cert: x509: {}", opensslReason()));
  idenCert_.reset(cert);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return base::Fail(base::Error("parse cert: x509: trailing data"));

  // findPrivateKey
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE keyTmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  auto keys = findObjects(fl, session_, keyTmpl, 1, "FindObjectsInit key", "FindObjects key");
  if (!keys) return base::Fail(keys.error());
  if (keys->empty()) return base::Fail(base::Error("nema private key objekata na tokenu"));
  CK_KEY_TYPE kt = 0;
  CK_ATTRIBUTE ktAttr{CKA_KEY_TYPE, &kt, sizeof kt};
  keyType_ = kKeyRSA;  // a key type that cannot be read counts as RSA
  if (fl->C_GetAttributeValue(session_, keys->front(), &ktAttr, 1) == CKR_OK && ktAttr.ulValueLen > 0 &&
      ktAttr.ulValueLen != CK_UNAVAILABLE_INFORMATION)
    keyType_ = static_cast<unsigned>(kt & 0xFF);
  idenKey_ = keys->front();
  return {};
}

base::Result<CardInfo> Card::Info() const {
  std::lock_guard lk(mu_);
  if (!ctx_) return base::Fail(CkError(CKR_CRYPTOKI_NOT_INITIALIZED));
  std::shared_lock ml(ctx_->mu);
  if (!ctx_->fl) return base::Fail(CkError(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_TOKEN_INFO ti{};
  if (CK_RV rv = ctx_->fl->C_GetTokenInfo(slot_, &ti); rv != CKR_OK) return base::Fail(CkError(rv));
  return CardInfo{trimBlanks(ti.manufacturerID, sizeof ti.manufacturerID), trimBlanks(ti.model, sizeof ti.model),
                  trimBlanks(ti.serialNumber, sizeof ti.serialNumber), trimBlanks(ti.label, sizeof ti.label)};
}

base::Result<std::string> Card::signOnCard(const SignSteps& steps, std::string_view data) {
  std::lock_guard lk(mu_);
  if (!ctx_) return base::Fail(wrapRV("SignInit", CKR_SESSION_HANDLE_INVALID));
  std::shared_lock ml(ctx_->mu);
  CK_FUNCTION_LIST* fl = ctx_->fl;
  if (!fl) return base::Fail(wrapRV("SignInit", CKR_CRYPTOKI_NOT_INITIALIZED));

  if (steps.loginFirst) login(fl, session_, CKU_USER, pin_);
  CK_MECHANISM mech{steps.mechanism, nullptr, 0};
  if (CK_RV rv = fl->C_SignInit(session_, &mech, idenKey_); rv != CKR_OK) return base::Fail(wrapRV("SignInit", rv));
  if (steps.contextLogin) login(fl, session_, CKU_CONTEXT_SPECIFIC, pin_);

  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data()));
  CK_ULONG n = 0;
  CK_RV rv = fl->C_Sign(session_, in, data.size(), nullptr, &n);
  std::string sig;
  if (rv == CKR_OK) {
    sig.resize(n);
    rv = fl->C_Sign(session_, in, data.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &n);
    sig.resize(n);
  }
  if (rv != CKR_OK) return base::Fail(steps.prefixSignErr ? wrapRV("Sign", rv) : CkError(rv));
  return sig;
}

base::Result<std::string> Card::Sign(std::string_view data) {
  if (idenKey_ == 0) return base::Fail(base::Error("no identification private key loaded"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  SignSteps steps{keyType_ == kKeyRSA ? CKM_RSA_PKCS : CKM_ECDSA, false, false, true};
  return signOnCard(steps, std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

Signer Card::NewSigner() { return Signer(shared_from_this()); }

void Card::Close() {
  std::lock_guard lk(mu_);
  if (!ctx_) return;
  {
    std::unique_lock ml(ctx_->mu);
    if (CK_FUNCTION_LIST* fl = ctx_->fl) {
      fl->C_Logout(session_);
      fl->C_CloseSession(session_);
      if (!sharedCtx_) {
        fl->C_Finalize(nullptr);
        ctx_->ReleaseLocked();
      }
    }
  }
  ctx_.reset();
}

Card::~Card() { Close(); }

}  // namespace pkcs
