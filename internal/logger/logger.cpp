/*
 * Keeps one process-wide log level and an optional file descriptor behind a single mutex, and
 * turns each message into a finished line. write checks the level, builds "time [TAG] " plus the
 * escaped message and a newline, then hands the whole line to writeAll for stdout and then the
 * file, all while holding the lock, so lines from different threads never interleave. Cut and
 * Escape are helpers that make outside values fit to log or show.
 */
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

// Loops because write may take only part of the buffer; an interrupted write is retried, and any
// other error drops the rest of the line.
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

// Appends `message` with C0 and C1 control characters and DEL escaped.
void appendEscaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < message.size(); ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    unsigned code = c;
    size_t len = 1;
    if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(message[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(message[i + 1]);  // U+0080..U+009F
      len = 2;
    } else if (c >= 0x20 && c != 0x7F) {
      out.push_back(message[i]);
      continue;
    }
    if (code == '\n') out += "\\n";
    else if (code == '\r') out += "\\r";
    else if (code == '\t') out += "\\t";
    else if (len == 1) out.append({'\\', 'x', kHex[code >> 4], kHex[code & 15]});
    else out.append({'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 15]});
    // Skips the second byte of an escaped C2 pair, so it is not read again as its own character.
    i += len - 1;
  }
}

}  // namespace

std::string Cut(std::string_view v, std::size_t max) {
  if (v.size() <= max) return std::string(v);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 sequence
  return fmt::format("{}… ({} bytes)", v.substr(0, n), v.size());
}

std::string Escape(std::string_view v) {
  std::string out;
  appendEscaped(out, v);
  return out;
}

void SetLevel(std::string_view name) {
  std::lock_guard lock(mu);
  auto n = base::ToLower(name);
  if (n == "debug") currentLvl = LevelDebug;
  else if (n == "info") currentLvl = LevelInfo;
  else if (n == "warn" || n == "warning") currentLvl = LevelWarn;
  else if (n == "error") currentLvl = LevelError;
}

base::Result<> SetFile(const std::string& path) {
  // Opened before the lock is taken, so a slow open does not hold up writers; only the swap of the
  // descriptor is locked.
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
  // Lines below the current level are dropped; the check is under the lock so it sees any
  // concurrent SetLevel.
  if (level < currentLvl) return;
  // Any level other than debug, warn or error, including out-of-range values, is tagged INFO.
  const char* tag = "INFO";
  if (level == LevelDebug) tag = "DBG";
  else if (level == LevelWarn) tag = "WRN";
  else if (level == LevelError) tag = "ERR";
  // The timestamp is taken under the lock, so times in the output follow the order in which lines
  // were written.
  std::string line = fmt::format("{} [{}] ", base::timefmt::LogTime(std::chrono::system_clock::now()), tag);
  appendEscaped(line, message);
  line.push_back('\n');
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
