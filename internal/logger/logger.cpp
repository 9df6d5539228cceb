#include "logger/logger.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace logger {

namespace {

std::mutex mu;
int currentLvl = LevelInfo;
int fileFd = -1;  // never closed: the file stays open until the process ends

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors of a sink are ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLevel(std::string_view name) {
  std::lock_guard lock(mu);
  auto n = base::ToLower(name);
  if (n == "debug") currentLvl = LevelDebug;
  else if (n == "info") currentLvl = LevelInfo;
  else if (n == "warn" || n == "warning") currentLvl = LevelWarn;
  else if (n == "error") currentLvl = LevelError;
}

base::Result<> SetFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  std::lock_guard lock(mu);
  fileFd = fd;
  return {};
}

void write(int level, std::string_view message) {
  std::lock_guard lock(mu);
  if (level < currentLvl) return;
  const char* tag = "INFO";
  if (level == LevelDebug) tag = "DBG";
  else if (level == LevelWarn) tag = "WRN";
  else if (level == LevelError) tag = "ERR";
  std::string line = fmt::format("{} [{}] {}\n", base::timefmt::LogTime(std::chrono::system_clock::now()), tag, message);
  writeAll(STDOUT_FILENO, line);
  if (fileFd >= 0) writeAll(fileFd, line);
}

int CurrentLevel() {
  std::lock_guard lock(mu);
  return currentLvl;
}

void ResetForTest() {
  std::lock_guard lock(mu);
  currentLvl = LevelInfo;
  fileFd = -1;
}

}  // namespace logger
