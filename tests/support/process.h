// Child processes and temporary folders for the tests: a child is started with posix_spawn,
// waited for without polling (its pidfd), and stopped by its process id; a shell command is
// run to its end for its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  // Changes to this process's environment: "NAME=value" adds or replaces, "NAME" alone removes.
  std::vector<std::string> env;
  // Where stdout and stderr go (appended, created 0600); empty: inherited. One path for both
  // puts them in one file.
  std::string stdoutFile, stderrFile;
  bool pipeStdout = false;  // read stdout with ReadLine instead
  bool pipeStdin = false;   // keep the child's stdin open until CloseStdin or destruction
};

// The child starts with no blocked signals and the default action for SIGINT and SIGTERM,
// whatever the test runner set for itself.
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
  // Asks the child to end (SIGTERM) and kills it when it has not ended within `grace`; the
  // exit code as Wait gives it.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // One line of the piped stdout, without its line break; nothing on time-out or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void CloseStdin();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::optional<int> status_;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
};

// Runs `cmd` with /bin/sh and returns its standard output; `ok` tells whether it exited 0.
std::string RunCommand(const std::string& cmd, bool* ok = nullptr);
// `s` as one single-quoted shell word.
std::string ShellQuote(const std::string& s);

// The whole content of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `text` as the whole file, making its folder first.
void WriteFile(const std::string& path, const std::string& text);

// A fresh folder under the temporary folder, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
