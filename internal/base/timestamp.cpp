/*
 * Implements Timestamp and the two parsers that build it. A Timestamp keeps whole seconds, the
 * nanoseconds past them and a zone kind. Offset resolves the kind to seconds east of UTC, and
 * DateTime, Date and InFourDigitYears all work on the wall-clock instant sec_ + Offset(), using
 * the date library's calendar arithmetic so that any year is written. ParseRFC3339 and
 * ParseDateOnly share readDate and digits for the fixed-width fields and report every failure
 * through parseError. Only Local timestamps consult the process's TZ, through localtime_r and
 * mktime.
 */
#include "base/timestamp.h"

#include <ctime>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"

namespace base {

namespace {

using std::chrono::seconds;

long localOffset(std::chrono::sys_seconds t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any index, so a short string fails instead of reading past its end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Civil {
  date::sys_days day;
  bool ok = false;
};

// "YYYY-MM-DD" at the start of `s`; sets `why` when it is not one.
Civil readDate(std::string_view s, std::string& why) {
  int y, m, d;
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, m) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    why = "expected YYYY-MM-DD";
    return {};
  }
  // Checked separately so that the error names the month. ymd.ok() below then catches days such as
  // 02-30, or 2500-02-29 in a year that is not a leap year.
  if (m < 1 || m > 12) {
    why = "month out of range";
    return {};
  }
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(m)), date::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) {
    why = "day out of range";
    return {};
  }
  return {date::sys_days(ymd), true};
}

