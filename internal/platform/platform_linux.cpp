#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Starts args[0] with args and does not wait for it. A launcher that cannot be started
// (not found, not executable) is reported: the grandchild passes its exec failure back
// through a close-on-exec pipe, which a successful exec closes without a word.
base::Result<> startDetached(const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: a forked child of a threaded
  // process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  struct Failure {
    char stage;  // 'f': the second fork, 'e': exec
    int err;
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    if (devnull >= 0) ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::Errorf("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    // A double fork keeps no zombie behind.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execvp(argv[0], argv.data());
      Failure f{'e', errno};
      [[maybe_unused]] auto n = ::write(report[1], &f, sizeof f);
      ::_exit(127);
    }
    if (grandchild < 0) {
      Failure f{'f', errno};
      [[maybe_unused]] auto n = ::write(report[1], &f, sizeof f);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Failure f{};
  ssize_t n;
  while ((n = ::read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof f)) return {};  // the launcher runs
  if (f.stage == 'f') return base::Fail(base::Errorf("fork: {}", std::strerror(f.err)));
  if (f.err == ENOENT && args[0].find('/') == std::string::npos) {
    return base::Fail(base::Errorf("exec: \"{}\": executable file not found in $PATH", args[0]));
  }
  std::string text = std::strerror(f.err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Fail(base::Errorf("fork/exec {}: {}", args[0], text));
}

int sigPipe[2] = {-1, -1};
std::once_flag sigOnce;

void onSignal(int sig) {
  int saved = errno;
  char b = sig == SIGINT ? 'i' : 't';
  [[maybe_unused]] auto n = ::write(sigPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

base::Result<std::string> AppDataDir() {
  std::string app = envOr("APPDATA");
  if (!app.empty()) return app;
  std::string xdg = envOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = envOr("HOME");
  if (!home.empty()) return home + "/.config";
  return base::Fail(base::Error("APPDATA env var not set"));
}

std::string TempDir() {
  std::string t = envOr("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Result<> OpenURL(const std::string& url) { return startDetached({"xdg-open", url}); }

base::Result<> OpenFile(const std::string& path) { return startDetached({"xdg-open", path}); }

const char* SignalName(Signal s) { return s == Signal::Interrupt ? "interrupt" : "terminated"; }

void CatchSignals() {
  std::call_once(sigOnce, [] {
    if (::pipe2(sigPipe, O_CLOEXEC) != 0) return;
    ::fcntl(sigPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

std::optional<Signal> WaitSignal() {
  if (sigPipe[0] < 0) return std::nullopt;
  char b = 0;
  for (;;) {
    ssize_t n = ::read(sigPipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  if (b == 'i') return Signal::Interrupt;
  if (b == 't') return Signal::Terminate;
  return std::nullopt;
}

std::optional<Signal> TakePendingSignal() {
  if (sigPipe[0] < 0) return std::nullopt;
  pollfd p{.fd = sigPipe[0], .events = POLLIN, .revents = 0};
  int n;
  // A look at the pipe, not a wait: a signal not yet come is awaited by WaitSignal.
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n != 1) return std::nullopt;
  return WaitSignal();
}

void StopSignalWatch() {
  if (sigPipe[1] < 0) return;
  char b = 's';
  [[maybe_unused]] auto n = ::write(sigPipe[1], &b, 1);
}

HoldStopSignals::HoldStopSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &old_);
}

HoldStopSignals::~HoldStopSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace platform
