// Enrolment with the hub: posts the installation token and the host name, saves the
// identity and API token the hub returns as a new configuration.
#pragma once

#include <iostream>
#include <string>

#include "base/error.h"

namespace bridge {

// Posts {"install_token":…,"hostname":…} to <hubBaseURL>/api/bridge-public/activate (TLS
// verified against the system's roots, no overall time-out), saves a new configuration
// made of the defaults and the hub's answer, and prints a summary to `out`.
base::Result<> activate(const std::string& installToken, const std::string& hubBaseURL, std::ostream& out);
inline base::Result<> activate(const std::string& installToken, const std::string& hubBaseURL) {
  return activate(installToken, hubBaseURL, std::cout);
}

}  // namespace bridge
