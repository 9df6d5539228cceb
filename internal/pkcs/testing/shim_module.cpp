// A PKCS#11 module for tests: it forwards every call to SoftHSM and misbehaves where the
// environment asks, read at each call. A card that is slow or never answers, or a token at
// its last PIN try, cannot be had from SoftHSM itself.
//   SHIM_LABEL          only tokens whose label contains this are affected (unset: all)
//   SHIM_SIGN_DELAY_MS  a C_Sign that makes a signature first waits this long
//   SHIM_SIGN_BLOCK=1   a C_Sign that makes a signature does not return until bridge_shim_release
//   SHIM_PIN_FINAL_TRY=1, SHIM_PIN_LOCKED=1   C_GetTokenInfo reports that flag
//   SHIM_LOG            a file that gets "<unix ms> sign|login <label>" per signature and login
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST shim;

// Never destroyed: a call abandoned by its caller may still wait here when the process exits.
std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& released() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
bool isReleased = false;
int blocked = 0;  // calls held in C_Sign

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string labelOfSlot(CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti{};
  if (real->C_GetTokenInfo(slot, &ti) != CKR_OK) return "";
  std::string l(reinterpret_cast<char*>(ti.label), sizeof ti.label);
  return l.substr(0, l.find_last_not_of(' ') + 1);
}

std::string labelOfSession(CK_SESSION_HANDLE h) {
  CK_SESSION_INFO si{};
  if (real->C_GetSessionInfo(h, &si) != CKR_OK) return "";
  return labelOfSlot(si.slotID);
}

bool affected(const std::string& label) {
  std::string want = env("SHIM_LABEL");
  return want.empty() || label.find(want) != std::string::npos;
}

void note(const char* what, const std::string& label) {
  std::string path = env("SHIM_LOG");
  if (path.empty()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::lock_guard l(mu());
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%lld %s %s\n", static_cast<long long>(ms.count()), what, label.c_str());
    std::fclose(f);
  }
}

CK_RV shimSign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  if (sig) {
    std::string label = labelOfSession(h);
    if (affected(label)) {
      note("sign", label);
      if (env("SHIM_SIGN_BLOCK") == "1") {
        {
          std::unique_lock l(mu());
          ++blocked;
          released().wait(l, [] { return isReleased; });
        }
        // Made after all, so that the module's operation ends and frees what it holds.
        CK_RV rv = real->C_Sign(h, data, len, sig, sigLen);
        {
          std::lock_guard l(mu());
          --blocked;
        }
        released().notify_all();
        return rv;
      }
      // A slow card: its latency, once per signature (nothing is waited for here).
      if (std::string d = env("SHIM_SIGN_DELAY_MS"); !d.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d.c_str())));
    }
  }
  return real->C_Sign(h, data, len, sig, sigLen);
}

CK_RV shimLogin(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  if (user == CKU_USER) note("login", labelOfSession(h));
  return real->C_Login(h, user, pin, len);
}

CK_RV shimGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  std::string l(reinterpret_cast<char*>(info->label), sizeof info->label);
  if (affected(l.substr(0, l.find_last_not_of(' ') + 1))) {
    if (env("SHIM_PIN_FINAL_TRY") == "1") info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (env("SHIM_PIN_LOCKED") == "1") info->flags |= CKF_USER_PIN_LOCKED;
  }
  return rv;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (!real) {
    void* lib = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (!get || get(&real) != CKR_OK || !real) return CKR_GENERAL_ERROR;
    shim = *real;
    shim.C_Sign = shimSign;
    shim.C_Login = shimLogin;
    shim.C_GetTokenInfo = shimGetTokenInfo;
  }
  *out = &shim;
  return CKR_OK;
}

// Lets every blocked C_Sign go on and returns once they all have, for tests that go on in
// the process.
__attribute__((visibility("default"))) void bridge_shim_release() {
  std::unique_lock l(mu());
  isReleased = true;
  released().notify_all();
  released().wait(l, [] { return blocked == 0; });
}

}  // extern "C"
