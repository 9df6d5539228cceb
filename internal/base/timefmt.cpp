#include "base/timefmt.h"

#include <ctime>

#include <date/tz.h>
#include <fmt/format.h>

namespace base::timefmt {

namespace {

std::string offsetText(long seconds, bool zAllowed) {
  if (seconds == 0 && zAllowed) return "Z";
  char sign = seconds < 0 ? '-' : '+';
  long a = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::tm localTm(TimePoint t, long& offset) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  offset = tm.tm_gmtoff;
  return tm;
}

std::tm utcTm(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string isoSeconds(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// to_time_t truncates toward zero; floor keeps times before 1970 on the right second.
TimePoint floorSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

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
    static const date::time_zone* zone = date::locate_zone("Europe/Zagreb");
    auto info = zone->get_info(std::chrono::floor<std::chrono::seconds>(t));
    offset = static_cast<long>(info.offset.count());
    tm = utcTm(floorSeconds(t) + std::chrono::seconds(offset));
  } catch (const std::exception&) {
    tm = utcTm(floorSeconds(t));
    offset = 0;
  }
  auto milli = (ms - std::chrono::floor<std::chrono::seconds>(ms)).count();
  return fmt::format("{}.{:03}{}", isoSeconds(tm, 'T'), milli, offsetText(offset, false));
}

}  // namespace base::timefmt

namespace base::timefmt {

Zoned InLocalZone(TimePoint t) {
  long off;
  localTm(floorSeconds(t), off);
  return Zoned{t, static_cast<int>(off)};
}

std::string OffsetDateTime(const Zoned& z) {
  return isoSeconds(utcTm(floorSeconds(z.Time) + std::chrono::seconds(z.Offset)), 'T') + offsetText(z.Offset, false);
}

std::string LocalDate(TimePoint t) {
  long off;
  auto tm = localTm(floorSeconds(t), off);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<Zoned> ParseRFC3339(std::string_view s) {
  size_t at = 0;
  auto digits = [&](size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += n;
    return true;
  };
  auto lit = [&](char c) { return at < s.size() && s[at++] == c; };
  int y, mo, d, h, mi, sec;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') || !digits(2, h) ||
      !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, sec)) {
    return std::nullopt;
  }
  std::chrono::nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t start = at;
    long long ns = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      if (at - start < 9) ns = ns * 10 + (s[at] - '0');
    }
    if (at == start) return std::nullopt;
    for (size_t n = at - start; n < 9; ++n) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != s.size() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_seconds whole = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                         std::chrono::seconds(sec) - std::chrono::seconds(offset);
  // The clock holds about 1678 to 2262; an instant outside would wrap around to another date.
  using std::chrono::seconds, std::chrono::time_point_cast;
  if (whole <= time_point_cast<seconds>(TimePoint::min()) + seconds(1) ||
      whole >= time_point_cast<seconds>(TimePoint::max()) - seconds(1)) {
    return std::nullopt;
  }
  TimePoint t = whole;
  return Zoned{t + std::chrono::duration_cast<TimePoint::duration>(frac), offset};
}

}  // namespace base::timefmt
