#include "pkcs/testing/testcard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace pkcs::testing {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string RunCommand(const std::string& cmd, bool* ok) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

TokenSet TokenSet::Get(const std::string& name, const std::vector<std::string>& tokens, const std::string& pin) {
  std::string script = std::string(BRIDGE_SOURCE_DIR) + "/scripts/make-test-card";
  std::string key = ReadFile(script) + "\npin " + pin;
  for (const auto& t : tokens) key += "\n" + t;
  std::string root = std::string(BRIDGE_BINARY_DIR) + "/testcards";
  fs::create_directories(root);
  std::string dir = root + "/" + name + "-" + std::to_string(std::hash<std::string>{}(key) & 0xffffffffu);

  int lock = open((dir + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("testcard: cannot lock " + dir);
  if (!fs::exists(dir + "/ready")) {
    fs::remove_all(dir);
    std::string cmd = "CARD_PIN=" + ShellQuote(pin) + " " + ShellQuote(script) + " " + ShellQuote(dir);
    for (const auto& t : tokens) cmd += " " + ShellQuote(t);
    bool ok = false;
    RunCommand(cmd + " 2>&1", &ok);
    if (!ok) {
      close(lock);
      throw std::runtime_error("testcard: make-test-card failed for " + name);
    }
    std::ofstream(dir + "/ready") << "ok\n";
  }

  // SoftHSM does not share a token folder safely between processes that log in at the
  // same moment: every process works on a copy of its own.
  std::string copy = fs::temp_directory_path() / "testcard-XXXXXX";
  if (!mkdtemp(copy.data())) {
    close(lock);
    throw std::runtime_error("testcard: mkdtemp failed");
  }
  fs::copy(dir + "/tokens", copy + "/tokens", fs::copy_options::recursive);
  close(lock);
  std::ofstream(copy + "/softhsm2.conf") << "directories.tokendir = " << copy << "/tokens\n"
                                         << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
  static std::vector<std::string> copies;
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit([] {
      for (const auto& c : copies) fs::remove_all(c);
    });
  }
  copies.push_back(copy);
  return TokenSet{dir, copy + "/softhsm2.conf"};
}

Process Process::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  Process p;
  p.pid_ = pid;
  p.in_ = in[1];
  p.out_ = out[0];
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

std::string Process::ReadLine() {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    char tmp[4096];
    ssize_t n = out_ >= 0 ? read(out_, tmp, sizeof tmp) : 0;
    if (n <= 0) return std::exchange(buf_, "");
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string Process::ReadAll() {
  char tmp[4096];
  ssize_t n;
  while (out_ >= 0 && (n = read(out_, tmp, sizeof tmp)) > 0) buf_.append(tmp, static_cast<size_t>(n));
  return std::exchange(buf_, "");
}

int Process::Stop() {
  int status = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  return status;
}

void TokenSet::Use() const { setenv("SOFTHSM2_CONF", conf.c_str(), 1); }

}  // namespace pkcs::testing
