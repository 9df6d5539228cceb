// Child processes for tests: the shared test-support helper, under the names that the hub
// peer and its users know.
#pragma once

#include "support/process.h"

namespace ws::testing {

using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::TempDir;

}  // namespace ws::testing
