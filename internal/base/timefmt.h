// The time forms the agent writes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/timestamp.h"

namespace base::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02 15:04:05" in local time: the log line.
std::string LogTime(TimePoint t);
// "2006-01-02T15:04:05+01:00" in local time, "Z" when the local offset is zero.
std::string LocalDateTime(TimePoint t);
// "2006-01-02T15:04:05Z".
std::string UTCDateTimeZ(TimePoint t);
// "2006-01-02T15:04:05+00:00".
std::string UTCDateTimePlus00(TimePoint t);
// "2006-01-02T15:04:05.000+01:00" in Europe/Zagreb (UTC with "+00:00" when the zone is unknown).
std::string ZagrebMillis(TimePoint t);

}  // namespace base::timefmt

namespace base::timefmt {

// An instant together with the UTC offset it was written in (seconds east of UTC). Whole
// seconds, as written, so that it holds a given date of any year.
struct Zoned {
  std::chrono::sys_seconds Time;
  int Offset = 0;
};
// `t` with the offset of the local zone at that instant.
Zoned InLocalZone(TimePoint t);
// "2006-01-02T15:04:05+01:00" in the timestamp's own offset; "+00:00" for UTC, never "Z".
std::string OffsetDateTime(const Zoned& z);
// Whether the year in the time's own offset lies in 0001-9999 (Timestamp::InFourDigitYears).
bool InFourDigitYears(const Zoned& z);
// "2006-01-02" in local time.
std::string LocalDate(TimePoint t);
// A timestamp (base::ParseRFC3339 reads them) with the offset it carries at its instant.
Zoned InItsZone(const Timestamp& t);

}  // namespace base::timefmt
