#include "activate.h"

namespace bridge {

// Placeholder until the HTTP client lands.
base::Result<> activate(const std::string&, const std::string&) {
  return base::Fail(base::Error("enrolment is not available in this build"));
}

}  // namespace bridge
