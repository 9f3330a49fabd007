// The local-time text forms used on the bus, in files and in log lines.
// All formatting uses the process's local time zone; the fraction is
// truncated (not rounded) to the stated number of digits and trailing zeros
// are dropped, the point too when nothing is left.
#pragma once

#include <string>
#include <string_view>

#include "kovobus/util/clock.h"
#include "kovobus/util/error.h"

namespace kovobus {

// Envelope creation time: 2024-05-01T12:30:45.12+02:00, 2024-05-01T10:30:45Z
// (up to 3 fraction digits).
std::string FormatCreationTime(TimePoint t);

// RFC 3339 with up to nine fraction digits: 2024-05-01T12:30:45.123456789+02:00.
// The zero time is written 0001-01-01T00:00:00Z.
std::string FormatRFC3339Nano(TimePoint t);

// RFC 3339 to the whole second: 2024-05-01T12:30:45+02:00.
std::string FormatRFC3339(TimePoint t);

// Log line stamps without a zone: "2024-03-05 14:07:09.25" (sep ' ') or
// "2024-03-05T14:07:09.25" (sep 'T'), up to 3 fraction digits.
std::string FormatLogTime(TimePoint t, char sep);

// Date and time to the whole second without a zone: "2024-03-05 14:07:09".
// The zero time is written 0001-01-01 00:00:00.
std::string FormatDateTime(TimePoint t);

// The local time written by `layout`, in which %Y is the year, %y its last
// two digits, %m the month, %d the day, %H the hour (24-hour clock), %M the
// minute and %S the second, all but %Y two digits wide, and %% a percent
// sign; everything else is copied. "%y %m-%d %H:%M:%S" gives the ostrev log
// stamp "24 03-05 14:07:09".
std::string FormatLocalTime(TimePoint t, std::string_view layout);

// Reads RFC 3339 text (fraction optional, "Z" or a numeric offset). Year 1
// at its first instant gives kZeroTime.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace kovobus
