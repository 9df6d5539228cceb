// One process-wide logger: each line "time [TAG] message" goes whole to stdout and,
// once SetFile succeeded, to the log file, under one lock. Control characters in a message
// are written escaped ("\n", "\x1b"), so no value inside it can start a line of its own or
// steer a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace logger {

enum Level { LevelDebug = 0, LevelInfo = 1, LevelWarn = 2, LevelError = 3 };

// Sets the level by name (debug, info, warn/warning, error; any case); other names change nothing.
void SetLevel(std::string_view name);
// Opens `path` for appending (created 0600) as the file sink; on failure nothing changes.
base::Result<> SetFile(const std::string& path);

void write(int level, std::string_view message);

// Values from outside (job ids, job kinds, the hub's texts) are cut to this many bytes
// where they are logged.
inline constexpr std::size_t kMaxValueBytes = 200;
// `v` when it fits in `max` bytes; otherwise its first bytes up to a character boundary and
// "… (N bytes)" with its whole size.
std::string Cut(std::string_view v, std::size_t max = kMaxValueBytes);
// `v` with its control characters escaped as in a log line, for text shown outside the log.
std::string Escape(std::string_view v);

template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  write(LevelDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  write(LevelInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  write(LevelWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  write(LevelError, fmt::format(f, std::forward<Args>(args)...));
}

// For tests: the current level, and a way back to the start state (info, console only).
int CurrentLevel();
void ResetForTest();

}  // namespace logger
