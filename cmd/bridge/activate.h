// Enrolment with the hub: posts the installation token and the host name, saves the
// identity and API token the hub returns as a new configuration.
#pragma once

#include <string>

#include "base/error.h"

namespace bridge {

base::Result<> activate(const std::string& installToken, const std::string& hubBaseURL);

}  // namespace bridge
