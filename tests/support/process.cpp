/*
 * Starts child processes and lets tests drive them through the pid, pidfd and pipe ends that Start
 * leaves in a Process. Start merges the environment, wires fds 0 to 2 through posix_spawn file
 * actions, then opens a pidfd. Wait stores the exit code in status_ once the child is reaped, and
 * Signal and the destructor check status_ so they do not signal a pid that Wait has already
 * reaped. ReadLine keeps bytes past the last line break in pending_ for the next call. The rest
 * runs shell commands, quotes words, reads and writes files, and makes temporary folders.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

int remaining(std::chrono::steady_clock::time_point until) {
  // Rounding up makes a deadline 0.3 ms away give 1 rather than 0, so callers poll once more
  // instead of giving up early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  std::unique_ptr<Process> p(new Process());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Keyed by the text before '=', so opts.env {"A=1"} replaces an inherited "A=0" and {"HOME"}
    // erases HOME.
    env[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : opts.env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) env.erase(kv);
    else env[kv.substr(0, eq)] = kv;
  }
  std::vector<char*> envp;
  // envp and argv point into env and opts.argv, which must stay alive until posix_spawnp returns.
  for (auto& [k, kv] : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  auto closePipes = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // With O_CLOEXEC, only the ends dup2'd onto fds 0 and 1 reach the child, because dup2 clears the
  // flag on the copy.
  if (opts.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  if (opts.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    closePipes();
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  constexpr int kOut = O_WRONLY | O_CREAT | O_APPEND;
  // Without a pipe, stdin reads /dev/null, so a child reading it sees end of file rather than the
  // runner's input.
  if (opts.pipeStdin) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipeStdout) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  else if (!opts.stdoutFile.empty()) posix_spawn_file_actions_addopen(&fa, 1, opts.stdoutFile.c_str(), kOut, 0600);
  if (!opts.stderrFile.empty()) {
    // Duplicating fd 1 makes both streams share one open file. When stdout is piped, stdoutFile is
    // unused, so stderr opens the path itself.
    if (opts.stderrFile == opts.stdoutFile && !opts.pipeStdout) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, opts.stderrFile.c_str(), kOut, 0600);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawnp(&p->pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's copy of the write end lets read return 0 once the child closes stdout.
  // Storing the parent's ends in p before checking rc lets the destructor close them on failure
  // too.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  p->stdinFd_ = inPipe[1];
  p->stdoutFd_ = outPipe[0];
  if (rc != 0) {
    // With pid_ at -1, the destructor, Signal and Wait leave the child alone.
    p->pid_ = -1;
    return base::Fail(base::Errorf("spawn {}: {}", opts.argv[0], std::strerror(rc)));
  }
  // If the pidfd cannot be opened it is -1, and Wait polls every 5 ms instead.
  p->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, p->pid_, 0));
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (pidFd_ >= 0) ::close(pidFd_);
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // For example, exit(3) gives 3 and SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // EINTR retries; other errors such as ECHILD store -1, so later calls return -1 at once.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    int left = remaining(until);
    // status_ stays empty here, so a later Wait can still reap the child.
    if (left == 0) return std::nullopt;
    // The pidfd turns readable when the child ends; without one, look again shortly.
    if (pidFd_ >= 0) {
      pollfd pfd{pidFd_, POLLIN, 0};
      ::poll(&pfd, 1, left);
    } else {
      ::poll(nullptr, 0, std::min(left, 5));
    }
  }
  return status_;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Input "a\nb" returns "a" and keeps "b" buffered for the next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    int left = remaining(until);
    if (left == 0 || stdoutFd_ < 0) return std::nullopt;
    pollfd pfd{stdoutFd_, POLLIN, 0};
    if (::poll(&pfd, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At end of file, bytes after the last line break stay in pending_ and are not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int Process::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto code = Wait(grace)) return *code;
  Signal(SIGKILL);
  return Wait(std::chrono::seconds(10)).value_or(-1);
}

void Process::CloseStdin() {
  // Resetting to -1 keeps a second call and the destructor from closing the fd again.
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

std::string RunCommand(const std::string& cmd, bool* ok) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, so a shell killed by a signal also sets ok to false.
  int rc = ::pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // it's becomes 'it'\''s': close the quote, add an escaped quote, then reopen.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in the buffer itself, so path_ gets the created name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
