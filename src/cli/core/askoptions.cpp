/*
 * Turns the raw --reason and --wait texts into an askOptions with one fixed deadline, and formats
 * waits and times for messages. parseAskOptions stops at the first refusal, and only a parse that
 * passes every check sets the deadline. waitSeconds and over then measure that deadline against a
 * clock value the caller passes in, so time spent between steps counts against the same wait.
 */
#include "cli/core/askoptions.h"

#include <cstdio>

#include "util/strings.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Counts characters rather than bytes, so 2000 two-byte letters (4000 bytes) still fit the limit.
// Stepping at least one byte keeps the loop finite even if a decode reports width 0.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto [r, width] = util::DecodeRune(s);
    s.remove_prefix(width == 0 ? 1 : width);
    ++n;
  }
  return n;
}

// n / unit rounded to the nearest whole number, halves away from zero.
std::int64_t roundDiv(std::int64_t n, std::int64_t unit) {
  // For 90 s by the minute, q is 1 and r is 30 s; twice r reaches the unit, so the result is 2.
  // For -90 s it is -2.
  std::int64_t q = n / unit, r = n % unit;
  if (r < 0) r = -r;
  if (2 * r >= unit) q += n < 0 ? -1 : 1;
  return q;
}

}  // namespace

// 1.2 s left gives 2, and 0.3 s left gives 1. A deadline already past also gives 1, so use over()
// to learn that the wait has ended.
std::int64_t askOptions::waitSeconds(const util::Time& now) const {
  if (!deadline) return 0;
  std::int64_t left = deadline->Sub(now).count();
  std::int64_t seconds = left > 0 ? (left / kSecond) + (left % kSecond != 0 ? 1 : 0) : 0;
  if (seconds > 3600) return 3600;
  if (seconds < 2) return 1;
  return seconds;
}

bool askOptions::over(const util::Time& now) const { return deadline && !now.Before(*deadline); }

parsedAsk parseAskOptions(const App& app, std::string_view verb, std::string_view reason, std::string_view waitText,
                          bool waitGiven, bool noWait) {
  parsedAsk out;
  // Trimming comes first, so a line break at either end is dropped and only one inside the text is
  // refused.
  std::string_view trimmed = util::TrimSpace(reason);
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) {
    out.refusal = std::string(verb) + ": --reason is one line: say in a sentence why you need the Credential";
    return out;
  }
  if (codePoints(trimmed) > kMaxReasonChars) {
    out.refusal = std::string(verb) + ": --reason is at most 2000 characters";
    return out;
  }
  out.options.reason = std::string(trimmed);
  // Testing waitGiven instead of an empty waitText sends an explicit empty --wait through the
  // checks below rather than quietly to the default.
  if (waitGiven) {
    if (noWait) {
      out.refusal = std::string(verb) + ": --wait and --no-wait cannot be combined";
      return out;
    }
    auto d = util::ParseDuration(waitText);
    if (!d || *d < std::chrono::seconds(1)) {
      out.refusal = util::Sprintf("%s: --wait wants a duration from 1s up to 1h, like 2m or 1h, got %q", verb, waitText);
      return out;
    }
    if (*d > kLongestAskWait) {
      out.refusal = util::Sprintf("%s: --wait %s is longer than the longest wait, 1h", verb, waitText);
      return out;
    }
    out.options.wait = *d;
  }
  out.options.deadline = app.now().Add(out.options.wait);
  return out;
}

std::string roundWait(util::Duration d) {
  constexpr std::int64_t minute = 60 * kSecond, hour = 60 * minute;
  std::int64_t n = d.count();
  // 2 h gives "2 h", but 90 min is no whole number of hours and gives "90 min".
  if (n >= hour && n % hour == 0) return util::Sprintf("%d h", n / hour);
  if (n >= minute) return util::Sprintf("%d min", roundDiv(n, minute));
  return util::Sprintf("%d s", roundDiv(n, kSecond));
}

std::string localClock(const util::Time& t) {
  util::CivilTime at = util::Civil(t.In(util::LocalOffset(t)));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", at.hour, at.minute);
  return buf;
}

std::string askClock(const util::Time& now, const util::Time& when) {
  // Each time is converted with the offset valid at that time, so a clock change between the two
  // does not shift either date.
  util::CivilTime at = util::Civil(when.In(util::LocalOffset(when)));
  util::CivilTime today = util::Civil(now.In(util::LocalOffset(now)));
  if (at.year == today.year && at.month == today.month && at.day == today.day) return localClock(when);
  char buf[32];
  std::snprintf(buf, sizeof buf, " on %04d-%02d-%02d", at.year, at.month, at.day);
  return localClock(when) + buf;
}

std::string utcSeconds(const util::Time& t) { return util::FormatRFC3339(t.UTC()).value_or(""); }

}  // namespace brev::cli
