#pragma once

namespace bridge {

// Printed by -version, logged at start and sent when authenticating with the hub.
inline constexpr const char* kVersion = "0.2.0-2026-10-13";

}  // namespace bridge
