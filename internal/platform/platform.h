// Facilities that differ between Windows and Linux, one function each.
#pragma once

#include <optional>
#include <string>

#include <signal.h>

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
// The first caught signal when one is already waiting, without blocking.
std::optional<Signal> TakePendingSignal();
// Wakes WaitSignal without a signal (used at shutdown).
void StopSignalWatch();

// Holds SIGHUP, SIGINT, SIGQUIT and SIGTERM back on the calling thread while it lives; one
// that arrives meanwhile takes effect as soon as it ends. Other threads are not covered.
class HoldStopSignals {
 public:
  HoldStopSignals();
  ~HoldStopSignals();
  HoldStopSignals(const HoldStopSignals&) = delete;
  HoldStopSignals& operator=(const HoldStopSignals&) = delete;

 private:
  sigset_t old_;
};

}  // namespace platform
