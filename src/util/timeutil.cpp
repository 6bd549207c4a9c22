/*
 * Converts between instants, calendar fields and text. An instant is kept as UTC seconds and
 * nanoseconds, with the offset only as a note of how to show it: ParseRFC3339 subtracts the offset
 * to reach UTC, and Civil, which the formatters go through, adds it back. Divisions round down, so
 * that nsec and the time of day stay non-negative before 1970.
 */
#include "util/timeutil.h"

#include <cstdio>
#include <ctime>

namespace brev::util {

namespace {

constexpr std::int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Eras are blocks of 400 years, or 146097 days. Subtracting 399 makes negative years round down:
  // -1 lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February 11; adding -3 to an unsigned value wraps to the right
  // result. (153 * month + 2) / 5 is the number of days before that month: 31 for April, 61 for
  // May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. For z = 0, era is 4, doe 135080, yoe 369 and doy 306; mp 10 then
// gives January 1, and the year moves from 1969 to 1970.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era, 146096, where the result would otherwise be 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[month - 1];
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a negative inexact quotient needs one less: -1 by 1000
  // gives -1, leaving a remainder of 999.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Has no overflow check, so callers pass slices of two or four characters. out is written only on
// success.
bool parseUint(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::optional<std::string> format(const Time& t, bool nano) {
  CivilTime c = Civil(t);
  // put2 writes exactly two digits, so the year must fit in four before any of it is written.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out;
  out.reserve(35);
  put2(out, c.year / 100);
  put2(out, c.year % 100);
  out.push_back('-');
  put2(out, c.month);
  out.push_back('-');
  put2(out, c.day);
  out.push_back('T');
  put2(out, c.hour);
  out.push_back(':');
  put2(out, c.minute);
  out.push_back(':');
  put2(out, c.second);
  if (nano && t.nsec != 0) {
    char frac[10];
    std::int32_t v = t.nsec;
    // Digits are filled from the right so that leading zeros survive: 5000000 becomes "005000000",
    // then ".005".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    std::int32_t off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    put2(out, off / 3600);
    out.push_back(':');
    put2(out, (off / 60) % 60);
  }
  return out;
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.sec = floorDiv(ns, kNanos);
  t.nsec = static_cast<std::int32_t>(ns - t.sec * kNanos);
  return t;
}

Time Time::FromUnixMilli(std::int64_t ms) {
  Time t;
  t.sec = floorDiv(ms, 1000);
  t.nsec = static_cast<std::int32_t>((ms - t.sec * 1000) * 1000000);
  return t;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}

// nsec is never negative, so this rounds down as FromUnixMilli does: sec -1 with nsec 999000000
// gives -1000 + 999 = -1.
std::int64_t Time::UnixMilli() const { return sec * 1000 + nsec / 1000000; }

Time Time::Add(Duration d) const {
  Time t = *this;
  std::int64_t n = d.count();
  t.sec += floorDiv(n, kNanos);
  // The remainder is non-negative even for a negative d, so the sum stays below two seconds, fits
  // 32 bits and needs at most one carry.
  t.nsec += static_cast<std::int32_t>(n - floorDiv(n, kNanos) * kNanos);
  if (t.nsec >= kNanos) {
    t.nsec -= static_cast<std::int32_t>(kNanos);
    t.sec += 1;
  }
  return t;
}

// Offsets play no part. The instants must lie within about 292 years of each other for the
// nanoseconds to fit 64 bits.
Duration Time::Sub(const Time& o) const {
  return Duration((sec - o.sec) * kNanos + (nsec - o.nsec));
}

Time SystemNow() { return Time::FromSystem(std::chrono::system_clock::now()); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  // Nineteen characters of date and time plus at least a "Z"; the fixed positions read below rely
  // on it.
  if (s.size() < 20) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!(s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':')) return std::nullopt;
  if (!parseUint(s.substr(0, 4), 0, 9999, year) || !parseUint(s.substr(5, 2), 1, 12, month) ||
      !parseUint(s.substr(11, 2), 0, 23, hour) || !parseUint(s.substr(14, 2), 0, 59, minute) ||
      !parseUint(s.substr(17, 2), 0, 59, second)) {
    return std::nullopt;
  }
  // The day comes last because its upper limit depends on the month and year.
  if (!parseUint(s.substr(8, 2), 1, daysIn(month, year), day)) return std::nullopt;
  s.remove_prefix(19);
  std::int32_t nsec = 0;
  // A dot without a digit stays in s and fails the zone checks below.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    std::int64_t scale = 100000000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      nsec += static_cast<std::int32_t>((s[n] - '0') * scale);
      // scale reaches 0 after the ninth digit, so further digits are consumed but add nothing.
      scale /= 10;
      ++n;
    }
    s.remove_prefix(n);
  }
  Time t;
  t.sec = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
          minute * 60 + second;
  t.nsec = nsec;
  if (s == "Z") return t;
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
  int oh, om;
  if (!parseUint(s.substr(1, 2), 0, 23, oh) || !parseUint(s.substr(4, 2), 0, 59, om)) return std::nullopt;
  std::int32_t off = (oh * 60 + om) * 60;
  if (s[0] == '-') off = -off;
  // The fields were local to the offset: 14:00 at +02:00 is stored as 12:00 UTC.
  t.sec -= off;
  t.offset = off;
  return t;
}

std::optional<std::string> FormatRFC3339Nano(const Time& t) { return format(t, true); }

std::string FormatDefault(const Time& t) {
  CivilTime c = Civil(t);
  char head[64];
  // The sign is written apart because %04d would count it in the width; year -5 gives "-0005".
  std::snprintf(head, sizeof head, "%s%04d-%02d-%02d %02d:%02d:%02d", c.year < 0 ? "-" : "",
                c.year < 0 ? -c.year : c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string out = head;
  // A non-zero nsec has a non-zero digit, which stops the trimming before it reaches the dot.
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  std::int32_t off = t.offset < 0 ? -t.offset : t.offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  out += ' ';
  out += zone;
  out += ' ';
  out += t.offset == 0 ? std::string("UTC") : std::string(zone);
  return out;
}
std::optional<std::string> FormatRFC3339(const Time& t) { return format(t, false); }

CivilTime Civil(const Time& t) {
  std::int64_t local = t.sec + t.offset;
  // Rounding down keeps rem in 0..86399: local -1 gives day -1 and rem 86399, which is 23:59:59 on
  // 1969-12-31.
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t rem = local - days * 86400;
  CivilTime c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::int32_t LocalOffset(const Time& t) {
  std::time_t tt = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // The offset is looked up for this instant, since daylight saving can change it; a failed lookup
  // counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::string FormatKitchen(const Time& t) {
  CivilTime c = Civil(t);
  // Hours 0 and 12 both show as 12.
  int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d%s", hour, c.minute, c.hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace brev::util
