// An instant together with the zone it was given in. FHIR dateTimes of typed records are
// written in the zone their timestamp carries: "Z" for UTC, "+02:00" for a time given with
// that offset, the local offset of the moment for a time taken from the clock.
//
// The instant is kept as whole seconds and the nanoseconds past them, not as a clock time
// point: the clock counts nanoseconds in 64 bits and ends in 2262, while a date the user
// gives may lie anywhere in the years 0000-9999. The default value is the instant
// 0001-01-01T00:00:00Z, an ordinary date: a date that may be absent is a
// std::optional<Timestamp>, so that a given 0001-01-01 is never taken for none.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Timestamp {
 public:
  // 0001-01-01T00:00:00Z.
  Timestamp() = default;

  // From a clock reading or a calendar instant (sys_seconds, sys_days) of any year.
  template <class D>
  static Timestamp UTC(std::chrono::sys_time<D> t) {
    return Timestamp(t, Zone::UTC, std::chrono::seconds(0));
  }
  // In the local zone: the offset follows the moment (summer time included).
  template <class D>
  static Timestamp Local(std::chrono::sys_time<D> t) {
    return Timestamp(t, Zone::Local, std::chrono::seconds(0));
  }
  // In a zone fixed at `offset` east of UTC.
  template <class D>
  static Timestamp Fixed(std::chrono::sys_time<D> t, std::chrono::seconds offset) {
    return Timestamp(t, Zone::Fixed, offset);
  }
  // The current time, local.
  static Timestamp Now() { return Local(std::chrono::system_clock::now()); }

  // The instant's whole seconds (rounded down) and the nanoseconds past them.
  std::chrono::sys_seconds Seconds() const { return sec_; }
  std::chrono::nanoseconds Fraction() const { return frac_; }
  // Whole seconds since 1970-01-01 UTC.
  std::int64_t Unix() const { return sec_.time_since_epoch().count(); }
  // Whole days from `earlier` to this instant, truncated toward zero (negative when
  // `earlier` is the later one).
  std::int64_t DaysSince(const Timestamp& earlier) const;
  // The zone's offset east of UTC at this moment.
  std::chrono::seconds Offset() const;

  // Moved by an exact duration, in the same zone.
  Timestamp Add(std::chrono::nanoseconds d) const;
  // The same time of day `days` calendar days later (earlier when negative), in the same zone.
  Timestamp AddDays(int days) const;

  // "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05+02:00" in the carried zone, no fraction.
  std::string DateTime() const;
  // "2006-01-02" in the carried zone.
  std::string Date() const;
  // Whether the year in the carried zone lies in 0001-9999, the only years that FHIR dates
  // and RFC 3339 carry. Outside them Date and DateTime still write the whole year (never a
  // cut one), which no peer reads: writers of dates for CEZIH check this first.
  bool InFourDigitYears() const;

  bool operator==(const Timestamp&) const = default;

 private:
  enum class Zone { UTC, Local, Fixed };
  // 0001-01-01T00:00:00Z.
  static constexpr std::chrono::sys_seconds kZeroInstant{std::chrono::seconds(-62135596800)};

  template <class D>
  Timestamp(std::chrono::sys_time<D> t, Zone zone, std::chrono::seconds offset)
      : sec_(std::chrono::floor<std::chrono::seconds>(t)),
        frac_(std::chrono::duration_cast<std::chrono::nanoseconds>(t - sec_)),
        zone_(zone),
        offset_(offset) {}

  std::chrono::sys_seconds sec_ = kZeroInstant;
  std::chrono::nanoseconds frac_{0};  // 0 up to one second
  Zone zone_ = Zone::UTC;
  std::chrono::seconds offset_{0};  // only for Zone::Fixed
};

// Whether the wall-clock time `wall` (an instant moved by its zone's offset) lies in the
// years 0001-9999.
bool InFourDigitYears(std::chrono::sys_seconds wall);
// The year as dates are written: four digits at least, "-" before a year below 0000.
std::string YearText(int year);

// Exactly "YYYY-MM-DD": midnight UTC of that day.
Result<Timestamp> ParseDateOnly(std::string_view text);
// RFC 3339: "YYYY-MM-DDThh:mm:ss", an optional fraction of a second, then "Z" or "±hh:mm".
// "Z" gives UTC; an offset that the local zone has at that moment gives local time, any
// other a zone fixed at it.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace base
