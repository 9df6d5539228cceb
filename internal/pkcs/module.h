// Inside the pkcs component: the loaded module and the error form of PKCS#11 return values.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include <p11-kit/pkcs11.h>

#include "base/error.h"

namespace pkcs {

// A loaded PKCS#11 library and its function list. Calls hold `mu` shared; finalizing and
// releasing the handle holds it exclusively, so no call runs into a finalized module.
class Module {
 public:
  std::shared_mutex mu;
  CK_FUNCTION_LIST* fl = nullptr;  // null once released
  void* lib = nullptr;
  // A card's thread was abandoned inside a call on this module: it still holds `mu`
  // shared, so the module is never finalized (that would wait for it forever).
  std::atomic<bool> abandoned{false};

  // Drops the function list and the library handle; the library stays in the process.
  void ReleaseLocked();
};

// A logged-in session as the card's thread uses it; it outlives the card while an abandoned
// call still runs on it.
struct Session {
  std::shared_ptr<Module> mod;
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_OBJECT_HANDLE key = 0;
  std::string pin;
  bool owner = false;  // its card loaded the module and finalizes it
};

// "pkcs11: 0x%X: %s" with the standard CKR_ name.
base::Error CkError(CK_RV rv);
std::string CkName(CK_RV rv);

}  // namespace pkcs
