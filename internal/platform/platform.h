// Facilities that differ between Windows and Linux, one function each.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

// The user's application-data folder: APPDATA when set and non-empty; on Linux otherwise
// $XDG_CONFIG_HOME, else $HOME/.config. Fails with "APPDATA env var not set".
base::Result<std::string> AppDataDir();

// The temporary folder (TMPDIR, else /tmp).
std::string TempDir();

// The computer's host name, or empty when it cannot be read.
std::string Hostname();

// Starts the default browser on `url` without waiting.
base::Result<> OpenURL(const std::string& url);
// Opens `path` in a text editor without waiting.
base::Result<> OpenFile(const std::string& path);

enum class Signal { Interrupt, Terminate };
// "interrupt" or "terminated".
const char* SignalName(Signal s);

// From this call on, SIGINT and SIGTERM are held for WaitSignal instead of ending the process.
void CatchSignals();
// Blocks until the first caught signal; later ones are ignored. Returns nothing when
// StopSignalWatch was called first.
std::optional<Signal> WaitSignal();
// Wakes WaitSignal without a signal (used at shutdown).
void StopSignalWatch();

}  // namespace platform
