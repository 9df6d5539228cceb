// RFC 3339 and date readings: what reads is written back and reads again as the same
// instant in the same zone; and an instant written in each form the agent writes reads
// back as that instant.
#include <chrono>
#include <cstring>
#include <string>

#include "base/timefmt.h"
#include "base/timestamp.h"
#include "fuzz.h"

namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

void readsBack(const base::Timestamp& t, const std::string& text, std::string_view form) {
  auto back = base::ParseRFC3339(text);
  if (!back) fuzz::Fail(std::string(form) + " does not read back: " + back.error().Text(), text);
  fuzz::Check(back->Seconds() == t.Seconds(),
              std::string(form) + " reads back as another instant");
  fuzz::Check(back->Offset() == t.Offset(), std::string(form) + " reads back in another zone");
}

// An instant from 1900-01-01 to 2199-12-30 and a whole-minute offset within a day: the
// readers' years, less the days a zone offset could push out of them and the local mean
// times of the 19th century, whose offsets hold seconds that no RFC 3339 offset can say.
void writtenForms(std::string_view bytes) {
  if (bytes.size() < 10) return;
  std::int64_t raw;
  std::int16_t rawOffset;
  std::memcpy(&raw, bytes.data(), 8);
  std::memcpy(&rawOffset, bytes.data() + 8, 2);
  constexpr std::int64_t lo = -2208988800LL;  // 1900-01-01T00:00:00Z
  constexpr std::int64_t hi = 7258032000LL;   // 2199-12-31T00:00:00Z
  constexpr std::uint64_t nano = 1000000000ULL;
  // Unsigned arithmetic wraps where it must; the sum lies in the span and fits the clock.
  auto ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % (static_cast<std::uint64_t>(hi - lo) * nano) +
                                      static_cast<std::uint64_t>(lo) * nano);
  TimePoint t{std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns))};
  seconds offset = std::chrono::minutes(rawOffset % (24 * 60));

  for (auto ts : {base::Timestamp::UTC(t), base::Timestamp::Local(t), base::Timestamp::Fixed(t, offset)}) {
    readsBack(ts, ts.DateTime(), "Timestamp::DateTime");
    auto day = base::ParseDateOnly(ts.Date());
    if (!day) fuzz::Fail("Timestamp::Date does not read back: " + day.error().Text(), ts.Date());
  }
  auto utc = base::Timestamp::UTC(t);
  readsBack(utc, base::timefmt::UTCDateTimeZ(t), "UTCDateTimeZ");
  readsBack(utc, base::timefmt::UTCDateTimePlus00(t), "UTCDateTimePlus00");
  readsBack(base::Timestamp::Local(t), base::timefmt::LocalDateTime(t), "LocalDateTime");
  auto zoned = base::timefmt::InItsZone(base::Timestamp::Fixed(t, offset));
  readsBack(base::Timestamp::Fixed(t, offset), base::timefmt::OffsetDateTime(zoned), "OffsetDateTime");
  // Milliseconds: the instant cut to whole milliseconds.
  auto millis = base::ParseRFC3339(base::timefmt::ZagrebMillis(t));
  if (!millis) fuzz::Fail("ZagrebMillis does not read back: " + millis.error().Text(), base::timefmt::ZagrebMillis(t));
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  fuzz::Check(millis->Seconds() == std::chrono::floor<seconds>(t) &&
                  millis->Fraction() == ms - std::chrono::floor<seconds>(ms),
              "ZagrebMillis reads back as another instant");
}

// A date is written whole: within the years 0001-9999 it reads back as the day written;
// outside them (a due date worked out past 9999) its text holds the whole year, which no
// reader takes for another day.
void writtenWhole(const base::Timestamp& t, std::string_view form) {
  const std::string date = t.Date(), dateTime = t.DateTime();
  fuzz::Check(dateTime.starts_with(date + "T"), std::string(form) + ": Date and DateTime write different days");
  auto back = base::ParseDateOnly(date);
  if (t.InFourDigitYears() && !back) fuzz::Fail(std::string(form) + " does not read back: " + back.error().Text(), date);
  if (back) fuzz::Same(back->Date(), date, std::string(form) + " reads back as another day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  if (auto t = base::ParseRFC3339(text)) readsBack(*t, t->DateTime(), "a read time written again");
  if (auto d = base::ParseDateOnly(text)) fuzz::Same(d->Date(), text, "a read date is written as another date");
  // Worked out from a date read: a due date 280 days on, a validity 30 days on.
  for (auto read : {base::ParseDateOnly(text), base::ParseRFC3339(text)}) {
    if (!read) continue;
    writtenWhole(*read, "a read date");
    writtenWhole(read->AddDays(280), "a read date 280 days on");
    writtenWhole(read->Add(std::chrono::hours(24) * 30), "a read date 30 days on");
  }
  writtenForms(text);
  return 0;
}
