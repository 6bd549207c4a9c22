// Points in time that keep the UTC offset they were written with (as RFC 3339 texts do).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/format.h"

namespace brev::util {

struct Time {
  std::int64_t sec = 0;    // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;   // 0..999999999
  std::int32_t offset = 0; // seconds east of UTC that the time is shown in

  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time FromUnixMilli(std::int64_t ms);
  std::chrono::system_clock::time_point ToSystem() const;
  std::int64_t UnixMilli() const;
  bool IsZero() const { return sec == 0 && nsec == 0 && offset == 0; }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // this - other
  Time In(std::int32_t offsetSeconds) const { Time t = *this; t.offset = offsetSeconds; return t; }
  Time UTC() const { return In(0); }

  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool After(const Time& o) const { return o.Before(*this); }
};

// The system clock.
Time SystemNow();

// RFC 3339 with optional fraction of a second (any number of digits, kept to nanoseconds), "Z" or ±hh:mm.
std::optional<Time> ParseRFC3339(std::string_view s);
// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction dropped; "Z" for offset 0.
// nullopt when the year is outside 0..9999.
std::optional<std::string> FormatRFC3339Nano(const Time& t);
// The same without the fraction.
std::optional<std::string> FormatRFC3339(const Time& t);
// The default text form of a time ("2006-01-02 15:04:05.999999999 -0700 MST") at the time's own offset: the
// fraction of a second only when it is not zero, without trailing zeros; the zone name is "UTC" at offset 0
// and the numeric offset again otherwise ("2026-03-01 14:00:00.5 +0200 +0200").
std::string FormatDefault(const Time& t);

// Calendar fields of the time at its own offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime Civil(const Time& t);

// The local time zone's offset at the instant, in seconds east of UTC.
std::int32_t LocalOffset(const Time& t);
// The same instant shown at the local time zone's offset.
inline Time Local(const Time& t) { return t.In(LocalOffset(t)); }
// The hour on a 12-hour clock, two-digit minutes and AM or PM, at the time's own offset ("4:57PM").
std::string FormatKitchen(const Time& t);

}  // namespace brev::util
