// Child processes for tests: started with posix_spawn, stopped by their process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ws::testing {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) this process's environment
  std::string outputFile;        // stdout and stderr go here; empty: inherited
  bool pipeStdout = false;       // read stdout with ReadLine instead
  bool pipeStdin = false;        // keep the child's stdin open until CloseStdin or destruction
};

class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(ProcessOptions opts);
  // Kills a child that is still running and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit code (128 + signal when a signal ended it), or nothing when `timeout` passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // One line of the piped stdout, without its line break; nothing on time-out or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void CloseStdin();

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
};

// The whole content of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh temporary folder, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ws::testing
