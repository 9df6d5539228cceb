// Inside the pkcs component: the loaded module and the error form of PKCS#11 return values.
#pragma once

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

  // Drops the function list and the library handle; the library stays in the process.
  void ReleaseLocked();
};

// "pkcs11: 0x%X: %s" with the standard CKR_ name.
base::Error CkError(CK_RV rv);
std::string CkName(CK_RV rv);

}  // namespace pkcs
