// Runs the built agent as a child process for black-box tests: environment of the
// test's choice, stdout/stderr captured to files, signals, exit status.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/process.h"

namespace e2e {

// The built `bridge` executable.
std::string BridgePath();

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class Process {
 public:
  // Starts `exe` with `args`; `env` entries are added to (or, with an empty value, removed
  // from) the test's own environment.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process() = default;  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return proc_->Pid(); }
  void Signal(int sig) { proc_->Signal(sig); }
  // The exit code (128+signal when killed), or nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return proc_->Wait(timeout); }
  // Waits until stdout holds `text`; false on time-out or when the process ended without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  TempDir out_;  // declared first: the child is stopped before its output files go
  std::unique_ptr<testsupport::Process> proc_;
};

// Runs to the end and returns {exit code, stdout, stderr}.
struct RunResult {
  int code;
  std::string out, err;
};
RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

}  // namespace e2e
