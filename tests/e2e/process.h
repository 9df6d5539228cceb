// Runs the built agent as a child process for black-box tests: environment of the
// test's choice, stdout/stderr captured to files, signals, exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

// The built `bridge` executable.
std::string BridgePath();

// A fresh folder under the temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

class Process {
 public:
  // Starts `exe` with `args`; `env` entries are added to (or, with an empty value, removed
  // from) the test's own environment.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit code (128+signal when killed), or nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until stdout holds `text`; false on time-out or when the process ended without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir out_;
};

// Runs to the end and returns {exit code, stdout, stderr}.
struct RunResult {
  int code;
  std::string out, err;
};
RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

}  // namespace e2e
