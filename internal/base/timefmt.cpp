/*
 * Formats instants as text for logs and records. Each public function floors the time point to
 * whole seconds, splits it into calendar fields with localtime_r or gmtime_r, and writes them
 * through isoSeconds, adding an offset from offsetText where the form carries one. A Zoned value
 * is written by shifting its instant by its offset and reading the shifted value as UTC fields, so
 * no zone lookup happens when it is written. Years go through YearText, so they are written whole
 * rather than cut to four digits.
 */
#include "base/timefmt.h"

#include <ctime>

#include <date/tz.h>
#include <fmt/format.h>

namespace base::timefmt {

namespace {

// Seconds below a minute are dropped: -1800 gives "-00:30" and 3600 gives "+01:00". "Z" is written
// for zero only when the caller allows it.
std::string offsetText(long seconds, bool zAllowed) {
  if (seconds == 0 && zAllowed) return "Z";
  char sign = seconds < 0 ? '-' : '+';
  long a = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::time_t timeT(std::chrono::sys_seconds t) { return static_cast<std::time_t>(t.time_since_epoch().count()); }

// tm_gmtoff carries the local offset east of UTC in effect at that instant, summer time included.
std::tm localTm(std::chrono::sys_seconds t, long& offset) {
  std::time_t tt = timeT(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  offset = tm.tm_gmtoff;
  return tm;
}

std::tm utcTm(std::chrono::sys_seconds t) {
  std::time_t tt = timeT(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string isoSeconds(const std::tm& tm, char sep) {
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}", YearText(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday,
                     sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Floor, not truncation toward zero, keeps times before 1970 on the right second.
std::chrono::sys_seconds floorSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

std::string LogTime(TimePoint t) {
  long off;
  return isoSeconds(localTm(floorSeconds(t), off), ' ');
}

std::string LocalDateTime(TimePoint t) {
  long off;
  auto tm = localTm(floorSeconds(t), off);
  return isoSeconds(tm, 'T') + offsetText(off, true);
}

std::string UTCDateTimeZ(TimePoint t) { return isoSeconds(utcTm(floorSeconds(t)), 'T') + "Z"; }

std::string UTCDateTimePlus00(TimePoint t) { return isoSeconds(utcTm(floorSeconds(t)), 'T') + "+00:00"; }

std::string ZagrebMillis(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  long offset = 0;
  std::tm tm{};
  try {
    // Initialized once. If locate_zone throws, the static stays uninitialized, so the next call
    // tries again; this call falls back to UTC with "+00:00".
    static const date::time_zone* zone = date::locate_zone("Europe/Zagreb");
    auto info = zone->get_info(std::chrono::floor<std::chrono::seconds>(t));
    offset = static_cast<long>(info.offset.count());
    // Moving the instant by the zone's offset and reading it as UTC gives Zagreb's wall-clock
    // fields.
    tm = utcTm(floorSeconds(t) + std::chrono::seconds(offset));
  } catch (const std::exception&) {
    tm = utcTm(floorSeconds(t));
    offset = 0;
  }
  // Both floors keep this in 0-999 even before 1970: -250 ms floors to -1 s, which leaves 750.
  auto milli = (ms - std::chrono::floor<std::chrono::seconds>(ms)).count();
  return fmt::format("{}.{:03}{}", isoSeconds(tm, 'T'), milli, offsetText(offset, false));
}

}  // namespace base::timefmt

namespace base::timefmt {

Zoned InLocalZone(TimePoint t) {
  long off;
  auto whole = floorSeconds(t);
  localTm(whole, off);
  return Zoned{whole, static_cast<int>(off)};
}

std::string OffsetDateTime(const Zoned& z) {
  return isoSeconds(utcTm(z.Time + std::chrono::seconds(z.Offset)), 'T') + offsetText(z.Offset, false);
}

std::string LocalDate(TimePoint t) {
  long off;
  auto tm = localTm(floorSeconds(t), off);
  return fmt::format("{}-{:02}-{:02}", YearText(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday);
}

bool InFourDigitYears(const Zoned& z) { return base::InFourDigitYears(z.Time + std::chrono::seconds(z.Offset)); }

Zoned InItsZone(const Timestamp& t) { return Zoned{t.Seconds(), static_cast<int>(t.Offset().count())}; }

}  // namespace base::timefmt
