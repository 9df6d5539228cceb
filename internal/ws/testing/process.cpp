/*
 * Spawns and manages child processes for tests with posix_spawnp. Start builds the child's
 * environment and argv, wires stdin, stdout and stderr as the options ask, and keeps the parent's
 * ends of any pipes. Wait polls waitpid and caches the exit status in status_; Signal and the
 * destructor check status_ so that they never signal a pid that has already been reaped. ReadLine
 * buffers stdout in pending_ and hands it out one whole line at a time. TempDir creates a unique
 * directory and removes it together with its contents.
 */
#include "ws/testing/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ws::testing {

base::Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  std::unique_ptr<Process> p(new Process());
  // Keyed by variable name: inherited entries go in first, then opts.env replaces any with the
  // same name. For example, TZ=UTC inherited and TZ=Europe/Zagreb passed leaves the child only the
  // second. An entry without '=' is keyed by its whole text.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : opts.env) env[kv.substr(0, kv.find('='))] = kv;
  std::vector<char*> envp;
  // envp points into the map's strings and argv points into opts.argv, and both of those live
  // until the spawn below.
  for (auto& [k, kv] : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (opts.pipeStdin) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the copy that dup2 makes onto fd 0
    // or 1 does not carry the flag, so it survives exec.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    // Without a pipe, the child reads end of file from /dev/null instead of the test's own stdin.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.pipeStdout) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else if (!opts.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, opts.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // With a stdout pipe, stderr goes to the file on its own. Without one, stderr duplicates fd 1,
  // and since file actions run in order that is the file opened just above. With no file, stderr
  // is inherited.
  if (!opts.outputFile.empty()) {
    if (opts.pipeStdout) {
      posix_spawn_file_actions_addopen(&fa, 2, opts.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
  }
  int rc = posix_spawnp(&p->pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends, so a read sees end of file once the child exits, and the
  // child sees end of file on stdin after CloseStdin.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  p->stdinFd_ = inPipe[1];
  p->stdoutFd_ = outPipe[0];
  if (rc != 0) return base::Fail(base::Errorf("spawn {}: {}", opts.argv[0], std::strerror(rc)));
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit gives its code; a signal gives 128 plus its number, for example SIGKILL (9) gives
      // 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // A result of 0 means the child is still running. Any error other than EINTR ends the loop
    // with status -1.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    // A timeout returns nothing and leaves status_ unset, so a later call polls again.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Hands out one line without its newline; a trailing partial line stays in pending_ for the
    // next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdoutFd_ < 0) return std::nullopt;
    pollfd pfd{stdoutFd_, POLLIN, 0};
    // A poll timeout or error goes round again, where the recomputed time left ends the wait.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    // End of file or a read error ends the read, and any partial line in pending_ is never
    // returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Process::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // Resetting to -1 makes repeated calls, including the destructor's, do nothing.
  stdinFd_ = -1;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace ws::testing