// "2006-01-02" of a wall-clock time; the whole year, however many digits it has.
std::string dateText(std::chrono::sys_seconds wall) {
  // Flooring to days, not truncating, puts a wall time before 1970 on its own day.
  date::year_month_day ymd(std::chrono::floor<date::days>(wall));
  return fmt::format("{}-{:02}-{:02}", YearText(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The text comes from outside and reaches the job's error: a URL pasted in by mistake keeps
// its password out of it.
Error parseError(std::string_view text, std::string_view layout, std::string_view why) {
  return Errorf("parsing time {} as {}: {}", Quote(HideURLPasswords(text)), layout, why);
}

}  // namespace

std::chrono::seconds Timestamp::Offset() const {
  switch (zone_) {
    // Local asks the C library at each call, so the offset follows summer time as the instant
    // moves.
    case Zone::Local: return seconds(localOffset(sec_));
    case Zone::Fixed: return offset_;
    default: return seconds(0);
  }
}

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  Timestamp out = *this;
  // Flooring keeps d - whole in [0, 1 s) even for a negative d, so frac_ stays below two seconds
  // and one carry brings it back under a second. For example, .75 s plus .5 s gives 1.25 s, which
  // is carried as one more second and .25 s.
  auto whole = std::chrono::floor<seconds>(d);
  out.sec_ += whole;
  out.frac_ += d - whole;
  if (out.frac_ >= seconds(1)) {
    out.sec_ += seconds(1);
    out.frac_ -= seconds(1);
  }
  return out;
}

std::int64_t Timestamp::DaysSince(const Timestamp& earlier) const {
  // Seconds and nanoseconds apart, with the same sign, so that whole seconds truncate as the
  // exact difference would; its nanoseconds could overflow 64 bits over these years.
  std::int64_t secs = (sec_ - earlier.sec_).count();
  auto nanos = frac_ - earlier.frac_;
  // For example, 2026-01-02T00:00:00Z since 2026-01-01T00:00:00.000000001Z gives secs 86400 and
  // nanos -1, so secs becomes 86399 and the result is 0 days.
  if (secs > 0 && nanos < nanos.zero()) --secs;
  if (secs < 0 && nanos > nanos.zero()) ++secs;
  // Integer division truncates toward zero, which gives the sign rule stated in the header.
  return secs / (24 * 60 * 60);
}

Timestamp Timestamp::AddDays(int days) const {
  // UTC and fixed zones have 24-hour days, so a calendar day there is an exact duration.
  if (zone_ != Zone::Local) return Add(std::chrono::hours(24) * days);
  // In local time a calendar day is not always 24 hours: keep the wall-clock time.
  std::time_t tt = static_cast<std::time_t>(sec_.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday += days;
  // A value of -1 lets mktime decide whether summer time holds on the target date, so 12:00 stays
  // 12:00 across a clock change. mktime also carries an overflowing tm_mday into later months.
  tm.tm_isdst = -1;
  std::time_t moved = mktime(&tm);
  Timestamp out = *this;
  out.sec_ = std::chrono::sys_seconds(seconds(moved));
  return out;
}

std::string YearText(int year) {
  // The year is widened to long before it is negated. -1 gives "-0001" and 12345 gives "12345".
  return year < 0 ? fmt::format("-{:04}", -static_cast<long>(year)) : fmt::format("{:04}", year);
}

bool InFourDigitYears(std::chrono::sys_seconds wall) {
  date::year_month_day ymd(std::chrono::floor<date::days>(wall));
  return ymd.year() >= date::year(1) && ymd.year() <= date::year(9999);
}

bool Timestamp::InFourDigitYears() const { return base::InFourDigitYears(sec_ + Offset()); }

std::string Timestamp::DateTime() const {
  auto off = Offset();
  auto wall = sec_ + off;
  date::hh_mm_ss<seconds> hms(wall - std::chrono::floor<date::days>(wall));
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", dateText(wall), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  long o = static_cast<long>(off.count());
  // Any zero offset is written as "Z", whichever zone kind produced it.
  if (o == 0) return out + "Z";
  char sign = o < 0 ? '-' : '+';
  if (o < 0) o = -o;
  return out + fmt::format("{}{:02}:{:02}", sign, o / 3600, o % 3600 / 60);
}

std::string Timestamp::Date() const { return dateText(sec_ + Offset()); }

Result<Timestamp> ParseDateOnly(std::string_view text) {
  std::string why;
  Civil c = readDate(text, why);
  if (!c.ok) return Fail(parseError(text, "YYYY-MM-DD", why));
  // Checked after readDate, so a malformed date reports its own error first.
  if (text.size() != 10) return Fail(parseError(text, "YYYY-MM-DD", "extra text after the date"));
  return Timestamp::UTC(c.day);
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  constexpr std::string_view kLayout = "RFC 3339 (YYYY-MM-DDThh:mm:ssZ or ±hh:mm)";
  auto fail = [&](std::string_view why) { return Fail(parseError(text, kLayout, why)); };
  std::string why;
  Civil c = readDate(text, why);
  if (!c.ok) return fail(why);
  int h, mi, s;
  if (text.size() < 19 || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) ||
      text[16] != ':' || !digits(text, 17, 2, s)) {
    return fail("expected the time as Thh:mm:ss");
  }
  if (h > 23 || mi > 59 || s > 59) return fail("time of day out of range");
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  // Digits past the ninth are consumed but ignored, and fewer digits are padded: ".25" reads as 25
  // and becomes 250000000 ns.
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    std::int64_t ns = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      if (pos - start < 9) ns = ns * 10 + (text[pos] - '0');
    }
    if (pos == start) return fail("expected digits after the decimal point");
    for (size_t n = pos - start; n < 9; ++n) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::sys_seconds wall = c.day + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s);
  std::string_view zone = text.substr(pos);
  // This is an exact match, so "z", trailing spaces or any text after Z fall through to the offset
  // check and fail.
  if (zone == "Z") return Timestamp::UTC(wall).Add(frac);
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
      !digits(zone, 4, 2, om)) {
    return fail("expected Z or ±hh:mm after the time");
  }
  if (oh > 23 || om > 59) return fail("zone offset out of range");
  seconds offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  if (zone[0] == '-') offset = -offset;
  auto instant = wall - offset;
  // An offset equal to the local one at that instant makes the result Local, so a later AddDays
  // follows summer time. Any other offset stays Fixed.
  if (seconds(localOffset(instant)) == offset) return Timestamp::Local(instant).Add(frac);
  return Timestamp::Fixed(instant, offset).Add(frac);
}

}  // namespace base
