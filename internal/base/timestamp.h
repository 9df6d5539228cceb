// An instant together with the zone it was given in. FHIR dateTimes of typed records are
// written in the zone their timestamp carries: "Z" for UTC, "+02:00" for a time given with
// that offset, the local offset of the moment for a time taken from the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Timestamp {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The zero timestamp: no date.
  Timestamp() = default;

  static Timestamp UTC(TimePoint t) { return Timestamp(t, Zone::UTC, std::chrono::seconds(0)); }
  // In the local zone: the offset follows the moment (summer time included).
  static Timestamp Local(TimePoint t) { return Timestamp(t, Zone::Local, std::chrono::seconds(0)); }
  // In a zone fixed at `offset` east of UTC.
  static Timestamp Fixed(TimePoint t, std::chrono::seconds offset) { return Timestamp(t, Zone::Fixed, offset); }
  // The current time, local.
  static Timestamp Now() { return Local(std::chrono::system_clock::now()); }

  bool IsZero() const { return zone_ == Zone::None; }
  TimePoint Time() const { return t_; }
  // Whole seconds since 1970-01-01 UTC.
  std::int64_t Unix() const { return std::chrono::floor<std::chrono::seconds>(t_).time_since_epoch().count(); }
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

  bool operator==(const Timestamp&) const = default;

 private:
  enum class Zone { None, UTC, Local, Fixed };
  Timestamp(TimePoint t, Zone zone, std::chrono::seconds offset) : t_(t), zone_(zone), offset_(offset) {}

  TimePoint t_{};
  Zone zone_ = Zone::None;
  std::chrono::seconds offset_{0};  // only for Zone::Fixed
};

// Exactly "YYYY-MM-DD": midnight UTC of that day.
Result<Timestamp> ParseDateOnly(std::string_view text);
// RFC 3339: "YYYY-MM-DDThh:mm:ss", an optional fraction of a second, then "Z" or "±hh:mm".
// "Z" gives UTC; an offset that the local zone has at that moment gives local time, any
// other a zone fixed at it.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace base
